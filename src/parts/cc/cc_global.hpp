#pragma once
// The two values that the whole process shares, each behind a fair asynchronous mutex.
#include "platform/async/mutex.hpp"

#include <cstdint>
#include <memory>

namespace corvane::channel_manager::manager {
class ChannelManager;
}

namespace corvane::parts::cc::cc_global {

enum class ConnectionMode : std::uint8_t { Online = 0, Autonomous = 1 };

using SharedConnectionMode = std::shared_ptr<platform::async::Locked<ConnectionMode>>;
// Cleared to ask the program-logs supervisor to rebuild the set of log tails.
using RefreshProgramLogs = std::shared_ptr<platform::async::Locked<bool>>;
// The channel manager of the program-log channels, shared behind its own mutex.
using SharedChannelManager = std::shared_ptr<platform::async::Locked<channel_manager::manager::ChannelManager>>;

}  // namespace corvane::parts::cc::cc_global

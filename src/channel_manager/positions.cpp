#include "channel_manager/manager.hpp"

namespace corvane::channel_manager::manager {

// The device's log positions store is not part of this build yet: without it the
// manager only logs its re-positioning requests.
std::shared_ptr<LogPositionHooks> default_log_positions() { return nullptr; }

}  // namespace corvane::channel_manager::manager

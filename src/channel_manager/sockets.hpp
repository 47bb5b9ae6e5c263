#pragma once
// One managed program-log channel: its producer web socket and its keep-alive count.
#include "platform/ws_client.hpp"

#include <cstdint>
#include <string>

namespace corvane::channel_manager::sockets {

struct Socket {
  platform::ws_client::Connection stream;
  std::string program_id;  // whose logs go on this channel
  std::uint16_t pings_in_flight = 0;  // keep-alive pings sent and not yet answered
};

}  // namespace corvane::channel_manager::sockets

#pragma once
// The channel manager: one producer web socket per granted program-log channel,
// kept current from the grants, kept alive with pings, read for the broker's answers,
// and used to send each program's log batches.
//
// Start-up: `ChannelManager::create_shared(provider, positions)` gives the shared manager behind
// its mutex; lock it and await `initialize(refresh)`, which opens the granted channels
// and, when all of them opened, starts the three background tasks.
//
// Locks are always taken in this order: a manager's own mutex, the socket map, one socket.
#include "channel_manager/api.hpp"
#include "channel_manager/sockets.hpp"
#include "parts/cc/cc_global.hpp"
#include "platform/async/mutex.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::channel_manager::manager {

using parts::cc::cc_global::RefreshProgramLogs;

struct ChannelProviderErr {
  enum class Kind {
    WebSocketConnErr,
    UnknownWebSocketTypeReturned,
    CannotSendMsgErr,
    NoChannelFound,
    NoGrants,
    TimeoutErr,
    NoAcknowledgmentErr,
    SocketErr,
  };
  Kind kind;
  std::string text;

  // The variant's fixed text followed by the carried text.
  std::string display() const;
  // The variant name with the text in parentheses as a quoted string: NoChannelFound("p1").
  std::string debug() const;
};

inline constexpr std::string_view no_grants_at_start =
    "Failed to retrieve channel grants during initialisation. The API returned no data.";
inline constexpr std::string_view no_grants_on_update = "No channel grants found.";

// What the manager does with a program's stored log position.
class LogPositionHooks {
 public:
  virtual ~LogPositionHooks() = default;
  // Loads the program's record (an unreadable one counts as empty), sets its
  // `refresh_tailing` and saves it; a failed save is returned as its error text.
  virtual std::expected<void, std::string> set_refresh_tailing(const std::string& program_id, bool value) = 0;
  // Records the time of a log line as the program's position.
  virtual boost::asio::awaitable<void> update_log_position(const std::string& program_id,
                                                           const std::string& line_time) = 0;
};

// The program-log message {"payload": Base64 of {"body":message,"createdAt":nanos}}
// (createdAt null outside the signed 64-bit range); nullopt when `time` is not RFC 3339.
std::optional<boost::json::object> create_payload(std::string_view message, std::string_view time);

// Periods and bounds. The bounds keep a broker that accepts a connection and then
// stalls from holding the socket map (and so every channel) for long.
struct Timing {
  std::chrono::milliseconds keep_alive_wait{3000};
  std::chrono::milliseconds reposition_pause{2000};
  std::chrono::milliseconds refresh_period{5000};
  std::chrono::milliseconds read_pause{5};
  std::chrono::milliseconds read_window{20};
  std::chrono::milliseconds chunk_pause{10};
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds ping_timeout{2000};
  std::chrono::milliseconds chunk_timeout{10000};
};

inline constexpr std::size_t batch_chunk_size = 100;
inline constexpr std::uint16_t max_pings_in_flight = 3;

using LockedSocket = platform::async::Locked<sockets::Socket>;
using SocketMap = std::map<std::string, std::shared_ptr<LockedSocket>>;
using SharedSocketMap = std::shared_ptr<platform::async::Locked<SocketMap>>;

// What the background tasks share with the manager.
struct Context {
  std::shared_ptr<LogPositionHooks> positions;
  Timing timing;
  std::atomic<bool> stopped{false};
};

class ChannelManager;
using SharedChannelManager = std::shared_ptr<platform::async::Locked<ChannelManager>>;

class ChannelManager {
 public:
  // An empty socket map. Copies share the provider and the socket map.
  ChannelManager(std::shared_ptr<api::ChannelApiProvider> provider, std::shared_ptr<LogPositionHooks> positions,
                 Timing timing = {});

  // A new manager behind a mutex of its own, as its users share it.
  static SharedChannelManager create_shared(std::shared_ptr<api::ChannelApiProvider> provider,
                                            std::shared_ptr<LogPositionHooks> positions);

  // Opens every granted channel; only when all opened, starts the keep-alive, grant
  // refresh and reading tasks.
  boost::asio::awaitable<std::expected<void, ChannelProviderErr>> initialize(RefreshProgramLogs refresh);
  // Opens the granted channels that the map does not hold yet.
  boost::asio::awaitable<std::expected<void, ChannelProviderErr>> update_managed_channels(RefreshProgramLogs refresh);
  boost::asio::awaitable<std::expected<void, ChannelProviderErr>> add_managed_channel(const api::ChannelGrant& grant,
                                                                                     RefreshProgramLogs refresh);
  // Sends the text frames on the first socket that carries the program, in chunks of
  // at most 100. After a failed or unroutable batch, `last_timestamp` goes to the
  // log positions store.
  boost::asio::awaitable<std::expected<void, ChannelProviderErr>> send_program_batch_logs(
      std::string program_id, std::vector<std::string> messages, std::string last_timestamp);
  // Sends one program-log message (`message` at RFC 3339 `time`) on the first socket that
  // carries the program, holding the socket map throughout. A missing socket or a failed
  // send records `time` as the program's log position.
  boost::asio::awaitable<std::expected<void, ChannelProviderErr>> send_program_log(std::string program_id,
                                                                                  std::string message,
                                                                                  std::string time);

  const SharedSocketMap& socket_map() const { return socket_map_; }

  // Ends the background tasks at their next step (for tests; the agent never stops them).
  void stop_background_tasks() { context_->stopped = true; }

 private:
  boost::asio::awaitable<std::expected<platform::ws_client::Connection, ChannelProviderErr>> get_web_socket(
      const std::string& url);

  std::shared_ptr<api::ChannelApiProvider> provider_;
  SharedSocketMap socket_map_;
  std::shared_ptr<Context> context_;
};

// The pause after each send of program logs, a line or a batch.
inline constexpr std::chrono::milliseconds send_pause{500};

// Sends one "{time} {message}" line on the program's channel: success without a send when
// the program has no channel or the line has no blank; after a send, the pause above.
boost::asio::awaitable<std::expected<void, ChannelProviderErr>> send_log(SharedChannelManager channels,
                                                                        std::string program_id, std::string line);

// The background tasks; each runs until the context is stopped (in the agent: forever).
boost::asio::awaitable<void> handle_keep_alives(SharedSocketMap map, std::shared_ptr<Context> context);
boost::asio::awaitable<void> handle_channels(SharedChannelManager manager, RefreshProgramLogs refresh,
                                             std::shared_ptr<Context> context);
boost::asio::awaitable<void> handle_message_processing(SharedSocketMap map, std::shared_ptr<Context> context);

// The keep-alive's debug table of channels and their unanswered pings.
std::string pings_table(const std::vector<std::pair<std::string, std::uint16_t>>& rows);

}  // namespace corvane::channel_manager::manager

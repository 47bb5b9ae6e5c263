#pragma once
// The command-and-control link: the online check, and the broker consumer socket
// that is kept alive, reconnected and read by three tasks.
#include "parts/cc/cc_global.hpp"
#include "platform/ws_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::parts::cc::cc_handler {

inline constexpr std::string_view target = "corvane::parts::cc::cc_handler";

using cc_global::RefreshProgramLogs;
using cc_global::SharedChannelManager;
using cc_global::SharedConnectionMode;

// How often the online check asks the cloud, in seconds.
inline constexpr std::uint16_t c2c_reconnect_time = 4;
inline constexpr std::chrono::seconds keep_alive_period{2};
inline constexpr std::uint16_t max_lost_pings = 3;
inline constexpr std::chrono::seconds reconnect_wait{2};
inline constexpr std::chrono::milliseconds receive_wait{100};
inline constexpr std::chrono::milliseconds read_window{50};
// Queued pongs that one receive pass skips before it gives up its turn.
inline constexpr std::size_t max_pongs_per_pass = 16;
inline constexpr std::size_t subscription_name_length = 10;
// Bounds on link steps that run while the connection mode is held, so that a broker
// that stalls cannot hold every reader of the mode for ever.
inline constexpr std::chrono::seconds connect_timeout{30};
inline constexpr std::chrono::seconds send_timeout{10};
// The longest frame the link takes in; a longer one is skipped and the link goes on.
// A command is a few KiB (the manifest's environment is its largest part); this leaves
// room for about 768 KiB of command text after Base64 while keeping what one command
// makes the agent hold (the frame, its decoded text, the parsed message, the manifest
// and the create body) to a few MiB.
inline constexpr std::size_t max_message_size = 1024 * 1024;
// The longest `messageId` read out of a skipped frame; Pulsar's ids are a few dozen bytes.
inline constexpr std::size_t max_skipped_message_id = 1024;

// The link's ping counter: keep-alive pings sent since the last pong or the last
// connect. A pong is taken from the connection's own count of pongs received, so it
// counts as soon as the socket's reader sees it and not when the receive task reaches
// it behind a backlog of commands: a link that answers its pings is never dropped.
// A new connection starts with a fresh counter.
class PingCounter {
 public:
  // Records one ping sent on a connection that had received `pongs_received` pongs
  // before it; true when more than `max_lost_pings` pings in a row went unanswered.
  bool sent(std::uint64_t pongs_received) {
    if (pongs_received != pongs_seen_) {
      pongs_seen_ = pongs_received;
      unanswered_ = 0;
    }
    return ++unanswered_ > max_lost_pings;
  }
  std::uint16_t unanswered() const { return unanswered_; }

 private:
  std::uint16_t unanswered_ = 0;
  std::uint64_t pongs_seen_ = 0;
};

struct Grant {
  std::string channel;
  std::string token;
};

// Authorizes the device with a fresh API client; the command-and-control grant, or
// nullopt on any failure (which the client has logged as it sees fit).
boost::asio::awaitable<std::optional<Grant>> authenticate_to_cloud();

// The online check: every 4 seconds, records whether the cloud answers. Never ends.
boost::asio::awaitable<void> periodically_check_online_state(SharedConnectionMode mode);

// Creates the link state and spawns the keep-alive, reconnect and receive tasks.
void start_lumo_worker_loop(SharedConnectionMode mode, SharedChannelManager channels, RefreshProgramLogs refresh);

// The program-logs supervisor: starts the set of log tails while online, stops it when
// autonomous, and rebuilds it whenever `refresh` has been cleared. It wakes when either
// value changes (not on a timer) and then reads both, as a poll at that moment would.
// Never ends.
boost::asio::awaitable<void> send_program_logs(SharedConnectionMode mode, SharedChannelManager channels,
                                               RefreshProgramLogs refresh);

// A connected consumer socket on the granted channel, or nullopt (logged).
boost::asio::awaitable<std::optional<platform::ws_client::Connection>> create_web_socket_client(std::string channel,
                                                                                                std::string token);

// Decodes, dispatches and acknowledges one text frame read from `socket`.
boost::asio::awaitable<void> pre_prepare_message_proc(std::string text, platform::ws_client::Connection& socket,
                                                      SharedChannelManager channels, RefreshProgramLogs refresh);

// The consumer URL: base, "/", channel, "/", subscription, then the query pairs
// subscriptionType, receiverQueueSize and token, form-urlencoded. An error text
// (without the token) when the channel does not give a valid URL.
std::expected<std::string, std::string> consumer_url(std::string_view base, std::string_view channel,
                                                     std::string_view subscription, std::string_view token);

// 10 random characters from A-Z, a-z and 0-9.
std::string subscription_name();

// One text frame of the consumer socket.
struct MessageEnvelope {
  std::string message_id;
  std::string payload;  // standard Base64 of the command message's UTF-8 text

  // The envelope in a frame's text; nullopt when the text is not one
  // (not JSON, not an object, a member missing, not a string, or given twice).
  static std::optional<MessageEnvelope> read(std::string_view text);

  // The command message text, or the error text to log.
  std::expected<std::string, std::string> decode_payload() const;
};

// The acknowledgement frame for a handled message.
std::string acknowledgement(std::string_view message_id);

// Whether a handled command message is acknowledged: it must be an object with a
// string `type`, and a removal is never acknowledged.
bool must_acknowledge(std::string_view payload);

using SendAck = std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::string frame)>;
using Dispatch = std::function<boost::asio::awaitable<void>(std::string payload)>;

// Handles one text frame: reads the envelope, decodes its payload, awaits the
// dispatch and then acknowledges the message when its type asks for it.
boost::asio::awaitable<void> process_frame(std::string_view text, const Dispatch& dispatch, const SendAck& send_ack);

// Reads the `messageId` of a frame that is too large to keep, as it streams past.
std::unique_ptr<platform::ws_client::SkippedReader> skipped_frame_reader();

// A frame over `max_message_size` (its length and the `messageId` read from it, empty
// when none could be): logged, and acknowledged when its id was read, so that the
// broker does not deliver it again.
boost::asio::awaitable<void> process_too_large(std::size_t size, std::string_view message_id, const SendAck& send_ack);

// The error text for bytes that are not valid UTF-8, or nullopt when they are.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace corvane::parts::cc::cc_handler

#pragma once
// The terminal tunnel's broker link: envelopes from the browser arrive on a consumer
// web socket and go to the terminal library's tunnel manager; its envelopes leave on
// a producer web socket.
#include "parts/api.hpp"
#include "parts/cc/cc_global.hpp"
#include "platform/ws_client.hpp"
#include "terminal/frame.hpp"
#include "terminal/manager.hpp"
#include "terminal/noise.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::parts::terminal_tunnel {

inline constexpr std::string_view target = "corvane::parts::terminal_tunnel";

using Seconds = std::chrono::seconds;

inline constexpr Seconds initial_backoff{1};
inline constexpr Seconds max_backoff{60};
// Both sockets are pinged once a period, the first time one period after the connect.
inline constexpr Seconds keepalive_period{60};

// The longest envelope that can be valid: the header and the largest Noise message. A
// consumer message carrying a longer one is refused as undecodable.
inline constexpr std::size_t max_envelope_len = terminal::envelope_header_len + terminal::noise_max_message_len;
// The inbound channel holds at most 256 envelopes and at most this many of their bytes
// (64 of the longest valid ones); a full channel stops the reading of the consumer socket.
inline constexpr std::size_t inbound_queue_bytes = std::size_t{4} << 20;

// The wait after the one given: doubled, never above the cap.
Seconds next_backoff(Seconds current);

// The gateway base URL without its trailing slashes, when it is an absolute URL whose
// scheme is wss (in any letter case); otherwise the refusal is logged and nullopt
// returned. `label` ("consume" or "produce") only names the URL in the log.
std::optional<std::string> require_wss(std::string_view label, std::string_view url);

// One consumer message taken apart: the envelope's bytes and the broker's message id.
struct PulsarFrame {
  std::string envelope;
  std::string message_id;
};

// Reads a consumer text message ({"messageId": ..., "payload": <standard Base64>});
// the error is the JSON reader's or the Base64 decoder's text.
std::expected<PulsarFrame, std::string> unwrap_bytes_from_pulsar(std::string_view text);

// The acknowledgement of a consumed message: {"messageId":...,"ack":true}.
std::string acknowledgement(std::string_view message_id);
// The producer message carrying one outbound envelope: {"payload":<standard Base64>}.
std::string producer_message(std::string_view envelope);

using terminal::EnvelopeChannel;
// Producer messages handed to the socket at once: a batch stops once it holds this many bytes.
inline constexpr std::size_t send_batch_bytes = 256 * 1024;
// The producer messages of `first` and of the envelopes already waiting behind it in
// `outbound`, in order; taking stops once the messages hold `max_bytes` or more, so a
// batch holds at most that plus one message.
std::vector<std::string> producer_batch(const terminal::Bytes& first, EnvelopeChannel& outbound, std::size_t max_bytes);

// The topics and the subscription of one grant.
struct Topics {
  std::string consumer;
  std::string producer;
  std::string subscription;
};
Topics topics_for(const api::TerminalTunnelResponse& grant, std::string_view agent_id);

// Plain substitution: nothing is percent-encoded, the query keys stand in this order.
std::string consumer_url(std::string_view gateway, std::string_view topic, std::string_view subscription,
                         std::string_view token);
std::string producer_url(std::string_view gateway, std::string_view topic, std::string_view token);

// What each connection gives its tunnel manager: the agent's Noise private key and
// the capability verifier.
struct TunnelKeys {
  terminal::Bytes private_key;
  std::shared_ptr<terminal::CapVerifier> verifier;
};

// Runs one connected tunnel over its consumer and producer sockets until the
// connection loop ends, then tears it down, 1-second pause included; both sockets are
// closed when it returns.
boost::asio::awaitable<void> run_connection(TunnelKeys keys, platform::ws_client::Connection consumer,
                                            platform::ws_client::Connection producer,
                                            std::chrono::steady_clock::duration keepalive = keepalive_period);

using cc::cc_global::SharedConnectionMode;

// The task: authorizes, connects both sockets, runs the tunnel manager between them,
// and reconnects forever. It ends only when the agent id or the Noise identity is missing.
boost::asio::awaitable<void> terminal_tunnel_task(SharedConnectionMode mode);

}  // namespace corvane::parts::terminal_tunnel

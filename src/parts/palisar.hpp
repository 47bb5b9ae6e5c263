#pragma once
// The Palisar relay: HTTP requests that the cloud sends through the broker are made to
// web applications on the device, and their answers published back.
//
// Messages: a `TunnelMessage` (request or response, snake-case keys) travels as Base64
// inside a broker frame; `unwrap_from_pulsar` reads a consumer frame, `wrap_for_pulsar`
// builds a producer message.
#include "parts/cc/cc_global.hpp"
#include "platform/async/budget.hpp"
#include "platform/async/queue.hpp"
#include "platform/http_client.hpp"
#include "platform/ws_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::parts::palisar {

inline constexpr std::string_view target = "corvane::parts::palisar";

// Name → value, one value per name, kept in the order the names were first set.
using HeaderMap = std::vector<std::pair<std::string, std::string>>;
// Every header as [name, value], repeats included.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct TunnelRequest {
  std::string request_id;
  std::string guid;  // read and not used
  std::string forward_url;
  std::string method;
  std::string path;
  HeaderMap headers;
  std::optional<std::string> body;  // standard Base64
  bool operator==(const TunnelRequest&) const = default;
};

struct TunnelResponse {
  std::string request_id;
  std::uint16_t status = 0;
  HeaderMap headers;
  std::optional<HeaderPairs> header_pairs;
  std::optional<std::string> body;  // standard Base64
  bool operator==(const TunnelResponse&) const = default;
};

using TunnelMessage = std::variant<TunnelRequest, TunnelResponse>;

// One text message of the consumer socket.
struct PulsarConsumerMessage {
  std::string message_id;
  std::string payload;  // standard Base64 of a TunnelMessage
};

// Compact JSON in the written key order; `body` always written (null when absent),
// `header_pairs` only when present.
std::string write_tunnel_message(const TunnelMessage& message);
// Keys in any order, unknown keys ignored, a known key given twice refused, only white
// space after the object.
std::expected<TunnelMessage, std::string> read_tunnel_message(std::string_view text);
std::expected<PulsarConsumerMessage, std::string> read_consumer_message(std::string_view text);

// {"payload":<Base64 of the message>,"context":<request id>}
std::string wrap_for_pulsar(const TunnelMessage& message, std::string_view request_id);
// The message id and the message of a consumer frame; the error is that of the failing step.
std::expected<std::pair<std::string, TunnelMessage>, std::string> unwrap_from_pulsar(std::string_view text);

// The consumer acknowledgement: {"messageId":<id>}.
std::string acknowledgement(std::string_view message_id);

// -- the forwarder --

// Largest producer message handed to the writer.
inline constexpr std::size_t max_producer_message = 31457280;
// The largest body whose answer could still fit: the body is Base64 inside the JSON,
// and the JSON is Base64 again, so the message is at least 16/9 of the body. Reading
// stops past it, so that an application streaming without end costs a bounded amount.
inline constexpr std::size_t max_response_body = max_producer_message / 4 * 3 / 4 * 3;
// How long a local application may take for its whole answer before it gets a 502.
inline constexpr std::chrono::seconds forward_timeout{120};

// forward_url without its trailing slashes, then path as received.
std::string target_url(std::string_view forward_url, std::string_view path);
// The upper-cased method, or nullopt when it is not an HTTP token.
std::optional<std::string> request_method(std::string_view method);
// The request headers passed on: all but Host, Connection, Keep-Alive, Transfer-Encoding
// and Content-Length (the client writes the body's own length), and a name given in
// several letter cases once, with its last spelling and value.
platform::http_client::Headers forwarded_request_headers(const HeaderMap& headers);

struct ResponseHeaders {
  HeaderMap headers;  // last value of a name kept
  HeaderPairs pairs;
};
// Names lower-cased, grouped in the order each first occurs, values in the order
// received; a value with a byte other than visible ASCII or tab is left out.
ResponseHeaders collect_response_headers(const platform::http_client::Headers& raw);

// The answer to a request the forwarder could not make: empty headers, no pairs, null body.
TunnelResponse failure_response(std::string request_id, std::uint16_t status);

// The text to publish for an answer: its producer message, or the 502 that replaces one
// longer than max_producer_message (`replaced` then holds the length it had).
struct Publication {
  std::string text;
  std::optional<std::size_t> replaced;
};
Publication prepare_publication(const TunnelResponse& response);
// The same for an answer whose body is given raw (`response.body` unset): the body is
// encoded once, straight into the JSON text, and dropped before the message is built.
Publication prepare_publication(const TunnelResponse& response, std::string raw_body);

// The sending end of one connection's response queue. Copies share it; once the last
// copy is gone the queue closes, and the writer, after draining it, ends.
class ResponseSender {
 public:
  explicit ResponseSender(std::shared_ptr<platform::async::Queue<std::string>> queue);
  // Waits while the queue is full; the error once the writer has ended.
  boost::asio::awaitable<std::expected<void, std::string>> send(std::string text) const;

 private:
  struct Group;
  std::shared_ptr<Group> group_;
};

// What the forwarders may hold at once, over all connections of the task, in two
// budgets: the requests being forwarded (each weighed by `request_weight`, taken by the
// relay loop before it acknowledges the request) and, apart from them, the answers
// being read and built (`answer_weight`, taken by the forwarder once the answer's head
// tells how much its body may take). A request or an answer waits for room only when it
// would pass its bound; one alone is let in whatever its size. Both are given back when
// the answer has been queued, and the queue holds its own max_queued_response_bytes.
inline constexpr std::size_t max_forwarded_request_bytes = std::size_t{128} << 20;
inline constexpr std::size_t max_forwarded_answer_bytes = std::size_t{128} << 20;
// What every forwarder is weighed at beyond its request's own bytes: its connection's
// buffers (a response head takes up to 64 KiB) and an answer whose body is at most
// `small_answer`, which takes no room of its own.
inline constexpr std::size_t forwarder_floor = 512 * 1024;
inline constexpr std::size_t small_answer = 64 * 1024;
// A request's bytes as its forwarder holds them: the body decoded, the other fields,
// and the floor.
std::size_t request_weight(const TunnelRequest& request);
// What an answer with a body of `body_bytes` holds at most while it is built: the body
// and the JSON text (with the body in Base64), then that text and the producer message
// (Base64 again), 28/9 of the body, rounded up to 16/5.
std::size_t answer_weight(std::size_t body_bytes);

// How the forwarder reaches local applications: redirects are not followed, and each
// request has these bounds.
struct ForwardingClient {
  std::chrono::milliseconds timeout = forward_timeout;
  std::size_t body_limit = max_response_body;
  // Room for answers larger than small_answer; none: answers take no room.
  std::shared_ptr<platform::async::Budget> answers;
};

// Performs one relayed request and publishes exactly one answer (unless the queue has closed).
boost::asio::awaitable<void> handle_forwarded_request(TunnelRequest request, ResponseSender responses,
                                                      std::shared_ptr<const ForwardingClient> client);

// -- the relay task --

// Bytes of answers waiting for the writer, besides its 64 places.
inline constexpr std::size_t max_queued_response_bytes = std::size_t{64} << 20;

// The consumer and producer URLs of one connection (plain text substitution).
struct TunnelUrls {
  std::string consumer_topic;
  std::string consumer;
  std::string producer;
};
TunnelUrls tunnel_urls(std::string_view consumer_base, std::string_view producer_base, std::string_view agent_id,
                       std::string_view consumer_token, std::string_view producer_token);

// The start of a broker receipt for the log: at most 120 bytes, cut back to a whole UTF-8 character.
std::string_view receipt_preview(std::string_view text);
// How much of a consumer frame its debug line shows.
inline constexpr std::size_t raw_frame_logged = 1024;
// A consumer frame for the debug log: whole up to raw_frame_logged bytes; a longer one
// cut there (at a whole UTF-8 character) and followed by its length.
std::string raw_frame_preview(std::string_view text);

// The debug form of a received close frame, as the writer logs it: its code and reason,
// or None for a close frame without a code.
std::string close_frame_debug(const platform::ws_client::Message& m);

// One connected session: the writer on `producer`, the loop on `consumer`, until the
// loop ends; then the disconnect line, a wait of `disconnect_wait`, and the socket and the
// loop's end of the response queue let go. Forwarders it started may run on.
boost::asio::awaitable<void> relay_session(platform::ws_client::Connection consumer,
                                           platform::ws_client::Connection producer,
                                           std::shared_ptr<const ForwardingClient> client,
                                           std::shared_ptr<platform::async::Budget> requests,
                                           std::chrono::seconds disconnect_wait);

// Relays requests for the life of the process; returns only when it cannot start.
boost::asio::awaitable<void> palisar_tunnel_task(cc::cc_global::SharedConnectionMode mode);

}  // namespace corvane::parts::palisar

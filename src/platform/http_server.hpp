#pragma once
// A small HTTP/1.1 server: on each worker a listening socket of its own on the one port
// and an accept task, and a task per connection on the worker that accepted it; requests
// on a connection are handled one after another. The request body is streamed to the
// handler on demand; a body the handler leaves unread ends the connection after the answer.
// A connection holds at most `max_held_octets` of request head, chunk-size line or
// trailer at a time; the number of connections held at once is bounded: the oldest idle
// one is closed when a new client finds the table full, and a client that finds every
// connection busy is answered 503 at once and closed.
#include "platform/http_syntax.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform::http_server {

struct Header {
  std::string name;
  std::string value;
};

// One piece of a streamed request body.
struct BodyChunk {
  enum class Kind { Data, End, TimedOut, Error };
  Kind kind = Kind::End;
  std::string data;   // Data: the octets (may be empty)
  std::string error;  // Error: what the transport reported
};

// The body of one request, read chunk by chunk on the connection's task.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The next chunk; TimedOut when nothing arrived within `limit`.
  virtual boost::asio::awaitable<BodyChunk> next(std::chrono::steady_clock::duration limit) = 0;
};

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // request target as sent
  std::vector<Header> headers;
  std::shared_ptr<BodyReader> body;  // never null

  // The first header of that name (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Octets that answers share instead of each holding a copy: `bytes` stays valid while
// `owner` is held; data that lives as long as the program needs no owner.
struct SharedBody {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;  // sent in this order; Content-Length and Connection are the server's
  std::string body;
  // For a bodiless answer to HEAD: the Content-Length the full answer would carry.
  std::optional<std::uint64_t> head_content_length;
  // When set, the body sent in place of `body`.
  std::optional<SharedBody> shared_body;

  std::string_view body_bytes() const { return shared_body ? shared_body->bytes : std::string_view(body); }
};

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

struct ServeError {
  bool bind = false;  // true when the listener could not be set up
  std::string text;
};

// The most octets of request head, chunk-size line (with its extensions) or trailer that
// one connection buffers; a client that sends more is dropped.
inline constexpr std::size_t max_held_octets = 16 * 1024;

struct Options {
  // Longest wait for a whole request head, also the idle time of a kept-alive connection.
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(60);
  // Longest wait for the client to take more of an answer: one that stops reading is dropped.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
  // Connections held at once; 0 derives it from the descriptor limit (`connection_limit`).
  std::size_t max_connections = 0;
  // Called once the listener is bound, with the port it is bound to.
  std::function<void(std::uint16_t)> on_listening;
};

// The header rules of platform/http_syntax.hpp under the server's names: a value with no
// control characters but tab, a name of token characters only.
constexpr bool valid_header_value(std::string_view value) { return http_syntax::is_field_value(value); }
constexpr bool valid_header_name(std::string_view name) { return http_syntax::is_token(name); }

// The value of a Content-Length header as an unsigned decimal: printable ASCII, an
// optional leading "+", digits only, no overflow.
std::optional<std::uint64_t> parse_content_length(std::string_view v);

// A request head (through its blank line) with every Content-Length value rewritten as a
// plain decimal. A value `parse_content_length` refuses is removed and `length_dropped`
// set: the request is then read without a body and its connection closed after the answer.
struct RequestHead {
  std::string text;
  bool length_dropped = false;
};
RequestHead normalise_content_length(std::string_view head);

// Connections held at once for a descriptor limit: a quarter of it, at least 4 and at
// most 256, so that the rest stays for the agent's own files and sockets.
std::size_t connection_limit(std::uint64_t descriptor_limit);

// Binds `address`:`port` and serves until the listener fails; returns only then. A port
// that another socket holds, even one that allows sharing, fails the bind.
boost::asio::awaitable<ServeError> serve(std::string address, std::uint16_t port, Handler handler,
                                         Options options = {});

}  // namespace corvane::platform::http_server

#pragma once
// A small HTTP/1.1 server: one accept task, one task per connection, requests on a
// connection handled one after another. The request body is streamed to the handler
// on demand; a body the handler leaves unread ends the connection after the answer.
#include <boost/asio/awaitable.hpp>

#include <chrono>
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

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;  // sent in this order
  std::string body;
  // For a bodiless answer to HEAD: the Content-Length the full answer would carry.
  std::optional<std::uint64_t> head_content_length;
};

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

struct ServeError {
  bool bind = false;  // true when the listener could not be set up
  std::string text;
};

struct Options {
  // Longest wait for a request head, also the idle time of a kept-alive connection.
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(120);
  // Called once the listener is bound, with the port it is bound to.
  std::function<void(std::uint16_t)> on_listening;
};

// True when the text may stand as a header value: visible ASCII, space, tab and octets
// from 0x80 up; no control characters (so no CR or LF).
bool valid_header_value(std::string_view value);
// True for a header name made of token characters only.
bool valid_header_name(std::string_view name);

// Binds `address`:`port` and serves until the listener fails; returns only then.
boost::asio::awaitable<ServeError> serve(std::string address, std::uint16_t port, Handler handler,
                                         Options options = {});

}  // namespace corvane::platform::http_server

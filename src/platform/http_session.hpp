#pragma once
// The HTTP server's session: reads request heads, runs the route and writes its answer,
// over any stream that offers what `run_session` names, so that a test can drive it
// without a socket. Beast's internals: include only from the server and its tests.
#include "platform/async/time.hpp"
#include "platform/http_server.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform::http_server::session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view target = "corvane::platform::http_server";
inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

using Parser = http::request_parser<http::buffer_body>;

// Gives out the blocks of a connection's request buffer (all of `max_held_octets`): the
// last few that connections on this thread gave back are handed out again, so that a
// new connection takes neither the heap's lock nor a fresh block. Other sizes come from
// the heap as usual.
template <class T>
struct RecycledBuffer {
  using value_type = T;
  RecycledBuffer() = default;
  template <class U>
  RecycledBuffer(const RecycledBuffer<U>&) noexcept {}

  T* allocate(std::size_t n) {
    auto& kept = cache();
    if (n * sizeof(T) == max_held_octets && kept.count > 0) return static_cast<T*>(kept.blocks[--kept.count]);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    auto& kept = cache();
    if (n * sizeof(T) == max_held_octets && kept.count < kept.blocks.size()) {
      kept.blocks[kept.count++] = p;
      return;
    }
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const RecycledBuffer&, const RecycledBuffer&) { return true; }

 private:
  // Two blocks a thread: connections mostly end and begin in turn, so a third would
  // rarely be taken, and an idle thread holds at most 32 KiB here.
  struct Cache {
    std::array<void*, 2> blocks{};
    std::size_t count = 0;
    ~Cache() {
      for (std::size_t i = 0; i < count; ++i)
        std::allocator<T>().deallocate(static_cast<T*>(blocks[i]), max_held_octets / sizeof(T));
    }
  };
  static Cache& cache() {
    thread_local Cache kept;
    return kept;
  }
};

using Buffer = beast::basic_flat_buffer<RecycledBuffer<char>>;

inline std::string_view held(const Buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// Writes the head, then the body; false when the client failed or took no octet within
// `limit` at some point.
template <class Stream>
asio::awaitable<bool> write_all(Stream& stream, asio::const_buffer head, asio::const_buffer body,
                                Clock::duration limit) {
  auto advance = [&head, &body](std::size_t n) {
    const std::size_t from_head = std::min(n, head.size());
    head += from_head;
    body += n - from_head;
  };
  {
    // Most answers fit in the socket's send buffer: a first attempt that does not wait
    // needs no timer. The socket is non-blocking, so this returns at once.
    beast::error_code ec;
    const std::array<asio::const_buffer, 2> both{head, body};
    const std::size_t n = stream.try_write_some(both, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    advance(ec ? 0 : n);
  }
  while (head.size() + body.size() > 0) {
    stream.expires_after(limit);
    std::tuple<beast::error_code, std::size_t> sent;
    if (head.size() > 0) {
      const std::array<asio::const_buffer, 2> both{head, body};
      sent = co_await stream.async_write_some(both, tuple_awaitable);
    } else {
      sent = co_await stream.async_write_some(body, tuple_awaitable);
    }
    const auto [ec, n] = sent;
    if (ec) {
      if (ec == beast::error::timeout) log::debug(target, "Dropping a client that stopped reading");
      co_return false;
    }
    advance(n);
  }
  co_return true;
}

// The body of the request being served; valid only while its handler runs.
template <class Stream>
class StreamBody final : public BodyReader {
 public:
  StreamBody(Stream& stream, Buffer& buffer, Parser& parser, bool expect_continue,
             Clock::duration write_timeout)
      : stream_(&stream),
        buffer_(&buffer),
        parser_(&parser),
        expect_continue_(expect_continue),
        write_timeout_(write_timeout) {}

  asio::awaitable<BodyChunk> next(Clock::duration limit) override {
    if (!stream_) co_return BodyChunk{BodyChunk::Kind::Error, {}, "the connection has been handed back"};
    if (failed_) co_return BodyChunk{BodyChunk::Kind::Error, {}, "the body already failed"};
    if (parser_->is_done()) co_return BodyChunk{BodyChunk::Kind::End, {}, {}};
    if (expect_continue_) {
      // The client waits for leave to send the body.
      expect_continue_ = false;
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      auto sent = co_await async::with_timeout(
          asio::async_write(stream_->unbounded(), asio::buffer(cont.data(), cont.size()), tuple_awaitable), write_timeout_);
      if (!sent || std::get<0>(*sent)) co_return fail("the interim answer could not be sent");
    }
    if (chunk_.empty()) chunk_.resize(max_held_octets);
    for (;;) {
      if (buffer_->size() > 0) {
        auto step = parse_some();
        if (step) co_return std::move(*step);
        if (progressed_) continue;
      }
      if (buffer_->size() >= max_held_octets) co_return fail("a chunk-size line or trailer is too long");
      auto space = buffer_->prepare(max_held_octets - buffer_->size());
      auto read = co_await async::with_timeout(stream_->unbounded().async_read_some(space, tuple_awaitable), limit);
      if (!read) {
        failed_ = true;
        co_return BodyChunk{BodyChunk::Kind::TimedOut, {}, {}};
      }
      auto [ec, n] = *read;
      if (ec) co_return fail(ec.message());
      buffer_->commit(n);
    }
  }

  void detach() { stream_ = nullptr; }
  bool failed() const { return failed_; }

 private:
  BodyChunk fail(std::string text) {
    failed_ = true;
    return BodyChunk{BodyChunk::Kind::Error, {}, std::move(text)};
  }

  // Gives the buffered octets to the parser: a chunk to hand out, the end, an error, or
  // nothing (`progressed_` tells whether the parser took any octet).
  std::optional<BodyChunk> parse_some() {
    auto& body = parser_->get().body();
    body.data = chunk_.data();
    body.size = chunk_.size();
    body.more = true;
    beast::error_code ec;
    std::size_t used = 0;
    try {
      used = parser_->put(buffer_->data(), ec);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    buffer_->consume(used);
    progressed_ = used > 0;
    if (ec == http::error::need_buffer) ec = {};
    if (ec && ec != http::error::need_more) return fail(ec.message());
    if (const size_t got = chunk_.size() - body.size; got > 0)
      return BodyChunk{BodyChunk::Kind::Data, std::string(chunk_.data(), got), {}};
    if (parser_->is_done()) return BodyChunk{BodyChunk::Kind::End, {}, {}};
    return std::nullopt;
  }

  // Reached only when the body is read, so that an answer to a request without one
  // leaves the connection as it was.
  Stream* stream_;
  Buffer* buffer_;
  Parser* parser_;
  bool expect_continue_;
  Clock::duration write_timeout_;
  bool failed_ = false;
  bool progressed_ = false;
  std::string chunk_;
};

// Hands a request's body back when the route is done with it, however it ended.
template <class Body>
struct BodyRelease {
  Body& body;
  ~BodyRelease() { body.detach(); }
};

inline Request to_request(const Parser::value_type& head) {
  Request req;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  for (const auto& f : head) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  return req;
}

inline bool bodiless_status(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

inline Response failed_answer() { return Response{500, {}, "Failed to build response", {}}; }

inline void append_number(std::string& out, std::uint64_t n) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// The head of an answer: status line, the route's headers in their order, Content-Length
// when the answer carries one, and the Connection header that the version and
// `keep_alive` call for.
inline void render_head(std::string& out, const Response& r, unsigned version, std::optional<std::uint64_t> length,
                 bool keep_alive) {
  out.clear();
  out += "HTTP/";
  append_number(out, version / 10);
  out += '.';
  append_number(out, version % 10);
  out += ' ';
  append_number(out, r.status);
  out += ' ';
  out += http::obsolete_reason(static_cast<http::status>(r.status));
  out += "\r\n";
  for (const auto& h : r.headers) {
    if (length && text::ascii_iequals(h.name, "content-length")) continue;  // the server's own value stands
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  if (length) {
    out += "Content-Length: ";
    append_number(out, *length);
    out += "\r\n";
  }
  if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
  if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
  out += "\r\n";
}

// Checks the route's answer, then renders its head into `head`; the body to send after it.
inline std::string_view prepare_answer(Response& r, bool head_request, unsigned version, bool keep_alive, std::string& head) {
  bool ok = r.status >= 100 && r.status <= 999;
  for (const auto& h : r.headers) ok = ok && valid_header_name(h.name) && valid_header_value(h.value);
  if (!ok) {
    log::error(target, "Refusing to send an answer with an invalid status or header");
    r = failed_answer();
  }
  if (bodiless_status(r.status)) {
    render_head(head, r, version, std::nullopt, keep_alive);
    return {};
  }
  const std::string_view body = r.body_bytes();
  const bool given_length = head_request && body.empty() && r.head_content_length;
  render_head(head, r, version, given_length ? *r.head_content_length : body.size(), keep_alive);
  return head_request ? std::string_view() : body;
}

// Runs the route; one that throws is logged and yields nothing. The body is handed back
// whatever happens, so a route that kept it can no longer touch the connection.
template <class Body>
asio::awaitable<std::optional<Response>> call_route(const Handler& handler, Request req, Body& body) {
  const BodyRelease<Body> release{body};
  try {
    auto answer = handler(std::move(req));
    Response r = co_await std::move(answer);
    co_return r;
  } catch (const std::exception& e) {
    log::error(target, "Request handler failed: {}", e.what());
  } catch (...) {
    log::error(target, "Request handler failed with an unknown exception");
  }
  co_return std::nullopt;
}

// After an answer that left the request body unread: stop sending, then read and drop
// what the client still sends for a short while, so that closing with unread octets
// does not reset the connection before the client has read the answer.
template <class Stream>
asio::awaitable<void> linger(Stream& stream) {
  if (!stream.shutdown_send()) co_return;
  auto& sock = stream.unbounded();
  std::array<char, 16384> sink;
  std::size_t dropped = 0;
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (dropped < (std::size_t{4} << 20)) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) break;
    auto r = co_await async::with_timeout(sock.async_read_some(asio::buffer(sink), tuple_awaitable), left);
    if (!r || std::get<0>(*r)) break;
    dropped += std::get<1>(*r);
  }
}

// Why there is no request head: the client closed or sent nothing whole in time, or its
// head outgrew the size limit (which is answered).
enum class NoHead { Gone, TooLong };

// Reads until the buffer holds a whole request head; its length, or why there is none.
// With `try_now`, the first read does not wait (nor arm the deadline) when the stream
// offers `try_read_some`: a new client is taken once its first octets are in.
template <class Stream>
asio::awaitable<std::expected<std::size_t, NoHead>> read_head(Stream& stream, Buffer& buffer,
                                                              Clock::time_point until, bool try_now) {
  std::size_t searched = 0;
  for (;;) {
    const auto have = held(buffer);
    if (const auto end = have.find("\r\n\r\n", searched); end != std::string_view::npos) co_return end + 4;
    searched = have.size() < 3 ? 0 : have.size() - 3;
    if (have.size() >= max_held_octets) {
      log::debug(target, "Dropping a connection: the request head is too long");
      co_return std::unexpected(NoHead::TooLong);
    }
    auto space = buffer.prepare(max_held_octets - have.size());
    beast::error_code ec = asio::error::would_block;
    std::size_t n = 0;
    if constexpr (requires(beast::error_code& e) { stream.try_read_some(space, e); }) {
      if (try_now) n = stream.try_read_some(space, ec);
    }
    try_now = false;
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      stream.expires_at(until);
      std::tie(ec, n) = co_await stream.async_read_some(space, tuple_awaitable);
    }
    if (ec) {
      if (ec != asio::error::eof && ec != asio::error::operation_aborted && ec != beast::error::timeout)
        log::debug(target, "Dropping a connection: {}", ec.message());
      co_return std::unexpected(NoHead::Gone);
    }
    buffer.commit(n);
  }
}

inline constexpr std::string_view bad_request_answer =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view head_too_long_answer =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Answers a request head that cannot be served before the connection is closed, then
// drains what the client still sends so that the close does not reset the answer away.
template <class Stream>
asio::awaitable<void> refuse_head(Stream& stream, std::string_view answer, Clock::duration write_timeout) {
  const bool sent = co_await write_all(stream, asio::buffer(answer.data(), answer.size()), asio::const_buffer(),
                                       write_timeout);
  if (sent) co_await linger(stream);
}

// True when a request head may hold a Content-Length header (the name anywhere, in any case).
inline bool mentions_content_length(std::string_view head) {
  static constexpr std::string_view name = "content-length";
  for (std::size_t i = 0; i + name.size() <= head.size(); ++i)
    if ((head[i] | 0x20) == 'c' && text::ascii_iequals(head.substr(i, name.size()), name)) return true;
  return false;
}

// Gives a whole head to the parser; false (logged) when it is malformed.
inline bool parse_head(Parser& parser, std::string_view head) {
  beast::error_code ec;
  try {
    const auto used = parser.put(asio::buffer(head.data(), head.size()), ec);
    if (!ec && used == head.size() && parser.is_header_done()) return true;
  } catch (const std::exception& e) {
    log::debug(target, "Dropping a connection: {}", e.what());
    return false;
  }
  log::debug(target, "Dropping a connection: {}", ec ? ec.message() : "incomplete request head");
  return false;
}

// What a connection keeps from one request to the next.
struct ConnectionState {
  Buffer buffer{max_held_octets};
  std::string head;  // the rendered head of the answer being sent
};

// Answers the request whose head the parser holds; true when the connection may carry
// another request.
template <class Stream>
asio::awaitable<bool> answer(Stream& stream, ConnectionState& conn, Parser& parser, bool length_dropped,
                             const Handler& handler, const Options& options) {
  const auto& msg = parser.get();
  const bool is_head = msg.method() == http::verb::head;
  const unsigned version = msg.version();
  bool keep_alive = msg.keep_alive() && !length_dropped;
  const auto expect = msg[http::field::expect];
  auto body = std::make_shared<StreamBody<Stream>>(stream, conn.buffer, parser,
                                                   text::ascii_iequals(expect, "100-continue"), options.write_timeout);
  Request req = to_request(msg);
  req.body = body;
  auto routed = co_await call_route(handler, std::move(req), *body);
  if (!routed) keep_alive = false;
  Response r = routed ? std::move(*routed) : failed_answer();
  if (!parser.is_done() || body->failed()) keep_alive = false;

  const std::string_view payload = prepare_answer(r, is_head, version, keep_alive, conn.head);
  const auto head = asio::buffer(conn.head.data(), conn.head.size());
  const auto rest = asio::buffer(payload.data(), payload.size());
  const bool sent = co_await write_all(stream, head, rest, options.write_timeout);
  if (!sent) co_return false;
  if (keep_alive) co_return true;
  if (!parser.is_done() || length_dropped) co_await linger(stream);
  co_return false;
}

// Serves one connection until the client closes it, a request cannot be read, or an
// answer had to leave its request body unread; then closes it. `set_idle(true)` comes
// before each wait for a request head, `set_idle(false)` once one has arrived.
//
// What it needs of `Stream`: `async_read_some` and `async_write_some`, bounded by the
// deadline that `expires_at` or `expires_after` set last; `unbounded()`, the same
// connection (of type `unbounded_type`) without that deadline, for reads that the session
// bounds itself; `try_write_some(buffers, ec)`, a write that does not wait;
// `shutdown_send()`, true when sending could be stopped; and `close()`. It may offer
// `try_read_some(buffers, ec)`, a read that does not wait, for a new client's first octets.
template <class Stream, class SetIdle>
asio::awaitable<void> run_session(Stream& stream, const Handler& handler, const Options& options, SetIdle set_idle) {
  ConnectionState conn;
  for (bool first = true;; first = false) {
    set_idle(true);
    const auto head_length =
        co_await read_head(stream, conn.buffer, Clock::now() + options.head_timeout, first);
    if (!head_length) {
      if (head_length.error() == NoHead::TooLong)
        co_await refuse_head(stream, head_too_long_answer, options.write_timeout);
      break;
    }
    set_idle(false);
    const std::string_view raw = held(conn.buffer).substr(0, *head_length);
    // Most heads carry no Content-Length and are parsed where they lie.
    RequestHead rewritten;
    const bool rewrite = mentions_content_length(raw);
    if (rewrite) rewritten = normalise_content_length(raw);
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(max_held_octets));
    parser.body_limit(boost::none);  // the routes that read a body bound it themselves
    const bool parsed = parse_head(parser, rewrite ? std::string_view(rewritten.text) : raw);
    conn.buffer.consume(*head_length);
    if (!parsed) {
      co_await refuse_head(stream, bad_request_answer, options.write_timeout);
      break;
    }
    const bool again = co_await answer(stream, conn, parser, rewritten.length_dropped, handler, options);
    if (!again) break;
  }
  stream.shutdown_send();
  stream.close();
  co_return;
}

}  // namespace corvane::platform::http_server::session

#include "platform/http_server.hpp"

#include "platform/async/queue.hpp"
#include "platform/async/time.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <expected>
#include <map>
#include <mutex>

namespace corvane::platform::http_server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

constexpr std::string_view target = "corvane::platform::http_server";
constexpr auto tuple_awaitable = asio::as_tuple(use_awaitable);

using Parser = http::request_parser<http::buffer_body>;
// A connection's socket; reads of request heads and writes of answers are bounded by its timer.
using Stream = beast::tcp_stream;

using text::ascii_iequals;

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view held(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// When a connection became idle (waiting for a request head), or `busy`. Written by the
// connection on its strand for each request without the table's lock; the table reads it
// only to pick the connection to close.
struct IdleMark {
  static constexpr std::int64_t busy = -1;
  std::atomic<std::int64_t> since{busy};
  void set(bool idle) {
    since.store(idle ? Clock::now().time_since_epoch().count() : busy, std::memory_order_relaxed);
  }
  std::int64_t get() const { return since.load(std::memory_order_relaxed); }
};

// The connections of one server. Each is idle while it waits for a request head; when
// the table is full, the one idle the longest is closed on its own strand.
class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  explicit ConnectionTable(std::size_t limit) : limit_(limit) {}

  // A new connection, idle from now on.
  std::uint64_t add(asio::any_io_executor ex, std::weak_ptr<Stream> sock, std::shared_ptr<IdleMark> mark) {
    mark->set(true);
    std::lock_guard g(m_);
    const auto id = next_id_++;
    entries_.emplace(id, Entry{std::move(ex), std::move(sock), std::move(mark), false});
    return id;
  }

  void remove(std::uint64_t id) {
    std::lock_guard g(m_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return;
    if (it->second.closing) --closing_;
    entries_.erase(it);
  }

  std::size_t limit() const { return limit_; }

  // True when one more connection may be held, having started to close the oldest idle
  // one if that was needed; false when the table is full of busy connections.
  bool make_room() {
    std::lock_guard g(m_);
    if (entries_.size() - closing_ < limit_) return true;
    auto oldest = entries_.end();
    std::int64_t oldest_since = 0;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const auto since = it->second.mark->get();
      if (since == IdleMark::busy || it->second.closing) continue;
      if (oldest == entries_.end() || since < oldest_since) {
        oldest = it;
        oldest_since = since;
      }
    }
    if (oldest == entries_.end()) return false;
    oldest->second.closing = true;
    ++closing_;
    log::debug(target, "Closing the oldest idle connection: {} connections are held", limit_);
    asio::post(oldest->second.ex, [self = shared_from_this(), id = oldest->first] { self->close_if_idle(id); });
    return true;
  }

 private:
  struct Entry {
    asio::any_io_executor ex;
    std::weak_ptr<Stream> sock;
    std::shared_ptr<IdleMark> mark;
    bool closing;
  };

  // Runs on the connection's strand, so the socket is not in use by another thread, and
  // the mark is as the connection last set it.
  void close_if_idle(std::uint64_t id) {
    std::lock_guard g(m_);
    const auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.closing) return;
    if (it->second.mark->get() == IdleMark::busy) {
      // A request arrived in the meantime: it counts again and is served.
      it->second.closing = false;
      --closing_;
      return;
    }
    if (auto sock = it->second.sock.lock()) {
      boost::system::error_code ignored;
      sock->socket().close(ignored);
    }
  }

  std::mutex m_;
  std::map<std::uint64_t, Entry> entries_;
  std::size_t closing_ = 0;
  std::uint64_t next_id_ = 0;
  const std::size_t limit_;
};

// A connection's place in its table, given up when the connection ends.
class TableSlot {
 public:
  TableSlot(std::shared_ptr<ConnectionTable> table, std::uint64_t id, std::shared_ptr<IdleMark> mark)
      : table_(std::move(table)), id_(id), mark_(std::move(mark)) {}
  TableSlot(TableSlot&& o) noexcept : table_(std::move(o.table_)), id_(o.id_), mark_(std::move(o.mark_)) {}
  TableSlot& operator=(TableSlot&&) = delete;
  ~TableSlot() {
    if (table_) table_->remove(id_);
  }
  void set_idle(bool idle) {
    if (mark_) mark_->set(idle);
  }

 private:
  std::shared_ptr<ConnectionTable> table_;
  std::uint64_t id_;
  std::shared_ptr<IdleMark> mark_;
};

// Writes the head, then the body; false when the client failed or took no octet within
// `limit` at some point.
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
    const std::size_t n = stream.socket().write_some(both, ec);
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
class SocketBody final : public BodyReader {
 public:
  SocketBody(Stream& stream, beast::flat_buffer& buffer, Parser& parser, bool expect_continue,
             Clock::duration write_timeout)
      : sock_(&stream.socket()),
        buffer_(&buffer),
        parser_(&parser),
        expect_continue_(expect_continue),
        write_timeout_(write_timeout) {}

  asio::awaitable<BodyChunk> next(Clock::duration limit) override {
    if (!sock_) co_return BodyChunk{BodyChunk::Kind::Error, {}, "the connection has been handed back"};
    if (failed_) co_return BodyChunk{BodyChunk::Kind::Error, {}, "the body already failed"};
    if (parser_->is_done()) co_return BodyChunk{BodyChunk::Kind::End, {}, {}};
    if (expect_continue_) {
      // The client waits for leave to send the body.
      expect_continue_ = false;
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      auto sent = co_await async::with_timeout(
          asio::async_write(*sock_, asio::buffer(cont.data(), cont.size()), tuple_awaitable), write_timeout_);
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
      auto read = co_await async::with_timeout(sock_->async_read_some(space, tuple_awaitable), limit);
      if (!read) {
        failed_ = true;
        co_return BodyChunk{BodyChunk::Kind::TimedOut, {}, {}};
      }
      auto [ec, n] = *read;
      if (ec) co_return fail(ec.message());
      buffer_->commit(n);
    }
  }

  void detach() { sock_ = nullptr; }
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

  tcp::socket* sock_;
  beast::flat_buffer* buffer_;
  Parser* parser_;
  bool expect_continue_;
  Clock::duration write_timeout_;
  bool failed_ = false;
  bool progressed_ = false;
  std::string chunk_;
};

// Hands a request's body back when the route is done with it, however it ended.
struct BodyRelease {
  SocketBody& body;
  ~BodyRelease() { body.detach(); }
};

Request to_request(const Parser::value_type& head) {
  Request req;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  for (const auto& f : head) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  return req;
}

bool bodiless_status(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

Response failed_answer() { return Response{500, {}, "Failed to build response", {}}; }

void append_number(std::string& out, std::uint64_t n) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// The head of an answer: status line, the route's headers in their order, Content-Length
// when the answer carries one, and the Connection header that the version and
// `keep_alive` call for.
void render_head(std::string& out, const Response& r, unsigned version, std::optional<std::uint64_t> length,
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
    if (length && ascii_iequals(h.name, "content-length")) continue;  // the server's own value stands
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
std::string_view prepare_answer(Response& r, bool head_request, unsigned version, bool keep_alive, std::string& head) {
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
asio::awaitable<std::optional<Response>> call_route(const Handler& handler, Request req, SocketBody& body) {
  const BodyRelease release{body};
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
asio::awaitable<void> linger(tcp::socket& sock) {
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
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
asio::awaitable<std::expected<std::size_t, NoHead>> read_head(Stream& stream, beast::flat_buffer& buffer,
                                                              Clock::time_point until) {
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
    stream.expires_at(until);
    auto [ec, n] = co_await stream.async_read_some(space, tuple_awaitable);
    if (ec) {
      if (ec != asio::error::eof && ec != asio::error::operation_aborted && ec != beast::error::timeout)
        log::debug(target, "Dropping a connection: {}", ec.message());
      co_return std::unexpected(NoHead::Gone);
    }
    buffer.commit(n);
  }
}

constexpr std::string_view bad_request_answer =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view head_too_long_answer =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Answers a request head that cannot be served before the connection is closed, then
// drains what the client still sends so that the close does not reset the answer away.
asio::awaitable<void> refuse_head(Stream& stream, std::string_view answer, Clock::duration write_timeout) {
  const bool sent = co_await write_all(stream, asio::buffer(answer.data(), answer.size()), asio::const_buffer(),
                                       write_timeout);
  if (sent) co_await linger(stream.socket());
}

// True when a request head may hold a Content-Length header (the name anywhere, in any case).
bool mentions_content_length(std::string_view head) {
  static constexpr std::string_view name = "content-length";
  for (std::size_t i = 0; i + name.size() <= head.size(); ++i)
    if ((head[i] | 0x20) == 'c' && ascii_iequals(head.substr(i, name.size()), name)) return true;
  return false;
}

// Gives a whole head to the parser; false (logged) when it is malformed.
bool parse_head(Parser& parser, std::string_view head) {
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
  beast::flat_buffer buffer{max_held_octets};
  std::string head;  // the rendered head of the answer being sent
};

// Answers the request whose head the parser holds; true when the connection may carry
// another request.
asio::awaitable<bool> answer(Stream& stream, ConnectionState& conn, Parser& parser, bool length_dropped,
                             const Handler& handler, const Options& options) {
  const auto& msg = parser.get();
  const bool is_head = msg.method() == http::verb::head;
  const unsigned version = msg.version();
  bool keep_alive = msg.keep_alive() && !length_dropped;
  const auto expect = msg[http::field::expect];
  auto body = std::make_shared<SocketBody>(stream, conn.buffer, parser, ascii_iequals(expect, "100-continue"),
                                           options.write_timeout);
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
  if (!parser.is_done() || length_dropped) co_await linger(stream.socket());
  co_return false;
}

// What the connections of one server share.
struct Service {
  Handler handler;
  Options options;
  std::shared_ptr<ConnectionTable> table;
};

// Serves one connection until the client closes it, a request cannot be read, or an
// answer had to leave its request body unread.
asio::awaitable<void> run_connection(std::shared_ptr<Stream> stream, std::shared_ptr<const Service> service,
                                     TableSlot slot) {
  const Options& options = service->options;
  ConnectionState conn;
  for (;;) {
    slot.set_idle(true);
    const auto head_length = co_await read_head(*stream, conn.buffer, Clock::now() + options.head_timeout);
    if (!head_length) {
      if (head_length.error() == NoHead::TooLong)
        co_await refuse_head(*stream, head_too_long_answer, options.write_timeout);
      break;
    }
    slot.set_idle(false);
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
      co_await refuse_head(*stream, bad_request_answer, options.write_timeout);
      break;
    }
    const bool again = co_await answer(*stream, conn, parser, rewritten.length_dropped, service->handler, options);
    if (!again) break;
  }
  boost::system::error_code ignored;
  stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream->socket().close(ignored);
}

std::size_t descriptor_connection_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return connection_limit(UINT64_MAX);
  return connection_limit(r.rlim_cur);
}

constexpr std::string_view busy_answer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Answers a client that finds every connection busy and closes it, without waiting for
// it: the octets it has already sent are read first, so that the close ends the stream
// instead of resetting it before the answer is read.
void refuse_busy(tcp::socket& sock) {
  boost::system::error_code ec;
  sock.non_blocking(true, ec);
  if (!ec) {
    std::array<char, 4096> sink;
    for (int i = 0; i < 16 && !ec; ++i) sock.read_some(asio::buffer(sink), ec);
    ec.clear();
    sock.write_some(asio::buffer(busy_answer.data(), busy_answer.size()), ec);
    sock.shutdown(tcp::socket::shutdown_send, ec);
  }
  sock.close(ec);
}

// Starts serving an accepted client on its strand when the table has room for it, and
// refuses it at once when every connection is busy: waiting for room would hold up the
// listener, and every client behind this one, until some route ended (a route waiting on
// the engine takes minutes, and holds its slot after its own client has gone).
asio::awaitable<void> admit(tcp::socket sock, asio::any_io_executor strand, std::shared_ptr<const Service> service) {
  auto& table = *service->table;
  if (!table.make_room()) {
    log::debug(target, "Refusing a client: all {} connections are busy", table.limit());
    refuse_busy(sock);
    co_return;
  }
  // Answers go out whole in one write: nothing to gain from delaying small segments.
  boost::system::error_code option_ec;
  sock.set_option(tcp::no_delay(true), option_ec);
  // Answers are first written without waiting (`write_all`).
  sock.non_blocking(true, option_ec);
  if (option_ec) co_return;  // the client is dropped: a blocking write could hold the worker
  auto shared = std::make_shared<Stream>(std::move(sock));
  auto mark = std::make_shared<IdleMark>();
  TableSlot slot(service->table, table.add(strand, shared, mark), mark);
  spawn_on(strand, "http connection", run_connection(std::move(shared), std::move(service), std::move(slot)));
}

std::string system_text(int error) { return boost::system::error_code(error, boost::system::system_category()).message(); }

// A worker's own descriptor for the server's one listening socket.
struct Listener {
  std::shared_ptr<tcp::acceptor> acceptor;
  asio::io_context* worker;
};

// One listening socket, bound without SO_REUSEPORT so that a port any other socket holds
// fails the bind, and a duplicate of its descriptor for each further worker: every worker
// waits on it and accepts clients itself, and serves each on the worker that took it.
std::expected<std::vector<Listener>, std::string> open_listeners(const tcp::endpoint& endpoint) {
  auto& rt = runtime();
  auto& first = rt.worker(0);
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(first));
  boost::system::error_code ec;
  if (acceptor->open(endpoint.protocol(), ec); ec) return std::unexpected(ec.message());
  // A port left in TIME_WAIT by an earlier run is free.
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor->bind(endpoint, ec); ec) return std::unexpected(ec.message());
  if (acceptor->listen(asio::socket_base::max_listen_connections, ec); ec) return std::unexpected(ec.message());
  // A client becomes acceptable once its first request octets are in, so that taking it
  // and reading its head need one wake-up; one that sends nothing comes after a few seconds.
  const int defer_seconds = 5;
  ::setsockopt(acceptor->native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
  std::vector<Listener> out;
  out.push_back(Listener{acceptor, &first});
  for (unsigned i = 1; i < rt.worker_count(); ++i) {
    const int fd = ::fcntl(acceptor->native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(system_text(errno));
    auto& worker = rt.worker(i);
    auto copy = std::make_shared<tcp::acceptor>(asio::make_strand(worker));
    if (copy->assign(endpoint.protocol(), fd, ec); ec) {
      ::close(fd);
      return std::unexpected(ec.message());
    }
    out.push_back(Listener{std::move(copy), &worker});
  }
  return out;
}

// Accepts clients on one worker's listener and serves each on a strand of that worker,
// until the listener is closed or fails.
asio::awaitable<void> accept_loop(Listener listener, std::shared_ptr<const Service> service,
                                  std::shared_ptr<async::Queue<ServeError>> ended) {
  auto& acceptor = *listener.acceptor;
  for (;;) {
    asio::any_io_executor strand = asio::make_strand(*listener.worker);
    auto [ec, sock] = co_await acceptor.async_accept(strand, tuple_awaitable);
    if (ec) {
      // Out of descriptors or an aborted handshake: the listener itself is fine.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !acceptor.is_open()) {
        ended->try_push(ServeError{false, ec.message()});
        co_return;
      }
      log::debug(target, "Accept failed: {}", ec.message());
      co_await async::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    co_await admit(std::move(sock), std::move(strand), service);
  }
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ascii_iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::optional<std::uint64_t> parse_content_length(std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c > 0x7e) return std::nullopt;
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

RequestHead normalise_content_length(std::string_view head) {
  RequestHead out;
  out.text.reserve(head.size());
  bool request_line = true;
  while (!head.empty()) {
    const auto eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol == std::string_view::npos ? head.size() : eol + 2);
    head.remove_prefix(line.size());
    const auto colon = line.find(':');
    if (!request_line && colon != std::string_view::npos && ascii_iequals(line.substr(0, colon), "content-length")) {
      std::string_view value = line.substr(colon + 1);
      if (value.ends_with("\r\n")) value.remove_suffix(2);
      if (const auto n = parse_content_length(trim_ows(value))) {
        out.text += fmt::format("Content-Length: {}\r\n", *n);
      } else {
        out.length_dropped = true;
      }
      continue;
    }
    request_line = false;
    out.text += line;
  }
  return out;
}

std::size_t connection_limit(std::uint64_t descriptor_limit) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(descriptor_limit / 4, 4, 256));
}

asio::awaitable<ServeError> serve(std::string address, std::uint16_t port, Handler handler, Options options) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(address, ec);
  if (ec) co_return ServeError{true, ec.message()};
  auto opened = open_listeners(tcp::endpoint(addr, port));
  if (!opened) co_return ServeError{true, opened.error()};
  std::vector<Listener> listeners = std::move(*opened);
  const tcp::endpoint endpoint = listeners.front().acceptor->local_endpoint(ec);
  if (ec) co_return ServeError{true, ec.message()};
  if (options.on_listening) options.on_listening(endpoint.port());

  const auto limit = options.max_connections > 0 ? options.max_connections : descriptor_connection_limit();
  auto service = std::make_shared<const Service>(
      Service{std::move(handler), std::move(options), std::make_shared<ConnectionTable>(limit)});
  auto ended = std::make_shared<async::Queue<ServeError>>(ex, listeners.size());
  for (const auto& l : listeners) {
    spawn_on(l.acceptor->get_executor(), "http accept", accept_loop(l, service, ended),
             [ended](const std::string& what) { ended->try_push(ServeError{false, what}); });
  }
  // The first listener to end ends the server; a cancelled wait ends it too.
  auto [wait_ec, first] = co_await ended->async_pop(tuple_awaitable);
  ServeError result = first ? std::move(*first) : ServeError{false, wait_ec.message()};
  for (const auto& l : listeners) {
    asio::post(l.acceptor->get_executor(), [acceptor = l.acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  }
  // The other loops end once their listeners are closed; none accepts after this returns.
  co_await asio::this_coro::reset_cancellation_state();
  const auto until = Clock::now() + std::chrono::seconds(10);
  for (std::size_t left = listeners.size() - (first ? 1 : 0); left > 0; --left) {
    const auto got = co_await ended->pop_for(until - Clock::now());
    if (!got || !*got) break;
  }
  co_return result;
}

}  // namespace corvane::platform::http_server

#include "platform/http_server.hpp"

#include "platform/http_session.hpp"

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
#include <optional>
#include <utility>

namespace corvane::platform::http_server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

using text::ascii_iequals;
using session::target;
using session::tuple_awaitable;

// Gathers a buffer sequence into `iov`; how many entries it took.
template <class Buffers>
std::size_t gather(const Buffers& buffers, std::array<iovec, 8>& iov) {
  std::size_t n = 0;
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && n < iov.size();
       ++it) {
    const asio::const_buffer b(*it);
    if (b.size() == 0) continue;
    iov[n++] = iovec{const_cast<void*>(b.data()), b.size()};
  }
  return n;
}

beast::error_code last_error() {
  const int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK) return asio::error::would_block;
  return beast::error_code(e, boost::system::system_category());
}

// A connection's socket; reads of request heads and writes of answers are bounded by its
// timer. An accepted client is held as a bare non-blocking descriptor until it first has
// to wait: a client whose request is in and whose answer fits the send buffer (most, with
// a new connection per request) is served and closed without a timer or a place in the
// worker's event set, which saves making them and adding and removing it there.
class TcpConnection {
 public:
  using unbounded_type = tcp::socket;

  TcpConnection(asio::any_io_executor ex, tcp protocol, int fd) : ex_(std::move(ex)), protocol_(protocol), fd_(fd) {}
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;
  ~TcpConnection() { close(); }

  tcp::socket& unbounded() { return waiting().socket(); }
  void expires_at(Clock::time_point t) { waiting().expires_at(t); }
  void expires_after(Clock::duration d) { waiting().expires_after(d); }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return waiting().async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return waiting().async_write_some(buffers, std::forward<Token>(token));
  }

  // These return at once, whether the connection has waited yet or not.
  template <class Buffers>
  std::size_t try_write_some(const Buffers& buffers, beast::error_code& ec) {
    std::array<iovec, 8> iov;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = gather(buffers, iov);
    const ssize_t n = ::sendmsg(handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    ec = n < 0 ? last_error() : beast::error_code();
    return n < 0 ? 0 : static_cast<std::size_t>(n);
  }
  template <class Buffers>
  std::size_t try_read_some(const Buffers& buffers, beast::error_code& ec) {
    std::array<iovec, 8> iov;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = gather(buffers, iov);
    const ssize_t n = ::recvmsg(handle(), &msg, MSG_DONTWAIT);
    ec = n < 0 ? last_error() : n == 0 && msg.msg_iovlen > 0 ? beast::error_code(asio::error::eof) : beast::error_code();
    return n < 0 ? 0 : static_cast<std::size_t>(n);
  }
  bool shutdown_send() { return ::shutdown(handle(), SHUT_WR) == 0; }
  // The descriptor of a connection that never waited, no longer closed with it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the socket alone, whatever its timer does.
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    boost::system::error_code ignored;
    if (stream_) stream_->socket().close(ignored);
  }

 private:
  int handle() {
    if (fd_ >= 0) return fd_;
    return stream_ ? stream_->socket().native_handle() : -1;
  }
  // The connection with its timer, in the worker's event set, made before its first wait.
  // One that could not join the set, or that was closed, fails that wait.
  beast::tcp_stream& waiting() {
    if (!stream_) {
      stream_.emplace(ex_);
      if (fd_ >= 0) {
        boost::system::error_code ec;
        stream_->socket().assign(protocol_, fd_, ec);
        if (ec) {
          log::debug(target, "A connection could not wait: {}", ec.message());
          ::close(fd_);
        }
        fd_ = -1;
      }
    }
    return *stream_;
  }

  asio::any_io_executor ex_;
  tcp protocol_;
  int fd_;
  std::optional<beast::tcp_stream> stream_;
};
using Stream = TcpConnection;

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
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

  // Takes a new connection, idle from now on, when one more may be held, having started
  // to close the oldest idle one if that was needed; nothing when the table is full of
  // busy connections.
  std::optional<std::uint64_t> add(asio::any_io_executor ex, std::weak_ptr<Stream> sock,
                                   std::shared_ptr<IdleMark> mark) {
    mark->set(true);
    std::lock_guard g(m_);
    if (!make_room()) return std::nullopt;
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

 private:
  // True when one more connection may be held, having started to close the oldest idle
  // one if that was needed; false when the table is full of busy connections. Called
  // with the lock held.
  bool make_room() {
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
    if (auto sock = it->second.sock.lock()) sock->close();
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

// What the connections of one server share.
struct Service {
  Handler handler;
  Options options;
  std::shared_ptr<ConnectionTable> table;
};

asio::awaitable<void> run_connection(std::shared_ptr<Stream> stream, std::shared_ptr<const Service> service,
                                     TableSlot slot) {
  co_await session::run_session(*stream, service->handler, service->options,
                                [&slot](bool idle) { slot.set_idle(idle); });
  co_return;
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
void refuse_busy(int fd) {
  std::array<char, 4096> sink;
  for (int i = 0; i < 16 && ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0; ++i) {
  }
  if (::send(fd, busy_answer.data(), busy_answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// Starts serving an accepted client (a non-blocking descriptor) on its strand when the
// table has room for it, and refuses it at once when every connection is busy: waiting
// for room would hold up the listener, and every client behind this one, until some
// route ended (a route waiting on the engine takes minutes, and holds its slot after its
// own client has gone).
void admit(int fd, tcp protocol, asio::any_io_executor strand, std::shared_ptr<const Service> service) {
  // Answers go out whole in one write: nothing to gain from delaying small segments.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  auto mark = std::make_shared<IdleMark>();
  auto shared = std::make_shared<Stream>(strand, protocol, fd);
  const auto id = service->table->add(strand, shared, mark);
  if (!id) {
    log::debug(target, "Refusing a client: all {} connections are busy", service->table->limit());
    refuse_busy(shared->release());
    return;
  }
  TableSlot slot(service->table, *id, mark);
  spawn_on(strand, "http connection", run_connection(std::move(shared), std::move(service), std::move(slot)));
}

std::string system_text(int error) { return boost::system::error_code(error, boost::system::system_category()).message(); }

// A worker's own descriptor for the server's one listening socket.
struct Listener {
  std::shared_ptr<tcp::acceptor> acceptor;
  asio::io_context* worker;
  tcp protocol;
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
  // Clients are taken with accept4 until none is left, which must not wait; the workers'
  // duplicates share this setting.
  if (acceptor->non_blocking(true, ec); ec) return std::unexpected(ec.message());
  ::setsockopt(acceptor->native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
  std::vector<Listener> out;
  out.push_back(Listener{acceptor, &first, endpoint.protocol()});
  for (unsigned i = 1; i < rt.worker_count(); ++i) {
    const int fd = ::fcntl(acceptor->native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(system_text(errno));
    auto& worker = rt.worker(i);
    auto copy = std::make_shared<tcp::acceptor>(asio::make_strand(worker));
    if (copy->assign(endpoint.protocol(), fd, ec); ec) {
      ::close(fd);
      return std::unexpected(ec.message());
    }
    out.push_back(Listener{std::move(copy), &worker, endpoint.protocol()});
  }
  return out;
}

// Accepts clients on one worker's listener and serves each on a strand of that worker,
// until the listener is closed or fails. Clients are taken until none is waiting, as
// non-blocking descriptors that are not inherited by child processes.
asio::awaitable<void> accept_loop(Listener listener, std::shared_ptr<const Service> service,
                                  std::shared_ptr<async::Queue<ServeError>> ended) {
  auto& acceptor = *listener.acceptor;
  const tcp protocol = listener.protocol;
  for (;;) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      admit(fd, protocol, asio::make_strand(*listener.worker), service);
      // Clients that keep coming must not hold the worker: what else is ready on it (a
      // connection whose next octets came in, a timer) runs before the next one is taken.
      co_await asio::post(acceptor.get_executor(), asio::use_awaitable);
      continue;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      // Taken by another worker, or none left: wait for the next one.
      auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, tuple_awaitable);
      if (ec || !acceptor.is_open()) {
        ended->try_push(ServeError{false, ec ? ec.message() : "the listener was closed"});
        co_return;
      }
      continue;
    }
    if (error == EBADF || !acceptor.is_open()) {
      ended->try_push(ServeError{false, system_text(error)});
      co_return;
    }
    // Out of descriptors or an aborted handshake: the listener itself is fine.
    if (error == ECONNABORTED || error == EINTR) continue;
    log::debug(target, "Accept failed: {}", system_text(error));
    co_await async::sleep_for(std::chrono::milliseconds(100));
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

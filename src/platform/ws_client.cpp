#include "platform/ws_client.hpp"

#include "platform/async/queue.hpp"
#include "platform/async/time.hpp"
#include "platform/flex_stream.hpp"
#include "platform/runtime.hpp"
#include "platform/tls.hpp"
#include "platform/ws_pong_watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <sys/mman.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <deque>
#include <map>
#include <mutex>

namespace corvane::platform::ws_client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Plain or TLS, as the URL's scheme says: TLS starts once the TCP connection stands.
using Stream = websocket::stream<detail::PongWatch<FlexStream>>;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// Inbound messages buffered before the reader waits for the consumer; their bytes
// together are bounded by the connection's largest message as well.
constexpr std::size_t inbound_capacity = 1024;
// Capacity the read buffer keeps between messages (or the caller's initial size, when
// larger); a buffer grown past it by a large message is given back.
constexpr std::size_t kept_read_buffer = 64 * 1024;
// Most bytes taken from the stream at a time while a message is read piece by piece.
constexpr std::size_t read_piece = 64 * 1024;
// How long a closing handshake that we start may wait for the peer's answer.
constexpr auto close_timeout = std::chrono::seconds(5);

// Blocks from a mebibyte up are mapped from the system directly: freed, they go back to
// it at once, whatever malloc's own thresholds have grown to after other large blocks.
inline constexpr std::size_t mapped_block = 1024 * 1024;

template <class T>
struct MappedAllocator {
  using value_type = T;
  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < mapped_block) return std::allocator<T>().allocate(n);
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < mapped_block) return std::allocator<T>().deallocate(p, n);
    ::munmap(p, bytes);
  }
  friend bool operator==(const MappedAllocator&, const MappedAllocator&) { return true; }
};

// The read buffer: emptied after each message, and given back once a large one is out.
using ReadBuffer = beast::basic_flat_buffer<MappedAllocator<char>>;

struct Target {
  bool tls = false;
  std::string host;         // for resolving and the TLS name check
  std::string port;
  std::string host_header;  // host[:port] as the URL spells it
  std::string path;         // request target: path and query
};

// Splits the URL with Boost.URL and fills in defaults. A wss URL for example.com with no port and
// no path but the query a=1 gives port 443, host header "example.com" and path "/?a=1". A fragment
// is not sent, and a scheme other than ws or wss is an error.
std::expected<Target, std::string> parse_target(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected(fmt::format("Invalid URL: {}", parsed.error().message()));
  const auto& u = *parsed;
  Target t;
  if (u.scheme_id() == boost::urls::scheme::ws) {
    t.tls = false;
  } else if (u.scheme_id() == boost::urls::scheme::wss) {
    t.tls = true;
  } else {
    return std::unexpected(fmt::format("URL scheme {} is not supported", u.scheme()));
  }
  // Comes without the brackets of an IPv6 literal, as the resolver and the TLS check need it;
  // host_header keeps them.
  t.host = u.host_address();
  if (t.host.empty()) return std::unexpected(std::string("URL has no host"));
  t.port = u.has_port() ? std::string(u.port()) : std::string(t.tls ? "443" : "80");
  t.host_header = u.encoded_host_and_port();
  t.path = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

std::string closed_by_peer_text(const websocket::close_reason& cr) {
  if (cr.reason.empty()) return fmt::format("Connection closed by the peer (code {})", cr.code);
  return fmt::format("Connection closed by the peer (code {}: {})", cr.code, std::string(cr.reason.data(), cr.reason.size()));
}

}  // namespace

class Connection::Impl : public std::enable_shared_from_this<Impl> {
 public:
  enum class Op { Text, Binary, Ping };
  using ReplyChannel = async::Queue<std::string>;
  // One unit of work for the writer. Text and Binary write all frames in order; Ping and Pong use
  // the first one. The reply is a single string, where empty means success.
  struct Request {
    Op op = Op::Text;
    std::vector<std::string> frames;
    std::shared_ptr<ReplyChannel> reply;
  };

  Impl(asio::any_io_executor strand, std::size_t max_message_size)
      : strand_(strand),
        resolver_(name_lookup_context()),
        ws_(strand),
        max_message_size_(max_message_size),
        inbound_(strand, inbound_capacity, inbound_weight, max_message_size),
        wake_(strand, 1) {}

  // Runs on the strand: resolve, connect, TLS, upgrade; then starts the reader and writer.
  static asio::awaitable<std::expected<std::shared_ptr<Impl>, std::string>> open(asio::any_io_executor strand,
                                                                                 std::string url,
                                                                                 std::size_t max_message_size,
                                                                                 ConnectOptions options) {
    auto target = parse_target(url);
    if (!target) co_return std::unexpected(target.error());
    auto self = std::make_shared<Impl>(strand, max_message_size);
    self->read_buffer_bytes_ = options.read_buffer_bytes.value_or(0);
    self->write_buffer_bytes_ = options.write_buffer_bytes.value_or(0);
    self->skip_too_large_ = options.skip_too_large;
    self->skipped_reader_ = std::move(options.skipped_reader);

    struct Deadline {
      bool done = false;
      bool fired = false;
    };
    auto deadline = std::make_shared<Deadline>();
    asio::steady_timer timer(strand);
    if (options.timeout) {
      timer.expires_after(*options.timeout);
      timer.async_wait([self, deadline](error_code ec) {
        if (ec || deadline->done) return;
        deadline->fired = true;
        self->resolver_.cancel();
        self->lowest_layer().close();
      });
    }
    auto outcome = co_await self->handshake(*target);
    deadline->done = true;
    timer.cancel();
    if (!outcome) {
      self->lowest_layer().close();
      co_return std::unexpected(deadline->fired ? std::string("Connection attempt timed out") : outcome.error());
    }
    self->start();
    co_return self;
  }

  asio::awaitable<SendResult> submit(Op op, std::vector<std::string> frames, std::optional<Duration> limit) {
    auto reply = std::make_shared<ReplyChannel>(co_await asio::this_coro::executor, 1);
    {
      std::lock_guard lock(m_);
      if (end_reason_) co_return std::unexpected(*end_reason_);
      queue_.push_back(Request{op, std::move(frames), reply});
    }
    wake_.try_send(error_code{});
    co_return co_await await_reply(std::move(reply), limit);
  }

  // Resolves once the pong that answers ping `number` has been written.
  asio::awaitable<SendResult> ping_answered(std::uint64_t number, std::optional<Duration> limit) {
    auto reply = std::make_shared<ReplyChannel>(co_await asio::this_coro::executor, 1);
    {
      std::lock_guard lock(m_);
      if (pongs_written_ >= number) co_return SendResult{};
      if (end_reason_) co_return std::unexpected(*end_reason_);
      answer_waiters_.emplace(number, reply);
    }
    co_return co_await await_reply(std::move(reply), limit);
  }

  // The outcome that `reply` brings (empty for success); a limit that passes first drops
  // the connection.
  asio::awaitable<SendResult> await_reply(std::shared_ptr<ReplyChannel> reply, std::optional<Duration> limit) {
    auto wait_reply = [](std::shared_ptr<ReplyChannel> r) -> asio::awaitable<std::string> {
      auto err = co_await r->pop();
      if (!err) co_return std::string("Send abandoned");
      co_return std::move(*err);
    };
    std::string err;
    if (limit) {
      auto got = co_await async::with_timeout(wait_reply(reply), *limit);
      if (!got) {
        drop("Send timed out");
        co_return std::unexpected(std::string("Send timed out"));
      }
      err = std::move(*got);
    } else {
      err = co_await wait_reply(reply);
    }
    if (!err.empty()) co_return std::unexpected(std::move(err));
    co_return SendResult{};
  }

  // On the strand, as pong frames finish going out.
  void pongs_written(std::size_t n) {
    std::vector<std::shared_ptr<ReplyChannel>> ready;
    {
      std::lock_guard lock(m_);
      pongs_written_ += n;
      while (!answer_waiters_.empty() && answer_waiters_.begin()->first <= pongs_written_) {
        ready.push_back(std::move(answer_waiters_.begin()->second));
        answer_waiters_.erase(answer_waiters_.begin());
      }
    }
    for (auto& r : ready) r->try_push(std::string());
  }

  // Buffered messages come first; after them, the end of the stream.
  asio::awaitable<NextResult> next(Duration limit) {
    auto got = co_await next_or_cancelled(limit);
    if (!got) throw boost::system::system_error(got.error());
    co_return std::move(*got);
  }

  asio::awaitable<std::expected<NextResult, boost::system::error_code>> next_or_cancelled(Duration limit) {
    auto self = shared_from_this();
    auto got = co_await inbound_.pop_for_or_cancelled(limit);
    if (!got) co_return std::unexpected(got.error());
    if (!*got) co_return NextResult(std::unexpected(end_reason().value_or("Connection closed")));
    co_return NextResult(std::move(**got));
  }

  std::optional<Message> try_next() { return inbound_.try_pop(); }

  bool is_open() const {
    std::lock_guard lock(m_);
    return !end_reason_.has_value();
  }

  std::uint64_t pongs_received() const { return pongs_.load(std::memory_order_relaxed); }

  // Runs on the strand: SO_KEEPALIVE with the first probe after `idle` and then one
  // every `interval`.
  static asio::awaitable<std::expected<void, std::string>> keepalive(std::shared_ptr<Impl> self, int idle,
                                                                    int interval) {
    auto& socket = self->lowest_layer().socket();
    if (!socket.is_open()) co_return std::unexpected(std::string("Connection closed"));
    const int fd = socket.native_handle();
    const int on = 1;
    // Stops at the first option refused, so errno belongs to that call; options set before it stay
    // on.
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0)
      co_return std::unexpected(std::error_code(errno, std::system_category()).message());
    co_return std::expected<void, std::string>{};
  }

  asio::any_io_executor strand() const { return strand_; }

  // Ends the connection from any thread: the socket is closed and waiting senders fail.
  void drop(std::string reason) {
    // Runs at once when already on the strand, otherwise it is queued there. The captured share
    // keeps the state alive until then, which matters when a destructor is the caller.
    asio::dispatch(strand_, [self = shared_from_this(), reason = std::move(reason)]() mutable {
      self->fail(std::move(reason));
    });
  }

 private:
  using Inbound = async::Queue<Message>;
  // Counts payload bytes, so a frame without payload weighs nothing and is bounded by
  // inbound_capacity alone.
  static std::size_t inbound_weight(const Message& m) { return m.data.size(); }

  beast::tcp_stream& lowest_layer() { return beast::get_lowest_layer(ws_); }

  asio::awaitable<std::expected<void, std::string>> handshake(const Target& target) {
    auto [rec, endpoints] = co_await resolver_.async_resolve(target.host, target.port, tuple_awaitable);
    if (rec) co_return std::unexpected(rec.message());
    auto [cec, ep] = co_await beast::get_lowest_layer(ws_).async_connect(endpoints, tuple_awaitable);
    if (cec) co_return std::unexpected(cec.message());
    // A message goes out as several writes; without this each waits for the peer's delayed ACK.
    error_code nodelay_ignored;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), nodelay_ignored);
    if (target.tls) {
      auto& secured = ws_.next_layer().next_layer().start_tls(tls::client_context());
      if (!tls::prepare_connection(secured.native_handle(), target.host))
        co_return std::unexpected(fmt::format("TLS set-up refused the host {}", target.host));
      auto [tec] = co_await secured.async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
      if (tec) co_return std::unexpected(tec.message());
    }
    websocket::response_type res;
    auto [hec] = co_await ws_.async_handshake(res, target.host_header, target.path, tuple_awaitable);
    if (hec == websocket::error::upgrade_declined)
      co_return std::unexpected(fmt::format("WebSocket upgrade declined with status {} {}", res.result_int(),
                                            std::string(res.reason())));
    if (hec) co_return std::unexpected(hec.message());
    ws_.next_layer().watch([this](std::size_t pongs) { pongs_written(pongs); });
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      Message m;
      switch (kind) {
        case websocket::frame_type::ping:
          // Beast writes the pong as soon as this returns.
          m.kind = FrameKind::Ping;
          m.ping_number = ++pings_received_;
          break;
        case websocket::frame_type::pong:
          m.kind = FrameKind::Pong;
          pongs_.fetch_add(1, std::memory_order_relaxed);
          break;
        case websocket::frame_type::close: m.kind = FrameKind::Close; break;
      }
      m.data.assign(payload.data(), payload.size());
      if (kind == websocket::frame_type::close) {
        const auto& cr = ws_.reason();
        m.data.assign(cr.reason.data(), cr.reason.size());
        m.close_code = static_cast<std::uint16_t>(cr.code);
      }
      // A full queue means the consumer is far behind; a control frame is then dropped.
      inbound_.try_push(std::move(m));
    });
    // Zero lifts the stream's own bound: a message to skip is measured by the reader.
    ws_.read_message_max(skip_too_large_ ? 0 : max_message_size_);
    if (write_buffer_bytes_) ws_.write_buffer_bytes(write_buffer_bytes_);
    // Bounds the closing handshake that a message over the limit starts.
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = close_timeout;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    co_return std::expected<void, std::string>{};
  }

  // Needs an object already owned by a shared_ptr, so the constructor cannot do this. Each
  // coroutine holds a share until it returns.
  void start() {
    auto self = shared_from_this();
    spawn_on(strand_, "ws_client reader", reader(self));
    spawn_on(strand_, "ws_client writer", writer(self));
  }

  // Gives the read buffer back once a message larger than it should keep has been taken out.
  void trim(ReadBuffer& buffer) const {
    if (buffer.capacity() <= std::max(kept_read_buffer, read_buffer_bytes_)) return;
    buffer = ReadBuffer();
    if (read_buffer_bytes_) buffer.reserve(read_buffer_bytes_);
  }

  // Reads one whole message into `buffer`; the stream refuses one over the bound.
  asio::awaitable<std::expected<Message, error_code>> read_whole(Stream& ws, ReadBuffer& buffer) {
    auto [ec, n] = co_await ws.async_read(buffer, tuple_awaitable);
    if (ec) co_return std::unexpected(ec);
    Message m{ws.got_text() ? FrameKind::Text : FrameKind::Binary, beast::buffers_to_string(buffer.data())};
    buffer.consume(buffer.size());
    co_return m;
  }

  // Reads one message piece by piece: up to the bound it is kept; past it, what was
  // kept and every later piece goes to the skipped reader and is dropped.
  asio::awaitable<std::expected<Message, error_code>> read_or_skip(Stream& ws, ReadBuffer& buffer) {
    std::size_t length = 0;
    bool skipping = false;
    std::unique_ptr<SkippedReader> reader;
    do {
      auto [ec, n] = co_await ws.async_read_some(buffer, read_piece, tuple_awaitable);
      if (ec) co_return std::unexpected(ec);
      length += n;
      if (!skipping && length > max_message_size_) {
        skipping = true;
        if (skipped_reader_) reader = skipped_reader_();
      }
      if (skipping) {
        const auto piece = buffer.data();
        if (reader) reader->feed(std::string_view(static_cast<const char*>(piece.data()), piece.size()));
        buffer.consume(buffer.size());
        trim(buffer);
      }
    } while (!ws.is_message_done());
    if (skipping) co_return Message{FrameKind::TooLarge, reader ? reader->finish() : std::string(), length};
    Message m{ws.got_text() ? FrameKind::Text : FrameKind::Binary, beast::buffers_to_string(buffer.data())};
    buffer.consume(buffer.size());
    co_return m;
  }

  static asio::awaitable<void> reader(std::shared_ptr<Impl> self) {
    auto& ws = self->ws_;
    ReadBuffer buffer;
    if (self->read_buffer_bytes_) buffer.reserve(self->read_buffer_bytes_);
    std::string reason;
    for (;;) {
      // g++ 12 miscompiles co_await inside a conditional expression: keep it in statements.
      std::expected<Message, error_code> got;
      if (self->skip_too_large_)
        got = co_await self->read_or_skip(ws, buffer);
      else
        got = co_await self->read_whole(ws, buffer);
      if (!got) {
        reason = got.error() == websocket::error::closed ? closed_by_peer_text(ws.reason()) : got.error().message();
        break;
      }
      self->trim(buffer);
      auto [pec] = co_await self->inbound_.async_push(std::move(*got), tuple_awaitable);
      if (pec) {
        reason = "Connection dropped";
        break;
      }
    }
    self->fail(reason);
  }

  static asio::awaitable<std::string> perform(Stream& ws, Request& r) {
    switch (r.op) {
      case Op::Text:
      case Op::Binary:
        for (const auto& frame : r.frames) {
          ws.text(r.op == Op::Text);
          auto [ec, n] = co_await ws.async_write(asio::buffer(frame), tuple_awaitable);
          if (ec) co_return ec.message();
        }
        co_return std::string();
      case Op::Ping: {
        const std::string& payload = r.frames.empty() ? std::string() : r.frames.front();
        if (payload.size() > websocket::ping_data::static_capacity)
          co_return std::string("Ping payload is longer than 125 bytes");
        auto [ec] = co_await ws.async_ping(websocket::ping_data(payload.data(), payload.size()), tuple_awaitable);
        co_return ec ? ec.message() : std::string();
      }
    }
    co_return std::string("Unknown request");
  }

  static asio::awaitable<void> writer(std::shared_ptr<Impl> self) {
    for (;;) {
      std::optional<Request> r;
      {
        std::lock_guard lock(self->m_);
        if (self->end_reason_) break;
        if (!self->queue_.empty()) {
          r = std::move(self->queue_.front());
          self->queue_.pop_front();
        }
      }
      if (!r) {
        co_await self->wake_.async_receive(tuple_awaitable);
        continue;
      }
      std::string err = co_await perform(self->ws_, *r);
      r->reply->try_push(err);
      if (!err.empty()) self->fail(err);
    }
    self->answer_pending();
  }

  // Fails every queued request, and every wait for a ping's answer, with the end reason.
  void answer_pending() {
    std::deque<Request> left;
    std::multimap<std::uint64_t, std::shared_ptr<ReplyChannel>> unanswered;
    std::string reason;
    {
      std::lock_guard lock(m_);
      left.swap(queue_);
      unanswered.swap(answer_waiters_);
      reason = end_reason_.value_or("Connection closed");
    }
    for (auto& r : left) r.reply->try_push(reason);
    for (auto& [number, reply] : unanswered) reply->try_push(reason);
  }

  // On the strand: records the end (the first reason wins) and closes the socket.
  void fail(std::string reason) {
    {
      std::lock_guard lock(m_);
      if (end_reason_) return;
      end_reason_ = reason.empty() ? std::string("Connection closed") : std::move(reason);
    }
    resolver_.cancel();
    error_code ignored;
    lowest_layer().socket().close(ignored);
    wake_.try_send(error_code{});
    answer_pending();
    // Frees a reader blocked on a full queue and a consumer waiting on an empty one;
    // buffered messages stay readable.
    inbound_.close();
  }

  std::optional<std::string> end_reason() const {
    std::lock_guard lock(m_);
    return end_reason_;
  }

  asio::any_io_executor strand_;
  tcp::resolver resolver_;
  Stream ws_;
  std::size_t max_message_size_;
  std::size_t read_buffer_bytes_ = 0;
  std::size_t write_buffer_bytes_ = 0;
  bool skip_too_large_ = false;
  std::function<std::unique_ptr<SkippedReader>()> skipped_reader_;
  Inbound inbound_;
  asio::experimental::concurrent_channel<void(error_code)> wake_;

  std::atomic<std::uint64_t> pongs_{0};
  std::uint64_t pings_received_ = 0;  // on the strand

  mutable std::mutex m_;
  std::deque<Request> queue_;
  std::optional<std::string> end_reason_;
  std::uint64_t pongs_written_ = 0;
  std::multimap<std::uint64_t, std::shared_ptr<ReplyChannel>> answer_waiters_;
};

asio::awaitable<std::expected<Connection, std::string>> Connection::connect(std::string url,
                                                                          std::size_t max_message_size,
                                                                          ConnectOptions options) {
  // On the caller's worker: a message read here wakes no other thread on its way to the caller.
  auto strand = local_strand();
  auto impl = co_await asio::co_spawn(strand, Impl::open(strand, std::move(url), max_message_size, std::move(options)),
                                      asio::use_awaitable);
  if (!impl) co_return std::unexpected(std::move(impl.error()));
  co_return Connection(std::move(*impl));
}

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
// The connection held so far is dropped first, as the destructor would do. Without the self-test,
// assigning an object to itself would close its connection.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->drop("Connection dropped");
    impl_ = std::move(other.impl_);
  }
  return *this;
}
// Releasing impl_ alone would not end anything, because the reader and writer hold shares of it. A
// moved-from object has nothing to drop.
Connection::~Connection() {
  if (impl_) impl_->drop("Connection dropped");
}

asio::awaitable<SendResult> Connection::send_text(std::string text, std::optional<Duration> limit) {
  std::vector<std::string> frames;
  frames.push_back(std::move(text));
  co_return co_await impl_->submit(Impl::Op::Text, std::move(frames), limit);
}

asio::awaitable<SendResult> Connection::send_binary(std::string data, std::optional<Duration> limit) {
  std::vector<std::string> frames;
  frames.push_back(std::move(data));
  co_return co_await impl_->submit(Impl::Op::Binary, std::move(frames), limit);
}

// The texts travel as one request, so no other queued send or ping gets in between them, and one
// limit covers the lot.
asio::awaitable<SendResult> Connection::send_texts(std::vector<std::string> texts, std::optional<Duration> limit) {
  co_return co_await impl_->submit(Impl::Op::Text, std::move(texts), limit);
}

asio::awaitable<SendResult> Connection::ping(std::string payload, std::optional<Duration> limit) {
  std::vector<std::string> frames;
  frames.push_back(std::move(payload));
  co_return co_await impl_->submit(Impl::Op::Ping, std::move(frames), limit);
}

asio::awaitable<SendResult> Connection::ping_answered(std::uint64_t ping_number, std::optional<Duration> limit) {
  co_return co_await impl_->ping_answered(ping_number, limit);
}

asio::awaitable<std::expected<void, std::string>> Connection::enable_tcp_keepalive(std::chrono::seconds idle,
                                                                                 std::chrono::seconds interval) {
  // Creating the coroutine runs none of its body; that starts on the strand, where the socket may
  // be touched.
  auto op = Impl::keepalive(impl_, static_cast<int>(idle.count()), static_cast<int>(interval.count()));
  co_return co_await asio::co_spawn(impl_->strand(), std::move(op), asio::use_awaitable);
}

// Both halves share one Connection on the heap, whose destructor runs when the second half goes.
// This object is left empty and reads as closed.
std::pair<ReadHalf, WriteHalf> Connection::split() && {
  auto shared = std::make_shared<Connection>(std::move(*this));
  return {ReadHalf(shared), WriteHalf(shared)};
}

asio::awaitable<NextResult> Connection::next(Duration limit) { co_return co_await impl_->next(limit); }

asio::awaitable<std::expected<NextResult, boost::system::error_code>> Connection::next_or_cancelled(Duration limit) {
  co_return co_await impl_->next_or_cancelled(limit);
}

// A moved-from connection has no impl_ and reports nothing waiting.
std::optional<Message> Connection::try_next() { return impl_ ? impl_->try_next() : std::nullopt; }

bool Connection::is_open() const { return impl_ && impl_->is_open(); }

std::uint64_t Connection::pongs_received() const { return impl_ ? impl_->pongs_received() : 0; }

}  // namespace corvane::platform::ws_client

#pragma once
// A web-socket client connection (ws and wss). One connection object owns the
// stream on a strand of its own, with one reader and one writer coroutine; callers
// send through the writer's queue and await the outcome, and read from the inbound
// queue that the reader fills (pongs and other control frames included). Pings are
// answered by the connection itself.
// Dropping the last handle closes the socket at once, without a closing handshake.
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::platform::ws_client {

using Duration = std::chrono::steady_clock::duration;

// TooLarge stands for a message longer than the connection's bound that was skipped
// (see `ConnectOptions::skip_too_large`).
enum class FrameKind { Text, Binary, Ping, Pong, Close, TooLarge };

struct Message {
  FrameKind kind = FrameKind::Text;
  // The frame's payload; for a close frame its reason text; for TooLarge what the
  // caller's `SkippedReader` made of the message (empty without one).
  std::string data;
  std::size_t size = 0;  // TooLarge: the skipped message's length in bytes
  // A close frame's status code; 0 when the frame carried none.
  std::uint16_t close_code = 0;
  // A ping's place among the pings received on the connection, from 1: what
  // `ping_answered` takes.
  std::uint64_t ping_number = 0;
};

// Looks at a skipped message as it streams past, without keeping it: fed its bytes
// in order, then asked once for what it found. It keeps only a small, bounded amount.
class SkippedReader {
 public:
  virtual ~SkippedReader() = default;
  virtual void feed(std::string_view bytes) = 0;
  virtual std::string finish() = 0;
};

struct ConnectOptions {
  // Limit for the whole attempt (resolve, TCP, TLS, upgrade); none when unset.
  std::optional<Duration> timeout;
  // Initial capacity of the read buffer and size of the write buffer; the library's
  // defaults when unset.
  std::optional<std::size_t> read_buffer_bytes;
  std::optional<std::size_t> write_buffer_bytes;
  // A message longer than the connection's bound: false ends the connection; true
  // reads it past without keeping it and delivers a TooLarge message in its place,
  // and the connection goes on.
  bool skip_too_large = false;
  // With `skip_too_large`: makes a reader for each skipped message; none, nothing is read.
  std::function<std::unique_ptr<SkippedReader>()> skipped_reader;
};

class ReadHalf;
class WriteHalf;

// What `next` yields: a message, nothing within the limit (nullopt), or the end of the
// stream (the error text: the peer closed, the connection failed or it was dropped).
using NextResult = std::expected<std::optional<Message>, std::string>;
// The outcome of a send: nothing, or the error text.
using SendResult = std::expected<void, std::string>;

class Connection {
 public:
  // Opens a connection to a "ws" or "wss" URL used as given (path and query become
  // the request target); TLS verifies the peer through the process's client context.
  // An inbound message longer than `max_message_size` bytes ends the connection (or is
  // skipped, see `ConnectOptions`), and messages waiting for the consumer hold at most
  // about that many bytes in all. Between messages the read buffer is given back to a
  // small size, so that a socket never keeps the size of its largest message.
  static boost::asio::awaitable<std::expected<Connection, std::string>> connect(std::string url,
                                                                                std::size_t max_message_size,
                                                                                ConnectOptions options = {});

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Each send resolves once its frames are written. With a limit, a send that has not
  // finished in time returns an error and drops the connection (a frame may be half
  // written, so the stream cannot be used any more).
  boost::asio::awaitable<SendResult> send_text(std::string text, std::optional<Duration> limit = {});
  boost::asio::awaitable<SendResult> send_binary(std::string data, std::optional<Duration> limit = {});
  // Writes the text frames in order, one after the other; stops at the first failure.
  boost::asio::awaitable<SendResult> send_texts(std::vector<std::string> texts, std::optional<Duration> limit = {});
  boost::asio::awaitable<SendResult> ping(std::string payload = {}, std::optional<Duration> limit = {});
  // The connection answers every ping by itself, once, as it reads it (so a peer never
  // gets a second pong); this waits until the answer to the ping numbered `ping_number`
  // has been written. It fails when the connection ended first, and with a limit, like
  // a send, when the answer has not gone out in time (the connection is then dropped).
  boost::asio::awaitable<SendResult> ping_answered(std::uint64_t ping_number, std::optional<Duration> limit = {});

  // Switches on TCP keepalive on the socket under the stream (under TLS when secure):
  // the first probe after `idle` without traffic, then one every `interval`. The error
  // is the system's text.
  boost::asio::awaitable<std::expected<void, std::string>> enable_tcp_keepalive(std::chrono::seconds idle,
                                                                               std::chrono::seconds interval);

  // Splits the connection into a reading and a writing handle for two owners; the
  // connection closes when both are gone.
  std::pair<ReadHalf, WriteHalf> split() &&;

  // Waits at most `limit` for the next inbound message. A message is never lost to
  // a time-out: one that arrives as the limit passes is kept for the next call.
  boost::asio::awaitable<NextResult> next(Duration limit);
  // As `next`, for the side of a race that usually loses (`conn.next_or_cancelled(t) || op`):
  // a cancelled wait ends with operation_aborted instead of an exception.
  boost::asio::awaitable<std::expected<NextResult, boost::system::error_code>> next_or_cancelled(Duration limit);
  // The next message already received, if any; never waits.
  std::optional<Message> try_next();

  // True until the stream has ended (closed, failed or dropped).
  bool is_open() const;

  // Pongs received so far. Each is counted as soon as the reader sees it, ahead of
  // the messages still waiting in the inbound queue (where it is queued as well), so
  // a keep-alive can tell a live peer from a dead one however far behind its reader is.
  std::uint64_t pongs_received() const;

  class Impl;

 private:
  explicit Connection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

class ReadHalf {
 public:
  explicit ReadHalf(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
  boost::asio::awaitable<NextResult> next(Duration limit) { return c_->next(limit); }
  std::optional<Message> try_next() { return c_->try_next(); }
  bool is_open() const { return c_->is_open(); }

 private:
  std::shared_ptr<Connection> c_;
};

class WriteHalf {
 public:
  explicit WriteHalf(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
  boost::asio::awaitable<SendResult> send_text(std::string text, std::optional<Duration> limit = {}) {
    return c_->send_text(std::move(text), limit);
  }
  boost::asio::awaitable<SendResult> send_texts(std::vector<std::string> texts, std::optional<Duration> limit = {}) {
    return c_->send_texts(std::move(texts), limit);
  }
  boost::asio::awaitable<SendResult> ping(std::string payload = {}, std::optional<Duration> limit = {}) {
    return c_->ping(std::move(payload), limit);
  }
  boost::asio::awaitable<SendResult> ping_answered(std::uint64_t ping_number, std::optional<Duration> limit = {}) {
    return c_->ping_answered(ping_number, limit);
  }
  bool is_open() const { return c_->is_open(); }

 private:
  std::shared_ptr<Connection> c_;
};

}  // namespace corvane::platform::ws_client

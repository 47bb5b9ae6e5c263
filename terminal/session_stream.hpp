#pragma once
// The session stream between the tunnel manager and a PTY server: a full-duplex byte
// stream in memory, with a buffer of 65,536 bytes in each direction and end-of-stream
// signalling, shaped like a connected stream socket so that Asio's composed reads and
// writes work on it. Bytes pass without a system call; a read or write that must wait is
// completed by the other end. Each end may have one read and one write in progress.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

namespace terminal {

namespace session_stream_detail {

class Pipe;

// The buffers of one read or write; a read or write takes at most this many of them.
inline constexpr std::size_t max_buffers = 16;
struct Buffers {
  std::array<std::span<std::uint8_t>, max_buffers> parts{};
  std::size_t count = 0;
  std::size_t total() const;
};

template <class Sequence>
Buffers buffers_of(const Sequence& seq) {
  Buffers b;
  for (auto it = boost::asio::buffer_sequence_begin(seq); it != boost::asio::buffer_sequence_end(seq); ++it) {
    const auto buf = boost::asio::buffer(*it);
    if (buf.size() == 0) continue;
    if (b.count == max_buffers) break;
    // A write's bytes are only read: the span is mutable only to share one type.
    b.parts[b.count++] = std::span(static_cast<std::uint8_t*>(const_cast<void*>(buf.data())), buf.size());
  }
  return b;
}

// Calls a handler on its own executor, later: never inside the call that started it.
using Completion = std::move_only_function<void(boost::system::error_code, std::size_t)>;

template <class Handler, class Executor>
Completion completion_of(Handler handler, const Executor& fallback) {
  auto ex = boost::asio::prefer(boost::asio::get_associated_executor(handler, fallback),
                                boost::asio::execution::outstanding_work.tracked);
  return [h = std::move(handler), ex = std::move(ex)](boost::system::error_code ec, std::size_t n) mutable {
    boost::asio::post(ex, [h = std::move(h), ec, n]() mutable {
      boost::asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(ec, n);
    });
  };
}

// Starts a read (`write` false) or write of `side`'s end; a read or write that must wait
// is cancelled through `slot`, when it is connected.
void start(const std::shared_ptr<Pipe>& pipe, int side, bool write, Buffers buffers,
           boost::asio::cancellation_slot slot, Completion done);

}  // namespace session_stream_detail

class SessionStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  enum shutdown_type { shutdown_receive, shutdown_send, shutdown_both };
  static constexpr std::size_t buffer_size = 65536;

  // Not connected: reads and writes fail until `connect_pair` joins it to another end.
  explicit SessionStream(executor_type ex) : ex_(std::move(ex)) {}
  template <class Context>
    requires requires(Context& c) { executor_type(c.get_executor()); }
  explicit SessionStream(Context& context) : ex_(context.get_executor()) {}
  SessionStream(SessionStream&& other) noexcept;
  SessionStream& operator=(SessionStream&& other) noexcept;
  SessionStream(const SessionStream&) = delete;
  SessionStream& operator=(const SessionStream&) = delete;
  ~SessionStream();

  executor_type get_executor() const { return ex_; }

  // Joins two unconnected ends: what one writes, the other reads.
  friend void connect_pair(SessionStream& a, SessionStream& b);

  // Completes with the bytes read (at least one), or end of file once the other end has
  // stopped sending and every byte before that has been read.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return start_op<MutableBuffers>(false, buffers, std::forward<Token>(token));
  }
  // Completes with the bytes taken into the buffer (at least one, waiting while it is
  // full), or a broken pipe once the other end no longer reads.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return start_op<ConstBuffers>(true, buffers, std::forward<Token>(token));
  }

  // shutdown_send: the other end reads to the end of what was sent, then end of file.
  // shutdown_receive: bytes waiting here are dropped and the other end's writes fail.
  void shutdown(shutdown_type what, boost::system::error_code& ec);
  void shutdown(shutdown_type what);
  // Shuts down both directions and ends this end's waiting reads and writes as aborted.
  void close(boost::system::error_code& ec);
  void close();

 private:
  template <class Sequence, class Token>
  auto start_op(bool write, const Sequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, write](auto handler, const Sequence& seq) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          session_stream_detail::start(pipe_, side_, write, session_stream_detail::buffers_of(seq), slot,
                                       session_stream_detail::completion_of(std::move(handler), ex_));
        },
        token, buffers);
  }

  executor_type ex_;
  std::shared_ptr<session_stream_detail::Pipe> pipe_;
  int side_ = 0;
};

}  // namespace terminal

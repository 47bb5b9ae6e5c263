#include "terminal/session_stream.hpp"

#include "terminal/async_support.hpp"
#include "terminal/frame.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <random>
#include <thread>
#include <vector>

using namespace terminal;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using boost::system::error_code;

// Reads until the end of the stream; the error that ended it goes to `end`.
asio::awaitable<Bytes> read_all(SessionStream& s, error_code& end, std::size_t room = 4096) {
  Bytes out;
  Bytes buf(room);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      end = ec;
      co_return out;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

// Writes `bytes` in pieces of odd sizes, each a write of two buffers around an empty one.
asio::awaitable<void> write_in_pieces(SessionStream& s, const Bytes& bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t first = std::min<std::size_t>(rng() % 90'000 + 1, bytes.size() - at);
    const std::size_t second = std::min<std::size_t>(rng() % 300, bytes.size() - at - first);
    const std::array<asio::const_buffer, 3> bufs{asio::buffer(bytes.data() + at, first), asio::const_buffer(),
                                                 asio::buffer(bytes.data() + at + first, second)};
    co_await asio::async_write(s, bufs, asio::use_awaitable);
    at += first + second;
  }
  s.shutdown(SessionStream::shutdown_send);
}

asio::awaitable<std::pair<error_code, std::size_t>> write_whole(SessionStream& s, const Bytes& bytes) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  co_return std::pair{ec, n};
}

asio::awaitable<void> close_after(SessionStream& s, std::chrono::milliseconds pause) {
  asio::steady_timer t(co_await asio::this_coro::executor, pause);
  co_await t.async_wait(asio::use_awaitable);
  s.close();
}

asio::awaitable<void> read_one(asio::io_context& io, std::shared_ptr<int> /*state*/) {
  SessionStream a(io), b(io);
  connect_pair(a, b);
  std::array<std::uint8_t, 4> buf{};
  co_await b.async_read_some(asio::buffer(buf), asio::use_awaitable);
  ADD_FAILURE() << "nothing was written";
}

}  // namespace

// Far more than the buffer holds, in writes of odd sizes and several buffers each, the
// writer and the reader on strands of their own on three threads: every byte arrives
// once and in order, and the end of the stream comes after the last.
TEST(SessionStream, CarriesEveryByteInOrderAcrossThreadsThenEnds) {
  Bytes sent(3'000'000);
  std::mt19937 rng(7);
  for (auto& b : sent) b = static_cast<std::uint8_t>(rng());
  asio::io_context io(3);
  SessionStream a(asio::make_strand(io)), b(asio::make_strand(io));
  connect_pair(a, b);
  error_code end;
  auto wrote = asio::co_spawn(a.get_executor(), write_in_pieces(a, sent, 11), asio::use_future);
  auto got = asio::co_spawn(b.get_executor(), read_all(b, end, 5000), asio::use_future);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
  const bool done = got.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!done) io.stop();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(done) << "the transfer did not finish in time";
  wrote.get();
  const Bytes received = got.get();
  EXPECT_EQ(end, asio::error::eof);
  EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes";
}

// How each end's reads and writes end once the other end has shut down or closed.
TEST(SessionStream, EndsAfterShutdownAndClose) {
  terminal_test::run_coroutine([&](asio::io_context& io) -> asio::awaitable<void> {
    const Bytes six{1, 2, 3, 4, 5, 6};
    std::array<std::uint8_t, 4> buf{};
    {
      // What was sent before shutdown_send is still read, then end of file; the other
      // direction stays open.
      SessionStream a(io), b(io);
      connect_pair(a, b);
      co_await asio::async_write(a, asio::buffer(six), asio::use_awaitable);
      a.shutdown(SessionStream::shutdown_send);
      error_code end;
      EXPECT_EQ(co_await read_all(b, end), six);
      EXPECT_EQ(end, asio::error::eof);
      auto [wec, wn] = co_await a.async_write_some(asio::buffer(six), asio::as_tuple(asio::use_awaitable));
      EXPECT_EQ(wec, asio::error::broken_pipe);  // its own sending is over
      co_await asio::async_write(b, asio::buffer(six), asio::use_awaitable);
      auto [rec, rn] = co_await asio::async_read(a, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(rec);
      EXPECT_EQ(rn, 4u);
    }
    {
      // A read waiting on an empty stream ends with end of file when the other end closes;
      // writes to a closed end fail; the closed end itself is no longer usable.
      SessionStream a(io), b(io);
      connect_pair(a, b);
      error_code end;
      const Bytes got = co_await (read_all(b, end) && close_after(a, std::chrono::milliseconds(20)));
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(end, asio::error::eof);
      auto [wec, wn] = co_await b.async_write_some(asio::buffer(six), asio::as_tuple(asio::use_awaitable));
      EXPECT_EQ(wec, asio::error::broken_pipe);
      auto [cec, cn] = co_await a.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      EXPECT_EQ(cec, asio::error::bad_descriptor);
    }
    {
      // A write waiting on a full stream fails when the reader goes away, after taking
      // what fitted.
      SessionStream a(io), b(io);
      connect_pair(a, b);
      const Bytes big(SessionStream::buffer_size + 1000, 'z');
      const auto [ec, n] = co_await (write_whole(a, big) && close_after(b, std::chrono::milliseconds(20)));
      EXPECT_EQ(ec, asio::error::broken_pipe);
      EXPECT_EQ(n, SessionStream::buffer_size);
    }
    {
      // Not connected.
      SessionStream lone(io);
      auto [ec, n] = co_await lone.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      EXPECT_EQ(ec, asio::error::bad_descriptor);
      error_code sec;
      lone.shutdown(SessionStream::shutdown_send, sec);
      EXPECT_EQ(sec, asio::error::not_connected);
    }
  });
}
// A read or write that waits can be cancelled (as the first of two waits ending does to
// the other), and the stream goes on carrying bytes afterwards, none lost.
TEST(SessionStream, AWaitingReadOrWriteIsCancelledAndTheStreamGoesOn) {
  terminal_test::run_coroutine([&](asio::io_context& io) -> asio::awaitable<void> {
    SessionStream a(io), b(io);
    connect_pair(a, b);
    std::array<std::uint8_t, 8> buf{};
    asio::steady_timer soon(io, std::chrono::milliseconds(20));
    auto r = co_await (b.async_read_some(asio::buffer(buf), asio::use_awaitable) ||
                       soon.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);

    const Bytes fill(SessionStream::buffer_size, 'f');
    co_await asio::async_write(a, asio::buffer(fill), asio::use_awaitable);
    const Bytes tail{'t', 'a', 'i', 'l'};
    soon.expires_after(std::chrono::milliseconds(20));
    auto w = co_await (a.async_write_some(asio::buffer(tail), asio::use_awaitable) ||
                       soon.async_wait(asio::use_awaitable));
    EXPECT_EQ(w.index(), 1u);

    co_await asio::async_write(b, asio::buffer(tail), asio::use_awaitable);
    a.shutdown(SessionStream::shutdown_send);
    error_code end;
    const Bytes got = co_await read_all(b, end);
    EXPECT_EQ(got, fill);  // the cancelled write took nothing
    EXPECT_EQ(end, asio::error::eof);
    std::array<std::uint8_t, 4> back{};
    co_await asio::async_read(a, asio::buffer(back), asio::use_awaitable);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), tail.begin()));
  });
}

// A context that is destroyed while a task waits on a stream frees that task, as it
// frees tasks waiting on its own sockets and timers.
TEST(SessionStream, DestroyingTheContextFreesATaskThatWaits) {
  std::weak_ptr<int> task_state;
  {
    asio::io_context io;
    auto state = std::make_shared<int>(0);
    task_state = state;
    asio::co_spawn(io, read_one(io, state), asio::detached);
    state.reset();
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(task_state.expired());
  }
  EXPECT_TRUE(task_state.expired());
}

#pragma once
// Timers: sleep, a periodic interval, and a time limit on an operation.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <optional>
#include <variant>

namespace corvane::platform::async {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Sleeps. A cancelled sleep throws (operation_aborted) instead of returning, so a
// cancelled `op || sleep_for(limit)` never looks like a time-out.
inline asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Ticks every period; the first tick comes at once, and ticks missed during a
// long pass are delivered at once afterwards.
class Interval {
 public:
  Interval(const asio::any_io_executor& ex, Clock::duration period)
      : timer_(ex), period_(period), next_(Clock::now()) {}

  // Waits for the next tick. A cancelled wait throws (operation_aborted), as `sleep_for`
  // does, so that a loop never takes it for a tick.
  asio::awaitable<void> tick() {
    timer_.expires_at(next_);
    next_ += period_;
    co_await timer_.async_wait(asio::use_awaitable);
  }

 private:
  asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_;
};

// A sleep that reports how it ended instead of throwing, for the timer side of a race
// (`op || timer_wait(limit)`): an operation that beats its limit then costs no exception.
inline asio::awaitable<boost::system::error_code> timer_wait(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// A timer that ended first with an error did so because the whole race was cancelled:
// that throws, so a cancellation never looks like a time-out.
inline void throw_if_cancelled(const boost::system::error_code& ec) {
  if (ec) throw boost::system::system_error(ec);
}

// Runs `op` for at most `limit`; nullopt when the limit came first (op is cancelled).
// Throws when the whole wait is cancelled.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto result = co_await (std::move(op) || timer_wait(limit));
  if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
  throw_if_cancelled(std::get<1>(result));
  co_return std::nullopt;
}

inline asio::awaitable<bool> with_timeout(asio::awaitable<void> op, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto result = co_await (std::move(op) || timer_wait(limit));
  if (result.index() == 0) co_return true;
  throw_if_cancelled(std::get<1>(result));
  co_return false;
}

}  // namespace corvane::platform::async

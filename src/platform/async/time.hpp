#pragma once
// Timers: sleep, a periodic interval, and a time limit on an operation.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// Runs `op` for at most `limit`; nullopt when the limit came first (op is cancelled).
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto result = co_await (std::move(op) || sleep_for(limit));
  if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
  co_return std::nullopt;
}

inline asio::awaitable<bool> with_timeout(asio::awaitable<void> op, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto result = co_await (std::move(op) || sleep_for(limit));
  co_return result.index() == 0;
}

}  // namespace corvane::platform::async

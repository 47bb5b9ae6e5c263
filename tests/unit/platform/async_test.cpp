#include "platform/async/channel.hpp"
#include "platform/async/mutex.hpp"
#include "platform/async/time.hpp"
#include "platform/runtime.hpp"

#include "support/run.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>

#include <atomic>
#include <numeric>
#include <mutex>

namespace async = corvane::platform::async;
namespace asio = boost::asio;
using test_support::run_async;

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  auto mutex = std::make_shared<async::AsyncMutex>(corvane::platform::new_strand());
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> done{0};
  constexpr int waiters = 20;
  auto first = run_async([&]() -> asio::awaitable<async::AsyncMutex::Guard> { co_return co_await mutex->lock(); }());
  for (int i = 0; i < waiters; ++i) {
    // Each waiter is queued before the next one starts.
    std::atomic<bool> queued{false};
    // Coroutine lambdas take their state as parameters: captures die with the lambda.
    corvane::platform::spawn("waiter", [](int i, std::shared_ptr<async::AsyncMutex> mx, std::atomic<bool>* queued,
                                          std::mutex* m, std::vector<int>* order,
                                          std::atomic<int>* done) -> asio::awaitable<void> {
      *queued = true;
      auto g = co_await mx->lock();
      {
        std::lock_guard lock(*m);
        order->push_back(i);
      }
      co_await async::sleep_for(std::chrono::milliseconds(1));
      ++*done;
    }(i, mutex, &queued, &m, &order, &done));
    while (!queued) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  first.unlock();
  for (int i = 0; i < 2000 && done < waiters; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(done.load(), waiters);
  std::vector<int> expected(waiters);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
}

TEST(AsyncMutex, LockedValueIsExclusive) {
  auto value = std::make_shared<async::Locked<int>>(corvane::platform::new_strand(), 0);
  std::atomic<int> finished{0};
  constexpr int tasks = 16, rounds = 200;
  for (int t = 0; t < tasks; ++t)
    corvane::platform::spawn("incr", [](std::shared_ptr<async::Locked<int>> v,
                                        std::atomic<int>* finished) -> asio::awaitable<void> {
      for (int r = 0; r < rounds; ++r) {
        auto g = co_await v->lock();
        const int seen = *g;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // yield while holding it
        *g = seen + 1;
      }
      ++*finished;
    }(value, &finished));
  for (int i = 0; i < 4000 && finished < tasks; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(finished.load(), tasks);
  EXPECT_EQ(run_async(value->get()), tasks * rounds);
}

TEST(WithTimeout, LimitCancelsTheOperation) {
  auto r = run_async([]() -> asio::awaitable<std::pair<bool, std::optional<int>>> {
    const bool finished = co_await async::with_timeout(async::sleep_for(std::chrono::hours(1)),
                                                       std::chrono::milliseconds(20));
    auto value = co_await async::with_timeout(
        []() -> asio::awaitable<int> { co_return 7; }(), std::chrono::seconds(10));
    co_return std::pair{finished, value};
  }());
  EXPECT_FALSE(r.first);
  EXPECT_EQ(r.second, 7);
}

// A cancelled tick must not pass for a tick, whether or not the coroutine would throw
// at its next co_await by itself.
TEST(Interval, CancelledTickThrows) {
  for (const bool throw_if_cancelled : {true, false}) {
    SCOPED_TRACE(throw_if_cancelled ? "throws at its next co_await" : "never throws by itself");
    asio::io_context io;
    asio::cancellation_signal stop;
    auto ticks = asio::co_spawn(
        io,
        [throw_if_cancelled]() -> asio::awaitable<int> {
          co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
          async::Interval interval(co_await asio::this_coro::executor, std::chrono::hours(1));
          int n = 0;
          co_await interval.tick();  // the first comes at once
          ++n;
          co_await interval.tick();
          co_return ++n;
        },
        asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    io.run_for(std::chrono::milliseconds(50));
    stop.emit(asio::cancellation_type::terminal);
    io.run_for(std::chrono::seconds(10));  // a hang guard: the coroutine ends at once
    ASSERT_EQ(ticks.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    try {
      const int n = ticks.get();
      ADD_FAILURE() << "a cancelled tick returned after " << n << " ticks";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
  }
}

TEST(Watch, ObserverWakesOnChange) {
  auto watch = std::make_shared<async::Watch<int>>(corvane::platform::new_strand(), 1);
  auto [v0, version0] = watch->get();
  EXPECT_EQ(v0, 1);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    watch->set(5);
  });
  auto [v1, version1] = run_async(watch->changed(version0));
  setter.join();
  EXPECT_EQ(v1, 5);
  EXPECT_NE(version1, version0);
}

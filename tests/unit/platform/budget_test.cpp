// The byte budget: takers wait only when they would pass the bound, in order of
// arrival, and a wait that times out or is cancelled takes nothing.
#include "platform/async/budget.hpp"

#include "support/run_private.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace async = corvane::platform::async;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::run_on_private_context;

TEST(Budget, TakesWithinTheBoundAndAdmitsOneLargeTakerAlone) {
  const auto ok = run_on_private_context([]() -> asio::awaitable<bool> {
    auto b = async::Budget::make(co_await asio::this_coro::executor, 100);
    {
      auto large = b->try_take(250);  // alone: admitted whatever it asks
      EXPECT_TRUE(large);
      EXPECT_FALSE(b->try_take(1));
    }
    EXPECT_EQ(b->held(), 0u);
    auto a = b->try_take(60);
    auto c = b->try_take(40);
    EXPECT_TRUE(a && c);
    EXPECT_FALSE(b->try_take(1));
    EXPECT_EQ(b->held(), 100u);
    a.reset();
    EXPECT_TRUE(b->try_take(60));
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

// A waiter is served when a release makes room; one behind it waits its turn even
// when it would fit, so a large request is not passed for ever by small ones.
TEST(Budget, WaitersAreServedInOrderWhenRoomComesBack) {
  const auto order = run_on_private_context([]() -> asio::awaitable<std::vector<std::string>> {
    const auto ex = co_await asio::this_coro::executor;
    auto b = async::Budget::make(ex, 100);
    auto held = b->try_take(90);
    auto served = std::make_shared<std::vector<std::string>>();
    auto keep = std::make_shared<std::vector<async::Budget::Hold>>();
    auto taker = [b, served, keep](std::string name, std::size_t bytes) -> asio::awaitable<void> {
      auto got = co_await b->take_for(bytes, 10s);
      if (got) keep->push_back(std::move(*got));
      served->push_back(got ? name : name + " timed out");
    };
    asio::co_spawn(ex, taker("large", 50), asio::detached);
    co_await async::sleep_for(20ms);
    asio::co_spawn(ex, taker("small", 5), asio::detached);
    co_await async::sleep_for(20ms);
    EXPECT_TRUE(served->empty()) << "the small one fits but waits behind the large one";
    EXPECT_FALSE(b->try_take(5)) << "nor does a new taker pass them";
    held.reset();
    for (int i = 0; i < 200 && served->size() < 2; ++i) co_await async::sleep_for(5ms);
    EXPECT_EQ(b->held(), 55u);
    co_return *served;
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"large", "small"}));
}

TEST(Budget, TimedOutAndCancelledWaitsTakeNothing) {
  const auto ok = run_on_private_context([]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto b = async::Budget::make(co_await asio::this_coro::executor, 10);
    auto held = b->try_take(10);
    EXPECT_FALSE(co_await b->take_for(5, 30ms));
    auto raced = co_await (b->take_for(5, 10s) || async::sleep_for(30ms));
    EXPECT_EQ(raced.index(), 1u);
    EXPECT_EQ(b->held(), 10u);
    held.reset();
    // The turn the cancelled waiter had is free again.
    auto after = co_await b->take_for(10, 1s);
    EXPECT_TRUE(after);
    EXPECT_EQ(b->held(), 10u);
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

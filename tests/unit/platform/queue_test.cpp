// The bounded queue: cancelled and timed-out waits leave it usable and lose nothing.
// Uses private io_contexts only, so the thread-sanitizer build runs it as well.
#include "platform/async/queue.hpp"
#include "platform/async/time.hpp"

#include "support/run_private.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace async = corvane::platform::async;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::run_on_private_context;

namespace {

using IntQueue = async::Queue<int>;
using boost::system::error_code;

// What a started operation has reported so far.
struct Outcome {
  // Tells a wait that is still pending from one that completed without an error, since `ec` is
  // empty in both.
  bool done = false;
  error_code ec;
  // Stays empty for pushes and for pops that ended without an item.
  std::optional<int> value;
};

// Starts a pop without awaiting it, so a test can act while it waits. The handler shares ownership
// of the outcome, which keeps it alive whichever side finishes first. With the default slot
// nothing can cancel the pop.
std::shared_ptr<Outcome> start_pop(IntQueue& q, asio::cancellation_slot slot = {}) {
  auto out = std::make_shared<Outcome>();
  q.async_pop(asio::bind_cancellation_slot(slot, [out](error_code ec, std::optional<int> v) {
    *out = Outcome{true, ec, v};
  }));
  return out;
}

// The push counterpart of start_pop: the outcome's `ec` tells whether the item was queued, and
// `value` is not used.
std::shared_ptr<Outcome> start_push(IntQueue& q, int v, asio::cancellation_slot slot = {}) {
  auto out = std::make_shared<Outcome>();
  q.async_push(v, asio::bind_cancellation_slot(slot, [out](error_code ec) { *out = Outcome{true, ec, {}}; }));
  return out;
}

// Lets everything already posted on this one-threaded context run.
asio::awaitable<void> settle() {
  auto ex = co_await asio::this_coro::executor;
  // Each post puts this coroutine behind the handlers already queued. A handler may post another
  // one, so a single round would not be enough; a longer chain of steps would need a higher count.
  for (int i = 0; i < 8; ++i) co_await asio::post(ex, asio::use_awaitable);
}

// A wait that is cancelled, then a send and a receive on the same queue: the case a
// buffered Boost 1.81 channel fails (it refuses try_send after the cancelled receive).
TEST(Queue, CancelledWaitThenSendAndReceive) {
  struct Case {
    std::string name;
    bool by_timer;  // lose a race against a timer instead of an explicit cancel
  };
  for (const Case& c : {Case{"explicit cancel", false}, Case{"lost race with a timer", true}}) {
    SCOPED_TRACE(c.name);
    // The flag is a parameter because parameters are copied into the coroutine frame, whereas
    // captures live in the lambda object.
    auto got = run_on_private_context([](bool by_timer) -> asio::awaitable<std::vector<int>> {
      auto ex = co_await asio::this_coro::executor;
      IntQueue q(ex, 4);
      if (by_timer) {
        auto r = co_await q.pop_for(5ms);
        // The result has two layers: the outer one is empty when the queue has closed, the inner
        // one when time ran out. An open, empty queue must give the second.
        EXPECT_TRUE(r.has_value() && !r->has_value());
      } else {
        asio::cancellation_signal cancel;
        auto waiting = start_pop(q, cancel.slot());
        co_await settle();
        EXPECT_FALSE(waiting->done);
        cancel.emit(asio::cancellation_type::terminal);
        co_await settle();
        EXPECT_TRUE(waiting->done);
        EXPECT_EQ(waiting->ec, asio::error::operation_aborted);
      }
      std::vector<int> out;
      EXPECT_TRUE(q.try_push(1));
      EXPECT_TRUE(co_await q.push(2));
      auto a = co_await q.pop();
      auto b = co_await q.pop_for(10s);
      out.push_back(a.value_or(-1));
      // -1 stands for a pop that brought no item, so a loss shows up in the comparison with {1,
      // 2}.
      out.push_back(b && *b ? **b : -1);
      EXPECT_EQ(q.size(), 0u);
      co_return out;
    }(c.by_timer));
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
  }
}

// How a pop_for ended: its item, a timeout, the close, or the cancellation it threw.
asio::awaitable<void> pop_for_into(IntQueue& q, std::shared_ptr<std::string> outcome) {
  try {
    auto r = co_await q.pop_for(10s);
    *outcome = !r ? "closed" : *r ? "item" : "timed out";
  } catch (const boost::system::system_error& e) {
    *outcome = e.code() == asio::error::operation_aborted ? "cancelled" : e.what();
  }
}

// A pop_for cancelled from outside ends with the cancellation, never as a wait that
// timed out (its timer, cancelled too, may finish first).
TEST(Queue, CancelledPopForThrowsInsteadOfTimingOut) {
  auto got = run_on_private_context([]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    IntQueue q(ex, 4);
    auto outcome = std::make_shared<std::string>("still waiting");
    asio::cancellation_signal cancel;
    asio::co_spawn(ex, pop_for_into(q, outcome), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    co_await settle();
    cancel.emit(asio::cancellation_type::terminal);
    co_await settle();
    co_return *outcome;
  }());
  EXPECT_EQ(got, "cancelled");
}

// A pop_for already waiting when an item comes or the queue closes ends with that, not
// with its timer.
TEST(Queue, WaitingPopForEndsWithTheItemOrTheClose) {
  struct Case {
    std::string name;
    bool close;  // close the queue instead of pushing an item
    std::string expected;
  };
  for (const Case& c : {Case{"item pushed", false, "item"}, Case{"queue closed", true, "closed"}}) {
    SCOPED_TRACE(c.name);
    auto got = run_on_private_context([](bool close) -> asio::awaitable<std::string> {
      auto ex = co_await asio::this_coro::executor;
      IntQueue q(ex, 4);
      auto outcome = std::make_shared<std::string>("still waiting");
      asio::co_spawn(ex, pop_for_into(q, outcome), asio::detached);
      co_await settle();
      EXPECT_EQ(*outcome, "still waiting");
      if (close)
        q.close();
      else
        q.try_push(3);
      co_await settle();
      co_return *outcome;
    }(c.close));
    EXPECT_EQ(got, c.expected);
  }
}

// A pop woken by a push and cancelled before it ran takes nothing and wakes the next one.
TEST(Queue, WokenThenCancelledPopLeavesTheItemForTheNext) {
  auto got = run_on_private_context([]() -> asio::awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    IntQueue q(ex, 4);
    asio::cancellation_signal cancel;
    auto first = start_pop(q, cancel.slot());
    auto second = start_pop(q);
    co_await settle();
    // Nothing suspends between this push and the cancel, so on one thread the woken pop cannot run
    // in between. An await here would let it take the 5 and the case would no longer be tested.
    q.try_push(5);
    cancel.emit(asio::cancellation_type::terminal);
    co_await settle();
    EXPECT_EQ(first->ec, asio::error::operation_aborted);
    EXPECT_FALSE(first->value);
    // -2 means the second pop never completed, -1 that it completed without an item. The expected
    // {5, 0} also shows that no copy of the item stayed in the queue.
    co_return std::vector<int>{second->done ? second->value.value_or(-1) : -2, static_cast<int>(q.size())};
  }());
  EXPECT_EQ(got, (std::vector<int>{5, 0}));
}

TEST(Queue, FullQueueRefusesTryPushAndHoldsPushersUntilThereIsRoom) {
  auto got = run_on_private_context([]() -> asio::awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    IntQueue q(ex, 2);
    EXPECT_TRUE(q.try_push(1));
    EXPECT_TRUE(q.try_push(2));
    EXPECT_FALSE(q.try_push(3));
    auto pushed = start_push(q, 3);
    co_await settle();
    EXPECT_FALSE(pushed->done);
    std::vector<int> out;
    // Takes the 1, which leaves one free place. The waiting push fills it with 3, so the queue is
    // full again and the 4 is refused.
    out.push_back(*q.try_pop());
    co_await settle();
    EXPECT_TRUE(pushed->done);
    EXPECT_FALSE(pushed->ec);
    EXPECT_FALSE(q.try_push(4));
    while (auto v = q.try_pop()) out.push_back(*v);
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

// A caller that is refused waits with the same item instead (`async_push`), so a refused
// move must leave it whole, whether the queue was full or closed.
TEST(Queue, ARefusedTryPushLeavesTheItemWithTheCaller) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "closed" : "full");
    auto got = run_on_private_context([close]() -> asio::awaitable<std::vector<std::string>> {
      auto ex = co_await asio::this_coro::executor;
      async::Queue<std::string> q(ex, 1);
      std::string first(100, 'a');
      EXPECT_TRUE(q.try_push(std::move(first)));
      if (close) q.close();
      std::string second(100, 'b');
      EXPECT_FALSE(q.try_push(std::move(second)));
      std::vector<std::string> out{second};
      while (auto v = q.try_pop()) out.push_back(*v);
      co_return out;
    }());
    EXPECT_EQ(got, (std::vector<std::string>{std::string(100, 'b'), std::string(100, 'a')}));
  }
}

TEST(Queue, CancelledPushQueuesNothingAndPassesTheRoomOn) {
  auto got = run_on_private_context([]() -> asio::awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    IntQueue q(ex, 1);
    // Fills the only place, so both pushes below have to wait, in the order they were started.
    q.try_push(1);
    asio::cancellation_signal cancel;
    auto first = start_push(q, 2, cancel.slot());
    auto second = start_push(q, 3);
    co_await settle();
    // Room appears, the first pusher is woken, and then cancelled before its step runs.
    std::vector<int> out{*q.try_pop()};
    cancel.emit(asio::cancellation_type::terminal);
    co_await settle();
    EXPECT_EQ(first->ec, asio::error::operation_aborted);
    // The place freed by taking 1 must go on to the second push; if the cancelled one kept it,
    // this push would wait although the queue has room.
    EXPECT_TRUE(second->done);
    while (auto v = q.try_pop()) out.push_back(*v);
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 3}));
}

TEST(Queue, WeightBoundsTheQueueButAdmitsOneHeavyItemWhenEmpty) {
  asio::io_context io;
  // Up to 100 items with a total weight of 10, where a string weighs its length. The count is
  // never reached here, so weight alone decides. The context is never run, as the try_ calls need
  // no handler.
  async::Queue<std::string> q(io.get_executor(), 100, [](const std::string& s) { return s.size(); }, 10);
  EXPECT_TRUE(q.try_push(std::string(25, 'a')));  // alone: admitted
  EXPECT_FALSE(q.try_push("b"));
  q.try_pop();
  // 6 + 4 is exactly 10 and still fits; one more byte would make 11 and is refused.
  EXPECT_TRUE(q.try_push(std::string(6, 'c')));
  EXPECT_TRUE(q.try_push(std::string(4, 'd')));
  EXPECT_FALSE(q.try_push("e"));
  EXPECT_EQ(q.size(), 2u);
}

TEST(Queue, CloseDrainsThenEndsEveryWaiter) {
  auto got = run_on_private_context([]() -> asio::awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> out;
    {
      IntQueue q(ex, 1);
      auto waiting_pop = start_pop(q);
      co_await settle();
      q.close();
      co_await settle();
      out.push_back(waiting_pop->ec == asio::experimental::error::channel_closed ? "pop waiter closed" : "wrong");
    }
    // A fresh queue, filled by the 7, so that this time it is a push that is waiting when the
    // queue closes.
    IntQueue q(ex, 1);
    q.try_push(7);
    auto waiting_push = start_push(q, 8);
    co_await settle();
    q.close();
    co_await settle();
    out.push_back(waiting_push->ec == asio::experimental::error::channel_closed ? "push waiter closed" : "wrong");
    out.push_back(q.try_push(9) ? "pushed after close" : "push refused");
    // Closing keeps what was already queued: the 7 still comes out, while the 8, whose push was
    // ended by the close, never does.
    auto first = co_await q.pop();
    out.push_back(first ? std::to_string(*first) : "none");
    auto end = co_await q.pop();
    out.push_back(end ? "more" : "end");
    // The outer layer is empty, which is how a consumer tells a closed queue from a time-out and
    // knows when to leave its loop.
    auto timed = co_await q.pop_for(10s);
    out.push_back(timed ? "not closed" : "closed");
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"pop waiter closed", "push waiter closed", "push refused", "7", "end",
                                           "closed"}));
}

// A producer on other threads (no strand) while the consumer, on a strand of its own,
// keeps racing pops against short timers: every item arrives once, in order.
TEST(Queue, NoItemIsLostToWaitsThatRaceATimer) {
  constexpr int items = 3000;
  asio::io_context io(4);
  IntQueue q(io.get_executor(), 8);
  // The queue is passed as an argument because the lambda object is gone after this statement
  // while the coroutine runs on; a capture would dangle.
  auto consumed = asio::co_spawn(asio::make_strand(io), [](IntQueue& q) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (out.size() < items) {
      auto r = co_await q.pop_for(std::chrono::microseconds(50));
      if (!r) break;
      // A time-out is no reason to stop: the loop simply tries again, and only a closed queue ends
      // it early.
      if (*r) out.push_back(**r);
    }
    co_return out;
  }(q), asio::use_future);
  auto produced = asio::co_spawn(io, [](IntQueue& q) -> asio::awaitable<void> {
    for (int i = 0; i < items; ++i) {
      // Even items wait for room and odd ones retry after yielding, so both ways in are mixed. The
      // single producer finishes one item before the next, which is what makes the order
      // predictable.
      if (i % 2 == 0) {
        co_await q.push(i);
      } else {
        while (!q.try_push(i)) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    }
  }(q), asio::use_future);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run_for(60s); });
  // Waits with a limit so that a lost item fails the test instead of hanging it. The result is
  // asserted only after the joins, since leaving the test with joinable threads would terminate
  // the process.
  const auto ready = consumed.wait_for(60s);
  io.stop();
  for (auto& t : threads) t.join();
  ASSERT_EQ(ready, std::future_status::ready);
  produced.get();
  std::vector<int> expected(items);
  for (int i = 0; i < items; ++i) expected[i] = i;
  EXPECT_EQ(consumed.get(), expected);
}

// A cancelled sleep must not look like an elapsed one: a cancelled `op || sleep_for`
// would otherwise report a time-out that never happened.
TEST(SleepFor, CancelledSleepDoesNotReturnNormally) {
  auto got = run_on_private_context([]() -> asio::awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> out;
    // One signal for each operation, because a cancellation slot holds a single handler.
    asio::cancellation_signal cancel_sleep, cancel_race;
    auto slept = asio::co_spawn(ex, async::sleep_for(1h),
                                asio::bind_cancellation_slot(cancel_sleep.slot(), asio::use_future));
    // The operation takes two hours and its limit is one, so neither can elapse during the test
    // and a normal return could only come from the cancellation.
    auto raced = asio::co_spawn(ex, async::with_timeout(async::sleep_for(2h), 1h),
                                asio::bind_cancellation_slot(cancel_race.slot(), asio::use_future));
    // Lets both coroutines start and reach their timers before the signals are emitted.
    for (int i = 0; i < 3; ++i) co_await asio::post(ex, asio::use_awaitable);
    cancel_sleep.emit(asio::cancellation_type::terminal);
    cancel_race.emit(asio::cancellation_type::terminal);
    // The get() calls below block the thread that runs this context, so both operations must have
    // ended by then.
    asio::steady_timer settle(ex, 50ms);
    co_await settle.async_wait(asio::use_awaitable);
    try {
      slept.get();
      out.push_back("sleep returned");
    } catch (const boost::system::system_error& e) {
      out.push_back(e.code() == asio::error::operation_aborted ? "sleep aborted" : e.what());
    }
    try {
      // Either value would be wrong here: true claims the sleep finished, false claims a time-out.
      // Only an exception is the expected end.
      out.push_back(raced.get() ? "race: op finished" : "race: timed out");
    } catch (const std::exception&) {
      out.push_back("race aborted");
    }
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"sleep aborted", "race aborted"}));
}

}  // namespace

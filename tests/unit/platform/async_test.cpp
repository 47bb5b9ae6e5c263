// The async primitives on a private runtime of several workers, each an io_context of its own:
// waiters and wakers sit on different workers, as tasks do in the agent.
#include "platform/async/channel.hpp"
#include "platform/async/mutex.hpp"
#include "platform/async/queue.hpp"
#include "platform/async/time.hpp"
#include "platform/runtime.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace async = corvane::platform::async;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Gives each test a runtime of four workers and helpers to place a coroutine on a chosen one, so
// that a test decides which thread waits and which one wakes.
class OnWorkers : public ::testing::Test {
 public:
  static constexpr unsigned workers = 4;
  corvane::platform::Runtime rt{workers, 1};

  // The remainder lets tests number their tasks freely: with four workers, task 17 lands on worker
  // 1.
  asio::any_io_executor strand(unsigned worker) { return asio::make_strand(rt.worker(worker % workers)); }

  // Runs `task` on a strand of `worker` and waits for its result (a hang guard, not a timing).
  template <class T>
  T run_on(unsigned worker, asio::awaitable<T> task) {
    auto done = asio::co_spawn(strand(worker), std::move(task), asio::use_future);
    // Throwing works as a way out because a future from use_future does not block in its
    // destructor. When the task does finish, get() also passes on whatever it threw.
    if (done.wait_for(60s) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
    return done.get();
  }

  // Runs when it is awaited, so it names the worker on which the awaiting coroutine is going on at
  // that point.
  asio::awaitable<int> where() { co_return rt.current_worker(); }
};

}  // namespace

TEST_F(OnWorkers, MutexWaitersOnDifferentWorkersGetTheLockInArrivalOrder) {
  auto mutex = std::make_shared<async::AsyncMutex>(rt.worker(0).get_executor());
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> done{0};
  constexpr int waiters = 20;
  // The guard is returned out of the coroutine, so the lock stays taken until first.unlock() below
  // and the waiters have to queue behind it.
  auto first = run_on(0, [](std::shared_ptr<async::AsyncMutex> mx) -> asio::awaitable<async::AsyncMutex::Guard> {
    co_return co_await mx->lock();
  }(mutex));
  for (int i = 0; i < waiters; ++i) {
    // Each waiter is queued before the next one starts.
    std::atomic<bool> queued{false};
    // Coroutine lambdas take their state as parameters: captures die with the lambda.
    corvane::platform::spawn_on(
        strand(static_cast<unsigned>(i)), "waiter",
        [](int i, std::shared_ptr<async::AsyncMutex> mx, std::atomic<bool>* queued, std::mutex* m,
           std::vector<int>* order, std::atomic<int>* done) -> asio::awaitable<void> {
          *queued = true;
          // The flag is not touched from here on, which matters because it belongs to one turn of
          // the loop and the coroutine outlives that turn.
          auto g = co_await mx->lock();
          {
            std::lock_guard lock(*m);
            order->push_back(i);
          }
          // The guard lives to the end of the coroutine, so the next waiter gets the lock only
          // after this sleep.
          co_await async::sleep_for(1ms);
          ++*done;
        }(i, mutex, &queued, &m, &order, &done));
    while (!queued) std::this_thread::yield();
    // The flag is set just before the waiter asks for the lock, so this pause gives it time to
    // join the queue. Without it two waiters could arrive in the other order and the test would
    // fail by chance.
    std::this_thread::sleep_for(5ms);
  }
  first.unlock();
  // Polls for at least 10 seconds if need be, so a lost wake-up fails the assertion instead of
  // hanging.
  for (int i = 0; i < 2000 && done < waiters; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(done.load(), waiters);
  std::vector<int> expected(waiters);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
}

TEST_F(OnWorkers, LockedValueIsExclusiveAcrossWorkers) {
  auto value = std::make_shared<async::Locked<int>>(rt.worker(1).get_executor(), 0);
  std::atomic<int> finished{0};
  constexpr int tasks = 16, rounds = 200;
  for (int t = 0; t < tasks; ++t)
    corvane::platform::spawn_on(strand(static_cast<unsigned>(t)), "incr",
                                [](std::shared_ptr<async::Locked<int>> v,
                                   std::atomic<int>* finished) -> asio::awaitable<void> {
                                  for (int r = 0; r < rounds; ++r) {
                                    auto g = co_await v->lock();
                                    // The value is read before the yield and written after it. If
                                    // two tasks could hold the lock together, both would read the
                                    // same number and one increment would be lost, leaving less
                                    // than 16 * 200 = 3200 at the end.
                                    const int seen = *g;
                                    // Yield while holding it.
                                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                                    *g = seen + 1;
                                  }
                                  ++*finished;
                                }(value, &finished));
  for (int i = 0; i < 4000 && finished < tasks; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(finished.load(), tasks);
  // The last read comes from worker 2, while the value was built on the executor of worker 1.
  EXPECT_EQ(run_on(2, value->get()), tasks * rounds);
}

TEST_F(OnWorkers, WithTimeoutLimitCancelsTheOperation) {
  auto r = run_on(1, []() -> asio::awaitable<std::pair<bool, std::optional<int>>> {
    // An operation without a result reports whether it finished, here false. Were the sleep of an
    // hour not cancelled, the guard in run_on would throw after 60 seconds.
    const bool finished = co_await async::with_timeout(async::sleep_for(1h), 20ms);
    // An operation with a result gives an optional, which holds the value when it ends within the
    // limit.
    auto value = co_await async::with_timeout([]() -> asio::awaitable<int> { co_return 7; }(), 10s);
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
    // A plain io_context driven by this thread lets the test choose exactly when the coroutine
    // runs and when it is cancelled.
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
    // Long enough for the immediate first tick and for the coroutine to suspend in the second,
    // which is an hour away.
    io.run_for(std::chrono::milliseconds(50));
    // Emitted between two runs of the context on the same thread, because a cancellation signal
    // must not be used while the operation's handlers run on another thread.
    stop.emit(asio::cancellation_type::terminal);
    io.run_for(std::chrono::seconds(10));  // a hang guard: the coroutine ends at once
    // The wait is zero because nothing runs the context any more: a result that is not there yet
    // would not come.
    ASSERT_EQ(ticks.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    try {
      // Getting a value means that the cancelled tick returned as if the hour had passed.
      const int n = ticks.get();
      ADD_FAILURE() << "a cancelled tick returned after " << n << " ticks";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
  }
}

TEST_F(OnWorkers, WatchObserverWakesOnChangeFromAnotherThread) {
  auto watch = std::make_shared<async::Watch<int>>(rt.worker(0).get_executor(), 1);
  // The version is taken before the setter starts. Should the set come before the observer begins
  // to wait, the version already differs and changed() still returns the new value.
  auto [v0, version0] = watch->get();
  EXPECT_EQ(v0, 1);
  std::thread setter([&] {
    // Gives the observer time to suspend, so that usually a real wake from another thread is
    // tested.
    std::this_thread::sleep_for(20ms);
    watch->set(5);
  });
  // The observer waits on worker 3 while the watch belongs to worker 0, so the wake has to cross
  // workers.
  auto [v1, version1] = run_on(3, watch->changed(version0));
  setter.join();
  EXPECT_EQ(v1, 5);
  EXPECT_NE(version1, version0);
}

// A scalar's version moves when a holder hands the value back changed, once per hold,
// however the value was written; a value written and put back, or written unchanged, keeps it.
TEST_F(OnWorkers, LockedScalarVersionMovesOnlyWhenHandedBackChanged) {
  struct Case {
    const char* name;
    std::vector<int> writes;  // in one hold, in order
    std::uint64_t moves;
  };
  const Case cases[] = {
      {"one change", {1}, 1},          {"the same value", {0}, 0}, {"nothing written", {}, 0},
      {"changed and put back", {2, 0}, 0}, {"two changes", {1, 2}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = std::make_shared<async::Locked<int>>(rt.worker(0).get_executor(), 0);
    const auto before = value->version();
    auto held = *run_on(1, [](std::shared_ptr<async::Locked<int>> v)
                                -> asio::awaitable<std::optional<async::Locked<int>::Guard>> {
      co_return co_await v->lock();
    }(value));
    for (int w : c.writes) *held = w;
    EXPECT_EQ(value->version(), before) << "moved before the hold ended";
    auto moved = std::move(held);  // a moved guard hands the value back once, at its own end
    held.unlock();
    moved.unlock();
    moved.unlock();
    EXPECT_EQ(value->version() - before, c.moves);
  }
  auto value = std::make_shared<async::Locked<int>>(rt.worker(0).get_executor(), 0);
  const auto seen = value->version();
  run_on(2, value->set(0));
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    run_on(0, value->set(7));
  });
  const auto now = run_on(3, value->changed(seen));
  setter.join();
  EXPECT_EQ(now, seen + 1);
  EXPECT_EQ(run_on(1, value->get()), 7);
}

namespace {

// One primitive's wait, and what ends it from elsewhere. A timer's wait ends by itself,
// soon when the case is built `to_end`, and in an hour otherwise.
struct WaitCase {
  // The cases are owned and deleted through pointers to this base.
  virtual ~WaitCase() = default;
  virtual const char* name() const = 0;
  virtual asio::awaitable<void> wait() = 0;
  virtual void wake() = 0;
  // After a cancelled wait: does the primitive still work as before?
  virtual asio::awaitable<bool> still_works() = 0;
};

// Holds the lock from construction on, so wait() has to queue; waking it means releasing that
// lock.
struct MutexCase : WaitCase {
  MutexCase(const asio::any_io_executor& ex, bool) : mutex(ex) { held = mutex.try_lock_raw(); }
  const char* name() const override { return "AsyncMutex::lock"; }
  asio::awaitable<void> wait() override { auto g = co_await mutex.lock(); }
  void wake() override { mutex.unlock(); }
  asio::awaitable<bool> still_works() override {
    mutex.unlock();  // the lock held since construction
    { auto g = co_await mutex.lock(); }
    // A cancelled waiter that took the lock after all would make this fail.
    const bool free_again = mutex.try_lock_raw();
    if (free_again) mutex.unlock();
    co_return held && free_again;
  }
  async::AsyncMutex mutex;
  bool held = false;
};

struct WatchCase : WaitCase {
  WatchCase(const asio::any_io_executor& ex, bool) : watch(ex, 0) {}
  const char* name() const override { return "Watch::changed"; }
  asio::awaitable<void> wait() override { (void)co_await watch.changed(watch.get().second); }
  void wake() override { watch.set(1); }
  asio::awaitable<bool> still_works() override {
    // A cancelled observer must have left the list of waiters, or later changes would still try to
    // wake it.
    const bool nothing_left = watch.waiting() == 0;
    const auto seen = watch.get().second;
    // The change comes before the wait, so changed() has to return at once by comparing versions.
    watch.set(2);
    const auto [value, version] = co_await watch.changed(seen);
    co_return nothing_left && value == 2 && version != seen;
  }
  async::Watch<int> watch;
};

struct LockedChangeCase : WaitCase {
  LockedChangeCase(const asio::any_io_executor& ex, bool) : value(ex, false) {}
  const char* name() const override { return "Locked::changed"; }
  asio::awaitable<void> wait() override { (void)co_await value.changed(value.version()); }
  // Waits for the whole write, so that the case may go as soon as the waiter resumes.
  void wake() override { asio::co_spawn(asio::system_executor(), value.set(true), asio::use_future).wait(); }
  asio::awaitable<bool> still_works() override {
    const auto seen = value.version();
    co_await value.set(!co_await value.get());
    co_return co_await value.changed(seen) != seen;
  }
  async::Locked<bool> value;
};

// Starts empty, so pop() has to wait for the item that wake() adds.
struct QueuePopCase : WaitCase {
  QueuePopCase(const asio::any_io_executor& ex, bool) : queue(ex, 2) {}
  const char* name() const override { return "Queue::pop"; }
  asio::awaitable<void> wait() override { (void)co_await queue.pop(); }
  void wake() override { queue.try_push(1); }
  asio::awaitable<bool> still_works() override {
    // If the cancelled pop were still queued it could take this item, and the pop below would wait
    // without end.
    queue.try_push(5);
    const auto got = co_await queue.pop();
    co_return got == 5 && queue.size() == 0;
  }
  async::Queue<int> queue;
};

// The single place is filled by the constructor, so push() waits until wake() takes that item out.
struct QueuePushCase : WaitCase {
  QueuePushCase(const asio::any_io_executor& ex, bool) : queue(ex, 1) { queue.try_push(1); }
  const char* name() const override { return "Queue::push"; }
  asio::awaitable<void> wait() override { (void)co_await queue.push(2); }
  void wake() override { (void)queue.try_pop(); }
  asio::awaitable<bool> still_works() override {
    // The cancelled push queued nothing: only the first item is there, and there is room after it.
    const auto first = co_await queue.pop();
    const bool empty = queue.size() == 0;
    co_return first == 1 && empty && queue.try_push(3);
  }
  async::Queue<int> queue;
};

struct ChannelCase : WaitCase {
  ChannelCase(const asio::any_io_executor& ex, bool) : channel(ex, 1) {}
  const char* name() const override { return "Channel::async_receive"; }
  asio::awaitable<void> wait() override { (void)co_await channel.async_receive(asio::use_awaitable); }
  void wake() override { channel.try_send(boost::system::error_code{}, 1); }
  // Boost's channels are not raced with timers (the queue is): only the wait's end is checked.
  asio::awaitable<bool> still_works() override { co_return true; }
  async::Channel<int> channel;
};

struct SleepCase : WaitCase {
  SleepCase(const asio::any_io_executor&, bool to_end) : period(to_end ? 10ms : 1h) {}
  const char* name() const override { return "sleep_for"; }
  asio::awaitable<void> wait() override { co_await async::sleep_for(period); }
  void wake() override {}
  asio::awaitable<bool> still_works() override { co_return true; }
  async::Clock::duration period;
};

struct IntervalCase : WaitCase {
  IntervalCase(const asio::any_io_executor&, bool to_end) : period(to_end ? 10ms : 1h) {}
  const char* name() const override { return "Interval::tick"; }
  asio::awaitable<void> wait() override {
    // Built inside the wait, so that its timer uses the executor of the coroutine that awaits it.
    async::Interval interval(co_await asio::this_coro::executor, period);
    co_await interval.tick();  // the first tick comes at once
    co_await interval.tick();
  }
  void wake() override {}
  asio::awaitable<bool> still_works() override { co_return true; }
  async::Clock::duration period;
};

using CaseMaker = std::function<std::unique_ptr<WaitCase>(const asio::any_io_executor&, bool to_end)>;

// Turns the constructor of a case into a function, so that each test builds fresh primitives with
// the executor and timer length it needs.
template <class C>
CaseMaker maker() {
  return [](const asio::any_io_executor& ex, bool to_end) { return std::make_unique<C>(ex, to_end); };
}

std::vector<CaseMaker> every_wait() {
  return {maker<MutexCase>(),    maker<WatchCase>(),   maker<LockedChangeCase>(), maker<QueuePopCase>(),
          maker<QueuePushCase>(), maker<ChannelCase>(), maker<SleepCase>(),        maker<IntervalCase>()};
}

}  // namespace

// A wake from another worker resumes the waiter on its own worker, never on the waker's.
TEST_F(OnWorkers, AWakeResumesTheWaiterOnItsOwnWorker) {
  // The primitive is built on the waker's executor. A waiter resumed there, or directly by the
  // waking thread, would report 0 where 2 is expected.
  constexpr unsigned waiter = 2, waker = 0;
  for (const auto& make : every_wait()) {
    auto c = make(rt.worker(waker).get_executor(), true);
    SCOPED_TRACE(c->name());
    std::atomic<bool> started{false};
    auto resumed = asio::co_spawn(strand(waiter),
                                  [](OnWorkers* t, WaitCase* c, std::atomic<bool>* started) -> asio::awaitable<int> {
                                    *started = true;
                                    co_await c->wait();
                                    // Asked after the wait has returned, so it names the worker
                                    // that resumed the coroutine.
                                    co_return co_await t->where();
                                  }(this, c.get(), &started),
                                  asio::use_future);
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(10ms);  // most likely suspended by now; either way it must resume at home
    // A timer's wait may end before the wake runs: wait for both before the case goes.
    std::promise<void> woke;
    // The posted function refers to the case and the promise by reference, so neither may go out
    // of scope before it has run.
    asio::post(rt.worker(waker), [&c, &woke] {
      c->wake();
      woke.set_value();
    });
    ASSERT_EQ(woke.get_future().wait_for(60s), std::future_status::ready);
    ASSERT_EQ(resumed.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(resumed.get(), static_cast<int>(waiter));
  }
}

TEST_F(OnWorkers, RunBlockingResumesTheCallerOnItsOwnWorker) {
  const auto r = run_on(3, [](OnWorkers* t) -> asio::awaitable<std::pair<int, int>> {
    // Runs on the thread that run_blocking picks. Outside the workers current_worker() gives -1,
    // which tells the pool thread apart from worker 3.
    auto job = [t] { return t->rt.current_worker(); };
    const int on_pool = co_await corvane::platform::run_blocking(std::move(job));
    co_return std::pair{on_pool, co_await t->where()};
  }(this));
  EXPECT_EQ(r.first, -1);
  EXPECT_EQ(r.second, 3);
}

// Every wait, raced with a shorter sleep, is cancelled at once and leaves its primitive usable.
TEST_F(OnWorkers, EveryWaitIsCancellable) {
  for (const auto& make : every_wait()) {
    // With to_end false the timers last an hour, so cancellation is what ends them in this test.
    auto c = make(rt.worker(0).get_executor(), false);
    SCOPED_TRACE(c->name());
    const auto [lost, works] = run_on(1, [](WaitCase* c) -> asio::awaitable<std::pair<bool, bool>> {
      using namespace asio::experimental::awaitable_operators;
      // The operator cancels the losing side and waits for it to finish before it returns, so a
      // wait that ignored cancellation would run into the guard of run_on. Index 1 means that the
      // sleep won.
      auto first = co_await (c->wait() || async::sleep_for(20ms));
      // Runs after the cancelled wait has unwound, so what it finds is the state which that wait
      // left behind.
      const bool ok = co_await c->still_works();
      co_return std::pair{first.index() == 1, ok};
    }(c.get()));
    EXPECT_TRUE(lost) << "the wait ended by itself";
    EXPECT_TRUE(works);
  }
}

namespace {

// A wait for the losing side of a race: it reports a cancellation instead of throwing.
struct ReportingCase {
  virtual ~ReportingCase() = default;
  virtual const char* name() const = 0;
  // True when the wait ended with what `wake` gives, false when it reported a cancellation.
  virtual asio::awaitable<bool> wait() = 0;
  virtual void wake() = 0;
  // Nothing of a lost wait is left behind in the primitive.
  virtual bool nothing_left() const { return true; }
};

struct WatchReporting : ReportingCase {
  explicit WatchReporting(const asio::any_io_executor& ex) : watch(ex, 0) {}
  const char* name() const override { return "Watch::changed_or_cancelled"; }
  asio::awaitable<bool> wait() override {
    const auto got = co_await watch.changed_or_cancelled(seen);
    if (!got) co_return false;
    seen = got->second;
    co_return got->first == 1;
  }
  void wake() override { watch.set(1); }
  bool nothing_left() const override { return watch.waiting() == 0; }
  async::Watch<int> watch;
  std::uint64_t seen = 0;
};

struct QueuePopReporting : ReportingCase {
  explicit QueuePopReporting(const asio::any_io_executor& ex) : queue(ex, 2) {}
  const char* name() const override { return "Queue::pop_or_cancelled"; }
  asio::awaitable<bool> wait() override {
    const auto got = co_await queue.pop_or_cancelled();
    co_return got && *got == 7;
  }
  void wake() override { queue.try_push(7); }
  async::Queue<int> queue;
};

struct QueuePopForReporting : QueuePopReporting {
  using QueuePopReporting::QueuePopReporting;
  const char* name() const override { return "Queue::pop_for_or_cancelled"; }
  asio::awaitable<bool> wait() override {
    const auto got = co_await queue.pop_for_or_cancelled(1h);
    co_return got && *got && **got == 7;
  }
};

std::vector<std::function<std::unique_ptr<ReportingCase>(const asio::any_io_executor&)>> every_reporting_wait() {
  return {[](const asio::any_io_executor& ex) { return std::make_unique<WatchReporting>(ex); },
          [](const asio::any_io_executor& ex) { return std::make_unique<QueuePopReporting>(ex); },
          [](const asio::any_io_executor& ex) { return std::make_unique<QueuePopForReporting>(ex); }};
}

}  // namespace

// The relay's loops race such a wait for every message and almost always lose it: after
// many lost races the next wake from another worker still reaches the next wait, and no
// lost wait lingers in the primitive.
TEST_F(OnWorkers, AWaitThatLosesManyRacesStillGetsTheNextWake) {
  for (const auto& make : every_reporting_wait()) {
    auto c = make(rt.worker(0).get_executor());
    SCOPED_TRACE(c->name());
    const auto [left, woken] = run_on(1, [](OnWorkers* t, ReportingCase* c) -> asio::awaitable<std::pair<bool, bool>> {
      using namespace asio::experimental::awaitable_operators;
      const auto ex = co_await asio::this_coro::executor;
      bool lost_all = true;
      for (int i = 0; i < 200; ++i) {
        auto first = co_await (c->wait() || asio::post(ex, asio::use_awaitable));
        lost_all = lost_all && first.index() == 1;
      }
      const bool left = lost_all && c->nothing_left();
      asio::post(t->rt.worker(0), [c] { c->wake(); });
      co_return std::pair{left, co_await c->wait()};
    }(this, c.get()));
    EXPECT_TRUE(left) << "a lost wait ended by itself or was left behind";
    EXPECT_TRUE(woken);
  }
}

namespace {

// Starts `wait` beside the caller on its strand, lets it reach its wait, cancels it and
// returns how it ended: "reported" (nothing), "aborted" (operation_aborted thrown) or else
// what it returned or threw.
template <class T>
asio::awaitable<std::string> cancelled_outcome(asio::awaitable<T> wait, std::function<std::string(const T&)> shown) {
  const auto ex = co_await asio::this_coro::executor;
  asio::cancellation_signal cancel;
  std::optional<std::string> outcome;
  asio::co_spawn(ex, std::move(wait), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, T got) {
    if (!e) {
      outcome = shown(got);
      return;
    }
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
      outcome = err.code() == asio::error::operation_aborted ? "aborted" : err.what();
    } catch (const std::exception& err) {
      outcome = err.what();
    }
  }));
  // One strand, so its steps run in order: these are far more than it takes to start.
  for (int i = 0; i < 64; ++i) co_await asio::post(ex, asio::use_awaitable);
  cancel.emit(asio::cancellation_type::terminal);
  for (int i = 0; i < 64 && !outcome; ++i) co_await asio::post(ex, asio::use_awaitable);
  co_return outcome.value_or("still waiting");
}

}  // namespace

// Cancelled as a whole, such a wait reports the cancellation (never an event), and the
// throwing form of the same wait still throws operation_aborted, so that a cancelled
// task is told from a failed one.
TEST_F(OnWorkers, ACancelledReportingWaitReportsItAndTheThrowingFormThrows) {
  for (const auto& make : every_reporting_wait()) {
    auto c = make(rt.worker(0).get_executor());
    SCOPED_TRACE(c->name());
    const auto got = run_on(1, cancelled_outcome<bool>(c->wait(), [](bool woken) {
                              return woken ? std::string("woken") : std::string("reported");
                            }));
    EXPECT_EQ(got, "reported");
  }
  async::Watch<int> watch(rt.worker(0).get_executor(), 0);
  using Change = std::pair<int, std::uint64_t>;
  const auto got = run_on(1, cancelled_outcome<Change>(watch.changed(0), [](const Change&) { return std::string("changed"); }));
  EXPECT_EQ(got, "aborted");
}

namespace {

asio::awaitable<int> worker_of_this_task() { co_return corvane::platform::runtime().current_worker(); }

asio::awaitable<std::pair<int, int>> worker_here_and_of_a_local_strand() {
  // Read before the first suspension, so it is the worker on which the local strand is asked for.
  const int here = corvane::platform::runtime().current_worker();
  auto there = asio::co_spawn(corvane::platform::local_strand(), worker_of_this_task(), asio::use_awaitable);
  const int other = co_await std::move(there);
  co_return std::pair{here, other};
}

// The caller's worker and the workers of other strands made one after another, enough of
// them that the turn comes round to the caller's worker at least twice.
asio::awaitable<std::pair<int, std::vector<int>>> worker_here_and_of_other_strands() {
  const int here = corvane::platform::runtime().current_worker();
  std::vector<int> others;
  for (unsigned i = 0; i < 2 * corvane::platform::runtime().worker_count() + 1; ++i) {
    auto there = asio::co_spawn(corvane::platform::other_strand(), worker_of_this_task(), asio::use_awaitable);
    others.push_back(co_await std::move(there));
  }
  co_return std::pair{here, others};
}

}  // namespace

TEST(Runtime, LocalStrandStaysOnTheCallersWorker) {
  auto r = asio::co_spawn(corvane::platform::new_strand(), worker_here_and_of_a_local_strand(), asio::use_future);
  ASSERT_EQ(r.wait_for(60s), std::future_status::ready);
  const auto [here, there] = r.get();
  // Two results of -1 would be equal as well, so this first makes sure that the task ran on a
  // worker.
  EXPECT_GE(here, 0);
  EXPECT_EQ(here, there);
}

TEST(Runtime, OtherStrandLeavesTheCallersWorkerWhenThereIsAnother) {
  auto r = asio::co_spawn(corvane::platform::new_strand(), worker_here_and_of_other_strands(), asio::use_future);
  ASSERT_EQ(r.wait_for(60s), std::future_status::ready);
  const auto [here, others] = r.get();
  ASSERT_GE(here, 0);
  const bool alone = corvane::platform::runtime().worker_count() == 1;
  for (const int other : others) {
    EXPECT_GE(other, 0);
    EXPECT_EQ(other == here, alone) << "caller on worker " << here;
  }
}

TEST(Runtime, WorkerCountFromTheTestVariable) {
  struct Case {
    const char* name;
    const char* value;
    unsigned expected;
  };
  // Differs from the counts given in the table, so a result of 15 can only be the fallback. Zero,
  // a negative number and text with something after the digits all fall back to it.
  constexpr unsigned cpus = 15;
  const Case cases[] = {
      {"unset", nullptr, cpus}, {"a count", "3", 3},      {"one", "1", 1},       {"zero", "0", cpus},
      {"empty", "", cpus},      {"not a number", "x", cpus}, {"trailing text", "3x", cpus}, {"negative", "-1", cpus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(corvane::platform::worker_count_from(c.value, cpus), c.expected);
  }
}

TEST(Runtime, TunablesForTheStartWithTheCacheBound) {
  struct Case {
    // The text is a list of name=value settings joined by colons, and the bound is added at its
    // end. The result is empty when the list already sets a size or count for the cache, so a
    // setting made by the user is left alone. Names are compared whole: the one with "x." in front
    // does not count.
    const char* name;
    std::optional<std::string_view> given;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"unset", std::nullopt, "glibc.malloc.tcache_max=256"},
      {"empty", "", "glibc.malloc.tcache_max=256"},
      {"another tunable", "glibc.malloc.arena_max=3", "glibc.malloc.arena_max=3:glibc.malloc.tcache_max=256"},
      {"a cache size", "glibc.malloc.tcache_max=1024", std::nullopt},
      {"a cache count after another", "glibc.malloc.arena_max=3:glibc.malloc.tcache_count=0", std::nullopt},
      {"a name that only contains it", "x.glibc.malloc.tcache_max=1", "x.glibc.malloc.tcache_max=1:glibc.malloc.tcache_max=256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(corvane::platform::tunables_with_cache_bound(c.given), c.expected);
  }
}

// In the process started with the bound (the kept value is there), the variable goes back
// to what the first start was given and the kept value goes; no further start is made.
TEST(Runtime, TheBoundedStartRestoresTheTunablesItWasGiven) {
  struct Case {
    const char* name;
    // A leading "=" marks a variable that was set, and the text after it is its old value. This
    // keeps a variable that was set but empty apart from one that was not set at all.
    const char* kept;
    const char* restored;  // nullptr: unset
  };
  const Case cases[] = {
      {"was unset", "", nullptr},
      {"was set", "=glibc.malloc.arena_max=3", "glibc.malloc.arena_max=3"},
      {"was empty", "=", ""},
  };
  const char* before = std::getenv("GLIBC_TUNABLES");
  // Copied into a string, because the setenv calls below may invalidate the pointer from getenv.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  // The arguments are passed as char*, so the name needs an array that may be written to and not a
  // literal.
  char name[] = "unit_tests";
  char* argv[] = {name, nullptr};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_max=256", 1);
    ::setenv("VORNALT_GIVEN_GLIBC_TUNABLES", c.kept, 1);
    corvane::platform::bound_thread_malloc_caches(argv);
    // The kept value must not stay behind, or programs started later would inherit it.
    EXPECT_EQ(std::getenv("VORNALT_GIVEN_GLIBC_TUNABLES"), nullptr);
    const char* now = std::getenv("GLIBC_TUNABLES");
    if (c.restored)
      EXPECT_STREQ(now, c.restored);
    else
      EXPECT_EQ(now, nullptr);
  }
  // Puts the variable back as the test found it, so the tests after this one see the environment
  // they were started with.
  if (saved)
    ::setenv("GLIBC_TUNABLES", saved->c_str(), 1);
  else
    ::unsetenv("GLIBC_TUNABLES");
}

// The new start keeps the process's name: it executes the path the process was started
// by, as long as that still names the running program's file.
TEST(Runtime, TheNewStartExecutesThePathItWasStartedBy) {
  namespace fs = std::filesystem;
  const test_support::TempDir dir;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  fs::create_symlink(self, dir / "linked-agent");
  const fs::path other = dir.write("other-program", "#!/bin/sh\n");
  const std::string self_text = self.string(), linked = (dir / "linked-agent").string(),
                    other_text = other.string(), missing = (dir / "missing").string();
  struct Case {
    const char* name;
    const char* started_as;
    std::string expected;
  };
  const Case cases[] = {
      {"its own file", self_text.c_str(), self_text},
      {"a link to it", linked.c_str(), linked},
      {"another file now", other_text.c_str(), "/proc/self/exe"},
      {"a path that names nothing now", missing.c_str(), "/proc/self/exe"},
      {"empty", "", "/proc/self/exe"},
      {"not known", nullptr, "/proc/self/exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(corvane::platform::restart_path(c.started_as), c.expected);
  }
}

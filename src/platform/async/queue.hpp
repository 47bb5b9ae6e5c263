#pragma once
// A bounded FIFO queue between tasks on any executors, whose waits may be cancelled
// or raced with a timer (`a || b`, parallel groups) without harm.
//
// Header-only and free of agent code: the terminal library uses it too.
//
// A waiting pop is only woken by a push; it takes its item when its completion runs
// on the waiter's own executor, and a wait cancelled before that takes nothing and
// hands the wake-up on. So an item is never lost to a cancelled or losing wait, and
// a cancelled wait leaves the queue as usable as before (unlike a buffered channel of
// Boost 1.81, which refuses try_send after a cancelled receive).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "platform/async/time.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace corvane::platform::async {

namespace queue_detail {

// One waiting operation. `phase` and `cancel_requested` are guarded by the queue's mutex.
struct Waiter {
  enum class Phase { Waiting, Woken, Done };
  virtual ~Waiter() = default;
  // Runs the waiter's completion step on its own executor.
  virtual void post_step() = 0;
  Phase phase = Phase::Waiting;
  bool cancel_requested = false;
};

}  // namespace queue_detail

// What `pop_for` gives when no item came: the queue was closed (and drained).
struct QueueClosed {};

template <class T>
class Queue {
  using error_code = boost::system::error_code;
  using Waiter = queue_detail::Waiter;
  using Phase = Waiter::Phase;
  using WaiterList = std::list<std::shared_ptr<Waiter>>;
  using Wakes = std::vector<std::shared_ptr<Waiter>>;

 public:
  // Limits: at most `capacity` items; with a weigher, also at most `max_weight` in all,
  // though one item is always admitted into an empty queue whatever its weight.
  Queue(boost::asio::any_io_executor ex, std::size_t capacity, std::function<std::size_t(const T&)> weigher = {},
        std::size_t max_weight = std::numeric_limits<std::size_t>::max())
      : state_(std::make_shared<State>(std::move(ex), capacity, std::move(weigher), max_weight)) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  // Closing on destruction releases every waiter.
  ~Queue() { close(); }

  const boost::asio::any_io_executor& get_executor() const { return state_->ex; }

  // Queues `v` if there is room and the queue is open. An item that was not queued is
  // left as it was, so that the caller can still wait with it (`async_push`).
  template <class U = T>
  bool try_push(U&& v) {
    Wakes wake;
    bool pushed = false;
    {
      std::lock_guard lock(state_->m);
      if (!state_->closed && state_->has_room(v)) {
        state_->put(T(std::forward<U>(v)));
        State::wake_one(state_->poppers, wake);
        pushed = true;
      }
    }
    State::post_all(wake);
    return pushed;
  }

  // Takes the oldest item, if any (items queued before a close are still given).
  std::optional<T> try_pop() {
    Wakes wake;
    std::optional<T> v;
    {
      std::lock_guard lock(state_->m);
      v = state_->take();
      if (v) State::wake_one(state_->pushers, wake);
    }
    State::post_all(wake);
    return v;
  }

  // Refuses further pushes and releases every waiter; queued items can still be popped.
  void close() {
    Wakes wake;
    {
      std::lock_guard lock(state_->m);
      if (state_->closed) return;
      state_->closed = true;
      State::wake_all(state_->poppers, wake);
      State::wake_all(state_->pushers, wake);
    }
    State::post_all(wake);
  }

  bool is_closed() const {
    std::lock_guard lock(state_->m);
    return state_->closed;
  }
  std::size_t size() const {
    std::lock_guard lock(state_->m);
    return state_->items.size();
  }

  // Completes with (error_code, optional<T>): the item; `channel_closed` once the queue is
  // closed and empty; `operation_aborted` when cancelled (nothing is taken then).
  template <class Token>
  auto async_pop(Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::optional<T>)>(
        [state = state_](auto handler) { State::start(state, std::make_shared<PopOp<decltype(handler)>>(state, std::move(handler))); },
        token);
  }

  // Completes with (error_code): queued; `channel_closed` (the item is dropped); or
  // `operation_aborted` when cancelled (nothing is queued then).
  template <class Token>
  auto async_push(T v, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code)>(
        [state = state_](auto handler, T v) {
          State::start(state, std::make_shared<PushOp<decltype(handler)>>(state, std::move(handler), std::move(v)));
        },
        token, std::move(v));
  }

  // Waits for an item; nullopt once closed and empty. Throws when cancelled.
  boost::asio::awaitable<std::optional<T>> pop() {
    auto got = co_await pop_or_cancelled();
    if (!got) throw boost::system::system_error(got.error());
    co_return std::move(*got);
  }

  // As `pop`, for the side of a race that may lose (`op || q.pop_or_cancelled()`): a
  // cancelled wait ends with operation_aborted instead of an exception, which costs more
  // than the pop itself. The caller throws when it was the whole race that was cancelled.
  boost::asio::awaitable<std::expected<std::optional<T>, error_code>> pop_or_cancelled() {
    auto [ec, got] = co_await async_pop(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::experimental::error::channel_closed) co_return std::nullopt;
    if (ec) co_return std::unexpected(ec);
    co_return std::move(got);
  }

  // Waits for room; false when the queue is closed (the item is dropped). Throws when cancelled.
  boost::asio::awaitable<bool> push(T v) {
    auto [ec] = co_await async_push(std::move(v), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::experimental::error::channel_closed) co_return false;
    if (ec) throw boost::system::system_error(ec);
    co_return true;
  }

  // Waits at most `limit` for an item: the item, nullopt when none came in time, or
  // QueueClosed once the queue is closed and empty. Throws when cancelled.
  boost::asio::awaitable<std::expected<std::optional<T>, QueueClosed>> pop_for(
      std::chrono::steady_clock::duration limit) {
    auto got = co_await pop_for_or_cancelled(limit);
    if (!got) throw boost::system::system_error(got.error());
    co_return std::move(*got);
  }

  // As `pop_for`, for the side of a race that may lose: a cancelled wait ends with
  // operation_aborted instead of an exception.
  boost::asio::awaitable<std::expected<std::expected<std::optional<T>, QueueClosed>, error_code>>
  pop_for_or_cancelled(std::chrono::steady_clock::duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    using Result = std::expected<std::optional<T>, QueueClosed>;
    if (auto v = try_pop()) co_return Result(std::move(v));
    if (is_closed()) co_return Result(std::unexpected(QueueClosed{}));
    // Neither side throws when the other wins and cancels it; a side that ended first
    // with an error did so because the whole wait was cancelled.
    auto first = co_await (async_pop(boost::asio::as_tuple(boost::asio::use_awaitable)) || timer_wait(limit));
    if (first.index() == 1) {
      if (const auto ec = std::get<1>(first)) co_return std::unexpected(ec);
      co_return Result(std::nullopt);
    }
    auto& [ec, got] = std::get<0>(first);
    if (ec == boost::asio::experimental::error::channel_closed) co_return Result(std::unexpected(QueueClosed{}));
    if (ec) co_return std::unexpected(ec);
    co_return Result(std::move(got));
  }

 private:
  struct State {
    State(boost::asio::any_io_executor e, std::size_t cap, std::function<std::size_t(const T&)> w, std::size_t maxw)
        : ex(std::move(e)), capacity(cap == 0 ? 1 : cap), weigher(std::move(w)), max_weight(maxw) {}

    boost::asio::any_io_executor ex;
    const std::size_t capacity;
    const std::function<std::size_t(const T&)> weigher;
    const std::size_t max_weight;

    mutable std::mutex m;
    std::deque<T> items;
    std::size_t weight = 0;
    bool closed = false;
    WaiterList poppers;
    WaiterList pushers;

    std::size_t weight_of(const T& v) const { return weigher ? weigher(v) : 0; }
    bool has_room(const T& v) const {
      if (items.size() >= capacity) return false;
      if (items.empty()) return true;
      return weight <= max_weight && weight_of(v) <= max_weight - weight;
    }
    void put(T v) {
      weight += weight_of(v);
      items.push_back(std::move(v));
    }
    std::optional<T> take() {
      if (items.empty()) return std::nullopt;
      std::optional<T> v(std::move(items.front()));
      items.pop_front();
      weight -= weight_of(*v);
      return v;
    }

    static void wake_one(WaiterList& list, Wakes& out) {
      if (list.empty()) return;
      list.front()->phase = Phase::Woken;
      out.push_back(std::move(list.front()));
      list.pop_front();
    }
    static void wake_all(WaiterList& list, Wakes& out) {
      while (!list.empty()) wake_one(list, out);
    }
    static void post_all(Wakes& ws) {
      for (auto& w : ws) w->post_step();
    }

    // Registers a new operation and, when it can finish at once, runs its step on the
    // handler's executor (never inside the initiating call).
    template <class Op>
    static void start(const std::shared_ptr<State>& s, std::shared_ptr<Op> op) {
      op->connect_cancellation();
      bool now = false;
      {
        std::lock_guard lock(s->m);
        now = op->ready(*s);
        op->phase = now ? Phase::Woken : Phase::Waiting;
        if (!now) op->list(*s).push_back(op);
      }
      if (now) op->post_step();
    }
  };

  // Cancels a waiting operation: one still in its list completes as aborted at once; one
  // already woken aborts when its step runs, so what it was woken for stays queued.
  template <class Op>
  struct Canceller {
    std::weak_ptr<Op> op;
    void operator()(boost::asio::cancellation_type type) {
      if ((type & boost::asio::cancellation_type::all) == boost::asio::cancellation_type::none) return;
      auto o = op.lock();
      if (!o) return;
      bool post = false;
      {
        std::lock_guard lock(o->state->m);
        if (o->phase == Phase::Done) return;
        o->cancel_requested = true;
        if (o->phase == Phase::Waiting) {
          auto& list = o->list(*o->state);
          list.remove_if([raw = o.get()](const std::shared_ptr<Waiter>& p) { return p.get() == raw; });
          o->phase = Phase::Woken;
          post = true;
        }
      }
      if (post) o->post_step();
    }
  };

  // The parts common to a pop and a push: the handler, the work it keeps alive on its
  // executor, and the step that runs there.
  template <class Derived, class Handler>
  struct OpBase : Waiter, std::enable_shared_from_this<Derived> {
    OpBase(std::shared_ptr<State> s, Handler h)
        : state(std::move(s)),
          handler(std::move(h)),
          work(boost::asio::prefer(boost::asio::get_associated_executor(handler, state->ex),
                                   boost::asio::execution::outstanding_work.tracked)) {}

    std::shared_ptr<State> state;
    Handler handler;
    boost::asio::any_io_executor work;

    void connect_cancellation() {
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.template emplace<Canceller<Derived>>(Canceller<Derived>{this->weak_from_this()});
    }
    void post_step() override {
      boost::asio::post(work, [self = this->shared_from_this()] { self->step(); });
    }
    // On the handler's executor: finish, or wait again when another took the item first.
    void step() {
      auto& self = static_cast<Derived&>(*this);
      Wakes wake;
      bool finished = false;
      {
        std::lock_guard lock(state->m);
        if (this->cancel_requested) {
          // Hand the wake-up on, so an item or room this one was woken for is not stranded.
          self.pass_on(*state, wake);
          self.ec = boost::asio::error::operation_aborted;
          finished = true;
        } else {
          finished = self.attempt(*state, wake);
        }
        if (finished) {
          this->phase = Phase::Done;
        } else {
          this->phase = Phase::Waiting;
          self.list(*state).push_back(this->shared_from_this());
        }
      }
      State::post_all(wake);
      if (finished) {
        boost::asio::get_associated_cancellation_slot(handler).clear();
        auto keep = std::move(work);
        self.finish();
      }
    }
  };

  template <class Handler>
  struct PopOp : OpBase<PopOp<Handler>, Handler> {
    using OpBase<PopOp<Handler>, Handler>::OpBase;
    error_code ec;
    std::optional<T> value;

    static WaiterList& list(State& s) { return s.poppers; }
    bool ready(const State& s) const { return !s.items.empty() || s.closed; }
    void pass_on(State& s, Wakes& wake) {
      if (!s.items.empty()) State::wake_one(s.poppers, wake);
    }
    bool attempt(State& s, Wakes& wake) {
      value = s.take();
      if (value) {
        State::wake_one(s.pushers, wake);
        return true;
      }
      if (!s.closed) return false;
      ec = boost::asio::experimental::error::channel_closed;
      return true;
    }
    void finish() { std::move(this->handler)(ec, std::move(value)); }
  };

  template <class Handler>
  struct PushOp : OpBase<PushOp<Handler>, Handler> {
    PushOp(std::shared_ptr<State> s, Handler h, T v) : OpBase<PushOp<Handler>, Handler>(std::move(s), std::move(h)), value(std::move(v)) {}
    error_code ec;
    std::optional<T> value;  // until it is queued

    static WaiterList& list(State& s) { return s.pushers; }
    bool ready(const State& s) const { return s.closed || s.has_room(*value); }
    void pass_on(State& s, Wakes& wake) {
      if (s.items.size() < s.capacity) State::wake_one(s.pushers, wake);
    }
    bool attempt(State& s, Wakes& wake) {
      if (s.closed) {
        ec = boost::asio::experimental::error::channel_closed;
        return true;
      }
      if (!s.has_room(*value)) return false;
      s.put(std::move(*value));
      value.reset();
      State::wake_one(s.poppers, wake);
      return true;
    }
    void finish() { std::move(this->handler)(ec); }
  };

  std::shared_ptr<State> state_;
};

}  // namespace corvane::platform::async

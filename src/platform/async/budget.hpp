#pragma once
// Bytes that tasks share under one bound: a task takes what it is about to hold and
// gives it back when done. Takers are served one at a time, in order of arrival; one
// waits only while what is held and what it asks would together pass the bound. A
// taker alone is served whatever it asks, so that no size waits for ever.
//
// Waits may be cancelled or raced (`a || b`) without harm, like the queue's.
#include "platform/async/channel.hpp"
#include "platform/async/queue.hpp"
#include "platform/async/time.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane::platform::async {

class Budget : public std::enable_shared_from_this<Budget> {
 public:
  // Bytes taken, given back when the last move of it is destroyed.
  class Hold {
   public:
    Hold() = default;
    Hold(std::shared_ptr<Budget> budget, std::size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
    Hold(Hold&& o) noexcept : budget_(std::move(o.budget_)), bytes_(std::exchange(o.bytes_, 0)) {}
    Hold& operator=(Hold&& o) noexcept {
      if (this != &o) {
        release();
        budget_ = std::move(o.budget_);
        bytes_ = std::exchange(o.bytes_, 0);
      }
      return *this;
    }
    ~Hold() { release(); }
    std::size_t bytes() const { return bytes_; }
    void release() {
      if (auto b = std::move(budget_)) b->give_back(std::exchange(bytes_, 0));
    }

   private:
    std::shared_ptr<Budget> budget_;
    std::size_t bytes_ = 0;
  };

  static std::shared_ptr<Budget> make(const boost::asio::any_io_executor& ex, std::size_t bound) {
    return std::shared_ptr<Budget>(new Budget(ex, bound));
  }

  std::size_t bound() const { return bound_; }
  std::size_t held() const {
    std::lock_guard lock(m_);
    return held_;
  }

  // The bytes at once, or nullopt when they do not fit now or another taker waits.
  std::optional<Hold> try_take(std::size_t bytes) {
    if (!turn_.try_push(0)) return std::nullopt;
    auto hold = take_if_room(bytes);
    turn_.try_pop();
    return hold;
  }

  // The bytes, or nullopt when they did not fit within `limit`. Cancellable.
  boost::asio::awaitable<std::optional<Hold>> take_for(std::size_t bytes, Clock::duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto deadline = Clock::now() + limit;
    // No side of these races throws when it loses; one that ended first with an error
    // did so because the whole wait was cancelled.
    auto turn = co_await (turn_.async_push(0, boost::asio::as_tuple(boost::asio::use_awaitable)) || timer_wait(limit));
    if (turn.index() == 1) {
      throw_if_cancelled(std::get<1>(turn));
      co_return std::nullopt;
    }
    const auto [pushed] = std::get<0>(turn);
    if (pushed == boost::asio::experimental::error::channel_closed) co_return std::nullopt;
    throw_if_cancelled(pushed);
    const Turn mine{&turn_};
    for (;;) {
      // The version first: a change after it wakes the wait below at once.
      const auto seen = changes_.get().second;
      if (auto hold = take_if_room(bytes)) co_return hold;
      auto changed = co_await (changes_.changed_or_cancelled(seen) || timer_wait(deadline - Clock::now()));
      if (changed.index() == 1) {
        throw_if_cancelled(std::get<1>(changed));
        co_return std::nullopt;
      }
      if (!std::get<0>(changed)) throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }

 private:
  Budget(const boost::asio::any_io_executor& ex, std::size_t bound)
      : bound_(bound), turn_(ex, 1), changes_(ex, 0) {}

  // The one taker allowed to wait for room.
  struct Turn {
    Queue<char>* turn;
    ~Turn() { turn->try_pop(); }
  };

  std::optional<Hold> take_if_room(std::size_t bytes) {
    {
      std::lock_guard lock(m_);
      if (held_ != 0 && (held_ > bound_ || bytes > bound_ - held_)) return std::nullopt;
      held_ += bytes;
    }
    return Hold(shared_from_this(), bytes);
  }

  void give_back(std::size_t bytes) {
    std::uint64_t version;
    {
      std::lock_guard lock(m_);
      held_ -= bytes;
      version = ++version_;
    }
    changes_.set(version);
  }

  const std::size_t bound_;
  mutable std::mutex m_;
  std::size_t held_ = 0;
  std::uint64_t version_ = 0;
  Queue<char> turn_;
  Watch<std::uint64_t> changes_;
};

}  // namespace corvane::platform::async

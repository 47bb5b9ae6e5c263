#pragma once
// A fair asynchronous mutex: waiters get the lock in the order they asked for it.
// Built on a channel of capacity one: locking sends (and waits while the slot is
// taken), unlocking receives; the channel queues blocked senders first in, first out.
#include "platform/async/channel.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvane::platform::async {

namespace asio = boost::asio;

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    explicit operator bool() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  explicit AsyncMutex(const asio::any_io_executor& ex) : slot_(ex, 1) {}

  asio::awaitable<Guard> lock() {
    co_await slot_.async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return Guard(this);
  }

  // Takes the lock only if it is free and no one is waiting.
  bool try_lock_raw() { return slot_.try_send(boost::system::error_code{}); }
  void unlock() { slot_.try_receive([](boost::system::error_code) {}); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

// A value that is only ever reached while holding its fair mutex. A scalar value (a flag,
// a mode, a count) also keeps a version that moves whenever a holder hands it back
// changed, so that an observer can sleep until it changes instead of polling it.
template <class T>
class Locked {
  static constexpr bool tracked = std::is_scalar_v<T>;

 public:
  class Guard {
   public:
    Guard(AsyncMutex::Guard g, Locked* owner) : g_(std::move(g)), owner_(owner) {
      if constexpr (tracked) found_ = owner_->value_;
    }
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        g_ = std::move(o.g_);
        owner_ = o.owner_;
        found_ = o.found_;
      }
      return *this;
    }
    ~Guard() { unlock(); }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    void unlock() {
      if (!g_) return;
      // Still under the lock: whoever reads the value next sees the version that goes with it.
      if constexpr (tracked)
        if (owner_->value_ != found_) owner_->changes_.set({});
      g_.unlock();
    }

   private:
    AsyncMutex::Guard g_;
    Locked* owner_;
    [[no_unique_address]] std::conditional_t<tracked, T, std::monostate> found_{};
  };

  Locked(const asio::any_io_executor& ex, T initial) : mutex_(ex), changes_(ex, {}), value_(std::move(initial)) {}

  asio::awaitable<Guard> lock() {
    auto g = co_await mutex_.lock();
    co_return Guard(std::move(g), this);
  }

  // Reads a copy under the lock.
  asio::awaitable<T> get() {
    auto g = co_await lock();
    co_return *g;
  }
  asio::awaitable<void> set(T v) {
    auto g = co_await lock();
    *g = std::move(v);
  }

  // The version of a scalar value now; read it before the value, so that a change after
  // the read is one that `changed` reports.
  std::uint64_t version() const
    requires tracked
  {
    return changes_.get().second;
  }
  // Waits until the version has moved past `seen` and returns the new one. Cancellable.
  asio::awaitable<std::uint64_t> changed(std::uint64_t seen)
    requires tracked
  {
    const auto now = co_await changes_.changed(seen);
    co_return now.second;
  }

 private:
  struct NoChanges {
    NoChanges(const asio::any_io_executor&, std::monostate) {}
  };

  AsyncMutex mutex_;
  std::conditional_t<tracked, Watch<std::monostate>, NoChanges> changes_;
  T value_;
};

}  // namespace corvane::platform::async

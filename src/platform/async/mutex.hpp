#pragma once
// A fair asynchronous mutex: waiters get the lock in the order they asked for it.
// Built on a channel of capacity one: locking sends (and waits while the slot is
// taken), unlocking receives; the channel queues blocked senders first in, first out.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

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

// A value that is only ever reached while holding its fair mutex.
template <class T>
class Locked {
 public:
  class Guard {
   public:
    Guard(AsyncMutex::Guard g, T* v) : g_(std::move(g)), v_(v) {}
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }
    void unlock() { g_.unlock(); }

   private:
    AsyncMutex::Guard g_;
    T* v_;
  };

  Locked(const asio::any_io_executor& ex, T initial) : mutex_(ex), value_(std::move(initial)) {}

  asio::awaitable<Guard> lock() {
    auto g = co_await mutex_.lock();
    co_return Guard(std::move(g), &value_);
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

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace corvane::platform::async

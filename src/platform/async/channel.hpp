#pragma once
// Bounded channels between tasks, and a watch value that wakes its observers.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace corvane::platform::async {

namespace asio = boost::asio;

// A bounded multi-producer channel of T; a full channel makes senders wait.
template <class T>
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

// A value with a version; observers wait until the version moves past the one they saw.
template <class T>
class Watch {
 public:
  Watch(const asio::any_io_executor& ex, T initial) : ex_(ex), value_(std::move(initial)) {}

  void set(T v) {
    std::vector<std::shared_ptr<Waker>> wakers;
    {
      std::lock_guard lock(m_);
      value_ = std::move(v);
      ++version_;
      wakers.swap(waiters_);
    }
    for (auto& w : wakers) w->try_send(boost::system::error_code{});
  }

  std::pair<T, std::uint64_t> get() const {
    std::lock_guard lock(m_);
    return {value_, version_};
  }

  // Waits until the value has changed since `seen`, then returns the value and its version.
  // The wake-up completes on the waiter's own executor. A cancelled wait (the losing side
  // of `a || b`) throws and leaves nothing behind.
  asio::awaitable<std::pair<T, std::uint64_t>> changed(std::uint64_t seen) {
    auto got = co_await changed_or_cancelled(seen);
    if (!got) throw boost::system::system_error(asio::error::operation_aborted);
    co_return std::move(*got);
  }

  // As `changed`, for the side of a race that usually loses (`op || w.changed_or_cancelled(v)`):
  // a cancelled wait ends with nullopt instead of an exception, which costs more than the
  // wait itself. The caller throws when it was the whole race that was cancelled.
  asio::awaitable<std::optional<std::pair<T, std::uint64_t>>> changed_or_cancelled(std::uint64_t seen) {
    for (;;) {
      std::shared_ptr<Waker> waker;
      {
        std::lock_guard lock(m_);
        if (version_ != seen) co_return std::pair<T, std::uint64_t>{value_, version_};
        waker = std::make_shared<Waker>(ex_, 1);
        waiters_.push_back(waker);
      }
      const Forget forget{this, waker.get()};
      auto [ec] = co_await waker->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
    }
  }

  // How many observers wait now.
  std::size_t waiting() const {
    std::lock_guard lock(m_);
    return waiters_.size();
  }

 private:
  using Waker = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // Drops a waker from the list however its wait ends, so that waits raced with a timer
  // in a loop do not pile up until the next change.
  struct Forget {
    Watch* watch;
    const Waker* waker;
    ~Forget() {
      std::lock_guard lock(watch->m_);
      std::erase_if(watch->waiters_, [this](const std::shared_ptr<Waker>& w) { return w.get() == waker; });
    }
  };
  asio::any_io_executor ex_;
  mutable std::mutex m_;
  T value_;
  std::uint64_t version_ = 0;
  std::vector<std::shared_ptr<Waker>> waiters_;
};

}  // namespace corvane::platform::async

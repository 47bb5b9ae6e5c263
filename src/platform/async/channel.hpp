#pragma once
// Bounded channels between tasks, and a watch value that wakes its observers.
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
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
  asio::awaitable<std::pair<T, std::uint64_t>> changed(std::uint64_t seen) {
    for (;;) {
      std::shared_ptr<Waker> waker;
      {
        std::lock_guard lock(m_);
        if (version_ != seen) co_return std::pair<T, std::uint64_t>{value_, version_};
        waker = std::make_shared<Waker>(ex_, 1);
        waiters_.push_back(waker);
      }
      co_await waker->async_receive(asio::use_awaitable);
    }
  }

 private:
  using Waker = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  asio::any_io_executor ex_;
  mutable std::mutex m_;
  T value_;
  std::uint64_t version_ = 0;
  std::vector<std::shared_ptr<Waker>> waiters_;
};

}  // namespace corvane::platform::async

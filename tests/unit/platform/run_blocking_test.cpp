#include "platform/runtime.hpp"

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

namespace asio = boost::asio;

// A job owning heap memory must be destroyed exactly once, and run off the caller's thread.
TEST(RunBlocking, OwningJobRunsOnThePoolAndIsDestroyedOnce) {
  auto task = []() -> asio::awaitable<std::pair<std::size_t, bool>> {
    const std::string text(200, 'x');
    const std::filesystem::path path = "/some/long/path/that/does/not/fit/a/small/string/buffer";
    const auto caller = std::this_thread::get_id();
    auto job = [text, path, caller] {
      return std::pair{text.size() + path.string().size(), std::this_thread::get_id() != caller};
    };
    co_return co_await corvane::platform::run_blocking(std::move(job));
  };
  for (int i = 0; i < 50; ++i) {
    auto [size, elsewhere] = asio::co_spawn(corvane::platform::new_strand(), task(), asio::use_future).get();
    EXPECT_EQ(size, 200u + 55u);
    EXPECT_TRUE(elsewhere);
  }
}

// A handler that throws on a worker is logged there; the worker goes on and so does the process.
TEST(Runtime, AThrowingHandlerEndsOnlyItself) {
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < workers + 1; ++i)
    asio::post(corvane::platform::io(), [] { throw std::runtime_error("boom"); });
  std::promise<void> ran;
  asio::post(corvane::platform::io(), [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

#include "platform/runtime.hpp"

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <filesystem>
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

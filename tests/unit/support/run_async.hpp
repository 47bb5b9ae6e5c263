#pragma once
// Runs one coroutine on the process runtime (on a strand of its own) and waits for it.
#include "platform/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

namespace test_support {

// Waits at most `limit` (generous: a hang fails the test instead of blocking the run).
template <class T>
T run_async(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto done = boost::asio::co_spawn(corvane::platform::new_strand(), std::move(task), boost::asio::use_future);
  if (done.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
  return done.get();
}

}  // namespace test_support

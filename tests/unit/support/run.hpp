#pragma once
// Runs a coroutine on the process runtime and waits for its result.
#include "platform/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <stdexcept>

namespace test_support {

template <class T>
T run_async(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto done = boost::asio::co_spawn(corvane::platform::new_strand(), std::move(task), boost::asio::use_future);
  if (done.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
  return done.get();
}

}  // namespace test_support

#pragma once
// Runs one coroutine to completion on a private io_context (one thread) with a time limit.
// Named apart from run_async (the process runtime), so the two never merge at link time.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

namespace test_support {

template <class T>
T run_on_private_context(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(120)) {
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
  ioc.run_for(limit);
  if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    throw std::runtime_error("the coroutine did not finish in time");
  // Let detached helpers (e.g. stream readers) finish their clean-up.
  ioc.restart();
  ioc.run_for(std::chrono::seconds(5));
  return fut.get();
}

}  // namespace test_support

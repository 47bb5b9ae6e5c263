#pragma once
// Runs a test coroutine on its own io_context, bounded in time.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace terminal_test {

namespace asio = boost::asio;

// Runs `make(io)`'s coroutine until it completes (at most `limit`) and returns whether it did.
template <class Make>
bool run_coroutine(Make make, std::chrono::seconds limit = std::chrono::seconds(60)) {
  asio::io_context io;
  auto done = asio::co_spawn(io, make(io), asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    io.run_for(std::chrono::milliseconds(100));
    if (io.stopped()) io.restart();
  }
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ADD_FAILURE() << "test coroutine did not finish in time";
    io.stop();
    return false;
  }
  done.get();  // rethrows a failure of the coroutine
  // Let detached tasks that are ending (shells, pumps) finish their clean-up.
  io.run_for(std::chrono::milliseconds(200));
  return true;
}

// The same on `threads` threads: the test coroutine runs on a strand of its own, and
// whatever it starts on the context itself may run on any of the threads.
template <class Make>
bool run_coroutine_on_threads(Make make, unsigned threads, std::chrono::seconds limit = std::chrono::seconds(60)) {
  asio::io_context io(static_cast<int>(threads));
  auto work = asio::make_work_guard(io);
  auto done = asio::co_spawn(asio::make_strand(io), make(io), asio::use_future);
  std::vector<std::thread> runners;
  for (unsigned i = 0; i < threads; ++i) runners.emplace_back([&io] { io.run(); });
  const bool finished = done.wait_for(limit) == std::future_status::ready;
  if (!finished) ADD_FAILURE() << "test coroutine did not finish in time";
  // Let detached tasks that are ending (shells, pumps) finish their clean-up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  work.reset();
  io.stop();
  for (auto& t : runners) t.join();
  if (finished) done.get();
  return finished;
}

}  // namespace terminal_test

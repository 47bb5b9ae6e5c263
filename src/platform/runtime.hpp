#pragma once
// The process runtime: one io_context run by one thread per CPU, a pool for
// blocking work, and helpers to spawn tasks on their own strands.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <string>
#include <type_traits>

namespace corvane::platform {

namespace asio = boost::asio;

asio::io_context& io();
asio::thread_pool& blocking_pool();

// A new strand on the runtime: a task on it never runs on two threads at once.
asio::any_io_executor new_strand();

// Spawns a detached task on its own strand; an escaped exception is logged and ends only that task.
void spawn(std::string name, asio::awaitable<void> task);
void spawn_on(const asio::any_io_executor& ex, std::string name, asio::awaitable<void> task);
// The same, and after logging an escaped exception calls `on_failure` with its text, so
// that whatever others wait on from the task can be ended.
void spawn_on(const asio::any_io_executor& ex, std::string name, asio::awaitable<void> task,
              std::function<void(const std::string& what)> on_failure);

// Runs a blocking function on the blocking pool and resumes the caller on its own executor.
// Not a coroutine itself: g++ 12 destroys a coroutine's by-value parameter twice
// when a lambda in its body init-captures it. Callers pass a named function object
// (`co_await run_blocking(std::move(job))`): g++ 12 also destroys twice a closure or
// aggregate temporary made inside a co_await expression.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  return asio::co_spawn(
      blocking_pool(), [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); },
      asio::use_awaitable);
}

// Builds the runtime, runs `main_task` on it from the calling thread until it
// completes, and returns; the worker threads keep running afterwards.
// Returns false (after writing to standard error) when the runtime cannot be built.
bool run_main(std::function<asio::awaitable<void>()> main_task);

}  // namespace corvane::platform

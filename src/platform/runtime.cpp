#include "platform/runtime.hpp"

#include "platform/log.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

namespace corvane::platform {
namespace {

constexpr std::string_view target = "corvane::platform::runtime";

unsigned worker_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

struct Runtime {
  asio::io_context ioc{static_cast<int>(worker_count())};
  asio::thread_pool blocking{std::max(4u, worker_count())};
  asio::executor_work_guard<asio::io_context::executor_type> keep{ioc.get_executor()};
  std::vector<std::thread> workers;
  bool started = false;

  // Every task and connection catches at its own boundary; this is the last guard, so that a
  // handler that throws anyway ends only its own work, never the process.
  void run_worker() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        log::error(target, "A handler ended with an exception: {}", e.what());
      } catch (...) {
        log::error(target, "A handler ended with an unknown exception");
      }
    }
  }

  void start() {
    if (started) return;
    started = true;
    for (unsigned i = 0; i < worker_count(); ++i) workers.emplace_back([this] { run_worker(); });
    for (auto& t : workers) t.detach();
  }
};

Runtime& runtime() {
  // Never destroyed: tasks may run until the process exits.
  static Runtime* rt = new Runtime;
  return *rt;
}

}  // namespace

asio::io_context& io() {
  auto& rt = runtime();
  rt.start();
  return rt.ioc;
}

asio::thread_pool& blocking_pool() { return runtime().blocking; }

asio::any_io_executor new_strand() { return asio::make_strand(io()); }

void spawn_on(const asio::any_io_executor& ex, std::string name, asio::awaitable<void> task) {
  spawn_on(ex, std::move(name), std::move(task), {});
}

void spawn_on(const asio::any_io_executor& ex, std::string name, asio::awaitable<void> task,
              std::function<void(const std::string& what)> on_failure) {
  asio::co_spawn(ex, std::move(task),
                 [name = std::move(name), on_failure = std::move(on_failure)](std::exception_ptr e) {
                   if (!e) return;
                   std::string what = "unknown exception";
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     what = ex.what();
                     log::error(target, "Task {} ended with an exception: {}", name, what);
                   } catch (...) {
                     log::error(target, "Task {} ended with an unknown exception", name);
                   }
                   if (on_failure) on_failure(what);
                 });
}

void spawn(std::string name, asio::awaitable<void> task) { spawn_on(new_strand(), std::move(name), std::move(task)); }

bool run_main(std::function<asio::awaitable<void>()> main_task) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    auto done = asio::co_spawn(new_strand(), main_task(), asio::use_future);
    done.get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to run the agent: %s\n", e.what());
    return false;
  }
  return true;
}

}  // namespace corvane::platform

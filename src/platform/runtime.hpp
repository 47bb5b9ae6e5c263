#pragma once
// The process runtime: one worker thread per CPU, each running an io_context of its own,
// a small pool for blocking work, and helpers to spawn tasks on their own strands.
//
// A task's strand, and so its timers and sockets, sits on one worker: a timer tick or a
// message wakes that one thread. Strands are placed on the workers in turn (round-robin),
// so tasks spread over the workers and run in parallel.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace corvane::platform {

namespace asio = boost::asio;

// A set of workers, each a thread running its own io_context, and a blocking pool.
// The process has one (`runtime()`); tests may build small private ones.
class Runtime {
 public:
  Runtime(unsigned workers, unsigned blocking_threads);
  // Stops the workers and joins them (the process runtime is never destroyed).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }
  asio::io_context& worker(unsigned i) { return workers_[i]->ioc; }
  // The next worker in turn.
  asio::io_context& next_worker();
  // The next worker in turn other than the calling thread's (that one when it is the only one).
  asio::io_context& next_other_worker();
  // The calling thread's worker when it is one of this runtime's, else the next in turn.
  asio::io_context& here_or_next();
  // The index of the calling thread's worker, or -1 on any other thread.
  int current_worker() const;
  asio::thread_pool& blocking() { return blocking_; }

 private:
  struct Worker {
    asio::io_context ioc{1};  // run by one thread only
    asio::executor_work_guard<asio::io_context::executor_type> keep{ioc.get_executor()};
    std::thread thread;
  };
  void run_worker(unsigned i);
  void stop_and_join();

  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<unsigned> next_{0};
  asio::thread_pool blocking_;
};

// Workers for the process: one per CPU available to it (its affinity mask). A build whose
// settings name a worker-count variable (the test builds) takes a positive count from it.
unsigned process_worker_count();
// The count a value of that variable asks for: a positive decimal number, else `cpus`.
unsigned worker_count_from(const char* value, unsigned cpus);

// The process runtime, built on first use.
Runtime& runtime();

// The calling worker's io_context, or the next worker's when called from another thread.
asio::io_context& io();
asio::thread_pool& blocking_pool();
// The io_context whose resolver serves every name lookup. Asio gives each io_context that
// resolves names a thread of its own; one such thread is enough for the process.
asio::io_context& name_lookup_context();

// A new strand on the next worker: a task on it never runs on two threads at once.
asio::any_io_executor new_strand();
// A new strand on the calling worker (the next one from another thread), for work that
// serves the caller, such as a connection's reader and writer: their wake-ups stay on
// the caller's thread.
asio::any_io_executor local_strand();
// A new strand on the next worker other than the calling one (the only one when there is
// one), for a task that should run beside its caller rather than take turns with it.
asio::any_io_executor other_strand();

// Spawns a detached task on its own strand; an escaped exception is logged and ends only that task.
// (A task whose end is awaited or which is cancelled is a platform::async::Task.)
void spawn(std::string name, asio::awaitable<void> task);
void spawn_on(const asio::any_io_executor& ex, std::string name, asio::awaitable<void> task);
// The same, and after logging an escaped exception calls `on_failure` with its text, so
// that whatever others wait on from the task can be ended.
void spawn_on(const asio::any_io_executor& ex, std::string name, asio::awaitable<void> task,
              std::function<void(const std::string& what)> on_failure);

// Runs a function on `ex` (run_blocking: a blocking one on the blocking pool) and resumes
// the caller on its own executor.
// Not a coroutine itself: g++ 12 destroys a coroutine's by-value parameter twice
// when a lambda in its body init-captures it. Callers pass a named function object
// (`co_await run_blocking(std::move(job))`): g++ 12 also destroys twice a closure or
// aggregate temporary made inside a co_await expression.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_on(const asio::any_io_executor& ex, F f) {
  using R = std::invoke_result_t<F>;
  return asio::co_spawn(ex, [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); },
                        asio::use_awaitable);
}
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  return run_on(blocking_pool().get_executor(), std::move(f));
}
// The same on a strand of another worker (`other_strand`), for work that costs enough
// CPU that its caller's worker should not take turns with it.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_beside(F f) {
  return run_on(other_strand(), std::move(f));
}

// Bounds the malloc arenas; call first thing in main, before any thread starts.
void limit_malloc_arenas();

// glibc keeps freed blocks of up to 1 KiB in a cache of each thread, seven of each size,
// and with a worker per CPU these caches fill for hours (about 235 KiB a thread at most).
// glibc reads their bound only from GLIBC_TUNABLES at start-up, so the process starts
// itself once more with the bound added. Returns in the bounded process, when the
// variable already names a cache tunable (the operator's choice), or when the new start
// failed; GLIBC_TUNABLES is then as the process was given it, for the programs it starts.
// Call before any thread starts.
void bound_thread_malloc_caches(char** argv);

// The file for that new start: `started_as` (the path the process was started by) while it
// still names this program's own file, else "/proc/self/exe" (the file was replaced or
// removed since, or the path was relative to another folder).
std::string restart_path(const char* started_as);

// The GLIBC_TUNABLES value for the new start: `given` with the cache bound added, or
// nullopt when `given` names a cache tunable already.
std::optional<std::string> tunables_with_cache_bound(std::optional<std::string_view> given);

// Builds the runtime, runs `main_task` on it from the calling thread until it
// completes, and returns; the worker threads keep running afterwards.
// Returns false (after writing to standard error) when the runtime cannot be built.
bool run_main(std::function<asio::awaitable<void>()> main_task);

}  // namespace corvane::platform

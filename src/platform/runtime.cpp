#include "platform/runtime.hpp"

#include "platform/async/task.hpp"
#include "platform/log.hpp"
#include "settings.hpp"

#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <malloc.h>
#include <sched.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

namespace corvane::platform {
namespace {

constexpr std::string_view target = "corvane::platform::runtime";

// The blocking pool runs short file-system jobs, the device-fact gathering of an
// authorize call and the rare long job (a bundle unpack, a self-update). Four threads
// leave room for a long job beside the short ones; more would only hold idle stacks
// and arenas.
constexpr unsigned blocking_threads = 4;

// One arena for every thread. Per-thread caches serve most small blocks without the arena
// lock, so the paths that run on every worker at once keep larger blocks off the heap (a
// web request allocates none); each further arena held about 30 KiB more in an idle agent.
constexpr int malloc_arenas = 1;

// The bound on glibc's per-thread caches of freed blocks: only blocks of up to 256 bytes
// (the allocations that come and go most often) are cached, so a thread holds at most
// about 17 KiB there instead of about 235 KiB.
constexpr std::string_view thread_cache_bound = "glibc.malloc.tcache_max=256";
constexpr std::string_view thread_cache_tunables = "glibc.malloc.tcache_";
// Holds GLIBC_TUNABLES as the process was given it, across the start with the bound.
constexpr std::string_view given_tunables_env = "VORNALT_GIVEN_GLIBC_TUNABLES";

// Which runtime and worker the calling thread belongs to.
thread_local const Runtime* this_runtime = nullptr;
thread_local int this_worker = -1;

unsigned cpus_available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking_threads) : blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
  if (workers == 0) workers = 1;
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) workers_.push_back(std::make_unique<Worker>());
  try {
    for (unsigned i = 0; i < workers; ++i) workers_[i]->thread = std::thread([this, i] { run_worker(i); });
  } catch (...) {
    stop_and_join();
    throw;
  }
}

Runtime::~Runtime() { stop_and_join(); }

void Runtime::stop_and_join() {
  for (auto& w : workers_) {
    w->keep.reset();
    w->ioc.stop();
  }
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
  blocking_.stop();
  blocking_.join();
}

// Every task and connection catches at its own boundary; this is the last guard, so that a
// handler that throws anyway ends only its own work, never the process.
void Runtime::run_worker(unsigned i) {
  this_runtime = this;
  this_worker = static_cast<int>(i);
  auto& ioc = workers_[i]->ioc;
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

asio::io_context& Runtime::next_worker() {
  const unsigned n = next_.fetch_add(1, std::memory_order_relaxed);
  return workers_[n % workers_.size()]->ioc;
}

asio::io_context& Runtime::next_other_worker() {
  asio::io_context& first = next_worker();
  const int i = current_worker();
  if (i < 0 || workers_.size() < 2 || &first != &workers_[static_cast<unsigned>(i)]->ioc) return first;
  return next_worker();
}

asio::io_context& Runtime::here_or_next() {
  const int i = current_worker();
  return i >= 0 ? workers_[static_cast<unsigned>(i)]->ioc : next_worker();
}

int Runtime::current_worker() const { return this_runtime == this ? this_worker : -1; }

unsigned worker_count_from(const char* value, unsigned cpus) {
  if (!value) return cpus;
  const std::string_view s(value);
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc{} && end == s.data() + s.size() && n > 0 ? n : cpus;
}

unsigned process_worker_count() {
  const char* value = nullptr;
  if (!settings::worker_threads_env.empty()) value = std::getenv(std::string(settings::worker_threads_env).c_str());
  return worker_count_from(value, cpus_available());
}

Runtime& runtime() {
  // Never destroyed: tasks may run until the process exits.
  static Runtime* rt = new Runtime(process_worker_count(), blocking_threads);
  return *rt;
}

asio::io_context& io() { return runtime().here_or_next(); }

asio::thread_pool& blocking_pool() { return runtime().blocking(); }

asio::io_context& name_lookup_context() { return runtime().worker(0); }

asio::any_io_executor new_strand() { return asio::make_strand(runtime().next_worker()); }

asio::any_io_executor local_strand() { return asio::make_strand(runtime().here_or_next()); }

asio::any_io_executor other_strand() { return asio::make_strand(runtime().next_other_worker()); }

void spawn_on(const asio::any_io_executor& ex, std::string name, asio::awaitable<void> task) {
  spawn_on(ex, std::move(name), std::move(task), {});
}

void spawn_on(const asio::any_io_executor& ex, std::string name, asio::awaitable<void> task,
              std::function<void(const std::string& what)> on_failure) {
  asio::co_spawn(ex, std::move(task),
                 [name = std::move(name), on_failure = std::move(on_failure)](std::exception_ptr e) {
                   if (!e) return;
                   const auto what = async::exception_what(e);
                   if (what)
                     log::error(target, "Task {} ended with an exception: {}", name, *what);
                   else
                     log::error(target, "Task {} ended with an unknown exception", name);
                   if (on_failure) on_failure(what.value_or("unknown exception"));
                 });
}

void spawn(std::string name, asio::awaitable<void> task) { spawn_on(new_strand(), std::move(name), std::move(task)); }

// An arena count set in the environment (glibc reads it at start-up) is left as it is.
void limit_malloc_arenas() {
  if (!std::getenv("MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, malloc_arenas);
}

std::optional<std::string> tunables_with_cache_bound(std::optional<std::string_view> given) {
  if (!given || given->empty()) return std::string(thread_cache_bound);
  for (std::string_view rest = *given; !rest.empty();) {
    const auto colon = rest.find(':');
    const std::string_view item = rest.substr(0, colon);
    if (item.starts_with(thread_cache_tunables)) return std::nullopt;
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  return fmt::format("{}:{}", *given, thread_cache_bound);
}

std::string restart_path(const char* started_as) {
  constexpr const char* own_file = "/proc/self/exe";
  struct stat own{}, named{};
  if (started_as && *started_as && ::stat(own_file, &own) == 0 && ::stat(started_as, &named) == 0 &&
      own.st_dev == named.st_dev && own.st_ino == named.st_ino)
    return started_as;
  return own_file;
}

void bound_thread_malloc_caches(char** argv) {
  // The variable as given is kept across the new start in `given_tunables_env`: "=" and
  // the value, or empty when it was not set.
  if (const char* kept = std::getenv(given_tunables_env.data())) {
    const std::string_view was(kept);
    if (was.starts_with('='))
      ::setenv("GLIBC_TUNABLES", std::string(was.substr(1)).c_str(), 1);
    else
      ::unsetenv("GLIBC_TUNABLES");
    ::unsetenv(given_tunables_env.data());
    return;
  }
  const char* given = std::getenv("GLIBC_TUNABLES");
  const auto bounded = tunables_with_cache_bound(given ? std::optional<std::string_view>(given) : std::nullopt);
  if (!bounded) return;
  const std::string kept = given ? fmt::format("={}", given) : std::string();
  ::setenv(given_tunables_env.data(), kept.c_str(), 1);
  ::setenv("GLIBC_TUNABLES", bounded->c_str(), 1);
  // The path this start was made by, so that the process keeps its name (the kernel
  // names it after that path's last component: the link alone would show as "exe").
  const std::string path = restart_path(reinterpret_cast<const char*>(::getauxval(AT_EXECFN)));
  ::execv(path.c_str(), argv);
  // Not started again: this process goes on with glibc's own bound.
  if (given)
    ::setenv("GLIBC_TUNABLES", kept.c_str() + 1, 1);
  else
    ::unsetenv("GLIBC_TUNABLES");
  ::unsetenv(given_tunables_env.data());
}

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

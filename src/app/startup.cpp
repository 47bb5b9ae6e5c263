#include "app/startup.hpp"

#include "parts/config.hpp"
#include "parts/constants.hpp"
#include "platform/async/mutex.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace corvane::app {
namespace {
constexpr std::string_view target = "corvane";
}

int start_main_runtime() {
  if (!platform::run_main([] { return async_main(); })) return 2;
  // Keep alive: the main thread is not a worker, so this holds up no task.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

boost::asio::awaitable<void> async_main() {
  namespace log = platform::log;
  const char* filter = std::getenv(std::string(parts::constants::LOG_FILTER_LEVEL).c_str());
  log::install(log::level_from_filter(filter ? std::optional<std::string_view>(filter) : std::nullopt));

  const auto cfg = parts::config::AgentConfig::read();
  (void)cfg;

  log::info(target, "Agent version {}", parts::constants::agent_version);
  co_return;
}

}  // namespace corvane::app

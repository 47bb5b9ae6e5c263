#include "app/startup.hpp"

#include "parts/cc/cc_global.hpp"
#include "parts/config.hpp"
#include "parts/constants.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/tls.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace corvane::app {
namespace {

constexpr std::string_view target = "corvane";

void install_logger() {
  namespace log = platform::log;
  const char* filter = std::getenv(std::string(parts::constants::LOG_FILTER_LEVEL).c_str());
  log::install(log::level_from_filter(filter ? std::optional<std::string_view>(filter) : std::nullopt));
}

}  // namespace

int start_main_runtime() {
  // Before any thread exists: setenv is not thread-safe.
  platform::tls::init_trust_store_env();
  if (!platform::run_main([] { return async_main(); })) return 2;
  // Keep alive: the main thread is not one of the runtime's workers, so this holds up no task.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

boost::asio::awaitable<void> async_main() {
  using namespace parts::cc::cc_global;
  const auto ex = co_await boost::asio::this_coro::executor;

  // 1. The values the whole process shares.
  auto connection_mode = std::make_shared<platform::async::Locked<ConnectionMode>>(ex, ConnectionMode::Autonomous);
  auto refresh_program_logs = std::make_shared<platform::async::Locked<bool>>(ex, true);

  // 2. The logger.
  install_logger();

  // 4. Command and control.
  (void)refresh_program_logs;

  // 5.
  platform::log::info(target, "Agent version {}", parts::constants::agent_version);

  // 7. Tasks on the port from a fresh reading of the configuration.
  const auto http_port = parts::config::AgentConfig::read().get_http_port();
  (void)http_port;
  (void)connection_mode;
  co_return;
}

}  // namespace corvane::app

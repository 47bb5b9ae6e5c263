#include "app/startup.hpp"

#include "parts/assets.hpp"
#include "parts/cc/cc.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/config.hpp"
#include "parts/constants.hpp"
#include "parts/deploy/docker.hpp"
#include "parts/palisar.hpp"
#include "parts/terminal_tunnel.hpp"
#include "platform/docker_client.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/tls.hpp"
#include "terminal/log.hpp"
#include "web_server/server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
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
  // The terminal library logs through the agent's logger and its filter.
  terminal::log::set_sink([](terminal::log::Level level, std::string_view target, std::string_view message) {
    const auto l = static_cast<log::Level>(static_cast<int>(level));
    // Its records are composed already; their fixed texts hold no line break.
    if (log::enabled(l, target)) log::write(l, target, log::escape(message));
  });
}

// The Docker Engine client of the local daemon; without one the agent cannot run.
platform::docker_client::DockerClient local_docker_or_exit() {
  auto docker = platform::docker_client::DockerClient::connect_with_local_defaults();
  if (docker) return std::move(*docker);
  std::fprintf(stderr, "Failed to create the Docker client: %s\n", docker.error().display().c_str());
  std::fflush(stderr);
  // Status 1 belongs to the numbered fatal errors.
  ::_exit(2);
}

// Command and control, beside the Docker warm-up (its outcome is not used).
boost::asio::awaitable<void> start_command_control(const parts::cc::CommandControl& command_control,
                                                   parts::cc::cc_global::SharedConnectionMode connection_mode,
                                                   parts::cc::cc_global::RefreshProgramLogs refresh_program_logs) {
  using namespace boost::asio::experimental::awaitable_operators;
  (void)co_await (parts::deploy::docker::DockerManager::prewarm_local_docker_cache() &&
                  command_control.initialize(connection_mode, refresh_program_logs));
  co_return;
}

// The assets directory, and the upload files an earlier run left in it.
boost::asio::awaitable<void> prepare_assets() {
  const bool usable = co_await parts::assets::ensure_assets_dir();
  if (usable) co_await parts::assets::sweep_stale_uploads();
}

// Tasks on the port from a fresh reading of the configuration. The spawned server task
// keeps its WebServer alive.
void spawn_port_tasks(const parts::cc::cc_global::SharedConnectionMode& connection_mode) {
  const auto http_port = parts::config::AgentConfig::read().get_http_port();
  auto server = std::make_shared<web_server::WebServer>("0.0.0.0", http_port, connection_mode);
  platform::spawn("web server", web_server::WebServer::start(server));
  platform::spawn("palisar tunnel", parts::palisar::palisar_tunnel_task(connection_mode));
  platform::spawn("terminal tunnel", parts::terminal_tunnel::terminal_tunnel_task(connection_mode));
}

}  // namespace

int start_main_runtime() {
  platform::tls::init_openssl();
  // Before any thread exists: setenv is not thread-safe.
  platform::tls::init_trust_store_env();
  if (!platform::run_main([] { return async_main(); })) return 2;
  // Keep alive: the main thread is not one of the runtime's workers, so this holds up no task.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

boost::asio::awaitable<void> async_main() {
  using namespace parts::cc::cc_global;
  const auto ex = co_await boost::asio::this_coro::executor;
  // The values the whole process shares.
  auto connection_mode = std::make_shared<platform::async::Locked<ConnectionMode>>(ex, ConnectionMode::Autonomous);
  auto refresh_program_logs = std::make_shared<platform::async::Locked<bool>>(ex, true);
  install_logger();
  const auto docker = local_docker_or_exit();
  const auto command_control = parts::cc::CommandControl::create();
  co_await start_command_control(command_control, connection_mode, refresh_program_logs);
  platform::log::info(target, "Agent version {}", parts::constants::agent_version);
  co_await prepare_assets();
  spawn_port_tasks(connection_mode);
  co_return;
}

}  // namespace corvane::app

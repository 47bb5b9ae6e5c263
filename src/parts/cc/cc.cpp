#include "parts/cc/cc.hpp"

#include "channel_manager/api.hpp"
#include "channel_manager/manager.hpp"
#include "parts/cc/cc_handler.hpp"
#include "parts/cc/program_control.hpp"
#include "parts/cc/program_logs.hpp"
#include "parts/cc/program_state.hpp"
#include "parts/cc/self_update.hpp"
#include "parts/deploy/service.hpp"
#include "parts/manifest.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace corvane::parts::cc {

namespace log = platform::log;

// api_ reads cfg before config_ moves from it. Members initialise in declaration order, so api_
// has to stay declared ahead of config_.
CommandControl::CommandControl(config::AgentConfig cfg) : api_(cfg), config_(std::move(cfg)) {}

CommandControl CommandControl::create() { return CommandControl(config::AgentConfig::read()); }

boost::asio::awaitable<void> CommandControl::initialize(SharedConnectionMode mode, RefreshProgramLogs refresh) const {
  log::info(target, "Parameter 'c2c_reconnect_time' set to {} seconds", cc_handler::c2c_reconnect_time);
  platform::spawn("online check", cc_handler::periodically_check_online_state(mode));

  auto provider = std::make_shared<channel_manager::api::ChannelApiClient>(config::AgentConfig::read());
  SharedChannelManager channels = channel_manager::manager::ChannelManager::create_shared(
      std::move(provider), program_logs::stored_log_positions());
  {
    auto manager = co_await channels->lock();
    const auto started = co_await manager->initialize(refresh);
    if (started)
      log::info(target, "Channel manager initialized successfully.");
    else
      log::error(target, "Failed to initialize channel manager: {}", started.error().debug());
  }

  platform::spawn("cc link", [](SharedConnectionMode mode, SharedChannelManager channels,
                                RefreshProgramLogs refresh) -> boost::asio::awaitable<void> {
    cc_handler::start_lumo_worker_loop(std::move(mode), std::move(channels), std::move(refresh));
    co_return;
  }(mode, channels, refresh));
  platform::spawn("program logs supervisor", cc_handler::send_program_logs(mode, channels, refresh));
  platform::spawn("program state reporter", program_state::send_program_state_to_cloud(mode));
  co_return;
}

boost::asio::awaitable<void> handle_deployment_advise_message(CommandData data, SharedChannelManager channels,
                                                              RefreshProgramLogs refresh) {
  auto manifest = manifest::read_deployment_manifest(data.value);
  // Ends the command normally, without an exception, so process_frame still goes on to its
  // acknowledgement step.
  if (!manifest) {
    log::error(target, "Got an advisory to start deployment but could not deserialize the request.");
    log::debug(target, "The deployment manifest does not read: {}", manifest.error());
    co_return;
  }
  log::info(target, "Parsing manifest as part of advisory to start deployment.");
  co_await deploy::service::DeploymentService::deploy(std::move(*manifest), std::move(channels), std::move(refresh));
}

boost::asio::awaitable<void> parse_and_switch_message(std::string payload, SharedChannelManager channels,
                                                      RefreshProgramLogs refresh) {
  // The table lives in this coroutine's frame until dispatch_command has finished, so the captured
  // shared pointers last as long as the command.
  const CommandHandlers handlers{
      .deploy_advise = [channels, refresh](CommandData d) {
        return handle_deployment_advise_message(std::move(d), channels, refresh);
      },
      .self_update = [](CommandData) -> boost::asio::awaitable<void> {
        // File and process work: on the blocking pool, while the receive task waits for it.
        auto job = [] { program_control::handle_self_update_message(); };
        co_await platform::run_blocking(std::move(job));
      },
      .stop_program = [refresh](CommandData d) { return program_control::handle_stop_program_message(std::move(d), refresh); },
      .start_program = [refresh](CommandData d) { return program_control::handle_start_program_message(std::move(d), refresh); },
      .remove_program = [refresh](CommandData d) { return program_control::handle_remove_program_message(std::move(d), refresh); },
      .program_overview = [](CommandData) { return program_state::handle_request_program_overview_message(); },
  };
  co_await dispatch_command(payload, handlers);
}

}  // namespace corvane::parts::cc

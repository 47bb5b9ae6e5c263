#pragma once
// Command and control: the component that starts the link, the channel manager and
// the program-state reporter, and the dispatcher of the commands the link receives.
#include "parts/api.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/cc/dispatch.hpp"
#include "parts/config.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace corvane::parts::cc {

using cc_global::RefreshProgramLogs;
using cc_global::SharedChannelManager;
using cc_global::SharedConnectionMode;

class CommandControl {
 public:
  // Reads the configuration file (a fault there is fatal).
  static CommandControl create();

  // Starts the online check, the channel manager, the link, the program-logs supervisor
  // and the state reporter;
  // returns once the channel manager's start has ended and the last task is spawned.
  boost::asio::awaitable<void> initialize(SharedConnectionMode mode, RefreshProgramLogs refresh) const;

 private:
  explicit CommandControl(config::AgentConfig cfg);
  api::AgentApi api_;
  config::AgentConfig config_;
};

// Reads a "deploy:advise" command's data as a deployment manifest and awaits the deployment.
boost::asio::awaitable<void> handle_deployment_advise_message(CommandData data, SharedChannelManager channels,
                                                              RefreshProgramLogs refresh);

// Handles one command message with the handler that its type selects.
boost::asio::awaitable<void> parse_and_switch_message(std::string payload, SharedChannelManager channels,
                                                      RefreshProgramLogs refresh);

}  // namespace corvane::parts::cc

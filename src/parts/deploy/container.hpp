#pragma once
// The last step of every deployment: the program's container created from the
// manifest, started, announced in the program's log stream by a banner line, taken
// into the log tailing, and the build reported completed. Also the home of the
// "kvt.app.*" labels that the local web server reads back.
#include "parts/cc/cc_global.hpp"
#include "parts/manifest.hpp"
#include "platform/docker_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::parts::deploy::container {

inline constexpr std::string_view target = "corvane::parts::deploy::container";
inline constexpr std::chrono::seconds tailing_wait{3};

using Labels = std::map<std::string, std::string>;
using Command = std::optional<std::vector<std::string>>;

// Host settings: the binds (when given), host network, restart "always", privileged.
boost::json::object build_host_config(const std::optional<std::vector<std::string>>& binds);

// The four "kvt.app.*" labels, "none" standing in for an absent URL or icon.
Labels build_container_labels(const manifest::DeploymentManifest& manifest);

// "{name}={value}" for each environment variable, in the map's order.
std::vector<std::string> environment_list(const manifest::DeploymentManifest& manifest);

// The create body: Env (when not empty), Cmd (when given), Image, Labels, HostConfig.
boost::json::object container_create_body(const manifest::DeploymentManifest& manifest, std::string_view image,
                                          const boost::json::object& host_config, const Labels& labels,
                                          const Command& command);

// "{time} ########### Deployment ID {build id} Deployed #############" with the time in
// RFC 3339, UTC written as +00:00, with no, 3, 6 or 9 fraction digits.
std::string deployment_banner(std::chrono::system_clock::time_point now, std::string_view build_id);

// Creates and starts the program's container, sends the banner, waits for the log
// tailing to take it in, and reports the build done and completed. A create or start
// failure is logged and sent as an error build log line.
boost::asio::awaitable<void> create_and_start_container(const platform::docker_client::DockerClient& client,
                                                        const manifest::DeploymentManifest& manifest,
                                                        std::string image, boost::json::object host_config,
                                                        Labels labels, Command command,
                                                        cc::cc_global::SharedChannelManager channels,
                                                        cc::cc_global::RefreshProgramLogs refresh);

}  // namespace corvane::parts::deploy::container

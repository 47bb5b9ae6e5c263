#pragma once
// The deployment service: one "deploy:advise" manifest turned into a running program
// container, by the user-defined-program flow (registry image and ZIP bundle) or the
// external-image flow (an image reference with the provider's credentials). Each step
// the cloud's user should see is sent as a build log line. Nothing is kept between
// deployments.
#include "parts/api.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/manifest.hpp"
#include "platform/docker_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace corvane::parts::deploy::service {

inline constexpr std::string_view target = "corvane::parts::deploy::service";
inline constexpr std::string_view unsafe_program_id_line =
    "Deployment failed. The program id is not valid: it must be a single path component.";

using cc::cc_global::RefreshProgramLogs;
using cc::cc_global::SharedChannelManager;

// The hard-real-time flag of a program: that of the last listed entry with its id, else false.
bool hard_realtime_for(const std::vector<api::DeviceProgram>& programs, std::string_view program_id);

// The registry host made to end in "/" (unless empty or ending in "\"), then the image name.
std::string user_image_text(std::string_view registry_host, std::string_view image_name);

// The program directory mounted read-write at /usr/src/app.
std::string program_bind_text(std::string_view program_id);

// The command of a hard-real-time program.
std::vector<std::string> hard_realtime_command();

class DeploymentService {
 public:
  static boost::asio::awaitable<void> deploy(manifest::DeploymentManifest manifest, SharedChannelManager channels,
                                             RefreshProgramLogs refresh);
  static boost::asio::awaitable<void> deploy_user_defined_program(
      const platform::docker_client::DockerClient& client, const manifest::DeploymentManifest& manifest,
      bool hard_realtime, SharedChannelManager channels, RefreshProgramLogs refresh);
  static boost::asio::awaitable<void> deploy_external_container_image(
      const platform::docker_client::DockerClient& client, const manifest::DeploymentManifest& manifest,
      SharedChannelManager channels, RefreshProgramLogs refresh);
};

}  // namespace corvane::parts::deploy::service

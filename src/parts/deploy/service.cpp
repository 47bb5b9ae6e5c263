#include "parts/deploy/service.hpp"

#include "channel_manager/manager.hpp"
#include "parts/api/add_build_log.hpp"
#include "parts/config.hpp"
#include "parts/constants.hpp"
#include "parts/deploy/bundle.hpp"
#include "parts/deploy/container.hpp"
#include "parts/deploy/docker.hpp"
#include "parts/deploy/registry.hpp"
#include "parts/manifest.hpp"
#include "platform/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

namespace corvane::parts::deploy::service {

namespace log = platform::log;
using boost::asio::awaitable;
using bundle::ZipManager;
using docker::DockerManager;
using manifest::DeploymentManifest;
using platform::docker_client::DockerClient;

namespace {

// Sends one build log line; whether the cloud took it changes nothing here.
awaitable<void> build_log(const DeploymentManifest& manifest, std::string text, bool is_error) {
  (void)co_await api::add_build_log::add_log_to_build_deployment(manifest.build_id, std::move(text), is_error);
}

awaitable<void> build_info(const DeploymentManifest& manifest, std::string text) {
  co_await build_log(manifest, std::move(text), false);
}

awaitable<void> build_error(const DeploymentManifest& manifest, std::string text) {
  co_await build_log(manifest, std::move(text), true);
}

// The old container goes; a missing one or a failed removal does not stop the deployment.
awaitable<void> remove_old_container(const DockerClient& client, const DeploymentManifest& manifest,
                                     const RefreshProgramLogs& refresh) {
  std::string stopping = "Stopping existing program, if required.";
  co_await build_info(manifest, std::move(stopping));
  (void)co_await DockerManager::remove_container(client, manifest.program.id, refresh);
}

// What the common steps give the flows.
struct Prepared {
  DockerClient client;
  bool hard_realtime = false;
};

// The common steps after the program id check: the Docker client, the program list and its
// hard-real-time flag, the device name, and the program-log channels. Nothing is sent to the
// cloud when one fails.
awaitable<std::optional<Prepared>> prepare_device(const DeploymentManifest& manifest,
                                                  const SharedChannelManager& channels,
                                                  const RefreshProgramLogs& refresh) {
  // Connecting comes first, so without a Docker client neither the program list is requested nor
  // the device name changed.
  auto client = DockerClient::connect_with_local_defaults();
  if (!client) {
    log::error(target, "Could not create a Docker client for the deployment: {}", client.error().display());
    co_return std::nullopt;
  }
  const api::AgentApi agent_api(config::AgentConfig::read());
  auto programs = co_await agent_api.get_device_programs();
  if (!programs) {
    log::error(target, "Could not get device programs.");
    co_return std::nullopt;
  }
  // Takes effect before the channels are updated, so a failure there ends the deployment with the
  // new device name already set.
  config::AgentConfig::read().set_device_name(manifest.device_name);
  // Computed here because the program list is local to this function; only the flag travels on, in
  // Prepared.
  const bool hard_realtime = hard_realtime_for(*programs, manifest.program.id);
  log::info(target, "Accessibility set: {}", manifest.accessibility.is_visible_on_device_app_screen);

  log::info(target, "Fetching new program channels.");
  // What lock yields is held in a local while the update runs and is gone when this function
  // returns, before either flow passes `channels` on.
  auto manager = co_await channels->lock();
  auto updated = co_await manager->update_managed_channels(refresh);
  if (!updated) {
    log::error(target, "Unable to update managed channels: {}", updated.error().display());
    co_return std::nullopt;
  }
  // The client is moved out of its std::expected, so `client` must not be used after this.
  co_return Prepared{std::move(*client), hard_realtime};
}

}  // namespace

// An id that is not in the list gives false. If an id occurs twice, the last entry decides,
// because the loop does not stop at a match.
bool hard_realtime_for(const std::vector<api::DeviceProgram>& programs, std::string_view program_id) {
  bool flag = false;
  for (const auto& p : programs)
    if (p.id == program_id) flag = p.hard_realtime;
  return flag;
}

// deploy_user_defined_program joins the same two parts itself, so a change to the form of the
// reference has to be made in both places.
std::string user_image_text(std::string_view registry_host, std::string_view image_name) {
  return ZipManager::ensure_trailing_slash(registry_host) + std::string(image_name);
}

// Docker's "host path:container path:mode" form. No separator is put between base path and id, so
// the base path has to end in a slash. The id becomes a directory name, which is why deploy checks
// it before anything else.
std::string program_bind_text(std::string_view program_id) {
  return fmt::format("{}{}:/usr/src/app:rw", ZipManager::get_program_base_path(), program_id);
}

// chrt -r 99 runs Python under the round-robin real-time policy at its highest priority, and -u
// keeps its output unbuffered so that log lines appear at once.
std::vector<std::string> hard_realtime_command() { return {"chrt", "-r", "99", "python", "-u", "./init.py"}; }

awaitable<void> DeploymentService::deploy(DeploymentManifest manifest, SharedChannelManager channels,
                                          RefreshProgramLogs refresh) {
  if (!manifest::is_safe_program_id(manifest.program.id)) {
    log::error(target, "The deployment's program id is not a single path component; the deployment ends.");
    co_await build_error(manifest, std::string(unsafe_program_id_line));
    co_return;
  }
  auto prepared = co_await prepare_device(manifest, channels, refresh);
  if (!prepared) co_return;
  log::info(target, "Starting to process deployment manifest");
  co_await build_info(manifest,
                      fmt::format("Received deployment request. Agent version is {}.", constants::agent_version));

  if (manifest.is_external_container_image())
    co_await deploy_external_container_image(prepared->client, manifest, std::move(channels), std::move(refresh));
  else
    co_await deploy_user_defined_program(prepared->client, manifest, prepared->hard_realtime, std::move(channels),
                                         std::move(refresh));
}

awaitable<void> DeploymentService::deploy_user_defined_program(const DockerClient& client,
                                                               const DeploymentManifest& manifest, bool hard_realtime,
                                                               SharedChannelManager channels,
                                                               RefreshProgramLogs refresh) {
  const auto& program = manifest.program;
  // Both optional parts are checked before any download, so an incomplete manifest leaves the
  // existing container untouched.
  if (!manifest.registry) {
    co_await build_error(manifest, "Deployment failed. Legacy deployment manifest did not include registry details.");
    co_return;
  }
  if (!program.bundle_url) {
    co_await build_error(manifest, "Deployment failed. Legacy deployment manifest did not include a bundle URL.");
    co_return;
  }
  const auto& registry = *manifest.registry;
  // The same prefix serves the pull and the later creation, so the container is made from the
  // reference that was pulled.
  const std::string host = ZipManager::ensure_trailing_slash(registry.host);
  co_await build_info(manifest,
                      "Pulling down image from Vornalt's servers. This may take some time depending on their size.");

  // Both run to their end side by side in this task; neither cancels the other.
  auto unbundle = ZipManager::download_and_extract_zip(program.id, *program.bundle_url);
  auto pull = DockerManager::pull_image(client, host, program.image_name, registry.username, registry.password);
  using namespace boost::asio::experimental::awaitable_operators;
  // A failed step is reported as a value to be tested below, so && still waits for the other one
  // and hands back both results.
  const auto [unbundled, pulled] = co_await (std::move(unbundle) && std::move(pull));
  // If both steps failed, only this line reaches the build log, as the function ends before the
  // pull is tested.
  if (!unbundled) {
    co_await build_error(manifest, "Deployment failed. Could not perform un-bundle step successfully.");
    co_return;
  }
  if (!pulled) {
    co_await build_error(manifest, "Deployment failed. Could not perform image pull step successfully.");
    co_return;
  }

  // Placed after both checks on purpose: a failed download or pull returns earlier and leaves the
  // old container in place.
  co_await remove_old_container(client, manifest, refresh);
  const std::string bind = program_bind_text(program.id);
  log::info(target, "Setting bind path to {}", bind);
  // Stays empty unless the program is marked hard real-time; the external image flow passes the
  // same empty value.
  container::Command command;
  if (hard_realtime) {
    log::info(target, "Hard realtime enabled.");
    command = hard_realtime_command();
  }
  std::vector<std::string> binds{bind};
  auto host_config = container::build_host_config(binds);
  auto labels = container::build_container_labels(manifest);
  co_await container::create_and_start_container(client, manifest, host + program.image_name, std::move(host_config),
                                                 std::move(labels), std::move(command), std::move(channels),
                                                 std::move(refresh));
}

awaitable<void> DeploymentService::deploy_external_container_image(const DockerClient& client,
                                                                   const DeploymentManifest& manifest,
                                                                   SharedChannelManager channels,
                                                                   RefreshProgramLogs refresh) {
  if (!manifest.image_source) {
    co_await build_error(manifest,
                         "Deployment failed. External container image manifest did not include image source details.");
    co_return;
  }
  const auto& source = *manifest.image_source;
  // Runs before the pull is announced and before the old container is removed. For some registries
  // this step can involve a network call of its own, as with ECR's token request.
  auto credentials = co_await registry::external_image_credentials(source);
  if (!credentials) {
    log::error(target, "{}", credentials.error());
    // The text from the registry code goes unchanged into both the local log and the cloud's build
    // log, so an error made there must not contain a secret.
    co_await build_error(manifest, fmt::format("Deployment failed. {}", credentials.error()));
    co_return;
  }
  co_await build_info(manifest, fmt::format("Pulling external container image {}. This may take some time depending "
                                            "on its size.",
                                            source.image_reference));
  // The credentials are moved into the pull and must not be read afterwards.
  auto pulled = co_await DockerManager::pull_image_reference(client, source.image_reference, std::move(*credentials));
  if (!pulled) {
    co_await build_error(manifest, "Deployment failed. Could not perform external image pull step successfully.");
    co_return;
  }

  // As in the other flow, reached only once the new image has been pulled.
  co_await remove_old_container(client, manifest, refresh);
  // No binds, unlike a user program: no bundle is downloaded in this flow, so there is no host
  // directory to mount.
  auto host_config = container::build_host_config(std::nullopt);
  auto labels = container::build_container_labels(manifest);
  // The image reference is used whole, without a host put in front, exactly as it was given to the
  // pull.
  co_await container::create_and_start_container(client, manifest, source.image_reference, std::move(host_config),
                                                 std::move(labels), container::Command{}, std::move(channels),
                                                 std::move(refresh));
}

}  // namespace corvane::parts::deploy::service

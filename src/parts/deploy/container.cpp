#include "parts/deploy/container.hpp"

#include "channel_manager/manager.hpp"
#include "parts/api/add_build_log.hpp"
#include "platform/async/time.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/time_format.hpp"

#include <boost/json/array.hpp>
#include <fmt/format.h>

namespace corvane::parts::deploy::container {

namespace bj = boost::json;
namespace log = platform::log;
using api::add_build_log::add_log_to_build_deployment;
using boost::asio::awaitable;

namespace {

// An empty vector gives an empty JSON array, so binds or a command that are given but empty are
// still sent.
bj::array string_array(const std::vector<std::string>& texts) {
  bj::array out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

// Puts the banner into the program's log stream; failures cost only a debug line.
awaitable<void> send_banner(cc::cc_global::SharedChannelManager channels, std::string program_id,
                            std::string line) {
  auto sent = co_await channel_manager::manager::send_log(std::move(channels), std::move(program_id), std::move(line));
  if (!sent) log::debug(target, "Error while sending log: {}", sent.error().debug());
}

// Logs the failure and sends it as an error build log line, so the build does not stay in progress.
awaitable<void> report_failure(const manifest::DeploymentManifest& manifest, std::string_view step,
                               const platform::docker_client::DockerError& error) {
  // `step` is a bare verb that has to fit both sentences: "create" gives "Failed to create
  // container" and "Could not create the program's container".
  log::error(target, "Failed to {} container: {}", step, error.display());
  std::string text = fmt::format("Deployment failed. Could not {} the program's container: {}", step, error.display());
  (void)co_await add_log_to_build_deployment(manifest.build_id, std::move(text), true);
}

}  // namespace

bj::object build_host_config(const std::optional<std::vector<std::string>>& binds) {
  bj::object host;
  // Without binds the key is left out altogether.
  if (binds) host["Binds"] = string_array(*binds);
  // The container shares the device's network stack, so its ports open directly on the device and
  // need no port mappings.
  host["NetworkMode"] = "host";
  bj::object restart;
  restart["Name"] = "always";
  // Docker uses a retry count only with the "on-failure" policy; under "always" it stays at zero.
  restart["MaximumRetryCount"] = 0;
  host["RestartPolicy"] = std::move(restart);
  // Lifts most of Docker's isolation and gives the container access to the device's hardware.
  host["Privileged"] = true;
  return host;
}

// Docker labels hold text only, so the visibility flag is written as the word "true" or "false".
Labels build_container_labels(const manifest::DeploymentManifest& manifest) {
  const auto& access = manifest.accessibility;
  return Labels{
      {"kvt.app.isVisible", access.is_visible_on_device_app_screen ? "true" : "false"},
      {"kvt.app.appUrl", access.device_screen_app_url.value_or("none")},
      {"kvt.app.appIcon", access.app_icon.value_or("none")},
      {"kvt.app.appName", manifest.program.name},
  };
}

std::vector<std::string> environment_list(const manifest::DeploymentManifest& manifest) {
  std::vector<std::string> env;
  env.reserve(manifest.program.environment_variables.size());
  // Values need no quoting, because the name ends at the first equals sign: OPTS with the value
  // a=b is sent as "OPTS=a=b".
  for (const auto& [name, value] : manifest.program.environment_variables) env.push_back(fmt::format("{}={}", name, value));
  return env;
}

bj::object container_create_body(const manifest::DeploymentManifest& manifest, std::string_view image,
                                 const bj::object& host_config, const Labels& labels, const Command& command) {
  bj::object body;
  if (const auto env = environment_list(manifest); !env.empty()) body["Env"] = string_array(env);
  // A given command replaces the image's own; without the key, Docker runs the one built into the
  // image.
  if (command) body["Cmd"] = string_array(*command);
  body["Image"] = image;
  bj::object label_object;
  for (const auto& [name, value] : labels) label_object[name] = value;
  body["Labels"] = std::move(label_object);
  body["HostConfig"] = host_config;
  return body;
}

std::string deployment_banner(std::chrono::system_clock::time_point now, std::string_view build_id) {
  return fmt::format("{} ########### Deployment ID {} Deployed #############", platform::time_format::rfc3339_utc(now), build_id);
}

// `client` and `manifest` are references used after suspensions, so the caller must keep both
// alive until this coroutine has finished.
awaitable<void> create_and_start_container(const platform::docker_client::DockerClient& client,
                                           const manifest::DeploymentManifest& manifest, std::string image,
                                           bj::object host_config, Labels labels, Command command,
                                           cc::cc_global::SharedChannelManager channels,
                                           cc::cc_global::RefreshProgramLogs refresh) {
  const std::string& program_id = manifest.program.id;
  log::info(target, "Applying {} runtime environment variable(s) for program {}.",
            manifest.program.environment_variables.size(), program_id);
  const bj::object body = container_create_body(manifest, image, host_config, labels, command);
  // The program id addresses the container here and again at the start; the id Docker returns is
  // used only in the build log line.
  auto created = co_await client.create_container(program_id, "", body);
  if (!created) {
    co_await report_failure(manifest, "create", created.error());
    co_return;
  }
  std::string starting = fmt::format("Starting container {} on device.", created->id);
  (void)co_await add_log_to_build_deployment(manifest.build_id, std::move(starting), false);

  auto started = co_await client.start_container(program_id);
  if (!started) {
    co_await report_failure(manifest, "start", started.error());
    co_return;
  }
  log::info(target, "Container started successfully.");

  // Spawned and not awaited, so a slow or failing log channel does not hold up the deployment. The
  // text is built now, so it carries the time just after the start.
  platform::spawn("deployment banner",
                  send_banner(channels, program_id, deployment_banner(std::chrono::system_clock::now(), manifest.build_id)));
  // A fixed pause, not a confirmation: nothing here checks that the banner has arrived.
  co_await platform::async::sleep_for(tailing_wait);
  // Reached only after a successful start; the early returns above leave the flag as it was.
  co_await refresh->set(false);

  (void)co_await add_log_to_build_deployment(manifest.build_id, "Done.", false);
  // Comes last, so the "Done." line is sent before the build counts as completed.
  co_await api::add_build_log::mark_build_deployment_as_completed(manifest.build_id);
}

}  // namespace corvane::parts::deploy::container

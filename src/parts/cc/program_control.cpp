/*
 * Carries out requests to start, stop or remove one program's container. Each handler reads the
 * program id from the command, connects a new Docker client with the local defaults and awaits the
 * matching DockerManager call, handing over the log refresh handle. Start and stop then turn the
 * result into a level and a text for the log. A request that cannot be read, or a client that
 * cannot be created, is logged and ends the request there.
 */
#include "parts/cc/program_control.hpp"

#include "platform/json_reader.hpp"

#include <fmt/format.h>

#include <array>

namespace corvane::parts::cc::program_control {

namespace log = platform::log;
using deploy::docker::DockerManager;
using platform::docker_client::DockerClient;
using Level = log::Level;

std::optional<StartProgramMessage> read_program_message(const CommandData& data) {
  if (!data.value.is_object()) return std::nullopt;
  const auto* id = data.value.get_object().if_contains("programId");
  if (!id || !id->is_string()) return std::nullopt;
  static constexpr std::array<std::string_view, 1> data_member{"data"};
  // The parsed value holds one member per key, so a repeated programId cannot be seen in it. The
  // second parse therefore works on the whole message text, with the path leading to the `data`
  // object.
  if (!platform::json::parse_strict(data.message, {"programId"}, data_member)) return std::nullopt;
  return StartProgramMessage{std::string(id->get_string())};
}

// Outcomes that belong to a stop break out of the switch and reach the last return, which reports
// them as an error. The switch has no default, so a compiler can warn when a new outcome is not
// handled.
ResultLine start_result_line(std::string_view id, const std::expected<ContainerLifecycleOutcome, std::string>& result) {
  if (!result) return {Level::Error, fmt::format("Failed to start program '{}': {}", id, result.error())};
  switch (*result) {
    case ContainerLifecycleOutcome::Started: return {Level::Info, fmt::format("Started program '{}'.", id)};
    case ContainerLifecycleOutcome::AlreadyRunning:
      return {Level::Info, fmt::format("Program '{}' is already running.", id)};
    case ContainerLifecycleOutcome::NotFound:
      return {Level::Error, fmt::format("Cannot start program '{}': container not found.", id)};
    case ContainerLifecycleOutcome::Stopped:
    case ContainerLifecycleOutcome::AlreadyStopped: break;
  }
  return {Level::Error,
          fmt::format("Unexpected start outcome for program '{}': {}", id, deploy::docker::debug(*result))};
}

// The mirror image of start_result_line: here the start outcomes reach the error line. A program
// that is already stopped is reported at Info, so a repeated stop request does not show up as an
// error.
ResultLine stop_result_line(std::string_view id, const std::expected<ContainerLifecycleOutcome, std::string>& result) {
  if (!result) return {Level::Error, fmt::format("Failed to stop program '{}': {}", id, result.error())};
  switch (*result) {
    case ContainerLifecycleOutcome::Stopped: return {Level::Info, fmt::format("Stopped program '{}'.", id)};
    case ContainerLifecycleOutcome::AlreadyStopped:
      return {Level::Info, fmt::format("Program '{}' is already stopped.", id)};
    case ContainerLifecycleOutcome::NotFound:
      return {Level::Error, fmt::format("Cannot stop program '{}': container not found.", id)};
    case ContainerLifecycleOutcome::Started:
    case ContainerLifecycleOutcome::AlreadyRunning: break;
  }
  return {Level::Error,
          fmt::format("Unexpected stop outcome for program '{}': {}", id, deploy::docker::debug(*result))};
}

namespace {

// The text is an argument to a fixed format and not the format itself, so braces in an id or an
// error text are printed as they are.
void write(const ResultLine& line) { log::emit(line.level, target, "{}", line.text); }

// The error text of a Docker call, as the result lines show it.
template <class T>
std::expected<T, std::string> with_text(platform::docker_client::Result<T> r) {
  // Docker errors become plain text here, which keeps the result line functions free of the
  // client's error type.
  if (r) return *r;
  return std::unexpected(r.error().display());
}

}  // namespace

boost::asio::awaitable<void> handle_start_program_message(CommandData data, cc_global::RefreshProgramLogs refresh) {
  const auto message = read_program_message(data);
  if (!message) {
    log::error(target, "Got an advisory to start a program but could not deserialize the request.");
    co_return;
  }
  log::info(target, "Attempting to start program '{}'.", message->program_id);
  auto client = DockerClient::connect_with_local_defaults();
  if (!client) {
    log::error(target, "Could not create Docker client to start program '{}': {}", message->program_id,
               client.error().display());
    co_return;
  }
  // The id is read again after this await, so it is passed without a move; it stays in the
  // coroutine frame with `message`.
  auto result = co_await DockerManager::start_container(*client, message->program_id, std::move(refresh));
  write(start_result_line(message->program_id, with_text(std::move(result))));
}

// Takes the same steps as the start handler; only the texts, the DockerManager call and the result
// line function differ.
boost::asio::awaitable<void> handle_stop_program_message(CommandData data, cc_global::RefreshProgramLogs refresh) {
  const auto message = read_program_message(data);
  if (!message) {
    log::error(target, "Got an advisory to stop a program but could not deserialize the request.");
    co_return;
  }
  log::info(target, "Attempting to stop program '{}'.", message->program_id);
  auto client = DockerClient::connect_with_local_defaults();
  if (!client) {
    log::error(target, "Could not create Docker client to stop program '{}': {}", message->program_id,
               client.error().display());
    co_return;
  }
  auto result = co_await DockerManager::stop_container(*client, message->program_id, std::move(refresh));
  write(stop_result_line(message->program_id, with_text(std::move(result))));
}

boost::asio::awaitable<void> handle_remove_program_message(CommandData data, cc_global::RefreshProgramLogs refresh) {
  const auto message = read_program_message(data);
  if (!message) {
    log::error(target, "Got an advisory to remove a docker program but could not deserialize the request.");
    co_return;
  }
  // Unlike start and stop, no line announces the attempt here.
  auto client = DockerClient::connect_with_local_defaults();
  if (!client) {
    log::error(target, "Could not create Docker client to remove program '{}': {}", message->program_id,
               client.error().display());
    co_return;
  }
  // The removal logs its own steps and failures.
  (void)co_await DockerManager::remove_container(*client, message->program_id, std::move(refresh));
}

}  // namespace corvane::parts::cc::program_control

#pragma once
// Starting, stopping and removing a program's container on request from the cloud.
#include "parts/cc/cc_global.hpp"
#include "parts/cc/dispatch.hpp"
#include "parts/deploy/docker.hpp"
#include "platform/log.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::parts::cc::program_control {

inline constexpr std::string_view target = "corvane::parts::cc::program_control";

using deploy::docker::ContainerLifecycleOutcome;

// The `data` of a start, stop or remove request.
struct StartProgramMessage {
  std::string program_id;  // also the name of the program's container
};
using StopProgramMessage = StartProgramMessage;

// nullopt unless `data` is an object with one string `programId` (other keys are ignored).
std::optional<StartProgramMessage> read_program_message(const CommandData& data);

struct ResultLine {
  platform::log::Level level;
  std::string text;
};
// The line that reports a start or a stop: its outcome, or the error's text.
ResultLine start_result_line(std::string_view program_id,
                             const std::expected<ContainerLifecycleOutcome, std::string>& result);
ResultLine stop_result_line(std::string_view program_id,
                            const std::expected<ContainerLifecycleOutcome, std::string>& result);

boost::asio::awaitable<void> handle_start_program_message(CommandData data, cc_global::RefreshProgramLogs refresh);
boost::asio::awaitable<void> handle_stop_program_message(CommandData data, cc_global::RefreshProgramLogs refresh);
boost::asio::awaitable<void> handle_remove_program_message(CommandData data, cc_global::RefreshProgramLogs refresh);

}  // namespace corvane::parts::cc::program_control

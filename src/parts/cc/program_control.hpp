#pragma once
// Starting, stopping and removing a program's container on request from the cloud.
#include "parts/cc/dispatch.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace corvane::parts::cc::program_control {

inline constexpr std::string_view target = "corvane::parts::cc::program_control";

// The `data` of a start, stop or remove request.
struct StartProgramMessage {
  std::string program_id;  // also the name of the program's container
};
using StopProgramMessage = StartProgramMessage;

// nullopt unless `data` is an object with one string `programId` (other keys are ignored).
std::optional<StartProgramMessage> read_program_message(const CommandData& data);

}  // namespace corvane::parts::cc::program_control

#include "parts/cc/program_control.hpp"

#include <algorithm>

namespace corvane::parts::cc::program_control {

std::optional<StartProgramMessage> read_program_message(const CommandData& data) {
  if (!data.value.is_object()) return std::nullopt;
  const auto* id = data.value.get_object().if_contains("programId");
  if (!id || !id->is_string()) return std::nullopt;
  if (std::ranges::find(data.repeated_keys, "programId") != data.repeated_keys.end()) return std::nullopt;
  return StartProgramMessage{std::string(id->get_string())};
}

}  // namespace corvane::parts::cc::program_control

#pragma once
// Build constants of the agent.
#include <string_view>

namespace corvane::parts::constants {

inline constexpr std::string_view agent_version = "1.0.26";
inline constexpr std::string_view architecture = "arm64";
inline constexpr std::string_view app_name = "Vornalt Agent";
inline constexpr std::string_view app_description = "Remote management agent for the Vornalt service";

// Environment variable that selects the global log level.
inline constexpr std::string_view LOG_FILTER_LEVEL = "LOG_FILTER_LEVEL";

}  // namespace corvane::parts::constants

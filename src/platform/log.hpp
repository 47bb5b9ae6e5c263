#pragma once
// Process-wide logger: one line per record on standard error,
// "{time} [Vornalt Agent] {LEVEL}: {message}". Each record carries a target
// (its module path) that only the filter looks at.
#include <fmt/format.h>

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Targets whose records are always dropped: the HTTP client's and the Docker client's own.
inline constexpr std::string_view http_client_target = "corvane::platform::http_client";
inline constexpr std::string_view docker_client_target = "corvane::platform::docker_client";

std::string_view level_name(Level level);

// The global level for a value of LOG_FILTER_LEVEL (nullopt when unset).
Level level_from_filter(std::optional<std::string_view> value);

// Installs the global level; records above it are dropped.
void install(Level global);
Level global_level();

bool enabled(Level level, std::string_view target);

// The whole line, line feed included, for a record made at `when`.
std::string format_line(std::time_t when, Level level, std::string_view message);

void write(Level level, std::string_view target, std::string_view message);

// Tests capture lines here instead of standard error; an empty function restores it.
void set_sink(std::function<void(std::string_view line)> sink);

template <class... A>
void emit(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  emit(Level::Error, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  emit(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  emit(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  emit(Level::Debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  emit(Level::Trace, target, f, std::forward<A>(args)...);
}

}  // namespace corvane::platform::log

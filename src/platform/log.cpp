#include "platform/log.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>

namespace corvane::platform::log {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::mutex g_write_mutex;
std::function<void(std::string_view)> g_sink;  // guarded by g_write_mutex

bool starts_with_module(std::string_view target, std::string_view module) {
  return target.starts_with(module) &&
         (target.size() == module.size() || target.substr(module.size()).starts_with("::"));
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

Level level_from_filter(std::optional<std::string_view> value) {
  if (!value) return Level::Info;
  static constexpr std::array<std::pair<std::string_view, Level>, 5> table{{
      {"error", Level::Error},
      {"warn", Level::Warn},
      {"info", Level::Info},
      {"debug", Level::Debug},
      {"trace", Level::Trace},
  }};
  for (const auto& [name, level] : table)
    if (*value == name) return level;
  return Level::Info;
}

void install(Level global) { g_level.store(static_cast<int>(global), std::memory_order_relaxed); }

Level global_level() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }

bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) > g_level.load(std::memory_order_relaxed)) return false;
  return !starts_with_module(target, http_client_target) &&
         !starts_with_module(target, docker_client_target);
}

std::string format_line(std::time_t when, Level level, std::string_view message) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z [Vornalt Agent] {}: {}\n", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, level_name(level),
                     message);
}

void write(Level level, std::string_view /*target*/, std::string_view message) {
  const std::string line = format_line(std::time(nullptr), level, message);
  std::lock_guard lock(g_write_mutex);
  if (g_sink) {
    g_sink(line);
    return;
  }
  // One write per line, so lines from several threads never interleave.
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void set_sink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_write_mutex);
  g_sink = std::move(sink);
}

}  // namespace corvane::platform::log

#include "platform/log.hpp"

#include "platform/text.hpp"
#include "platform/time_format.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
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

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    if (c < 0x80) {  // the other C0 controls and DEL
      out += fmt::format("\\u{{{:x}}}", c);
      ++i;
      continue;
    }
    // A multi-byte sequence: kept when well-formed and no C1 control or line separator.
    const std::string_view rest = text.substr(i);
    const auto bad = text::utf8_error(rest.substr(0, std::min<std::size_t>(rest.size(), 4)));
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (c < 0xC2 || c > 0xF4 || (bad && bad->valid_up_to < len)) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    char32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(rest[k]) & 0x3F);
    if (cp < 0xA0 || cp == 0x2028 || cp == 0x2029) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    else out.append(rest.substr(0, len));
    i += len;
  }
  return out;
}

void install(Level global) { g_level.store(static_cast<int>(global), std::memory_order_relaxed); }

Level global_level() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }

bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) > g_level.load(std::memory_order_relaxed)) return false;
  return !starts_with_module(target, http_client_target) &&
         !starts_with_module(target, docker_client_target);
}

std::string format_line(std::time_t when, Level level, std::string_view message) {
  return fmt::format("{}Z [Vornalt Agent] {}: {}\n", time_format::utc_date_time(when), level_name(level), message);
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

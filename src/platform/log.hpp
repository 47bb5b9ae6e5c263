#pragma once
// Process-wide logger: one line per record on standard error,
// "{time} [Vornalt Agent] {LEVEL}: {message}". Each record carries a target
// (its module path) that only the filter looks at. Every argument of a record is
// outside text (names, peers' words, error texts) and is escaped, so that no archive,
// peer or application can break a record into lines or forge one; the fixed text of
// the record is written as it stands.
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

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

// The text with every line break and other control character written as an escape:
// "\n", "\r", "\t" and "\0" for those four; "\u{..}" (lower-case hex) for the other C0
// controls, DEL, the C1 controls and U+2028 and U+2029; "\x.." for each byte that is not
// part of well-formed UTF-8. Everything else, backslashes included, stays as it is.
std::string escape(std::string_view text);

// Text of several lines that the agent composed itself, every outside part of it
// already passed through `escape`; a record writes it as it stands.
struct Lines {
  std::string text;
};

namespace detail {

template <class T>
struct Outside {
  const T& value;
};

template <class T>
inline constexpr bool plain_number =
    (std::is_arithmetic_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, signed char> &&
     !std::is_same_v<T, unsigned char> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
     !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>);

// Numbers cannot hold a line break; `Lines` are the agent's own; anything else is escaped.
template <class T>
decltype(auto) outside(const T& value) {
  if constexpr (plain_number<T> || std::is_same_v<T, Lines>) return (value);
  else return Outside<T>{value};
}

// The record's text: the fixed text as it stands, every argument escaped.
template <class... A>
std::string format_record(fmt::string_view fixed, const A&... args) {
  return fmt::format(fmt::runtime(fixed), outside(args)...);
}

}  // namespace detail

template <class... A>
void emit(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(level, target)) write(level, target, detail::format_record(fmt::string_view(f), args...));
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

template <>
struct fmt::formatter<corvane::platform::log::Lines> : fmt::formatter<std::string_view> {
  auto format(const corvane::platform::log::Lines& lines, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(lines.text, ctx);
  }
};

// An argument formatted as its replacement field asks ({:>8}, {:x}...), then escaped.
template <class T>
struct fmt::formatter<corvane::platform::log::detail::Outside<T>> {
  std::string spec = "{}";
  auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    const auto begin = it;
    for (int depth = 0; it != ctx.end() && (depth > 0 || *it != '}'); ++it) depth += *it == '{' ? 1 : *it == '}' ? -1 : 0;
    if (it != begin) spec = "{:" + std::string(begin, it) + "}";
    return it;
  }
  auto format(const corvane::platform::log::detail::Outside<T>& arg, fmt::format_context& ctx) const
      -> decltype(ctx.out()) {
    const std::string text = corvane::platform::log::escape(fmt::format(fmt::runtime(spec), arg.value));
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

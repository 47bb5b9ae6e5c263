#pragma once
// Log records of the terminal library go to a sink that the embedding program installs.
#include <fmt/format.h>

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "terminal/frame.hpp"

namespace terminal::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

using Sink = std::function<void(Level level, std::string_view target, std::string_view message)>;

// Installs the sink (an empty one restores the default, which writes to standard error).
void set_sink(Sink sink);
void write(Level level, std::string_view target, std::string_view message);

inline constexpr std::string_view manager_target = "terminal::manager";

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  write(Level::Error, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  write(Level::Warn, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  write(Level::Info, target, fmt::format(f, std::forward<A>(args)...));
}

// The text of an escaped exception.
std::string describe(std::exception_ptr e);

// The completion handler of a spawned task: an escaped exception is logged, then
// `on_failure` ends whatever others wait on from the task.
template <class F>
auto task_ended(std::string_view name, F on_failure) {
  return [name = std::string(name), on_failure = std::move(on_failure)](std::exception_ptr e) mutable {
    if (!e) return;
    error(manager_target, "terminal: task {} ended with an exception: {}", name, describe(e));
    on_failure();
  };
}

}  // namespace terminal::log

namespace terminal {
// Bytes as UTF-8 text, each maximal subpart of an ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(BytesView bytes);
}  // namespace terminal

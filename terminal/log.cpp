/*
 * Sends each log record to the installed sink, or to standard error while there is none, and turns
 * exceptions and raw bytes into text for such records.
 */
#include "terminal/log.hpp"

#include "platform/text.hpp"

#include <cstdio>
#include <mutex>

namespace terminal::log {
namespace {
std::mutex g_mutex;
Sink g_sink;
}  // namespace

void set_sink(Sink sink) {
  std::lock_guard lock(g_mutex);
  g_sink = std::move(sink);
}

void write(Level level, std::string_view target, std::string_view message) {
  // The sink is copied under the lock and called outside it, so a sink may itself log or call
  // set_sink without a deadlock.
  Sink sink;
  {
    std::lock_guard lock(g_mutex);
    sink = g_sink;
  }
  if (sink) {
    sink(level, target, message);
    return;
  }
  // Level starts at 1, so index 0 is a filler.
  static constexpr std::string_view names[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  const std::string line = fmt::format("{} {}: {}\n", target, names[static_cast<int>(level)], message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace terminal::log

namespace terminal {

std::string lossy_utf8(BytesView b) {
  return corvane::platform::text::lossy_utf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace terminal

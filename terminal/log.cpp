#include "terminal/log.hpp"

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
  Sink sink;
  {
    std::lock_guard lock(g_mutex);
    sink = g_sink;
  }
  if (sink) {
    sink(level, target, message);
    return;
  }
  static constexpr std::string_view names[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  const std::string line = fmt::format("{} {}: {}\n", target, names[static_cast<int>(level)], message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace terminal::log

namespace terminal {

std::string lossy_utf8(BytesView b) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, min = 0x10000;
    if (len == 0) {
      out += replacement;
      ++i;
      continue;
    }
    std::uint32_t cp = len == 1 ? c : (c & (0x7F >> len));
    std::size_t j = 1;
    for (; j < len && i + j < b.size() && (b[i + j] & 0xC0) == 0x80; ++j) cp = (cp << 6) | (b[i + j] & 0x3F);
    if (j < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // One replacement for the maximal invalid prefix, as decoders usually do.
      out += replacement;
      i += std::max<std::size_t>(1, j);
      continue;
    }
    out.append(reinterpret_cast<const char*>(b.data() + i), len);
    i += len;
  }
  return out;
}

}  // namespace terminal

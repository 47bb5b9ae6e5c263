#pragma once
// Shared by the fuzz targets: quiet logging (the lines are still formatted) and
// input slicing.
#include "platform/log.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace fuzz {

// Every level on, every line dropped: formatting runs, nothing is printed.
inline void quiet_logs() {
  static const bool done = [] {
    corvane::platform::log::install(corvane::platform::log::Level::Trace);
    corvane::platform::log::set_sink([](std::string_view) {});
    return true;
  }();
  (void)done;
}

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits at the first NUL byte: the part before it, and the rest (empty when none).
inline std::pair<std::string_view, std::string_view> split_nul(std::string_view in) {
  const auto at = in.find('\0');
  if (at == std::string_view::npos) return {in, {}};
  return {in.substr(0, at), in.substr(at + 1)};
}

// A fresh folder "vornalt-fuzz-<name>-XXXXXX" in the temporary directory ($TMPDIR, so
// that a long campaign can put its file writes on a memory file system), removed at exit.
inline std::filesystem::path make_scratch_dir(std::string_view name) {
  std::string dir = (std::filesystem::temp_directory_path() / ("vornalt-fuzz-" + std::string(name) + "-XXXXXX")).string();
  if (!mkdtemp(dir.data())) std::abort();
  static std::vector<std::filesystem::path> made;
  if (made.empty()) {
    std::atexit([] {
      std::error_code ec;
      for (const auto& d : made) std::filesystem::remove_all(d, ec);
    });
  }
  made.emplace_back(dir);
  return dir;
}

// A violated property: abort, so that libFuzzer keeps the input.
inline void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace fuzz

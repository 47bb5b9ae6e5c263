#pragma once
// The web interface's files, compiled into the executable at build time.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace corvane::web_server {

struct EmbeddedFile {
  std::string_view path;  // relative, forward slashes, e.g. "assets/app.js"
  std::string_view content;
};

struct EmbeddedDir {
  std::span<const EmbeddedFile> files;

  // Exact, case-sensitive lookup by relative path.
  std::optional<std::string_view> get_file(std::string_view path) const {
    for (const auto& f : files)
      if (f.path == path) return f.content;
    return std::nullopt;
  }
};

// Defined in the generated source made from src/web_server/ui/.
extern const EmbeddedDir BUILD_DIR;

}  // namespace corvane::web_server

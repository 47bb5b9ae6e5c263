#pragma once
// Test data kept in the repository under tests/data/: read whole, or a reason that names the path.
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace test_support {

// The published vectors, copied into tests/data/testvectors/.
inline std::filesystem::path test_vectors_dir() { return VORNALT_TESTVECTORS_DIR; }

inline std::expected<std::string, std::string> read_fixture(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::unexpected("test fixture " + path.string() + " is missing");
  std::ifstream in(path, std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (!in && !in.eof()) return std::unexpected("test fixture " + path.string() + " cannot be read");
  return text;
}

}  // namespace test_support

// Unpacking a program bundle with the agent's bundle manager: the archive is read
// into memory (as a download leaves it) and unpacked into a fresh programs directory.
//   bundle_bench ARCHIVE PROGRAMS_DIR [ROUNDS]
// Prints the best wall time in seconds and the process's resident-memory peak in KiB.
#include "parts/deploy/bundle.hpp"
#include "platform/log.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fmt::print(stderr, "usage: bundle_bench ARCHIVE PROGRAMS_DIR [ROUNDS]\n");
    return 2;
  }
  corvane::platform::log::install(corvane::platform::log::Level::Error);
  std::string archive(fs::file_size(argv[1]), '\0');
  std::ifstream(argv[1], std::ios::binary).read(archive.data(), static_cast<std::streamsize>(archive.size()));
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    fs::remove_all(argv[2]);
    fs::create_directories(argv[2]);
    const auto t0 = std::chrono::steady_clock::now();
    const auto done = corvane::parts::deploy::bundle::ZipManager::extract_bundle(argv[2], "bench", archive);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!done) {
      fmt::print(stderr, "extraction failed\n");
      return 1;
    }
    best = std::min(best, secs);
  }
  fmt::print("{:.3f} {}\n", best, peak_rss_kib());
  return 0;
}

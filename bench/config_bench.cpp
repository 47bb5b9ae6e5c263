// Times the configuration reader on files of its largest accepted size and on hostile ones:
// build/bench/config_bench [ROUNDS]. Prints the median milliseconds per reading.
#include "parts/config.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// Builds each input in memory, writes it to one temporary file and times only try_read on it, so
// generating and writing the text stay outside the measurement. The inputs share that path, each
// overwriting the last, and it is removed at the end. A refused text is timed like an accepted one
// and only labelled differently.
std::string repeat(int n, const std::function<std::string(int)>& piece) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece(i);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : 5;
  const std::size_t mib = 1 << 20;
  const std::vector<std::pair<std::string, std::string>> files{
      {"small file", "agent_id: a\nagent_secret: s\nhttp_port: 8080\n"},
      {"one long plain text", "a: " + std::string(mib - 100, 'x') + "\n"},
      {"one long quoted text", "a: \"" + repeat((mib - 100) / 4, [](int) { return "x \\t"; }) + "\"\n"},
      {"many keys", repeat(60000, [](int i) { return fmt::format("k{}: v{}\n", i, i); }).substr(0, mib - 100)},
      {"long flow list", "a: [" + repeat(300000, [](int) { return "1,"; }).substr(0, mib - 100) + "1]\n"},
      {"comments", repeat(1000, [](int) { return "# " + std::string(1000, 'c') + "\n"; })},
      {"nested alias bomb",
       "l0: &l0 [x, x, x, x, x, x, x, x, x]\n" + repeat(8, [](int i) {
         // Each level refers nine times to the one before, so l8 would expand to 9^9 = 387,420,489
         // items from under 1 KiB of text.
         return fmt::format("l{}: &l{} [*l{}, *l{}, *l{}, *l{}, *l{}, *l{}, *l{}, *l{}, *l{}]\n", i + 1, i + 1, i, i, i, i,
                            i, i, i, i, i);
       })},
      {"lone comma", ","},
  };
  const auto path = std::filesystem::temp_directory_path() / fmt::format("config_bench.{}.yml", ::getpid());
  for (const auto& [name, text] : files) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the first timed reading.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    std::vector<double> ms;
    bool ok = false;
    for (int r = 0; r < rounds; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      ok = corvane::parts::config::AgentConfig::try_read(path).has_value();
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    // Sorting puts the median at index size / 2: the third of five timings, or the upper middle
    // one of an even count.
    std::sort(ms.begin(), ms.end());
    fmt::print("{:<22} {:>8} bytes  {:>9.2f} ms  {}\n", name, text.size(), ms[ms.size() / 2], ok ? "read" : "refused");
  }
  std::filesystem::remove(path);
}

#pragma once
// Running a command to its end with its output captured, within a time and a memory bound.
// A blocking call: run it on the blocking pool.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace corvane::platform::process {

// How a finished command ended, and what it wrote.
struct Output {
  int wait_status = 0;  // as waitpid(2) reports it
  std::string stdout_bytes;
  std::string stderr_bytes;

  // Exited with status 0.
  bool success() const;
  // "exit status: 1", "signal: 9 (SIGKILL)", with " (core dumped)" when a core was written.
  std::string status_text() const;
};

struct Limits {
  // A command still running then is killed, and the run fails.
  std::chrono::milliseconds time_limit{std::chrono::seconds(60)};
  // Bytes kept of each stream; the rest is read and dropped.
  std::size_t max_output = 64 * 1024;
};

// Runs `program` (found on PATH) with `args`, its standard input /dev/null, no other
// descriptor of this process open in it, and default signal handling. Fails with
// "{system error} (os error {code})" when it cannot be started, or a text saying that it was
// killed at the time limit.
std::expected<Output, std::string> run(const std::string& program, const std::vector<std::string>& args,
                                       const Limits& limits = {});

}  // namespace corvane::platform::process

#include "parts/system_info.hpp"

#include "platform/text.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

extern char** environ;

namespace corvane::parts::system_info {
namespace {

// Runs `program arg` and returns its whole standard output; fails only when it cannot start.
std::expected<std::string, std::string> run_capture(const std::string& program, const char* arg) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(arg), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return std::unexpected(fmt::format("{} (os error {})", std::strerror(rc), rc));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

}  // namespace

DeviceFactPaths& device_fact_paths() {
  static DeviceFactPaths paths;
  return paths;
}

std::expected<std::pair<std::string, std::string>, std::string> get_uname_info() {
  const auto& program = device_fact_paths().uname_program;
  auto all = run_capture(program, "-a");
  if (!all) return std::unexpected(all.error());
  auto release = run_capture(program, "-r");
  if (!release) return std::unexpected(release.error());
  return std::pair{platform::text::lossy_utf8(*all), platform::text::lossy_utf8(*release)};
}

std::expected<std::string, std::string> get_kernel_config(std::string_view release) {
  const auto path = device_fact_paths().boot_dir / ("config-" + std::string(platform::text::trim(release)));
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::unexpected(std::string("Kernel config not found"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{} (os error {})", std::strerror(errno), errno));
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("{} (os error {})", std::strerror(errno), errno));
  std::string text = buf.str();
  if (!platform::text::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace corvane::parts::system_info

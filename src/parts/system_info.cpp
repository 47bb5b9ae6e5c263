#include "parts/system_info.hpp"

#include "platform/process.hpp"
#include "platform/text.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

namespace corvane::parts::system_info {
namespace {

// `uname` answers at once and writes a line; these bounds only stop one that does not.
const platform::process::Limits uname_limits{.time_limit = std::chrono::seconds(10), .max_output = 64 * 1024};

// Runs `program arg` and returns its standard output, whatever its exit status; fails
// when it cannot start or is killed at the time limit.
std::expected<std::string, std::string> run_capture(const std::string& program, const char* arg) {
  auto done = platform::process::run(program, {arg}, uname_limits);
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(done->stdout_bytes);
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

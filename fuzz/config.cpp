// The configuration reader on any file text, and its rewrite: after setting the
// Noise keys, the file reads back with the new keys and every other value kept.
#include "fuzz_support.hpp"
#include "parts/config.hpp"

#include <fstream>

namespace config = corvane::parts::config;

namespace {

const std::filesystem::path& scratch_file() {
  static const std::filesystem::path path = fuzz::make_scratch_dir("config") / "default.yml";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& path = scratch_file();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto cfg = config::AgentConfig::try_read(path);
  if (!cfg) return 0;
  (void)cfg->get_http_port();
  (void)cfg->get_device_name();
  const auto id = cfg->get_text("agent_id");
  const auto secret = cfg->get_text("agent_secret");
  const auto port = cfg->get_http_port();
  const auto name = cfg->get_device_name();
  auto written = cfg->set_noise_keypair("00ff", "ff00");
  if (!written) return 0;
  auto again = config::AgentConfig::try_read(path);
  fuzz::check(again.has_value());
  fuzz::check(again->get_text("noise_private_key") == "00ff" && again->get_text("noise_public_key") == "ff00");
  fuzz::check(again->get_text("agent_id") == id && again->get_text("agent_secret") == secret);
  fuzz::check(again->get_http_port() == port && again->get_device_name() == name);
  return 0;
}

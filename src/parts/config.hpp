#pragma once
// The device's settings file "config/default.yml", read afresh at every use.
#include "platform/kinded_error.hpp"

#include <functional>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::parts::config {

inline constexpr std::string_view config_path = "config/default.yml";
inline constexpr std::uint16_t default_http_port = 8523;

class AgentConfig {
 public:
  // Reads and parses the file; a missing or malformed file is fatal (KVT-E10007).
  static AgentConfig read(const std::filesystem::path& path = config_path);
  // As read, but returns the failure instead of ending the process.
  static std::expected<AgentConfig, std::string> try_read(const std::filesystem::path& path = config_path);

  std::string get_agent_id() const;      // fatal when missing (KVT-E10008)
  std::string get_agent_secret() const;  // fatal when missing (KVT-E10009)
  std::uint16_t get_http_port() const;   // 1..65535, else 8523
  std::optional<std::string> get_device_name() const;
  // Any scalar as its text; nullopt for a missing key, null, list or mapping.
  std::optional<std::string> get_text(const std::string& key) const;

  // Rewrites the file with device_name set (Unicode noncharacters as U+FFFD). A name that
  // would make the file too large to read is left out with an error line; every other
  // failure is fatal.
  void set_device_name(const std::string& name) const;
  // Rewrites the file with both Noise keys set; failures are returned, never fatal. When
  // `usable` accepts the pair the file holds already (another caller stored one since this
  // reading), that pair is kept and given instead: the first stored pair wins.
  using NoiseKeyTexts = std::pair<std::string, std::string>;
  std::expected<NoiseKeyTexts, std::string> set_noise_keypair(
      const std::string& private_hex, const std::string& public_hex,
      const std::function<bool(const std::string&, const std::string&)>& usable = {}) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  AgentConfig(std::filesystem::path path, YAML::Node root) : path_(std::move(path)), root_(std::move(root)) {}

  // Why a rewrite failed: a file that would outgrow its bound, told apart from the rest,
  // and the text a fatal rewrite reports.
  enum class RewriteFailure { TooLarge, Failed };
  using RewriteError = platform::KindedError<RewriteFailure>;
  std::expected<void, RewriteError> rewrite(const std::vector<std::pair<std::string, std::string>>& keys,
                                            bool fatal) const;
  std::expected<void, RewriteError> rewrite_locked(const std::vector<std::pair<std::string, std::string>>& keys,
                                                   bool fatal) const;

  std::filesystem::path path_;
  YAML::Node root_;
};

}  // namespace corvane::parts::config

#pragma once
// Capability tokens for terminal sessions: HMAC-SHA256-signed, bound to one
// session id, short-lived and usable once; the key comes from the agent secret.
#include "terminal/manager.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::parts::terminal_cap {

// Whole seconds since the Unix epoch; 0 before it.
std::int64_t now_unix();

class HmacCapVerifier : public terminal::CapVerifier {
 public:
  using Clock = std::function<std::int64_t()>;

  // Derives the key with HKDF-SHA256 (no salt, the built-in label) from the agent secret.
  static std::shared_ptr<HmacCapVerifier> from_agent_secret(std::string_view secret, Clock clock = now_unix);

  bool verify(terminal::BytesView session_id, terminal::BytesView token) override;
  std::optional<std::string> identity_of(terminal::BytesView) override { return std::nullopt; }

  const std::array<std::uint8_t, 32>& key() const { return key_; }

 private:
  HmacCapVerifier(const std::array<std::uint8_t, 32>& key, Clock clock) : key_(key), clock_(std::move(clock)) {}

  std::array<std::uint8_t, 32> key_;
  Clock clock_;
  std::mutex replay_mutex_;
  std::map<std::string, std::int64_t> replay_;  // jti -> exp
};

// HKDF-SHA256 with an all-zero salt and a 32-byte output.
std::array<std::uint8_t, 32> hkdf_sha256(std::string_view ikm, std::string_view info);

}  // namespace corvane::parts::terminal_cap

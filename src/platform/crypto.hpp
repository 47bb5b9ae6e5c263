#pragma once
// SHA-256 and HMAC-SHA256 over OpenSSL, for digests and signatures of the agent.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace corvane::platform::crypto {

using Digest = std::array<std::uint8_t, 32>;

// The bytes of a digest or key, as the text helpers take them.
inline std::string_view as_bytes(std::span<const std::uint8_t> d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

Digest sha256(std::string_view data);
Digest hmac_sha256(std::string_view key, std::string_view data);

// SHA-256 over data given in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // The digest of everything given so far; call once.
  Digest finish();

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace corvane::platform::crypto

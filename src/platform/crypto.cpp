/*
 * Computes SHA-256 and HMAC-SHA256 through OpenSSL, in one call or piece by piece with a context
 * that the object owns from construction to destruction.
 */
#include "platform/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace corvane::platform::crypto {

Digest sha256(std::string_view data) {
  Digest out{};
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 unavailable");
  return out;
}

Digest hmac_sha256(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned len = 0;
  // OpenSSL refuses a null key pointer even with length 0.
  static const unsigned char empty = 0;
  const auto* k = key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data());
  const auto* d = data.empty() ? &empty : reinterpret_cast<const unsigned char*>(data.data());
  if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), d, data.size(), out.data(), &len))
    throw std::runtime_error("HMAC-SHA256 unavailable");
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // A constructor that throws gets no destructor call, so the context is freed here;
  // EVP_MD_CTX_free accepts null.
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw std::runtime_error("SHA-256 unavailable");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }

Digest Sha256::finish() {
  Digest out{};
  unsigned len = 0;
  // This finalises the context: no further update may follow, as the class never initialises it
  // again.
  EVP_DigestFinal_ex(ctx_, out.data(), &len);
  return out;
}

}  // namespace corvane::platform::crypto

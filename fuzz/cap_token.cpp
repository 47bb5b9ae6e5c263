// The capability-token verifier. The first byte chooses the form: the input taken
// as a whole token, or as a session id and claims text (split at a NUL) that the
// target signs itself, so that the claims reader is reached.
#include "fuzz_support.hpp"
#include "parts/terminal_cap.hpp"

#include <openssl/hmac.h>

namespace cap = corvane::parts::terminal_cap;

namespace {

std::string base64url(std::string_view in) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 63]);
  return out;
}

terminal::BytesView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto verifier = cap::HmacCapVerifier::from_agent_secret("fuzz-secret", [] { return std::int64_t{1000}; });
  const std::string_view rest = fuzz::text_of(data + 1, size - 1);
  const auto [session_id, claims] = fuzz::split_nul(rest);
  if (data[0] & 1) {
    (void)verifier->verify(bytes_of(session_id), bytes_of(claims));
    return 0;
  }
  const std::string signed_part = base64url(R"({"alg":"HS256"})") + "." + base64url(claims);
  unsigned char mac[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), verifier->key().data(), 32, reinterpret_cast<const unsigned char*>(signed_part.data()),
       signed_part.size(), mac, &len);
  const std::string token = signed_part + "." + base64url({reinterpret_cast<const char*>(mac), len});
  const bool first = verifier->verify(bytes_of(session_id), bytes_of(token));
  // A token is good once at most.
  if (first) fuzz::check(!verifier->verify(bytes_of(session_id), bytes_of(token)));
  return 0;
}

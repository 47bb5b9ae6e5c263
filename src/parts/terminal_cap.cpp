#include "parts/terminal_cap.hpp"

#include "platform/json_reader.hpp"
#include "platform/text.hpp"
#include "settings.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>

namespace corvane::parts::terminal_cap {

namespace bj = boost::json;

std::int64_t now_unix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

namespace {

using Mac = std::array<std::uint8_t, 32>;

Mac hmac_sha256(const std::uint8_t* key, std::size_t key_len, std::string_view data) {
  Mac out{};
  unsigned len = 0;
  static const std::uint8_t empty = 0;
  HMAC(EVP_sha256(), key_len ? key : &empty, static_cast<int>(key_len),
       reinterpret_cast<const unsigned char*>(data.empty() ? "" : data.data()), data.size(), out.data(), &len);
  return out;
}

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::array<std::uint8_t, 32> hkdf_sha256(std::string_view ikm, std::string_view info) {
  const Mac salt{};
  const Mac prk = hmac_sha256(salt.data(), salt.size(), ikm);
  std::string t(info);
  t.push_back('\x01');
  return hmac_sha256(prk.data(), prk.size(), t);
}

std::optional<std::string> decode_base64url(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = base64url_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The bits left over carry no data and must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::shared_ptr<HmacCapVerifier> HmacCapVerifier::from_agent_secret(std::string_view secret, Clock clock) {
  return std::shared_ptr<HmacCapVerifier>(
      new HmacCapVerifier(hkdf_sha256(secret, settings::cap_hkdf_label), std::move(clock)));
}

bool HmacCapVerifier::verify(terminal::BytesView session_id, terminal::BytesView token_bytes) {
  const std::string_view token(reinterpret_cast<const char*>(token_bytes.data()), token_bytes.size());
  if (!platform::text::is_valid_utf8(token)) return false;
  const auto first = token.find('.');
  if (first == std::string_view::npos) return false;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return false;
  const std::string_view signed_part = token.substr(0, second);
  const std::string_view claims_part = token.substr(first + 1, second - first - 1);

  const auto signature = decode_base64url(token.substr(second + 1));
  if (!signature) return false;
  const Mac expected = hmac_sha256(key_.data(), key_.size(), signed_part);
  if (signature->size() != expected.size() || CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0)
    return false;

  const auto claims_text = decode_base64url(claims_part);
  if (!claims_text) return false;
  // A claim given twice is refused rather than read one way here and another by the issuer.
  auto claims = platform::json::parse_strict(*claims_text, {"svc", "exp", "sid", "jti"});
  if (!claims || !claims->is_object()) return false;
  const bj::object& o = claims->as_object();

  const auto* svc = o.if_contains("svc");
  if (!svc || !svc->is_string() || svc->as_string() != "terminal") return false;
  const auto* exp = o.if_contains("exp");
  if (!exp || !exp->is_int64()) return false;
  const std::int64_t expiry = exp->as_int64();
  if (!(clock_() < expiry)) return false;
  const auto* sid = o.if_contains("sid");
  if (!sid || !sid->is_string()) return false;
  const auto& sid_text = sid->as_string();
  if (sid_text.size() != session_id.size() ||
      !std::equal(sid_text.begin(), sid_text.end(), session_id.begin(),
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
    return false;
  const auto* jti = o.if_contains("jti");
  if (!jti || !jti->is_string()) return false;

  std::lock_guard lock(replay_mutex_);
  const std::int64_t now = clock_();
  std::erase_if(replay_, [now](const auto& entry) { return entry.second <= now; });
  const std::string id(jti->as_string());
  if (replay_.contains(id)) return false;
  replay_.emplace(id, expiry);
  return true;
}

}  // namespace corvane::parts::terminal_cap

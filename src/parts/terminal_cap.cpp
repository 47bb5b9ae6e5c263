/*
 * Verifies signed, expiring, single-use tokens made of three dot-separated parts. The key is
 * derived once from a secret and kept in the verifier; each check then works inwards: split the
 * text, check the signature, and only then parse the claims. Accepted token ids go into a replay
 * map that lives as long as the verifier and is shared by concurrent calls under a mutex.
 */
#include "parts/terminal_cap.hpp"

#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/json_reader.hpp"
#include "platform/text.hpp"
#include "settings.hpp"

#include <openssl/crypto.h>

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

using Mac = platform::crypto::Digest;
using platform::crypto::as_bytes;
using platform::crypto::hmac_sha256;

// Token parts are Base64url without padding.
std::expected<std::string, std::string> decode_part(std::string_view text) {
  return platform::base64::decode(text, platform::base64::Alphabet::Url, platform::base64::Padding::Absent);
}

}  // namespace

std::array<std::uint8_t, 32> hkdf_sha256(std::string_view ikm, std::string_view info) {
  // Extract step: the zero salt is the HMAC key and the input secret is the message.
  const Mac salt{};
  const Mac prk = hmac_sha256(as_bytes(salt), ikm);
  std::string t(info);
  // Expand step, cut to its first block: the counter byte 1 follows the info text. One block is
  // already the 32 bytes wanted, so no further round is needed.
  t.push_back('\x01');
  return hmac_sha256(as_bytes(prk), t);
}

std::shared_ptr<HmacCapVerifier> HmacCapVerifier::from_agent_secret(std::string_view secret, Clock clock) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<HmacCapVerifier>(
      new HmacCapVerifier(hkdf_sha256(secret, settings::cap_hkdf_label), std::move(clock)));
}

bool HmacCapVerifier::verify(terminal::BytesView session_id, terminal::BytesView token_bytes) {
  const std::string_view token(reinterpret_cast<const char*>(token_bytes.data()), token_bytes.size());
  if (!platform::text::is_valid_utf8(token)) return false;
  // Exactly two dots are required. For "a.b.c", first is 1 and second is 3, so the signed part is
  // "a.b" and the claims part is "b". The first part is covered by the signature but never
  // decoded.
  const auto first = token.find('.');
  if (first == std::string_view::npos) return false;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return false;
  const std::string_view signed_part = token.substr(0, second);
  const std::string_view claims_part = token.substr(first + 1, second - first - 1);

  const auto signature = decode_part(token.substr(second + 1));
  if (!signature) return false;
  const Mac expected = hmac_sha256(as_bytes(key_), signed_part);
  // The sizes must match first, because CRYPTO_memcmp reads the full digest length from both
  // buffers. Its running time does not depend on where the bytes differ.
  if (signature->size() != expected.size() || CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0)
    return false;

  const auto claims_text = decode_part(claims_part);
  if (!claims_text) return false;
  // One of the four claims given twice is refused rather than read one way here and
  // another by the issuer; the claims not read may hold anything.
  auto claims = platform::json::read_members(*claims_text, {"svc", "exp", "sid", "jti"});
  if (!claims) return false;
  const bj::object& o = *claims;

  const auto* svc = o.if_contains("svc");
  if (!svc || !svc->is_string() || svc->as_string() != "terminal") return false;
  const auto* exp = o.if_contains("exp");
  if (!exp || !exp->is_int64()) return false;
  const std::int64_t expiry = exp->as_int64();
  // A token is already expired at its exp second: with exp 100 it passes at 99 and fails at 100.
  if (!(clock_() < expiry)) return false;
  const auto* sid = o.if_contains("sid");
  if (!sid || !sid->is_string()) return false;
  const auto& sid_text = sid->as_string();
  // The size test keeps std::equal from reading past session_id. The cast matters where char is
  // signed: byte 0xC3 would otherwise compare as -61 against 195.
  if (sid_text.size() != session_id.size() ||
      !std::equal(sid_text.begin(), sid_text.end(), session_id.begin(),
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
    return false;
  const auto* jti = o.if_contains("jti");
  if (!jti || !jti->is_string()) return false;

  // Look-up and insertion share one lock, so two calls racing with the same token cannot both find
  // its jti absent.
  std::lock_guard lock(replay_mutex_);
  const std::int64_t now = clock_();
  // Dropping entries whose exp has been reached keeps the map from growing with every token ever
  // accepted.
  std::erase_if(replay_, [now](const auto& entry) { return entry.second <= now; });
  const std::string id(jti->as_string());
  if (replay_.contains(id)) return false;
  // Recorded only after every other check has passed, so a refused token does not use up its jti.
  replay_.emplace(id, expiry);
  return true;
}

}  // namespace corvane::parts::terminal_cap

/*
 * Checks how capability tokens are verified: the key derived from the agent secret, the tokens
 * accepted or refused, the single use of a token id and the clock. Issuer signs tokens with the
 * key taken from a verifier's key(), so the derivation is first compared with a published vector
 * and with OpenSSL's own HKDF. The verifiers that judge tokens get their time from a lambda, which
 * makes the expiry cases exact. Accepting a token uses up its jti, so the order of verify calls
 * matters and each token meant to pass needs an id not yet spent.
 */
#include "parts/terminal_cap.hpp"

#include "platform/base64.hpp"
#include "platform/text.hpp"
#include "settings.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <thread>

using corvane::parts::terminal_cap::HmacCapVerifier;
using corvane::parts::terminal_cap::hkdf_sha256;

namespace {

// Token parts carry no padding: a 32-byte signature becomes 43 characters, where padded base64
// would give 44.
std::string b64url(std::string_view in) {
  return corvane::platform::base64::encode(in, corvane::platform::base64::Alphabet::Url,
                                           corvane::platform::base64::Padding::Absent);
}

// HKDF through OpenSSL's own KDF, to check the verifier's derivation against.
std::array<std::uint8_t, 32> openssl_hkdf(std::string_view secret, std::string_view label) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // No salt is passed, so HKDF falls back to its default of zero bytes. The const_casts are needed
  // because OSSL_PARAM holds non-const pointers, though these inputs are only read. The end marker
  // is what stops OpenSSL from reading past the array.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(label.data()), label.size()),
      OSSL_PARAM_construct_end()};
  std::array<std::uint8_t, 32> out{};
  // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function with a result
  // and would also skip the two frees below.
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

// Fixed time for the tests; the literal 1800000060 in the claims further down is this plus 60
// seconds.
constexpr std::int64_t now = 1'800'000'000;

// Builds tokens the way the cloud's issuer does.
struct Issuer {
  std::array<std::uint8_t, 32> key;

  // The MAC covers the encoded text of both parts with the dot between them, not the decoded JSON,
  // so changing one character of either part invalidates the signature.
  std::string sign(std::string_view header_part, std::string_view claims_part) const {
    const std::string input = std::string(header_part) + "." + std::string(claims_part);
    unsigned char mac[32];
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), key.size(), reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac,
         &len);
    return b64url(std::string_view(reinterpret_cast<const char*>(mac), len));
  }
  std::string token(std::string_view claims_json, std::string_view header = R"({"alg":"HS256","typ":"CAP"})") const {
    const std::string h = b64url(header), c = b64url(claims_json);
    return h + "." + c + "." + sign(h, c);
  }
  // exp is text placed in the JSON without quotes, so a case can pass 1.9e9, a fraction or a value
  // with its own quotes. The doubled braces are fmt's escape for single ones.
  std::string claims(std::string_view sid, std::string_view jti, std::string exp = std::to_string(now + 60)) const {
    return fmt::format(R"({{"svc":"terminal","exp":{},"sid":"{}","jti":"{}"}})", exp, sid, jti);
  }
};

// The view does not own its bytes, so the string behind s must outlive the call that uses it.
terminal::BytesView bytes(std::string_view s) {
  return terminal::BytesView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace

TEST(CapKey, HkdfMatchesRfc5869AndOpenSsl) {
  // RFC 5869 test case 3: no salt, no info (first 32 bytes of the output).
  EXPECT_EQ(corvane::platform::text::to_hex(hkdf_sha256(std::string(22, '\x0b'), "")),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
  const std::string_view label = corvane::settings::cap_hkdf_label;
  // Both sides of the comparison below use the same label constant, so they would still agree if
  // its length changed; this check would not.
  ASSERT_EQ(label.size(), 18u);
  // The secrets are 14, 1 and 66 bytes long. HKDF feeds the secret to HMAC as the message, so the
  // last one runs past a 64-byte block.
  for (std::string_view secret : {"agent-secret-1", "s", "a much longer agent secret than the hash block of sixty-four bytes"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(HmacCapVerifier::from_agent_secret(secret)->key(), openssl_hkdf(secret, label));
  }
}

TEST(CapVerify, TokenTable) {
  const Issuer issuer{HmacCapVerifier::from_agent_secret("the-agent-secret")->key()};
  const std::string good = issuer.token(issuer.claims("sess-1", "j1"));
  // Splits at the first and the last dot, which gives header, claims and signature for a token
  // with exactly two dots.
  const auto parts_of = [](const std::string& t) {
    const auto a = t.find('.'), b = t.rfind('.');
    return std::array<std::string, 3>{t.substr(0, a), t.substr(a + 1, b - a - 1), t.substr(b + 1)};
  };
  const auto p = parts_of(good);
  std::string header_changed = good;
  header_changed[1] = header_changed[1] == 'A' ? 'B' : 'A';
  std::string sig_changed = good;
  // Picking B when the character is already A guarantees a real change. The fifth character from
  // the end is used because all six of its bits belong to the MAC, unlike those of the last one.
  sig_changed[good.size() - 5] = sig_changed[good.size() - 5] == 'A' ? 'B' : 'A';
  // 32 bytes are 43 characters: the last one carries 2 unused bits.
  std::string low_bits = good;
  {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const auto v = alphabet.find(low_bits.back());
    ASSERT_EQ(v % 4, 0u);
    // 43 characters hold 258 bits for 256 bits of MAC, so a proper last character has an index
    // divisible by 4. Setting the lowest bit, as in E (4) to F (5), leaves the decoded 32 bytes
    // the same, so only a strict decoder refuses it.
    low_bits.back() = alphabet[v | 1];
  }
  // A signature written in the standard alphabet: find a token whose signature has '-' or '_'.
  std::string standard_alphabet;
  for (int i = 0; standard_alphabet.empty() && i < 1000; ++i) {
    std::string t = issuer.token(issuer.claims("sess-1", "alpha" + std::to_string(i)));
    std::string sig = parts_of(t)[2];
    if (sig.find_first_of("-_") == std::string::npos) continue;
    const auto at = t.rfind('.');
    // Starts at the last dot so that the signed header and claims stay untouched and only the
    // spelling of the signature differs.
    for (std::size_t k = at; k < t.size(); ++k) {
      if (t[k] == '-') t[k] = '+';
      if (t[k] == '_') t[k] = '/';
    }
    standard_alphabet = t;
  }
  ASSERT_FALSE(standard_alphabet.empty());

  // sid is the session the verifier is asked about; the token carries its own in the claims, and
  // the two may differ.
  struct Case {
    std::string name;
    std::string sid;
    std::string token;
    bool accepted;
  };
  // An exp must be later than now: 1800000000 is refused and 1800000001 accepted. Repeating svc,
  // exp, sid or jti is meant to fail, while other claims may repeat or nest 5000 levels deep
  // without effect.
  const std::vector<Case> cases{
      {"valid", "sess-1", good, true},
      {"another session id", "sess-2", good, false},
      {"session id differs only in case", "Sess-1", issuer.token(issuer.claims("sess-1", "c1")), false},
      {"header changed", "sess-1", header_changed, false},
      {"signature changed", "sess-1", sig_changed, false},
      {"unused signature bits set", "sess-1", low_bits, false},
      {"signature padded", "sess-1", issuer.token(issuer.claims("sess-1", "pad")) + "=", false},
      {"standard alphabet", "sess-1", standard_alphabet, false},
      {"no signature", "sess-1", p[0] + "." + p[1] + ".", false},
      {"one dot", "sess-1", p[0] + "." + p[1], false},
      {"three dots", "sess-1", good + ".x", false},
      {"signed by another key", "sess-1",
       Issuer{HmacCapVerifier::from_agent_secret("other")->key()}.token(issuer.claims("sess-1", "k")), false},
      {"exp equal to now", "sess-1", issuer.token(issuer.claims("sess-1", "e0", std::to_string(now))), false},
      {"exp one second later", "sess-1", issuer.token(issuer.claims("sess-1", "e1", std::to_string(now + 1))), true},
      {"exp in the past", "sess-1", issuer.token(issuer.claims("sess-1", "e2", "-5")), false},
      {"exp with exponent", "sess-1", issuer.token(issuer.claims("sess-1", "e3", "1.9e9")), false},
      {"exp with fraction", "sess-1", issuer.token(issuer.claims("sess-1", "e4", "1900000000.0")), false},
      {"exp as a string", "sess-1", issuer.token(issuer.claims("sess-1", "e5", "\"1900000000\"")), false},
      {"exp above the signed range", "sess-1", issuer.token(issuer.claims("sess-1", "e6", "9223372036854775808")), false},
      {"exp at the signed maximum", "sess-1", issuer.token(issuer.claims("sess-1", "e7", "9223372036854775807")), true},
      {"svc Terminal", "sess-1",
       issuer.token(R"({"svc":"Terminal","exp":1800000060,"sid":"sess-1","jti":"s1"})"), false},
      {"svc missing", "sess-1", issuer.token(R"({"exp":1800000060,"sid":"sess-1","jti":"s2"})"), false},
      {"jti not a string", "sess-1", issuer.token(R"({"svc":"terminal","exp":1800000060,"sid":"sess-1","jti":7})"),
       false},
      {"claims ignored beyond the four", "sess-1",
       issuer.token(R"({"svc":"terminal","exp":1800000060,"sid":"sess-1","jti":"x1","sub":"u","n":[1,{}]})"), true},
      {"white space around the claims", "sess-1",
       issuer.token(" \n{\"svc\":\"terminal\",\"exp\":1800000060,\"sid\":\"sess-1\",\"jti\":\"x2\"}\t "), true},
      {"text after the claims", "sess-1",
       issuer.token(R"({"svc":"terminal","exp":1800000060,"sid":"sess-1","jti":"x3"} {})"), false},
      {"claims not an object", "sess-1", issuer.token(R"(["terminal"])"), false},
      {"claims not JSON", "sess-1", issuer.token("svc=terminal"), false},
      {"a claim given twice", "sess-1",
       issuer.token(R"({"svc":"terminal","exp":1800000060,"sid":"other","sid":"sess-1","jti":"x4"})"), false},
      {"each of the four given twice", "sess-1",
       issuer.token(R"({"svc":"terminal","exp":1800000060,"sid":"sess-1","jti":"x5","jti":"x6"})"), false},
      {"an ignored claim repeating its own keys", "sess-1",
       issuer.token(R"({"svc":"terminal","exp":1800000060,"sid":"sess-1","jti":"x7","ext":{"a":1,"a":2,"sid":"x","sid":"y"}})"),
       true},
      {"an ignored claim given twice", "sess-1",
       issuer.token(R"({"n":1,"svc":"terminal","exp":1800000060,"sid":"sess-1","jti":"x8","n":2})"), true},
      {"an ignored claim nested deeply", "sess-1",
       issuer.token(R"({"svc":"terminal","exp":1800000060,"sid":"sess-1","jti":"x9","deep":)" + std::string(5000, '[') +
                    std::string(5000, ']') + "}"),
       true},
      {"a read claim holding an object", "sess-1",
       issuer.token(R"({"svc":{"svc":"terminal"},"exp":1800000060,"sid":"sess-1","jti":"x10"})"), false},
      {"token not UTF-8", "sess-1", good + "\xff", false},
      {"empty token", "sess-1", "", false},
  };
  // Must use the same secret as issuer above, or the cases expected to pass would fail on their
  // signature.
  auto verifier = HmacCapVerifier::from_agent_secret("the-agent-secret", [] { return now; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verifier->verify(bytes(c.sid), bytes(c.token)), c.accepted);
  }
  EXPECT_FALSE(verifier->identity_of(bytes(good)));
}

TEST(CapVerify, TokenIdIsUsableOnceUntilItExpires) {
  // Captured by reference below, so assigning to it moves the verifier's time.
  std::int64_t clock = now;
  auto verifier = HmacCapVerifier::from_agent_secret("s3cret", [&] { return clock; });
  const Issuer issuer{verifier->key()};
  const std::string first = issuer.token(issuer.claims("a", "same-jti", std::to_string(now + 10)));
  EXPECT_TRUE(verifier->verify(bytes("a"), bytes(first)));
  EXPECT_FALSE(verifier->verify(bytes("a"), bytes(first))) << "replayed";
  // Another token with the same id, for another session, is a replay too.
  const std::string again = issuer.token(issuer.claims("b", "same-jti", std::to_string(now + 100)));
  EXPECT_FALSE(verifier->verify(bytes("b"), bytes(again)));
  // Once the first has expired its id is forgotten.
  clock = now + 10;
  // At now + 10 the first token's exp equals the time, which already counts as expired, while this
  // one has 90 seconds left. Its refusal above must not have kept the id in use until now + 100.
  EXPECT_TRUE(verifier->verify(bytes("b"), bytes(again)));
  // A new verifier starts with an empty cache.
  auto fresh = HmacCapVerifier::from_agent_secret("s3cret", [&] { return clock; });
  // The first verifier has just spent this token, so passing here shows that used ids belong to
  // one verifier object.
  EXPECT_TRUE(fresh->verify(bytes("b"), bytes(again)));
}

TEST(CapVerify, ConcurrentUsesAcceptATokenOnce) {
  auto verifier = HmacCapVerifier::from_agent_secret("s3cret", [] { return now; });
  const Issuer issuer{verifier->key()};
  const std::string token = issuer.token(issuer.claims("a", "race"));
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // Eight threads make 400 calls with one token. If checking an id and recording it were not a
      // single step, two threads could both be accepted. The counter is atomic because all the
      // threads add to it.
      for (int k = 0; k < 50; ++k) accepted += verifier->verify(bytes("a"), bytes(token)) ? 1 : 0;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
}

TEST(CapClock, NowUnixIsTheSystemClock) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const auto n = corvane::parts::terminal_cap::now_unix();
  EXPECT_GE(n, before);
  // The second may turn over between the two readings, so n can be above before; 5 seconds leaves
  // room for a slow machine.
  EXPECT_LE(n, before + 5);
}

#include "terminal/noise.hpp"

#include "platform/random.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <limits>

namespace terminal {

std::string NoiseError::display() const {
  switch (kind_) {
    case Kind::InvalidParams: return "invalid noise params";
    case Kind::Implementation: return fmt::format("noise: {}", what_);
  }
  return {};
}

std::string NoiseError::debug() const {
  static constexpr std::array<std::string_view, 2> names{"InvalidParams", "Implementation"};
  return corvane::platform::text::debug_form<Kind::Implementation>(kind_, names, display());
}

namespace {

using noise_detail::CipherState;
using noise_detail::Hash;
using noise_detail::Key;
using noise_detail::SymmetricState;

constexpr std::size_t blake2s_block_len = 64;

NoiseError fail(std::string_view what) { return NoiseError::implementation(std::string(what)); }

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Hash blake2s(std::initializer_list<BytesView> parts) {
  static const EVP_MD* md = EVP_blake2s256();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Hash out{};
  unsigned len = 0;
  // A failure here means OpenSSL itself is unusable: a broken set-up, not bad input.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw std::runtime_error("BLAKE2s-256 unavailable");
  for (auto p : parts)
    if (!p.empty()) EVP_DigestUpdate(ctx.get(), p.data(), p.size());
  EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  return out;
}

Hash hmac_blake2s(BytesView key, std::initializer_list<BytesView> data) {
  std::array<std::uint8_t, blake2s_block_len> k{};
  if (key.size() > blake2s_block_len) {
    const Hash hk = blake2s({key});
    std::memcpy(k.data(), hk.data(), hk.size());
  } else if (!key.empty()) {
    std::memcpy(k.data(), key.data(), key.size());
  }
  std::array<std::uint8_t, blake2s_block_len> ipad{}, opad{};
  for (std::size_t i = 0; i < blake2s_block_len; ++i) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  static const EVP_MD* md = EVP_blake2s256();
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw std::runtime_error("BLAKE2s-256 unavailable");
  EVP_DigestUpdate(ctx.get(), ipad.data(), ipad.size());
  for (auto d : data)
    if (!d.empty()) EVP_DigestUpdate(ctx.get(), d.data(), d.size());
  Hash inner{};
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), inner.data(), &len);
  return blake2s({opad, inner});
}

// Noise's HKDF with two outputs.
std::pair<Hash, Hash> hkdf2(const Hash& ck, BytesView ikm) {
  const Hash temp = hmac_blake2s(ck, {ikm});
  const std::uint8_t one = 1, two = 2;
  const Hash out1 = hmac_blake2s(temp, {BytesView(&one, 1)});
  const Hash out2 = hmac_blake2s(temp, {out1, BytesView(&two, 1)});
  return {out1, out2};
}

std::expected<Pkey, NoiseError> private_pkey(BytesView priv) {
  if (priv.size() != noise_key_len) return std::unexpected(fail("private key must be 32 bytes"));
  Pkey p(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!p) return std::unexpected(fail("unusable X25519 private key"));
  return p;
}

std::expected<Bytes, NoiseError> raw_public(EVP_PKEY* p) {
  Bytes pub(noise_key_len);
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(p, pub.data(), &len) != 1 || len != noise_key_len)
    return std::unexpected(fail("cannot read X25519 public key"));
  return pub;
}

std::expected<Bytes, NoiseError> dh(BytesView priv, BytesView pub) {
  auto sk = private_pkey(priv);
  if (!sk) return std::unexpected(sk.error());
  if (pub.size() != noise_key_len) return std::unexpected(fail("public key must be 32 bytes"));
  Pkey pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()));
  if (!pk) return std::unexpected(fail("unusable X25519 public key"));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(sk->get(), nullptr));
  Bytes out(noise_key_len);
  std::size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pk.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != noise_key_len) {
    ERR_clear_error();
    return std::unexpected(fail("X25519 key agreement failed"));
  }
  return out;
}

std::expected<Bytes, NoiseError> fresh_private_key() {
  auto kp = generate_keypair();
  if (!kp) return std::unexpected(kp.error());
  return std::move(kp->private_key);
}

}  // namespace

// The private key is 32 bytes of the kernel's generator (X25519 clamps any 32 bytes into a
// valid scalar), so that a key pair does not build OpenSSL's whole random state on its own;
// OpenSSL's generator serves only where the kernel refuses.
std::expected<AgentKeypair, NoiseError> generate_keypair() {
  AgentKeypair kp;
  kp.private_key.resize(noise_key_len);
  if (!corvane::platform::random::fill(kp.private_key) &&
      RAND_priv_bytes(kp.private_key.data(), static_cast<int>(kp.private_key.size())) != 1) {
    ERR_clear_error();
    return std::unexpected(fail("X25519 key generation failed"));
  }
  auto pub = public_key_of(kp.private_key);
  if (!pub) return std::unexpected(pub.error());
  kp.public_key = std::move(*pub);
  return kp;
}

std::expected<Bytes, NoiseError> public_key_of(BytesView private_key) {
  auto sk = private_pkey(private_key);
  if (!sk) return std::unexpected(sk.error());
  return raw_public(sk->get());
}

namespace noise_detail {

struct CipherState::Ctx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Key k{};
  int keyed_for = -1;  // the direction (1 encrypt, 0 decrypt) the context holds the key for
  ~Ctx() { EVP_CIPHER_CTX_free(ctx); }

  // Sets the nonce; the cipher and key are set again only when they changed.
  bool start(const std::uint8_t* iv, int enc) {
    if (keyed_for == enc) return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, enc) == 1;
    keyed_for = -1;
    if (EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, k.data(), iv, enc) != 1) return false;
    keyed_for = enc;
    return true;
  }
};

CipherState::CipherState() : ctx_(std::make_unique<Ctx>()) {}
CipherState::~CipherState() = default;
CipherState::CipherState(CipherState&&) noexcept = default;
CipherState& CipherState::operator=(CipherState&&) noexcept = default;

void CipherState::initialize_key(const Key& k) {
  ctx_->k = k;
  ctx_->keyed_for = -1;
  has_key_ = true;
  n_ = 0;
}

namespace {
// ChaCha20-Poly1305 nonce: 32 zero bits, then the counter little-endian.
std::array<std::uint8_t, 12> nonce_bytes(std::uint64_t n) {
  std::array<std::uint8_t, 12> iv{};
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return iv;
}
}  // namespace

std::expected<std::size_t, NoiseError> CipherState::encrypt_to(BytesView ad, BytesView plaintext,
                                                               std::span<std::uint8_t> out) {
  const std::size_t total = plaintext.size() + (has_key_ ? noise_tag_len : 0);
  if (out.size() < total) return std::unexpected(fail("output buffer too small"));
  if (!has_key_) {
    if (!plaintext.empty() && out.data() != plaintext.data())
      std::memmove(out.data(), plaintext.data(), plaintext.size());
    return total;
  }
  if (n_ == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(fail("nonce exhausted"));
  if (!ctx_->ctx) return std::unexpected(fail("cipher context unavailable"));
  const auto iv = nonce_bytes(n_);
  int len = 0;
  std::uint8_t dummy = 0;
  EVP_CIPHER_CTX* c = ctx_->ctx;
  bool ok = ctx_->start(iv.data(), 1);
  if (ok && !ad.empty()) ok = EVP_CipherUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  if (ok && !plaintext.empty())
    ok = EVP_CipherUpdate(c, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1;
  if (ok) ok = EVP_CipherFinal_ex(c, plaintext.empty() ? &dummy : out.data() + plaintext.size(), &len) == 1;
  if (ok)
    ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, noise_tag_len, out.data() + plaintext.size()) == 1;
  if (!ok) {
    ERR_clear_error();
    ctx_->keyed_for = -1;
    return std::unexpected(fail("encryption failed"));
  }
  ++n_;
  return total;
}

std::expected<std::size_t, NoiseError> CipherState::decrypt_to(BytesView ad, BytesView ciphertext,
                                                               std::span<std::uint8_t> out) {
  if (!has_key_) {
    if (out.size() < ciphertext.size()) return std::unexpected(fail("output buffer too small"));
    if (!ciphertext.empty() && out.data() != ciphertext.data())
      std::memmove(out.data(), ciphertext.data(), ciphertext.size());
    return ciphertext.size();
  }
  if (ciphertext.size() < noise_tag_len) return std::unexpected(fail("ciphertext shorter than its tag"));
  const std::size_t body = ciphertext.size() - noise_tag_len;
  if (out.size() < body) return std::unexpected(fail("output buffer too small"));
  if (n_ == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(fail("nonce exhausted"));
  if (!ctx_->ctx) return std::unexpected(fail("cipher context unavailable"));
  const auto iv = nonce_bytes(n_);
  // The tag is copied first: the output may be the ciphertext's own buffer.
  std::array<std::uint8_t, noise_tag_len> tag{};
  std::memcpy(tag.data(), ciphertext.data() + body, noise_tag_len);
  int len = 0;
  std::uint8_t dummy = 0;
  EVP_CIPHER_CTX* c = ctx_->ctx;
  bool ok = ctx_->start(iv.data(), 0);
  if (ok && !ad.empty()) ok = EVP_CipherUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  if (ok && body) ok = EVP_CipherUpdate(c, out.data(), &len, ciphertext.data(), static_cast<int>(body)) == 1;
  if (ok) ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, noise_tag_len, tag.data()) == 1;
  const bool authentic = ok && EVP_CipherFinal_ex(c, body ? out.data() + body : &dummy, &len) == 1;
  if (!authentic) {
    ERR_clear_error();
    ctx_->keyed_for = -1;
    // A forged message leaves no unauthenticated plaintext behind.
    OPENSSL_cleanse(out.data(), body);
    return std::unexpected(fail("decryption failed"));
  }
  ++n_;
  return body;
}

std::expected<Bytes, NoiseError> CipherState::encrypt_with_ad(BytesView ad, BytesView plaintext) {
  Bytes out(plaintext.size() + (has_key_ ? noise_tag_len : 0));
  auto n = encrypt_to(ad, plaintext, out);
  if (!n) return std::unexpected(n.error());
  return out;
}

std::expected<Bytes, NoiseError> CipherState::decrypt_with_ad(BytesView ad, BytesView ciphertext) {
  if (has_key_ && ciphertext.size() < noise_tag_len)
    return std::unexpected(fail("ciphertext shorter than its tag"));
  Bytes out(has_key_ ? ciphertext.size() - noise_tag_len : ciphertext.size());
  auto n = decrypt_to(ad, ciphertext, out);
  if (!n) return std::unexpected(n.error());
  return out;
}

void SymmetricState::initialize(std::string_view protocol_name) {
  const BytesView name(reinterpret_cast<const std::uint8_t*>(protocol_name.data()), protocol_name.size());
  if (name.size() <= h.size()) {
    h.fill(0);
    std::memcpy(h.data(), name.data(), name.size());
  } else {
    h = blake2s({name});
  }
  ck = h;
  cs = CipherState();
}

void SymmetricState::mix_key(BytesView ikm) {
  auto [new_ck, temp_k] = hkdf2(ck, ikm);
  ck = new_ck;
  cs.initialize_key(temp_k);
}

void SymmetricState::mix_hash(BytesView data) { h = blake2s({h, data}); }

std::expected<Bytes, NoiseError> SymmetricState::encrypt_and_hash(BytesView plaintext) {
  auto ct = cs.encrypt_with_ad(h, plaintext);
  if (ct) mix_hash(*ct);
  return ct;
}

std::expected<Bytes, NoiseError> SymmetricState::decrypt_and_hash(BytesView ciphertext) {
  auto pt = cs.decrypt_with_ad(h, ciphertext);
  if (pt) mix_hash(ciphertext);
  return pt;
}

std::pair<CipherState, CipherState> SymmetricState::split() const {
  auto [k1, k2] = hkdf2(ck, {});
  CipherState c1, c2;
  c1.initialize_key(k1);
  c2.initialize_key(k2);
  return {std::move(c1), std::move(c2)};
}

}  // namespace noise_detail

std::expected<Bytes, NoiseError> NoiseSession::seal(BytesView plaintext) {
  if (plaintext.size() > noise_max_plaintext_len)
    return std::unexpected(fail(fmt::format("message too long: {} > {} bytes", plaintext.size(), noise_max_plaintext_len)));
  return send_.encrypt_with_ad({}, plaintext);
}

std::expected<Bytes, NoiseError> NoiseSession::open(BytesView ciphertext) {
  if (ciphertext.size() < noise_tag_len || ciphertext.size() > noise_max_message_len)
    return std::unexpected(fail(fmt::format("invalid message length {}", ciphertext.size())));
  return recv_.decrypt_with_ad({}, ciphertext);
}

std::expected<std::size_t, NoiseError> NoiseSession::seal_to(BytesView plaintext, std::span<std::uint8_t> out) {
  if (plaintext.size() > noise_max_plaintext_len)
    return std::unexpected(fail(fmt::format("message too long: {} > {} bytes", plaintext.size(), noise_max_plaintext_len)));
  return send_.encrypt_to({}, plaintext, out);
}

std::expected<std::size_t, NoiseError> NoiseSession::open_to(BytesView ciphertext, std::span<std::uint8_t> out) {
  if (ciphertext.size() < noise_tag_len || ciphertext.size() > noise_max_message_len)
    return std::unexpected(fail(fmt::format("invalid message length {}", ciphertext.size())));
  return recv_.decrypt_to({}, ciphertext, out);
}

std::expected<ResponderHandshake, NoiseError> ResponderHandshake::create(BytesView static_private_key) {
  return create_for_test(static_private_key, {}, std::nullopt);
}

std::expected<ResponderHandshake, NoiseError> ResponderHandshake::create_for_test(
    BytesView static_private_key, BytesView prologue, std::optional<BytesView> ephemeral_private) {
  auto s_pub = public_key_of(static_private_key);
  if (!s_pub) return std::unexpected(s_pub.error());
  ResponderHandshake hs;
  hs.ss_.initialize(noise_protocol_name);
  hs.ss_.mix_hash(prologue);
  hs.ss_.mix_hash(*s_pub);  // pre-message "<- s"
  hs.s_priv_.assign(static_private_key.begin(), static_private_key.end());
  if (ephemeral_private) {
    if (!public_key_of(*ephemeral_private)) return std::unexpected(NoiseError::invalid_params());
    hs.e_priv_.assign(ephemeral_private->begin(), ephemeral_private->end());
  }
  return hs;
}

std::expected<void, NoiseError> ResponderHandshake::read_initiator_msg(BytesView message) {
  if (step_ != Step::ReadInitiator) return std::unexpected(fail("handshake message out of order"));
  if (message.size() > noise_max_message_len) return std::unexpected(fail("handshake message too long"));
  if (message.size() < noise_key_len + noise_tag_len) return std::unexpected(fail("handshake message too short"));
  // Work on a copy so a failed message leaves this handshake as it was.
  noise_detail::SymmetricState ss;
  ss.ck = ss_.ck;
  ss.h = ss_.h;
  const BytesView re = message.first(noise_key_len);
  ss.mix_hash(re);                                 // e
  auto es = dh(s_priv_, re);                       // es
  if (!es) return std::unexpected(es.error());
  ss.mix_key(*es);
  auto payload = ss.decrypt_and_hash(message.subspan(noise_key_len));
  if (!payload) return std::unexpected(payload.error());
  ss_ = std::move(ss);
  re_.assign(re.begin(), re.end());
  step_ = Step::WriteResponse;
  return {};
}

std::expected<Bytes, NoiseError> ResponderHandshake::write_response_msg(BytesView payload) {
  if (step_ != Step::WriteResponse) return std::unexpected(fail("handshake message out of order"));
  if (payload.size() > noise_max_message_len - noise_key_len - noise_tag_len)
    return std::unexpected(fail("handshake payload too long"));
  if (e_priv_.empty()) {
    auto e = fresh_private_key();
    if (!e) return std::unexpected(e.error());
    e_priv_ = std::move(*e);
  }
  auto e_pub = public_key_of(e_priv_);
  if (!e_pub) return std::unexpected(e_pub.error());
  Bytes out = *e_pub;
  ss_.mix_hash(*e_pub);                            // e
  auto ee = dh(e_priv_, re_);                      // ee
  if (!ee) return std::unexpected(ee.error());
  ss_.mix_key(*ee);
  auto ct = ss_.encrypt_and_hash(payload);
  if (!ct) return std::unexpected(ct.error());
  out.insert(out.end(), ct->begin(), ct->end());
  step_ = Step::Done;
  return out;
}

std::expected<NoiseSession, NoiseError> ResponderHandshake::into_transport() && {
  if (step_ != Step::Done) return std::unexpected(fail("handshake not finished"));
  auto [c1, c2] = ss_.split();
  return NoiseSession(std::move(c2), std::move(c1));
}

std::expected<InitiatorHandshake, NoiseError> InitiatorHandshake::create(BytesView responder_public_key,
                                                                         BytesView prologue,
                                                                         std::optional<BytesView> ephemeral_private) {
  if (responder_public_key.size() != noise_key_len) return std::unexpected(NoiseError::invalid_params());
  InitiatorHandshake hs;
  hs.ss_.initialize(noise_protocol_name);
  hs.ss_.mix_hash(prologue);
  hs.ss_.mix_hash(responder_public_key);
  hs.rs_.assign(responder_public_key.begin(), responder_public_key.end());
  if (ephemeral_private) {
    hs.e_priv_.assign(ephemeral_private->begin(), ephemeral_private->end());
  } else {
    auto e = fresh_private_key();
    if (!e) return std::unexpected(e.error());
    hs.e_priv_ = std::move(*e);
  }
  return hs;
}

std::expected<Bytes, NoiseError> InitiatorHandshake::write_first_msg(BytesView payload) {
  if (step_ != Step::WriteFirst) return std::unexpected(fail("handshake message out of order"));
  auto e_pub = public_key_of(e_priv_);
  if (!e_pub) return std::unexpected(e_pub.error());
  Bytes out = *e_pub;
  ss_.mix_hash(*e_pub);
  auto es = dh(e_priv_, rs_);
  if (!es) return std::unexpected(es.error());
  ss_.mix_key(*es);
  auto ct = ss_.encrypt_and_hash(payload);
  if (!ct) return std::unexpected(ct.error());
  out.insert(out.end(), ct->begin(), ct->end());
  step_ = Step::ReadResponse;
  return out;
}

std::expected<Bytes, NoiseError> InitiatorHandshake::read_response_msg(BytesView message) {
  if (step_ != Step::ReadResponse) return std::unexpected(fail("handshake message out of order"));
  if (message.size() < noise_key_len + noise_tag_len || message.size() > noise_max_message_len)
    return std::unexpected(fail("invalid handshake message length"));
  const BytesView re = message.first(noise_key_len);
  ss_.mix_hash(re);
  auto ee = dh(e_priv_, re);
  if (!ee) return std::unexpected(ee.error());
  ss_.mix_key(*ee);
  auto payload = ss_.decrypt_and_hash(message.subspan(noise_key_len));
  if (!payload) return std::unexpected(payload.error());
  step_ = Step::Done;
  return payload;
}

std::expected<NoiseSession, NoiseError> InitiatorHandshake::into_transport() && {
  if (step_ != Step::Done) return std::unexpected(fail("handshake not finished"));
  auto [c1, c2] = ss_.split();
  return NoiseSession(std::move(c1), std::move(c2));
}

}  // namespace terminal

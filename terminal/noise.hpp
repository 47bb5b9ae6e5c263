#pragma once
// Noise_NK_25519_ChaChaPoly_BLAKE2s on OpenSSL: the responder handshake the agent
// plays, the transport session it turns into, and the initiator role for tests and tools.
#include "terminal/frame.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace terminal {

inline constexpr std::string_view noise_protocol_name = "Noise_NK_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::size_t noise_max_message_len = 65535;
inline constexpr std::size_t noise_tag_len = 16;
inline constexpr std::size_t noise_max_plaintext_len = noise_max_message_len - noise_tag_len;
inline constexpr std::size_t noise_key_len = 32;

class NoiseError {
 public:
  enum class Kind { InvalidParams, Implementation };

  static NoiseError invalid_params() { return NoiseError(Kind::InvalidParams, {}); }
  static NoiseError implementation(std::string what) { return NoiseError(Kind::Implementation, std::move(what)); }

  Kind kind() const { return kind_; }
  std::string display() const;
  std::string debug() const;

 private:
  NoiseError(Kind k, std::string what) : kind_(k), what_(std::move(what)) {}
  Kind kind_;
  std::string what_;
};

// The agent's static X25519 key pair.
struct AgentKeypair {
  Bytes private_key;
  Bytes public_key;
};

// A fresh key pair from the system's secure random source.
std::expected<AgentKeypair, NoiseError> generate_keypair();
// The X25519 public key of a 32-byte private key.
std::expected<Bytes, NoiseError> public_key_of(BytesView private_key);

namespace noise_detail {
using Key = std::array<std::uint8_t, 32>;
using Hash = std::array<std::uint8_t, 32>;

// One direction's key and implicit message counter.
class CipherState {
 public:
  CipherState();
  ~CipherState();
  CipherState(CipherState&&) noexcept;
  CipherState& operator=(CipherState&&) noexcept;

  void initialize_key(const Key& k);
  std::uint64_t nonce() const { return n_; }
  std::expected<Bytes, NoiseError> encrypt_with_ad(BytesView ad, BytesView plaintext);
  std::expected<Bytes, NoiseError> decrypt_with_ad(BytesView ad, BytesView ciphertext);
  // The same into the caller's buffer, which may be the input itself (no other overlap);
  // the number of octets written. A failed decryption leaves the counter unchanged.
  std::expected<std::size_t, NoiseError> encrypt_to(BytesView ad, BytesView plaintext, std::span<std::uint8_t> out);
  std::expected<std::size_t, NoiseError> decrypt_to(BytesView ad, BytesView ciphertext, std::span<std::uint8_t> out);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  bool has_key_ = false;
  std::uint64_t n_ = 0;
};

// The chaining key, handshake hash and the cipher state keyed during a handshake.
struct SymmetricState {
  Hash ck{};
  Hash h{};
  CipherState cs;

  void initialize(std::string_view protocol_name);
  void mix_key(BytesView ikm);
  void mix_hash(BytesView data);
  std::expected<Bytes, NoiseError> encrypt_and_hash(BytesView plaintext);
  std::expected<Bytes, NoiseError> decrypt_and_hash(BytesView ciphertext);
  std::pair<CipherState, CipherState> split() const;
};
}  // namespace noise_detail

// Transport state: one sending and one receiving cipher state.
class NoiseSession {
 public:
  NoiseSession(noise_detail::CipherState send, noise_detail::CipherState recv)
      : send_(std::move(send)), recv_(std::move(recv)) {}

  // Ciphertext of plaintext.size() + 16 bytes; plaintexts over 65,519 bytes fail.
  std::expected<Bytes, NoiseError> seal(BytesView plaintext);
  // Plaintext of a 16..65,535-byte ciphertext; a failure leaves the counter unchanged.
  std::expected<Bytes, NoiseError> open(BytesView ciphertext);
  // Both into the caller's buffer, reused from message to message: `out` holds at least
  // the result (plaintext + 16, ciphertext - 16 octets) and may be the input itself.
  // The number of octets written.
  std::expected<std::size_t, NoiseError> seal_to(BytesView plaintext, std::span<std::uint8_t> out);
  std::expected<std::size_t, NoiseError> open_to(BytesView ciphertext, std::span<std::uint8_t> out);

 private:
  noise_detail::CipherState send_;
  noise_detail::CipherState recv_;
};

// The responder side of NK: reads "e, es", answers "e, ee".
class ResponderHandshake {
 public:
  // Production form: empty prologue and a fresh ephemeral key.
  static std::expected<ResponderHandshake, NoiseError> create(BytesView static_private_key);
  // Fixed prologue and ephemeral key, for reproducing published vectors in tests.
  static std::expected<ResponderHandshake, NoiseError> create_for_test(BytesView static_private_key,
                                                                       BytesView prologue,
                                                                       std::optional<BytesView> ephemeral_private);

  std::expected<void, NoiseError> read_initiator_msg(BytesView message);
  std::expected<Bytes, NoiseError> write_response_msg() { return write_response_msg(BytesView{}); }
  std::expected<Bytes, NoiseError> write_response_msg(BytesView payload);
  std::expected<NoiseSession, NoiseError> into_transport() &&;
  const noise_detail::Hash& handshake_hash() const { return ss_.h; }

 private:
  enum class Step { ReadInitiator, WriteResponse, Done };
  ResponderHandshake() = default;

  noise_detail::SymmetricState ss_;
  Bytes s_priv_;
  Bytes e_priv_;  // empty: generate when the response is written
  Bytes re_;
  Step step_ = Step::ReadInitiator;
};

// The initiator side of NK, as a browser plays it; the agent itself never initiates.
class InitiatorHandshake {
 public:
  static std::expected<InitiatorHandshake, NoiseError> create(BytesView responder_public_key, BytesView prologue = {},
                                                              std::optional<BytesView> ephemeral_private = {});

  std::expected<Bytes, NoiseError> write_first_msg(BytesView payload = {});
  // The responder's payload.
  std::expected<Bytes, NoiseError> read_response_msg(BytesView message);
  std::expected<NoiseSession, NoiseError> into_transport() &&;
  const noise_detail::Hash& handshake_hash() const { return ss_.h; }

 private:
  enum class Step { WriteFirst, ReadResponse, Done };
  InitiatorHandshake() = default;

  noise_detail::SymmetricState ss_;
  Bytes rs_;
  Bytes e_priv_;
  Step step_ = Step::WriteFirst;
};

}  // namespace terminal

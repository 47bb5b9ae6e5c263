#pragma once
// Wire formats of the terminal tunnel: envelopes, app frames and the fragment joiner.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace terminal {

using Bytes = std::vector<std::uint8_t>;
using BytesView = std::span<const std::uint8_t>;
using TunnelId = std::array<std::uint8_t, 16>;

inline constexpr std::size_t envelope_header_len = 22;
inline constexpr std::uint8_t envelope_version = 2;
inline constexpr std::size_t app_frame_header_len = 3;
inline constexpr std::size_t max_session_id_len = 32;
inline constexpr std::size_t reassembly_cap = 1'048'576;
// Bounds on everything one tunnel's reassembler holds at once, whatever the keys:
// pending bytes in all buffers together, and the number of pending buffers.
inline constexpr std::size_t reassembly_tunnel_cap = 2 * reassembly_cap;
inline constexpr std::size_t reassembly_max_keys = 32;

class FrameError {
 public:
  enum class Kind { BufferTooShort, UnknownEnvelopeKind, UnknownAppFrameType, SessionIdTooLong, ReassemblyCapExceeded };

  static FrameError buffer_too_short(std::size_t need, std::size_t got) { return {Kind::BufferTooShort, need, got}; }
  static FrameError unknown_envelope_kind(std::uint8_t raw) { return {Kind::UnknownEnvelopeKind, raw, 0}; }
  static FrameError unknown_app_frame_type(std::uint8_t raw) { return {Kind::UnknownAppFrameType, raw, 0}; }
  static FrameError session_id_too_long(std::size_t len) { return {Kind::SessionIdTooLong, len, 0}; }
  static FrameError reassembly_cap_exceeded(std::size_t cap) { return {Kind::ReassemblyCapExceeded, cap, 0}; }

  Kind kind() const { return kind_; }
  std::string display() const;
  std::string debug() const;
  bool operator==(const FrameError&) const = default;

 private:
  FrameError(Kind k, std::size_t a, std::size_t b) : kind_(k), a_(a), b_(b) {}
  Kind kind_;
  std::size_t a_;
  std::size_t b_;
};

// Wire value = enumerator value + 1.
enum class EnvelopeKind : std::uint8_t { Handshake, Transport, CloseTunnel };

// A decoded envelope; the payload views the bytes it was decoded from.
struct Envelope {
  std::uint8_t version = envelope_version;
  EnvelopeKind kind = EnvelopeKind::Handshake;
  TunnelId tunnel_id{};
  std::uint32_t client_tag = 0;
  BytesView payload;
};

Bytes encode_envelope(EnvelopeKind kind, const TunnelId& tunnel_id, std::uint32_t client_tag, BytesView payload);
// Writes the 22 header bytes of an envelope at `out`.
void put_envelope_header(std::uint8_t* out, EnvelopeKind kind, const TunnelId& tunnel_id, std::uint32_t client_tag);
std::expected<Envelope, FrameError> decode_envelope(BytesView bytes);

// Wire value = enumerator value + 1.
enum class AppFrameKind : std::uint8_t { Data, Open, Resize, Close, Ping, OpenAck };

struct AppFrame {
  Bytes session_id;
  Bytes payload;
  bool more = false;
  AppFrameKind kind = AppFrameKind::Data;

  static std::expected<Bytes, FrameError> encode(const AppFrame& frame);
  static std::expected<AppFrame, FrameError> decode(BytesView bytes);
  bool operator==(const AppFrame&) const = default;
};

// Writes an app frame's header and session id (at most 32 bytes) at `out`; returns their length.
std::size_t put_app_frame_header(std::uint8_t* out, AppFrameKind kind, bool more, BytesView session_id);

// Joins the fragments of one tunnel's app frames, per (session id, kind), each
// pending buffer bounded by the cap; all pending buffers together are bounded by
// the total cap and their number by max_keys, so a peer cannot grow the state by
// spreading fragments over many keys.
class Reassembler {
 public:
  explicit Reassembler(std::size_t cap = reassembly_cap, std::size_t total_cap = reassembly_tunnel_cap,
                       std::size_t max_keys = reassembly_max_keys)
      : cap_(cap), total_cap_(total_cap), max_keys_(max_keys) {}

  // A complete frame, nullopt while fragments are pending, or the cap error (which
  // drops that key's buffer; passing the total or the key bound reports the total cap).
  std::expected<std::optional<AppFrame>, FrameError> push(AppFrame frame);
  void reset() {
    pending_.clear();
    total_ = 0;
  }
  std::size_t pending_keys() const { return pending_.size(); }
  std::size_t pending_bytes() const { return total_; }

 private:
  std::size_t cap_;
  std::size_t total_cap_;
  std::size_t max_keys_;
  std::size_t total_ = 0;
  std::map<std::pair<Bytes, AppFrameKind>, Bytes> pending_;
};

// Big-endian helpers shared by the decoders.
inline std::uint16_t read_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((std::uint16_t{p[0]} << 8) | p[1]);
}
inline std::uint32_t read_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace terminal

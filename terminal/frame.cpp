#include "terminal/frame.hpp"

#include "platform/text.hpp"

#include <fmt/format.h>

#include <cstring>

namespace terminal {

std::string FrameError::display() const {
  // Only BufferTooShort uses both numbers, the needed and the actual size; the other kinds leave
  // b_ at 0.
  switch (kind_) {
    case Kind::BufferTooShort: return fmt::format("buffer too short: need {} bytes, got {}", a_, b_);
    case Kind::UnknownEnvelopeKind: return fmt::format("unknown envelope kind {}", a_);
    case Kind::UnknownAppFrameType: return fmt::format("unknown app-frame type {}", a_);
    case Kind::SessionIdTooLong: return fmt::format("session id too long: {} > {}", a_, max_session_id_len);
    case Kind::ReassemblyCapExceeded: return fmt::format("reassembled frame exceeded cap of {} bytes", a_);
  }
  return {};
}

std::string FrameError::debug() const {
  static constexpr std::array<std::string_view, 5> names{"BufferTooShort", "UnknownEnvelopeKind", "UnknownAppFrameType",
                                                         "SessionIdTooLong", "ReassemblyCapExceeded"};
  return corvane::platform::text::debug_form<Kind::ReassemblyCapExceeded>(kind_, names, display());
}

void put_envelope_header(std::uint8_t* out, EnvelopeKind kind, const TunnelId& tunnel_id, std::uint32_t client_tag) {
  out[0] = envelope_version;
  out[1] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) + 1);
  std::memcpy(out + 2, tunnel_id.data(), tunnel_id.size());
  put_u32(out + 18, client_tag);
}

Bytes encode_envelope(EnvelopeKind kind, const TunnelId& tunnel_id, std::uint32_t client_tag, BytesView payload) {
  Bytes out(envelope_header_len + payload.size());
  put_envelope_header(out.data(), kind, tunnel_id, client_tag);
  if (!payload.empty()) std::memcpy(out.data() + envelope_header_len, payload.data(), payload.size());
  return out;
}

std::expected<Envelope, FrameError> decode_envelope(BytesView bytes) {
  if (bytes.size() < envelope_header_len)
    return std::unexpected(FrameError::buffer_too_short(envelope_header_len, bytes.size()));
  const std::uint8_t raw_kind = bytes[1];
  if (raw_kind < 1 || raw_kind > 3) return std::unexpected(FrameError::unknown_envelope_kind(raw_kind));
  Envelope env;
  // The version is passed on as received; comparing it with envelope_version is left to the
  // caller.
  env.version = bytes[0];
  env.kind = static_cast<EnvelopeKind>(raw_kind - 1);
  std::memcpy(env.tunnel_id.data(), bytes.data() + 2, env.tunnel_id.size());
  env.client_tag = read_u32(bytes.data() + 18);
  env.payload = bytes.subspan(envelope_header_len);
  return env;
}

std::size_t put_app_frame_header(std::uint8_t* out, AppFrameKind kind, bool more, BytesView session_id) {
  out[0] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) + 1);
  out[1] = more ? 1 : 0;
  out[2] = static_cast<std::uint8_t>(session_id.size());
  if (!session_id.empty()) std::memcpy(out + app_frame_header_len, session_id.data(), session_id.size());
  return app_frame_header_len + session_id.size();
}

std::expected<Bytes, FrameError> AppFrame::encode(const AppFrame& frame) {
  const std::size_t n = frame.session_id.size();
  if (n > max_session_id_len) return std::unexpected(FrameError::session_id_too_long(n));
  Bytes out(app_frame_header_len + n + frame.payload.size());
  put_app_frame_header(out.data(), frame.kind, frame.more, frame.session_id);
  if (!frame.payload.empty())
    std::memcpy(out.data() + app_frame_header_len + n, frame.payload.data(), frame.payload.size());
  return out;
}

std::expected<AppFrame, FrameError> AppFrame::decode(BytesView bytes) {
  if (bytes.size() < app_frame_header_len)
    return std::unexpected(FrameError::buffer_too_short(app_frame_header_len, bytes.size()));
  const std::uint8_t raw_kind = bytes[0];
  // The cast makes one comparison cover both ends: 0 wraps to 255 and is refused, 6 becomes 5 and
  // passes, 7 becomes 6 and is refused.
  if (static_cast<std::uint8_t>(raw_kind - 1) >= 6) return std::unexpected(FrameError::unknown_app_frame_type(raw_kind));
  const std::size_t n = bytes[2];
  if (n > max_session_id_len) return std::unexpected(FrameError::session_id_too_long(n));
  if (bytes.size() < app_frame_header_len + n)
    return std::unexpected(FrameError::buffer_too_short(app_frame_header_len + n, bytes.size()));
  AppFrame f;
  f.kind = static_cast<AppFrameKind>(raw_kind - 1);
  // Only the lowest bit counts; the others are ignored.
  f.more = (bytes[1] & 1) != 0;
  const auto sid = bytes.subspan(app_frame_header_len, n);
  const auto payload = bytes.subspan(app_frame_header_len + n);
  f.session_id.assign(sid.begin(), sid.end());
  f.payload.assign(payload.begin(), payload.end());
  return f;
}

std::expected<std::optional<AppFrame>, FrameError> Reassembler::push(AppFrame frame) {
  // The session id is copied into the key, so the frame still owns its own for the result.
  // Different kinds of one session are joined separately.
  auto key = std::make_pair(frame.session_id, frame.kind);
  auto it = pending_.find(key);
  // An unfragmented frame passes straight through, without touching the buffers or total_.
  if (!frame.more && it == pending_.end()) return std::optional<AppFrame>(std::move(frame));
  if (it == pending_.end()) {
    // Refuses only the new key; buffers already pending stay and can still be completed.
    if (pending_.size() >= max_keys_) return std::unexpected(FrameError::reassembly_cap_exceeded(total_cap_));
    it = pending_.emplace(std::move(key), Bytes{}).first;
  }
  Bytes& buf = it->second;
  // total_ has to equal the sum of all pending buffer sizes, so the size is subtracted before
  // erase destroys the buffer that buf refers to.
  const auto drop = [&] {
    total_ -= buf.size();
    pending_.erase(it);
  };
  // With the default cap, a buffer of 1,048,000 bytes accepts 576 more, reaching exactly
  // 1,048,576, but 577 more drop it.
  if (buf.size() + frame.payload.size() > cap_) {
    drop();
    return std::unexpected(FrameError::reassembly_cap_exceeded(cap_));
  }
  // total_ already includes this buffer, so only the new payload is added. Other keys keep their
  // data when this one is dropped.
  if (total_ + frame.payload.size() > total_cap_) {
    drop();
    return std::unexpected(FrameError::reassembly_cap_exceeded(total_cap_));
  }
  buf.insert(buf.end(), frame.payload.begin(), frame.payload.end());
  total_ += frame.payload.size();
  if (frame.more) return std::optional<AppFrame>{};
  // Has to come before the move below, after which buf no longer has its size. The entry is erased
  // last because buf lives inside it.
  total_ -= buf.size();
  AppFrame whole;
  whole.session_id = std::move(frame.session_id);
  whole.kind = frame.kind;
  whole.payload = std::move(buf);
  whole.more = false;
  pending_.erase(it);
  return std::optional<AppFrame>(std::move(whole));
}

}  // namespace terminal

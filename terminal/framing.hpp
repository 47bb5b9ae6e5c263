#pragma once
// The local session stream between the tunnel manager and a PTY server:
// length-prefixed Data and Resize frames.
#include "terminal/frame.hpp"
#include "terminal/session_stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace terminal {

inline constexpr std::uint32_t max_terminal_frame_len = 16'777'216;

struct TerminalFrame {
  enum class Kind : std::uint8_t { Data = 0, Resize = 1 };
  Kind kind = Kind::Data;
  Bytes data;  // Data
  std::uint16_t columns = 0;  // Resize
  std::uint16_t rows = 0;     // Resize

  static TerminalFrame make_data(Bytes bytes) { return TerminalFrame{Kind::Data, std::move(bytes), 0, 0}; }
  static TerminalFrame make_resize(std::uint16_t columns, std::uint16_t rows) {
    return TerminalFrame{Kind::Resize, {}, columns, rows};
  }
  bool operator==(const TerminalFrame&) const = default;
};

class TerminalError {
 public:
  enum class Kind { Io, FrameTooLarge, EmptyFrame, UnknownKind, MalformedResize };

  static TerminalError io(boost::system::error_code ec) { return TerminalError(Kind::Io, ec, 0); }
  static TerminalError frame_too_large(std::uint64_t n) { return TerminalError(Kind::FrameTooLarge, {}, n); }
  static TerminalError empty_frame() { return TerminalError(Kind::EmptyFrame, {}, 0); }
  static TerminalError unknown_kind(std::uint8_t kind) { return TerminalError(Kind::UnknownKind, {}, kind); }
  static TerminalError malformed_resize(std::uint64_t body_len) { return TerminalError(Kind::MalformedResize, {}, body_len); }

  Kind kind() const { return kind_; }
  const boost::system::error_code& code() const { return ec_; }
  // The stream ended before or inside a frame.
  bool is_eof() const;
  std::string display() const;
  std::string debug() const;

 private:
  TerminalError(Kind k, boost::system::error_code ec, std::uint64_t v) : kind_(k), ec_(ec), value_(v) {}
  Kind kind_;
  boost::system::error_code ec_;
  std::uint64_t value_;
};

// Writes the header (length and kind) of a Data frame whose body has `body_len` bytes,
// at most 16,777,215.
inline constexpr std::size_t data_frame_header_len = 5;
void put_data_frame_header(std::uint8_t* out, std::size_t body_len);

// The wire bytes of one frame (length, kind, body); a Data body over 16,777,215 bytes fails.
std::expected<Bytes, TerminalError> encode_terminal_frame(const TerminalFrame& frame);

// A frame decoded in place: a Data body views the bytes it was decoded from.
struct TerminalFrameView {
  TerminalFrame::Kind kind = TerminalFrame::Kind::Data;
  BytesView data;             // Data
  std::uint16_t columns = 0;  // Resize
  std::uint16_t rows = 0;     // Resize
  std::size_t consumed = 0;   // the frame's wire bytes

  TerminalFrame to_frame() const;
};

// Decodes the frame at the front of `bytes`, without I/O: the frame, nullopt while its
// bytes are incomplete, or the error. The length is judged as soon as its 4 bytes are
// there, the kind and the body once the whole frame is.
std::expected<std::optional<TerminalFrameView>, TerminalError> decode_terminal_frame(BytesView bytes);

// Frames out of a byte stream that arrives in pieces of any size: reads land in
// `prepare()`'s room and are made part of the buffer by `commit`; `next` takes whole
// frames off the front. The buffer grows with the bytes received, never ahead to a
// frame's declared length: it holds at most twice the bytes it holds plus one read's room.
class TerminalFrameBuffer {
 public:
  static constexpr std::size_t read_room = 65536;

  // Room for the next read (at least 4 KiB).
  std::span<std::uint8_t> prepare();
  void commit(std::size_t n) { end_ += n; }
  // The next whole frame (viewing the buffer until the next `prepare`), nullopt until
  // more bytes are committed, or the frame error (after which the stream is unusable).
  std::expected<std::optional<TerminalFrameView>, TerminalError> next();

  // Bytes the frame at the front still lacks (its length first), once `next` gave nullopt.
  std::size_t missing() const;
  std::size_t held() const { return end_ - begin_; }
  std::size_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Reads frames from one stream through a buffer of its own, so one read serves as many
// frames as have arrived. All frames of a stream must be read through the same reader.
class TerminalFrameReader {
 public:
  explicit TerminalFrameReader(SessionStream& stream) : stream_(stream) {}
  // The next frame, viewing the reader's buffer until the next call.
  boost::asio::awaitable<std::expected<TerminalFrameView, TerminalError>> read();
  const TerminalFrameBuffer& buffer() const { return buffer_; }

 private:
  SessionStream& stream_;
  TerminalFrameBuffer buffer_;
};

// Writes one whole frame.
boost::asio::awaitable<std::expected<void, TerminalError>> write_frame(SessionStream& writer, const TerminalFrame& frame);
// Reads exactly one frame and not a byte past it; the length is checked before any body
// is read, and the body's buffer grows as its bytes arrive.
boost::asio::awaitable<std::expected<TerminalFrame, TerminalError>> read_frame(SessionStream& reader);

}  // namespace terminal

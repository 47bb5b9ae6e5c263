#pragma once
// The local session stream between the tunnel manager and a PTY server:
// length-prefixed Data and Resize frames.
#include "terminal/frame.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace terminal {

// One end of a session stream (a connected local stream socket).
using SessionStream = boost::asio::local::stream_protocol::socket;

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

// The wire bytes of one frame (length, kind, body); a Data body over 16,777,215 bytes fails.
std::expected<Bytes, TerminalError> encode_terminal_frame(const TerminalFrame& frame);

// Writes one whole frame.
boost::asio::awaitable<std::expected<void, TerminalError>> write_frame(SessionStream& writer, const TerminalFrame& frame);
// Reads exactly one frame; the length is checked before any body is read.
boost::asio::awaitable<std::expected<TerminalFrame, TerminalError>> read_frame(SessionStream& reader);

}  // namespace terminal

/*
 * Converts between TerminalFrame values and the bytes of a session stream. Writing goes through
 * header_of, which builds the length prefix, the kind byte and, for a resize, the whole body;
 * encode_terminal_frame joins that header to the data in memory, while write_frame sends both to
 * the socket. read_frame does the reverse, one field at a time. Failures come back as
 * TerminalError values, which keep the error code or the offending number for the text made later.
 */
#include "terminal/framing.hpp"

#include "platform/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <array>

namespace terminal {

namespace asio = boost::asio;

// async_read reports a stream that ends in mid-frame as eof too, so this does not tell a clean end
// from a cut-off frame.
bool TerminalError::is_eof() const { return kind_ == Kind::Io && ec_ == asio::error::eof; }

std::string TerminalError::display() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("i/o error: {}", ec_.message());
    case Kind::FrameTooLarge: return fmt::format("frame length {} exceeds maximum {}", value_, max_terminal_frame_len);
    case Kind::EmptyFrame: return "empty frame (no kind tag)";
    case Kind::UnknownKind: return fmt::format("unknown terminal frame kind {}", value_);
    case Kind::MalformedResize: return fmt::format("malformed resize frame: {} body bytes, want 4", value_);
  }
  return {};
}

std::string TerminalError::debug() const {
  std::string_view name;
  switch (kind_) {
    case Kind::Io: name = "Io"; break;
    case Kind::FrameTooLarge: name = "FrameTooLarge"; break;
    case Kind::EmptyFrame: name = "EmptyFrame"; break;
    case Kind::UnknownKind: name = "UnknownKind"; break;
    case Kind::MalformedResize: name = "MalformedResize"; break;
  }
  return fmt::format("{}({})", name, corvane::platform::text::debug_quoted(display()));
}

namespace {

// The length counts the kind byte and the body but not itself. Three data bytes give length 4 and
// a 5-byte header; a resize has length 5 and fits wholly in 9 bytes. header_len is set only on
// success.
std::expected<std::array<std::uint8_t, 9>, TerminalError> header_of(const TerminalFrame& frame, std::size_t& header_len) {
  std::array<std::uint8_t, 9> h{};
  if (frame.kind == TerminalFrame::Kind::Resize) {
    put_u32(h.data(), 5);
    h[4] = 1;
    put_u16(h.data() + 5, frame.columns);
    put_u16(h.data() + 7, frame.rows);
    header_len = 9;
    return h;
  }
  // Room is left for the kind byte, which also keeps the sum below within 32 bits.
  if (frame.data.size() > max_terminal_frame_len - 1)
    return std::unexpected(TerminalError::frame_too_large(std::uint64_t{frame.data.size()} + 1));
  put_u32(h.data(), static_cast<std::uint32_t>(frame.data.size() + 1));
  h[4] = 0;
  header_len = 5;
  return h;
}

}  // namespace

std::expected<Bytes, TerminalError> encode_terminal_frame(const TerminalFrame& frame) {
  std::size_t len = 0;
  auto h = header_of(frame, len);
  if (!h) return std::unexpected(h.error());
  Bytes out(h->begin(), h->begin() + len);
  if (frame.kind == TerminalFrame::Kind::Data) out.insert(out.end(), frame.data.begin(), frame.data.end());
  return out;
}

asio::awaitable<std::expected<void, TerminalError>> write_frame(SessionStream& writer, const TerminalFrame& frame) {
  std::size_t len = 0;
  auto h = header_of(frame, len);
  if (!h) co_return std::unexpected(h.error());
  // A resize passes an empty second buffer, so one write serves both kinds. The data is not
  // copied: the caller must keep frame alive until this coroutine ends.
  const std::array<asio::const_buffer, 2> bufs{
      asio::buffer(h->data(), len),
      frame.kind == TerminalFrame::Kind::Data ? asio::buffer(frame.data) : asio::const_buffer()};
  auto [ec, n] = co_await asio::async_write(writer, bufs, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(TerminalError::io(ec));
  co_return std::expected<void, TerminalError>{};
}

asio::awaitable<std::expected<TerminalFrame, TerminalError>> read_frame(SessionStream& reader) {
  std::array<std::uint8_t, 5> head{};
  auto [ec, n] = co_await asio::async_read(reader, asio::buffer(head.data(), 4), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(TerminalError::io(ec));
  const std::uint32_t len = read_u32(head.data());
  if (len > max_terminal_frame_len) co_return std::unexpected(TerminalError::frame_too_large(len));
  // A zero length has no kind byte, and would make len - 1 below wrap around.
  if (len == 0) co_return std::unexpected(TerminalError::empty_frame());
  std::tie(ec, n) = co_await asio::async_read(reader, asio::buffer(head.data() + 4, 1), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(TerminalError::io(ec));
  Bytes body(len - 1);
  if (!body.empty()) {
    std::tie(ec, n) = co_await asio::async_read(reader, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(TerminalError::io(ec));
  }
  // The body has been read in full by now, so an unknown kind or a bad resize leaves the stream at
  // the start of the next frame.
  switch (head[4]) {
    case 0: co_return TerminalFrame::make_data(std::move(body));
    case 1:
      if (body.size() != 4) co_return std::unexpected(TerminalError::malformed_resize(body.size()));
      co_return TerminalFrame::make_resize(read_u16(body.data()), read_u16(body.data() + 2));
    default: co_return std::unexpected(TerminalError::unknown_kind(head[4]));
  }
}

}  // namespace terminal

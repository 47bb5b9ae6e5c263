#include "terminal/framing.hpp"

#include "platform/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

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
  static constexpr std::array<std::string_view, 5> names{"Io", "FrameTooLarge", "EmptyFrame", "UnknownKind", "MalformedResize"};
  return corvane::platform::text::debug_form<Kind::MalformedResize>(kind_, names, display());
}

namespace {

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
  if (frame.data.size() > max_terminal_frame_len - 1)
    return std::unexpected(TerminalError::frame_too_large(std::uint64_t{frame.data.size()} + 1));
  put_data_frame_header(h.data(), frame.data.size());
  header_len = data_frame_header_len;
  return h;
}

}  // namespace

void put_data_frame_header(std::uint8_t* out, std::size_t body_len) {
  put_u32(out, static_cast<std::uint32_t>(body_len + 1));
  out[4] = 0;
}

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

TerminalFrame TerminalFrameView::to_frame() const {
  if (kind == TerminalFrame::Kind::Resize) return TerminalFrame::make_resize(columns, rows);
  return TerminalFrame::make_data(Bytes(data.begin(), data.end()));
}

std::expected<std::optional<TerminalFrameView>, TerminalError> decode_terminal_frame(BytesView bytes) {
  using Decoded = std::optional<TerminalFrameView>;
  if (bytes.size() < 4) return Decoded{};
  const std::uint32_t len = read_u32(bytes.data());
  if (len > max_terminal_frame_len) return std::unexpected(TerminalError::frame_too_large(len));
  if (len == 0) return std::unexpected(TerminalError::empty_frame());
  if (bytes.size() - 4 < len) return Decoded{};
  TerminalFrameView view;
  view.consumed = 4 + std::size_t{len};
  const BytesView body = bytes.subspan(5, len - 1);
  switch (bytes[4]) {
    case 0: view.data = body; return view;
    case 1:
      if (body.size() != 4) return std::unexpected(TerminalError::malformed_resize(body.size()));
      view.kind = TerminalFrame::Kind::Resize;
      view.columns = read_u16(body.data());
      view.rows = read_u16(body.data() + 2);
      return view;
    default: return std::unexpected(TerminalError::unknown_kind(bytes[4]));
  }
}

namespace {
// Less room than this at the tail, and the buffer is compacted or reallocated first.
constexpr std::size_t min_read_room = 4096;
}  // namespace

std::span<std::uint8_t> TerminalFrameBuffer::prepare() {
  const std::size_t held_now = held();
  // The most this buffer may hold: what it holds, plus one read's room or as much again.
  const std::size_t most = held_now + std::max(read_room, held_now);
  if (capacity_ > most || capacity_ - end_ < min_read_room) {
    if (capacity_ > most || capacity_ < held_now + min_read_room) {
      // Not zero-filled: only received bytes are ever read from it.
      auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(most);
      if (held_now) std::memcpy(fresh.get(), storage_.get() + begin_, held_now);
      storage_ = std::move(fresh);
      capacity_ = most;
    } else if (held_now) {
      std::memmove(storage_.get(), storage_.get() + begin_, held_now);
    }
    begin_ = 0;
    end_ = held_now;
  }
  return {storage_.get() + end_, capacity_ - end_};
}

std::expected<std::optional<TerminalFrameView>, TerminalError> TerminalFrameBuffer::next() {
  auto decoded = decode_terminal_frame(BytesView(storage_.get() + begin_, held()));
  if (decoded && *decoded) {
    begin_ += (*decoded)->consumed;
    // Emptied: the next read starts at the front (the view stays valid until then).
    if (begin_ == end_) begin_ = end_ = 0;
  }
  return decoded;
}

std::size_t TerminalFrameBuffer::missing() const {
  const std::size_t h = held();
  if (h < 4) return 4 - h;
  const std::size_t total = 4 + std::size_t{read_u32(storage_.get() + begin_)};
  return total > h ? total - h : 0;
}

asio::awaitable<std::expected<TerminalFrameView, TerminalError>> TerminalFrameReader::read() {
  for (;;) {
    auto next = buffer_.next();
    if (!next) co_return std::unexpected(next.error());
    if (*next) co_return **next;
    const auto room = buffer_.prepare();
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(room.data(), room.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(TerminalError::io(ec));
    buffer_.commit(n);
  }
}

asio::awaitable<std::expected<TerminalFrame, TerminalError>> read_frame(SessionStream& reader) {
  // Each read asks for no more than the frame still lacks, so nothing past it is taken.
  TerminalFrameBuffer buffer;
  for (;;) {
    auto next = buffer.next();
    if (!next) co_return std::unexpected(next.error());
    if (*next) co_return (*next)->to_frame();
    const auto room = buffer.prepare();
    const std::size_t want = std::min(room.size(), buffer.missing());
    auto [ec, n] = co_await asio::async_read(reader, asio::buffer(room.data(), want), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(TerminalError::io(ec));
    buffer.commit(n);
  }
}

}  // namespace terminal

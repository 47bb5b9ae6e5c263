#include "terminal/framing.hpp"

#include "terminal/async_support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

using namespace terminal;
namespace asio = boost::asio;

namespace {

// The length is written as given and not checked against what follows, so a case can announce
// 16,777,216 bytes and send three. With nullopt the stream stops after the four length bytes.
Bytes header(std::uint32_t n, std::optional<std::uint8_t> kind) {
  Bytes b(4);
  put_u32(b.data(), n);
  if (kind) b.push_back(*kind);
  return b;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Reads one frame from a stream that carries exactly `wire` and then ends.
std::expected<TerminalFrame, TerminalError> read_from(const Bytes& wire) {
  std::optional<std::expected<TerminalFrame, TerminalError>> out;
  terminal_test::run_coroutine([&](asio::io_context& io) -> asio::awaitable<void> {
    SessionStream a(io), b(io);
    connect_pair(a, b);
    co_await asio::async_write(a, asio::buffer(wire), asio::use_awaitable);
    a.shutdown(SessionStream::shutdown_send);
    out = co_await read_frame(b);
  });
  return std::move(*out);
}

}  // namespace

TEST(TerminalFrameRead, Table) {
  struct Case {
    const char* name;
    Bytes wire;
    std::optional<std::string> error;  // display text
    bool eof = false;
    std::optional<TerminalFrame> frame;
  };
  const std::vector<Case> cases{
      {"N=1 is empty data", header(1, 0), {}, false, TerminalFrame::make_data({})},
      {"data", cat(header(4, 0), {'a', 'b', 'c'}), {}, false, TerminalFrame::make_data({'a', 'b', 'c'})},
      {"N=5 resize", cat(header(5, 1), {0, 100, 0, 40}), {}, false, TerminalFrame::make_resize(100, 40)},
      {"N=0", header(0, std::nullopt), "empty frame (no kind tag)"},
      {"N=4 resize", cat(header(4, 1), {0, 1, 2}), "malformed resize frame: 3 body bytes, want 4"},
      {"N=6 resize", cat(header(6, 1), {0, 1, 2, 3, 4}), "malformed resize frame: 5 body bytes, want 4"},
      // Only the header is sent: reading any body would end in end-of-file instead.
      {"N=16,777,217", header(16'777'217, std::nullopt), "frame length 16777217 exceeds maximum 16777216"},
      {"kind 2", cat(header(3, 2), {9, 9}), "unknown terminal frame kind 2"},
      {"empty stream", {}, std::nullopt, true},
      {"ends inside the length", {0, 0}, std::nullopt, true},
      {"ends before the kind", header(3, std::nullopt), std::nullopt, true},
      {"ends inside the body", cat(header(16'777'216, 0), {1, 2, 3}), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_from(c.wire);
    if (c.frame) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, *c.frame);
      continue;
    }
    ASSERT_FALSE(r);
    // Checked for format errors too: a bad length or kind must not pass for a stream that ended.
    EXPECT_EQ(r.error().is_eof(), c.eof);
    if (c.error) { EXPECT_EQ(r.error().display(), *c.error); }
    if (c.eof) { EXPECT_TRUE(r.error().display().starts_with("i/o error: ")) << r.error().display(); }
  }
}

TEST(TerminalFrameWrite, RoundTripsAndRefusesOversizedData) {
  const std::vector<TerminalFrame> frames{TerminalFrame::make_data({}), TerminalFrame::make_data(Bytes(70'000, 'x')),
                                          TerminalFrame::make_resize(65535, 1), TerminalFrame::make_data({'\n'})};
  terminal_test::run_coroutine([&](asio::io_context& io) -> asio::awaitable<void> {
    SessionStream a(io), b(io);
    connect_pair(a, b);
    auto reader = [&]() -> asio::awaitable<void> {
      for (const auto& want : frames) {
        auto got = co_await read_frame(b);
        EXPECT_TRUE(got);
        if (got) { EXPECT_EQ(*got, want); }
      }
      // Nothing follows: the oversized frame wrote no byte.
      auto end = co_await read_frame(b);
      EXPECT_FALSE(end);
      if (!end) { EXPECT_TRUE(end.error().is_eof()); }
    };
    auto writer = [&]() -> asio::awaitable<void> {
      for (const auto& f : frames) EXPECT_TRUE(co_await write_frame(a, f));
      auto too_big = co_await write_frame(a, TerminalFrame::make_data(Bytes(16'777'216, 0)));
      EXPECT_FALSE(too_big);
      if (!too_big) { EXPECT_EQ(too_big.error().display(), "frame length 16777217 exceeds maximum 16777216"); }
      a.shutdown(SessionStream::shutdown_send);
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (reader() && writer());
  });
}

TEST(TerminalFrameWrite, EncodedLayout) {
  EXPECT_EQ(*encode_terminal_frame(TerminalFrame::make_resize(0x0102, 0x0304)), (Bytes{0, 0, 0, 5, 1, 1, 2, 3, 4}));
  EXPECT_EQ(*encode_terminal_frame(TerminalFrame::make_data({7})), (Bytes{0, 0, 0, 2, 0, 7}));
  // One body byte fewer than the refused frame: 16,777,215 and the kind byte give exactly the
  // maximum, which is still accepted.
  auto largest = encode_terminal_frame(TerminalFrame::make_data(Bytes(16'777'215, 0)));
  ASSERT_TRUE(largest);
  EXPECT_EQ(read_u32(largest->data()), 16'777'216u);
}

namespace {

// Feeds `wire` into a frame buffer in pieces of the sizes `split` gives (cycled) and
// collects the frames, ending at the first error.
struct Fed {
  std::vector<TerminalFrame> frames;
  std::optional<std::string> error;
  std::size_t error_at = 0;  // bytes committed when the error came
};

Fed feed(const Bytes& wire, const std::vector<std::size_t>& split) {
  Fed out;
  TerminalFrameBuffer buffer;
  std::size_t at = 0;
  for (std::size_t i = 0;; ++i) {
    for (;;) {
      auto next = buffer.next();
      if (!next) {
        out.error = next.error().display();
        out.error_at = at;
        return out;
      }
      if (!*next) break;
      out.frames.push_back((*next)->to_frame());
    }
    if (at == wire.size()) return out;
    auto room = buffer.prepare();
    const std::size_t n = std::min({room.size(), split[i % split.size()], wire.size() - at});
    std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
    buffer.commit(n);
    at += n;
  }
}

Bytes wire_of(const std::vector<TerminalFrame>& frames) {
  Bytes wire;
  for (const auto& f : frames) wire = cat(std::move(wire), *encode_terminal_frame(f));
  return wire;
}

}  // namespace

// However the bytes are cut, the same frames come out, and an error comes exactly when
// its frame is whole (a length error as soon as the 4 length bytes are).
TEST(TerminalFrameBuffer, SameFramesAtEverySplit) {
  const std::vector<TerminalFrame> frames{TerminalFrame::make_data({}), TerminalFrame::make_data({'a', 'b'}),
                                          TerminalFrame::make_resize(100, 40), TerminalFrame::make_data({'\n'})};
  const Bytes good = wire_of(frames);
  struct Case {
    const char* name;
    Bytes tail;  // after the good frames
    std::optional<std::string> error;
    std::size_t error_bytes;  // of the tail, needed before the error shows
  };
  const std::vector<Case> cases{
      {"clean end", {}, std::nullopt, 0},
      {"partial frame at the end", cat(header(9, 0), {1, 2}), std::nullopt, 0},
      {"kind 2", cat(header(3, 2), {9, 9}), "unknown terminal frame kind 2", 7},
      {"N=4 resize", cat(header(4, 1), {0, 1, 2}), "malformed resize frame: 3 body bytes, want 4", 8},
      {"N=0", header(0, std::nullopt), "empty frame (no kind tag)", 4},
      {"N too large, no body", header(16'777'217, 0), "frame length 16777217 exceeds maximum 16777216", 4},
  };
  for (const auto& c : cases) {
    const Bytes wire = cat(good, c.tail);
    for (std::size_t cut = 1; cut <= wire.size(); ++cut) {
      for (const auto& split : std::vector<std::vector<std::size_t>>{{cut}, {cut, 1}, {1, cut, 3}}) {
        SCOPED_TRACE(testing::Message() << c.name << ", pieces of " << split[0]);
        const Fed fed = feed(wire, split);
        EXPECT_EQ(fed.frames, frames);
        EXPECT_EQ(fed.error, c.error);
        if (c.error) {
          EXPECT_GE(fed.error_at, good.size() + c.error_bytes);
          EXPECT_LT(fed.error_at, good.size() + c.error_bytes + *std::max_element(split.begin(), split.end()));
        }
      }
    }
  }
}

// A declared length costs nothing until its bytes come: the buffer holds at most one
// read's room beyond the bytes received, or as much again as it holds.
TEST(TerminalFrameBuffer, GrowsWithTheBytesReceivedNotTheDeclaredLength) {
  TerminalFrameBuffer buffer;
  const Bytes head = header(16'777'216, 0);
  auto room = buffer.prepare();
  std::copy(head.begin(), head.end(), room.begin());
  buffer.commit(head.size());
  ASSERT_TRUE(buffer.next());
  EXPECT_FALSE(*buffer.next());
  buffer.prepare();
  EXPECT_LE(buffer.capacity(), TerminalFrameBuffer::read_room);
  EXPECT_EQ(buffer.missing(), 16'777'215u);

  // The body in reads of up to 100,000 bytes: the bound holds after every one.
  std::size_t received = head.size();
  while (buffer.missing() > 0) {
    room = buffer.prepare();
    const std::size_t n = std::min({room.size(), std::size_t{100'000}, buffer.missing()});
    std::fill_n(room.begin(), n, std::uint8_t{'z'});
    buffer.commit(n);
    received += n;
    ASSERT_LE(buffer.capacity(), std::max(received + TerminalFrameBuffer::read_room, 2 * received));
  }
  auto whole = buffer.next();
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->data.size(), 16'777'215u);
  EXPECT_EQ((*whole)->data.back(), 'z');
  // Emptied, it gives back what the large frame took.
  buffer.prepare();
  EXPECT_LE(buffer.capacity(), TerminalFrameBuffer::read_room);
}

// One read takes every frame that has arrived; the next ones come from the buffer.
TEST(TerminalFrameReader, ReadsManyFramesPerReadAndEndsAtTheStreamsEnd) {
  const std::vector<TerminalFrame> frames{TerminalFrame::make_data(Bytes(60'000, 'x')), TerminalFrame::make_data({'a'}),
                                          TerminalFrame::make_resize(3, 4), TerminalFrame::make_data({'b'})};
  const Bytes large = wire_of({frames[0]});
  const Bytes small = wire_of({frames[1], frames[2], frames[3]});
  terminal_test::run_coroutine([&](asio::io_context& io) -> asio::awaitable<void> {
    SessionStream a(io), b(io);
    connect_pair(a, b);
    TerminalFrameReader reader(b);
    // Both writes fit the stream's buffer: everything has arrived before the first read.
    co_await asio::async_write(a, asio::buffer(large), asio::use_awaitable);
    co_await asio::async_write(a, asio::buffer(small), asio::use_awaitable);
    a.shutdown(SessionStream::shutdown_send);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      auto got = co_await reader.read();
      EXPECT_TRUE(got);
      if (got) { EXPECT_EQ(got->to_frame(), frames[i]); }
      // The three small frames arrived together: after the first, the other two wait in the buffer.
      if (i == 1) { EXPECT_EQ(reader.buffer().held(), small.size() - encode_terminal_frame(frames[1])->size()); }
    }
    auto end = co_await reader.read();
    EXPECT_FALSE(end);
    if (!end) { EXPECT_TRUE(end.error().is_eof()); }
  });
}

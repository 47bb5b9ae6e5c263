/*
 * Checks how terminal frames are read from and written to a stream, using a pair of connected
 * local sockets. A frame is a big-endian 32-bit length, a kind byte and a body, where the length
 * counts the kind byte and the body but not itself. The first test feeds hand-built bytes to
 * read_frame, so it can send lengths and kinds that an encoder would refuse. The others run
 * write_frame against read_frame and compare encoded frames byte by byte.
 */
#include "terminal/framing.hpp"

#include "terminal/async_support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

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
    asio::local::connect_pair(a, b);
    // The whole input goes out before reading starts, which works because the cases are only a few
    // bytes long and fit the socket's buffer.
    co_await asio::async_write(a, asio::buffer(wire), asio::use_awaitable);
    // The half-close gives the truncated cases their end-of-file; with the sending side open,
    // read_frame would go on waiting for the bytes that the length promises.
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
    asio::local::connect_pair(a, b);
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
      // 16,777,216 body bytes and the kind byte make 16,777,217, one over the maximum.
      auto too_big = co_await write_frame(a, TerminalFrame::make_data(Bytes(16'777'216, 0)));
      EXPECT_FALSE(too_big);
      if (!too_big) { EXPECT_EQ(too_big.error().display(), "frame length 16777217 exceeds maximum 16777216"); }
      a.shutdown(SessionStream::shutdown_send);
    };
    using namespace asio::experimental::awaitable_operators;
    // Both sides have to run together: the 70,000-byte frame may exceed what the socket buffers,
    // and the writer would then wait for a reader that had not started.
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

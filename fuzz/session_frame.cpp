// The local session stream: frames read from arbitrary bytes end in an error or
// the end of the stream, and each frame read encodes back to the bytes it came from.
#include "fuzz_support.hpp"
#include "terminal/framing.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstring>

namespace asio = boost::asio;

namespace {

// Whether a frame declares a body that ends more than 64 KiB past the input. The reader
// zeroes a buffer of the declared size before it reads, so each such input costs a
// zeroed buffer of up to 16 MiB, which slows the campaign forty-fold; the truncated
// frame is still read for every declared size up to 64 KiB past the end.
bool declares_far_past_end(const std::uint8_t* data, std::size_t size) {
  for (std::size_t at = 0; size - at >= 4;) {
    const std::uint32_t len = std::uint32_t(data[at]) << 24 | std::uint32_t(data[at + 1]) << 16 |
                              std::uint32_t(data[at + 2]) << 8 | data[at + 3];
    if (len == 0 || len > terminal::max_terminal_frame_len) return false;  // refused before any buffer
    if (len > size - at - 4 + 65536) return true;
    at += 4 + std::size_t(len);
    if (at > size) return false;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (declares_far_past_end(data, size)) return 0;
  asio::io_context io;
  terminal::SessionStream writer(io), reader(io);
  asio::local::connect_pair(writer, reader);
  std::size_t consumed = 0;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto frame = co_await terminal::read_frame(reader);
          if (!frame) break;
          auto bytes = terminal::encode_terminal_frame(*frame);
          fuzz::check(bytes.has_value());
          fuzz::check(consumed + bytes->size() <= size &&
                      std::memcmp(bytes->data(), data + consumed, bytes->size()) == 0);
          consumed += bytes->size();
        }
        ended = true;
        reader.close();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        boost::system::error_code ec;
        co_await asio::async_write(writer, asio::buffer(data, size), asio::redirect_error(asio::use_awaitable, ec));
        writer.close();
      },
      asio::detached);
  io.run();
  fuzz::check(ended);
  return 0;
}

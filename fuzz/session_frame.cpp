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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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

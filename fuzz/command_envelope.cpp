// A frame from the command link: the envelope, its Base64 payload, the command
// message and the program-control reader of its data; each step refuses cleanly.
#include "fuzz_support.hpp"
#include "parts/cc/cc_handler.hpp"
#include "parts/cc/dispatch.hpp"
#include "parts/cc/program_control.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace asio = boost::asio;
namespace cc = corvane::parts::cc;

namespace {

asio::awaitable<void> read_data(cc::CommandData data) {
  (void)cc::program_control::read_program_message(data);
  co_return;
}

void dispatch(std::string_view message) {
  cc::CommandHandlers handlers{read_data, read_data, read_data, read_data, read_data, read_data};
  asio::io_context io;
  asio::co_spawn(io, cc::dispatch_command(message, handlers), asio::detached);
  io.run();
  (void)cc::cc_handler::must_acknowledge(message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  if (size == 0) return 0;
  const std::string_view text = fuzz::text_of(data + 1, size - 1);
  // First byte: the text as a whole frame, or as the command message it carries.
  if (data[0] & 1) {
    dispatch(text);
    return 0;
  }
  const auto envelope = cc::cc_handler::MessageEnvelope::read(text);
  if (!envelope) return 0;
  const auto message = envelope->decode_payload();
  if (message) dispatch(*message);
  return 0;
}

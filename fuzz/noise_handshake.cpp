// The responder's side of the Noise NK handshake fed an arbitrary first message:
// an error or a response, never a crash; after a good read the session opens.
#include "fuzz_support.hpp"
#include "terminal/noise.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const terminal::Bytes static_key(32, 0x11);
  static const terminal::Bytes ephemeral(32, 0x22);
  auto hs = terminal::ResponderHandshake::create_for_test(static_key, {}, terminal::BytesView(ephemeral));
  fuzz::check(hs.has_value());
  if (!hs->read_initiator_msg(terminal::BytesView(data, size))) return 0;
  auto response = hs->write_response_msg();
  fuzz::check(response.has_value());
  auto session = std::move(*hs).into_transport();
  fuzz::check(session.has_value());
  return 0;
}

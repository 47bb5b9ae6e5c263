// An established Noise transport: opening arbitrary bytes fails cleanly and leaves
// the session usable; a sealed plaintext opens to itself. One pair of sessions serves
// every input (the handshake would cost more than the rest), so each input also shows
// that the inputs before it left both ends in step.
#include "fuzz_support.hpp"
#include "terminal/noise.hpp"

namespace {

std::pair<terminal::NoiseSession, terminal::NoiseSession> pair_of_sessions() {
  const terminal::Bytes responder_key(32, 0x11);
  auto public_key = terminal::public_key_of(responder_key);
  const terminal::Bytes e1(32, 0x22), e2(32, 0x33);
  auto initiator = terminal::InitiatorHandshake::create(*public_key, {}, terminal::BytesView(e2));
  auto responder = terminal::ResponderHandshake::create_for_test(responder_key, {}, terminal::BytesView(e1));
  auto first = initiator->write_first_msg();
  fuzz::check(responder->read_initiator_msg(*first).has_value());
  auto second = responder->write_response_msg();
  fuzz::check(initiator->read_response_msg(*second).has_value());
  auto a = std::move(*initiator).into_transport();
  auto b = std::move(*responder).into_transport();
  fuzz::check(a.has_value() && b.has_value());
  return {std::move(*a), std::move(*b)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto sessions = pair_of_sessions();
  auto& [sender, receiver] = sessions;
  const terminal::BytesView input(data, size);
  // Arbitrary bytes as a ciphertext: refused (a forged tag is all but impossible).
  auto forged = receiver.open(input);
  fuzz::check(!forged.has_value());
  // The same bytes as a plaintext: sealed, opened to itself, the counters in step.
  auto sealed = sender.seal(input);
  if (size > terminal::noise_max_plaintext_len) {
    fuzz::check(!sealed.has_value());
    return 0;
  }
  fuzz::check(sealed.has_value() && sealed->size() == size + terminal::noise_tag_len);
  auto opened = receiver.open(*sealed);
  fuzz::check(opened.has_value() && *opened == terminal::Bytes(input.begin(), input.end()));
  return 0;
}

// An established Noise transport and what the agent does with each message after it:
// the input is a series of plaintexts (each prefixed by a two-byte big-endian length),
// sealed by the browser's end and opened by the agent's into one reused buffer as the
// terminal manager does, then read as app frames and joined by a reassembler. Each
// plaintext opens to itself; a copy with one octet changed, a replay and arbitrary bytes
// are refused and leave the receiving counter where it was. One pair of sessions serves
// every input (the handshake would cost more than the rest), so each input also shows
// that the inputs before it left both ends in step.
#include "fuzz_support.hpp"
#include "terminal/frame.hpp"
#include "terminal/noise.hpp"

#include <cstring>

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
  fuzz::quiet_logs();
  static auto sessions = pair_of_sessions();
  static terminal::Bytes open_buffer;
  auto& [browser, agent] = sessions;
  terminal::Reassembler joiner(256, 1024, 8);
  // Arbitrary bytes as a ciphertext: refused (a forged tag is all but impossible).
  fuzz::check(!agent.open(terminal::BytesView(data, size)).has_value());
  std::size_t pos = 0;
  while (size - pos >= 2) {
    const std::size_t len = std::size_t(data[pos]) << 8 | data[pos + 1];
    pos += 2;
    const terminal::BytesView plain(data + pos, std::min(len, size - pos));
    pos += plain.size();
    auto sealed = browser.seal(plain);
    fuzz::check(sealed.has_value() && sealed->size() == plain.size() + terminal::noise_tag_len);
    if (!plain.empty()) {
      // One octet changed, chosen by the plaintext: refused, the counter unchanged.
      auto bent = *sealed;
      bent[plain[0] % bent.size()] ^= 0x01;
      fuzz::check(!agent.open(bent).has_value());
    }
    if (open_buffer.size() < sealed->size()) open_buffer.resize(sealed->size());
    auto opened = agent.open_to(*sealed, open_buffer);
    fuzz::check(opened.has_value() && *opened == plain.size() &&
                (plain.empty() || std::memcmp(open_buffer.data(), plain.data(), plain.size()) == 0));
    // The same message again: its counter has passed.
    fuzz::check(!agent.open(*sealed).has_value());
    auto frame = terminal::AppFrame::decode(terminal::BytesView(open_buffer).first(*opened));
    if (!frame) continue;
    // Encoded again it is the same octets, but for the flag octet's unused bits.
    auto again = terminal::AppFrame::encode(*frame);
    terminal::Bytes expected(plain.begin(), plain.end());
    expected[1] &= 1;
    fuzz::check(again.has_value() && *again == expected);
    auto whole = joiner.push(std::move(*frame));
    if (whole && *whole) fuzz::check(!(*whole)->more);
    fuzz::check(joiner.pending_bytes() <= 1024 && joiner.pending_keys() <= 8);
  }
  // The other way too, sealed in place as the agent seals its answers.
  terminal::Bytes buffer(data, data + std::min(size, terminal::noise_max_plaintext_len));
  const std::size_t plain_len = buffer.size();
  buffer.resize(plain_len + terminal::noise_tag_len);
  auto ct = agent.seal_to(terminal::BytesView(buffer).first(plain_len), buffer);
  fuzz::check(ct.has_value() && *ct == buffer.size());
  auto back = browser.open(buffer);
  fuzz::check(back.has_value() && back->size() == plain_len &&
              (plain_len == 0 || std::memcmp(back->data(), data, plain_len) == 0));
  return 0;
}

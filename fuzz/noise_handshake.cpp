// The Noise NK handshake between the browser's end and the agent's, with fixed keys. The
// first input octet picks what is fuzzed:
//   even: the rest, split at its first NUL, is the two handshake payloads; the handshake
//         completes, each side reads the other's payload, both sides agree on the
//         handshake hash and their sessions speak to each other;
//   odd:  the rest is XORed over a valid first message (an empty payload when the input
//         is longer); the agent accepts it exactly when nothing changed, and a refused
//         message leaves the handshake ready for the valid one.
#include "fuzz_support.hpp"
#include "terminal/noise.hpp"

namespace {

const terminal::Bytes& responder_key() {
  static const terminal::Bytes key(32, 0x11);
  return key;
}
const terminal::Bytes& responder_public() {
  static const terminal::Bytes key = *terminal::public_key_of(responder_key());
  return key;
}
const terminal::Bytes browser_ephemeral(32, 0x33);
const terminal::Bytes agent_ephemeral(32, 0x22);

terminal::ResponderHandshake agent_side() {
  auto hs = terminal::ResponderHandshake::create_for_test(responder_key(), {}, terminal::BytesView(agent_ephemeral));
  fuzz::check(hs.has_value());
  return std::move(*hs);
}
terminal::InitiatorHandshake browser_side() {
  auto hs = terminal::InitiatorHandshake::create(responder_public(), {}, terminal::BytesView(browser_ephemeral));
  fuzz::check(hs.has_value());
  return std::move(*hs);
}

void payloads(terminal::BytesView first_payload, terminal::BytesView second_payload) {
  auto browser = browser_side();
  auto agent = agent_side();
  auto first = browser.write_first_msg(first_payload);
  if (first_payload.size() > terminal::noise_max_message_len - terminal::noise_key_len - terminal::noise_tag_len) {
    fuzz::check(!first.has_value());
    return;
  }
  fuzz::check(first.has_value() && first->size() == 32 + first_payload.size() + 16);
  fuzz::check(agent.read_initiator_msg(*first).has_value());
  // A second first message is out of order.
  fuzz::check(!agent.read_initiator_msg(*first).has_value());
  auto second = agent.write_response_msg(second_payload);
  fuzz::check(second.has_value());
  auto read = browser.read_response_msg(*second);
  fuzz::check(read.has_value() && *read == terminal::Bytes(second_payload.begin(), second_payload.end()));
  fuzz::check(browser.handshake_hash() == agent.handshake_hash());
  auto b = std::move(browser).into_transport();
  auto a = std::move(agent).into_transport();
  fuzz::check(a.has_value() && b.has_value());
  auto sealed = b->seal(first_payload.first(std::min<std::size_t>(first_payload.size(), 64)));
  fuzz::check(sealed.has_value());
  auto opened = a->open(*sealed);
  fuzz::check(opened.has_value() && opened->size() + 16 == sealed->size());
}

void bent_first_message(terminal::BytesView mask) {
  auto browser = browser_side();
  auto agent = agent_side();
  const std::size_t payload_len = mask.size() > 48 ? mask.size() - 48 : 0;
  const terminal::Bytes payload(payload_len, 0x5a);
  auto first = browser.write_first_msg(payload);
  fuzz::check(first.has_value());
  terminal::Bytes bent = *first;
  bool changed = false;
  for (std::size_t i = 0; i < mask.size() && i < bent.size(); ++i) {
    bent[i] ^= mask[i];
    changed = changed || mask[i] != 0;
  }
  const bool accepted = agent.read_initiator_msg(bent).has_value();
  fuzz::check(accepted == !changed);
  if (accepted) return;
  fuzz::check(agent.read_initiator_msg(*first).has_value());
  auto second = agent.write_response_msg();
  fuzz::check(second.has_value() && browser.read_response_msg(*second).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const terminal::BytesView rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    const auto text = fuzz::text_of(rest.data(), rest.size());
    const auto [a, b] = fuzz::split_nul(text);
    payloads(rest.first(a.size()), rest.subspan(rest.size() - b.size()));
  } else {
    bent_first_message(rest);
  }
  return 0;
}

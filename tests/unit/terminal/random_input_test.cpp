// Random bytes into every decoder: refused or decoded consistently, never read out of
// bounds (these run under AddressSanitizer in CI).
#include "terminal/frame.hpp"
#include "terminal/noise.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace terminal;

namespace {

// The length is drawn from 0 to `max_len` inclusive, so empty inputs occur too. Octets are drawn
// as int because the standard distribution does not support 8-bit types.
Bytes random_bytes(std::mt19937& rng, std::size_t max_len) {
  std::uniform_int_distribution<std::size_t> len(0, max_len);
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes b(len(rng));
  for (auto& x : b) x = static_cast<std::uint8_t>(byte(rng));
  return b;
}

}  // namespace

TEST(RandomInput, EnvelopesAndAppFrames) {
  // The seed is fixed, so the input number in a failure's trace leads back to the same octets on a
  // rerun.
  std::mt19937 rng(20261221);
  for (int i = 0; i < 20000; ++i) {
    Bytes b = random_bytes(rng, 64);
    // Small kinds and session id lengths often, so that successes are common too.
    if (b.size() > 2 && i % 2) {
      b[0] = static_cast<std::uint8_t>(b[0] % 8);
      b[1] = static_cast<std::uint8_t>(b[1] % 4);
      b[2] = static_cast<std::uint8_t>(b[2] % 40);
    }
    SCOPED_TRACE(testing::Message() << "input " << i);
    if (auto env = decode_envelope(b)) {
      ASSERT_GE(b.size(), envelope_header_len);
      EXPECT_EQ(env->payload.size(), b.size() - envelope_header_len);
      Bytes again = encode_envelope(env->kind, env->tunnel_id, env->client_tag, env->payload);
      // Octet 0 is copied over before comparing, so the round trip is not held to reproduce it;
      // the others must match exactly.
      again[0] = b[0];
      EXPECT_EQ(again, b);
    }
    if (auto f = AppFrame::decode(b)) {
      ASSERT_LE(f->session_id.size(), max_session_id_len);
      Bytes again = *AppFrame::encode(*f);
      // Here octet 1 is the one left out of the comparison.
      again[1] = b[1];
      EXPECT_EQ(again, b);
    }
  }
}

TEST(RandomInput, ReassemblerStaysWithinItsCap) {
  std::mt19937 rng(7);
  Reassembler r(4096);
  std::uniform_int_distribution<int> pick(0, 3);
  for (int i = 0; i < 5000; ++i) {
    AppFrame f;
    // Four ids times four kinds make 16 pairs, the bound `pending_keys()` is held to below.
    f.session_id = {static_cast<std::uint8_t>(pick(rng))};
    f.kind = static_cast<AppFrameKind>(pick(rng));
    f.payload = random_bytes(rng, 1500);
    f.more = pick(rng) != 0;
    auto out = r.push(f);
    // Payloads stop at 1500 octets, so both arms of the limit come to 4096 here.
    if (out && *out) EXPECT_LE((*out)->payload.size(), f.more ? 4096u : std::max<std::size_t>(4096, f.payload.size()));
    EXPECT_LE(r.pending_keys(), 16u);
  }
}

TEST(RandomInput, NoiseRefusesRandomMessages) {
  std::mt19937 rng(99);
  auto kp = generate_keypair();
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(testing::Message() << "input " << i);
    // A new responder for each input, so that no refusal can stem from state an earlier message
    // left.
    auto resp = ResponderHandshake::create(kp->private_key);
    EXPECT_FALSE(resp->read_initiator_msg(random_bytes(rng, 200)));
  }
  auto resp = ResponderHandshake::create(kp->private_key);
  auto init = InitiatorHandshake::create(kp->public_key);
  ASSERT_TRUE(resp->read_initiator_msg(*init->write_first_msg()));
  ASSERT_TRUE(init->read_response_msg(*resp->write_response_msg()));
  // `into_transport` takes the handshake as an rvalue, so `resp` must not be used after this.
  auto session = std::move(*resp).into_transport();
  for (int i = 0; i < 300; ++i) EXPECT_FALSE(session->open(random_bytes(rng, 300)));
  // The counter did not move: a real message still opens.
  auto browser = std::move(*init).into_transport();
  EXPECT_TRUE(session->open(*browser->seal(Bytes{1, 2, 3})));
}

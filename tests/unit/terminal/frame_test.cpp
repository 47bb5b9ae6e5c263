/*
 * Checks the terminal's two wire formats and the joining of fragmented frames. An envelope is the
 * outer layer with a 22-byte header; an app frame has a 3-byte header, a session id and a payload.
 * The decode tables feed raw bytes and compare either the decoded fields or the exact error text,
 * while the other codec tests start from encode. The reassembler tests push fragments in order and
 * look at three outcomes of each push: an error, nothing yet, or a complete frame.
 */
#include "terminal/frame.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace terminal;

namespace {

// Takes ints so that the tables can list plain numbers; each must fit in a byte, as the cast keeps
// only the low eight bits.
Bytes bytes(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

AppFrame frame(std::string_view sid, AppFrameKind kind, Bytes payload, bool more) {
  AppFrame f;
  f.session_id = text(sid);
  f.kind = kind;
  f.payload = std::move(payload);
  f.more = more;
  return f;
}

// Builds the header by hand instead of with encode_envelope, so the table can hold versions and
// kinds that the encoder's types do not offer. The 0xAB filler stands for the tunnel id, the
// client tag and the payload, none of whose contents the table checks.
Bytes envelope_bytes(int version, int kind, std::size_t payload_len) {
  Bytes b(22 + payload_len, 0xAB);
  b[0] = static_cast<std::uint8_t>(version);
  b[1] = static_cast<std::uint8_t>(kind);
  return b;
}

}  // namespace

TEST(Envelope, EncodeLayoutIsBigEndianWithVersionTwo) {
  // The id bytes 1 to 16 and the tag 0x01020304 have no repeated byte within them, so a swapped
  // order or a shifted field shows up in the comparisons below.
  TunnelId id;
  for (int i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(i + 1);
  const Bytes payload = text("hi");
  const Bytes out = encode_envelope(EnvelopeKind::Transport, id, 0x01020304, payload);
  // 1 byte of version, 1 of kind, 16 of tunnel id and 4 of client tag make 22; the two payload
  // bytes bring it to 24.
  ASSERT_EQ(out.size(), 24u);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(Bytes(out.begin() + 2, out.begin() + 18), Bytes(id.begin(), id.end()));
  EXPECT_EQ(Bytes(out.begin() + 18, out.begin() + 22), bytes({1, 2, 3, 4}));
  EXPECT_EQ(Bytes(out.begin() + 22, out.end()), payload);

  auto env = decode_envelope(out);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->kind, EnvelopeKind::Transport);
  EXPECT_EQ(env->tunnel_id, id);
  EXPECT_EQ(env->client_tag, 0x01020304u);
  EXPECT_EQ(Bytes(env->payload.begin(), env->payload.end()), payload);
  // The payload is a view into the input, not a copy.
  EXPECT_EQ(env->payload.data(), out.data() + 22);
}

TEST(Envelope, DecodeTable) {
  struct Case {
    const char* name;
    Bytes in;
    std::optional<std::string> error;  // display text, or nullopt for success
    // The fields from here on are compared only in rows without an error, so the error rows leave
    // them at their defaults.
    EnvelopeKind kind = EnvelopeKind::Handshake;
    std::uint8_t version = 2;
    std::size_t payload_len = 0;
  };
  // The rows stand on both sides of each limit: 21 bytes fail and 22 pass with an empty payload,
  // and kinds 1 to 3 pass while 0 and 4 fail. A version of 7 decodes and is handed back as it
  // came, so refusing a version is left to the caller.
  const std::vector<Case> cases{
      {"21 bytes", Bytes(21, 0), "buffer too short: need 22 bytes, got 21"},
      {"empty", {}, "buffer too short: need 22 bytes, got 0"},
      {"22 bytes, empty payload", envelope_bytes(2, 1, 0), std::nullopt, EnvelopeKind::Handshake, 2, 0},
      {"version 7 is not compared", envelope_bytes(7, 2, 5), std::nullopt, EnvelopeKind::Transport, 7, 5},
      {"close tunnel", envelope_bytes(2, 3, 1), std::nullopt, EnvelopeKind::CloseTunnel, 2, 1},
      {"kind 0", envelope_bytes(2, 0, 0), "unknown envelope kind 0"},
      {"kind 4", envelope_bytes(2, 4, 0), "unknown envelope kind 4"},
      {"kind 255", envelope_bytes(2, 255, 3), "unknown envelope kind 255"},
  };
  for (const auto& c : cases) {
    // Names the row in any failure message. A failed ASSERT leaves the whole test, so the rows
    // after it are not run.
    SCOPED_TRACE(c.name);
    auto env = decode_envelope(c.in);
    if (c.error) {
      ASSERT_FALSE(env);
      EXPECT_EQ(env.error().display(), *c.error);
    } else {
      ASSERT_TRUE(env) << env.error().display();
      EXPECT_EQ(env->kind, c.kind);
      EXPECT_EQ(env->version, c.version);
      EXPECT_EQ(env->payload.size(), c.payload_len);
    }
  }
}

TEST(AppFrameCodec, DecodeTable) {
  struct Case {
    const char* name;
    Bytes in;
    std::optional<std::string> error;
    AppFrameKind kind = AppFrameKind::Data;
    bool more = false;
    std::string sid;
    std::string payload;
  };
  // Kind byte 1, flags 0 and a length of 32, the longest session id that is accepted, with no
  // payload after it.
  Bytes sid32 = {1, 0, 32};
  sid32.insert(sid32.end(), 32, 'x');
  // Both too long an id and too short a buffer: 3 + 33 = 36 bytes would be needed and 5 are there.
  // The expected error fixes which check comes first.
  Bytes sid33_short = {1, 0, 33, 'a', 'b'};
  // The needed size in the error grows as decoding goes on: it is 3 until the header is there,
  // then 3 plus the session id length, so a length of 5 gives 8. Only the lowest flag bit counts
  // as more; 0xFE sets the other seven and still reads as false.
  const std::vector<Case> cases{
      {"empty", {}, "buffer too short: need 3 bytes, got 0"},
      {"two bytes", bytes({1, 0}), "buffer too short: need 3 bytes, got 2"},
      {"kind 0", bytes({0, 0, 0}), "unknown app-frame type 0"},
      {"kind 7", bytes({7, 0, 0}), "unknown app-frame type 7"},
      {"kind 255", bytes({255, 0, 0}), "unknown app-frame type 255"},
      {"sid length 33 wins over a short buffer", sid33_short, "session id too long: 33 > 32"},
      {"sid length 5 in 3 bytes", bytes({1, 0, 5}), "buffer too short: need 8 bytes, got 3"},
      {"sid length 32", sid32, std::nullopt, AppFrameKind::Data, false, std::string(32, 'x'), ""},
      {"flags 0xFE reads more clear", bytes({5, 0xFE, 1, 's', 'p'}), std::nullopt, AppFrameKind::Ping, false, "s", "p"},
      {"flags 0x01 reads more set", bytes({1, 0x01, 0, 'z'}), std::nullopt, AppFrameKind::Data, true, "", "z"},
      {"open ack", bytes({6, 0, 2, 'a', 'b', 0}), std::nullopt, AppFrameKind::OpenAck, false, "ab", std::string(1, '\0')},
      {"header only", bytes({4, 0, 0}), std::nullopt, AppFrameKind::Close, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = AppFrame::decode(c.in);
    if (c.error) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().display(), *c.error);
    } else {
      ASSERT_TRUE(f) << f.error().display();
      EXPECT_EQ(f->kind, c.kind);
      EXPECT_EQ(f->more, c.more);
      EXPECT_EQ(f->session_id, text(c.sid));
      EXPECT_EQ(f->payload, text(c.payload));
    }
  }
}

TEST(AppFrameCodec, RoundTripForEverySessionIdLengthAndKind) {
  for (std::size_t n = 0; n <= 32; ++n) {
    // The enum values 0 to 5 are not the wire bytes: the table above decodes bytes 1 to 6 and
    // refuses 0. Kind 0 therefore survives the round trip only if encode and decode both apply the
    // same shift.
    for (int k = 0; k < 6; ++k) {
      SCOPED_TRACE(testing::Message() << "sid length " << n << " kind " << k);
      // The parity of n + k switches the more flag, so each kind is tried with it set and clear
      // across the lengths. The letter follows the length as well: n = 1 gives "b", and n = 26
      // wraps round to "a".
      AppFrame f = frame(std::string(n, static_cast<char>('a' + n % 26)), static_cast<AppFrameKind>(k),
                         text("payload-" + std::to_string(n)), (n + k) % 2 == 0);
      auto enc = AppFrame::encode(f);
      ASSERT_TRUE(enc);
      EXPECT_EQ(enc->size(), 3 + n + f.payload.size());
      // The encoder writes the flags byte as exactly 0 or 1, although the decoder accepts other
      // bits in it.
      EXPECT_EQ((*enc)[1], f.more ? 1 : 0);
      auto dec = AppFrame::decode(*enc);
      ASSERT_TRUE(dec);
      EXPECT_EQ(*dec, f);
    }
  }
}

TEST(AppFrameCodec, EncodeRefusesSessionIdOver32) {
  auto enc = AppFrame::encode(frame(std::string(33, 's'), AppFrameKind::Data, {}, false));
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().display(), "session id too long: 33 > 32");
  // debug() wraps the display text in the error's name, so a change of wording shows in both
  // forms.
  EXPECT_EQ(enc.error().debug(), R"(SessionIdTooLong("session id too long: 33 > 32"))");
}

TEST(ReassemblerTest, ExactCapJoinsAndOneMoreFailsThenStartsAfresh) {
  Reassembler r;
  const std::size_t half = reassembly_cap / 2;
  // push gives a result with an optional inside. The outer check says that the fragment was
  // accepted, the inner one whether a frame is complete; here it is accepted and still waiting.
  auto a = r.push(frame("s", AppFrameKind::Data, Bytes(half, 1), true));
  ASSERT_TRUE(a);
  EXPECT_FALSE(*a);
  // 524288 + 524288 bytes are exactly the cap of 1048576, which is still allowed.
  auto b = r.push(frame("s", AppFrameKind::Data, Bytes(reassembly_cap - half, 2), false));
  ASSERT_TRUE(b);
  ASSERT_TRUE(*b);
  EXPECT_EQ((*b)->payload.size(), reassembly_cap);
  EXPECT_FALSE((*b)->more);
  // The fill values tell the fragments apart: the 1s came first and the 2s last, so they were
  // joined in the order of arrival.
  EXPECT_EQ((*b)->payload.front(), 1);
  EXPECT_EQ((*b)->payload.back(), 2);
  EXPECT_EQ(r.pending_keys(), 0u);

  ASSERT_TRUE(r.push(frame("s", AppFrameKind::Data, Bytes(half, 1), true)));
  // One byte more than before, 1048577 in total. The fragment has more set, so the cap is enforced
  // as fragments arrive and not just when the frame ends.
  auto over = r.push(frame("s", AppFrameKind::Data, Bytes(reassembly_cap - half + 1, 2), true));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "reassembled frame exceeded cap of 1048576 bytes");
  EXPECT_EQ(r.pending_keys(), 0u);
  // The key's buffer was dropped: the next fragments start a new frame.
  ASSERT_TRUE(r.push(frame("s", AppFrameKind::Data, text("ab"), true)));
  auto fresh = r.push(frame("s", AppFrameKind::Data, text("c"), false));
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_EQ((*fresh)->payload, text("abc"));
}

TEST(ReassemblerTest, SingleFragmentOverCapFails) {
  Reassembler r(10);
  // The first fragment of a key is measured against the cap too: 11 bytes fail with a cap of 10,
  // with nothing stored before it.
  auto over = r.push(frame("s", AppFrameKind::Data, Bytes(11, 0), true));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "reassembled frame exceeded cap of 10 bytes");
  // A final frame with no pending buffer is not cap-checked.
  auto big = r.push(frame("s", AppFrameKind::Data, Bytes(11, 0), false));
  ASSERT_TRUE(big && *big);
  EXPECT_EQ((*big)->payload.size(), 11u);
}

TEST(ReassemblerTest, FinalFrameWithoutPendingPassesThroughUnchanged) {
  Reassembler r;
  auto f = frame("sid", AppFrameKind::Ping, {}, false);
  auto out = r.push(f);
  ASSERT_TRUE(out && *out);
  // Compares the whole frame, so the session id, the kind and the clear more flag have to come
  // through as well as the empty payload.
  EXPECT_EQ(**out, f);
}

TEST(ReassemblerTest, InterleavedKeysJoinSeparately) {
  Reassembler r;
  struct Step {
    std::string sid;
    AppFrameKind kind;
    std::string payload;
    bool more;
    std::optional<std::string> joined;  // the complete payload this step yields
  };
  // Three keys are open at once: (a, Data), (b, Data) and (a, Ping). Sharing a session id or a
  // kind is not enough to join: "p1" arrives between "a1" and "a2" and ends up in neither.
  const std::vector<Step> steps{
      {"a", AppFrameKind::Data, "a1", true, std::nullopt},
      {"b", AppFrameKind::Data, "b1", true, std::nullopt},
      {"a", AppFrameKind::Ping, "p1", true, std::nullopt},
      {"a", AppFrameKind::Data, "a2", true, std::nullopt},
      {"b", AppFrameKind::Data, "b2", false, "b1b2"},
      {"a", AppFrameKind::Ping, "p2", false, "p1p2"},
      {"a", AppFrameKind::Data, "a3", false, "a1a2a3"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i);
    auto out = r.push(frame(s.sid, s.kind, text(s.payload), s.more));
    ASSERT_TRUE(out);
    if (!s.joined) {
      EXPECT_FALSE(*out);
      continue;
    }
    ASSERT_TRUE(*out);
    EXPECT_EQ((*out)->session_id, text(s.sid));
    EXPECT_EQ((*out)->kind, s.kind);
    EXPECT_EQ((*out)->payload, text(*s.joined));
  }
  EXPECT_EQ(r.pending_keys(), 0u);
}

TEST(ReassemblerTest, ResetDropsPendingFragments) {
  Reassembler r;
  ASSERT_TRUE(r.push(frame("a", AppFrameKind::Data, text("old"), true)));
  // Without the reset the final fragment would complete the old frame and give "oldnew".
  r.reset();
  auto out = r.push(frame("a", AppFrameKind::Data, text("new"), false));
  ASSERT_TRUE(out && *out);
  EXPECT_EQ((*out)->payload, text("new"));
}

// One tunnel's reassembly state is bounded as a whole: spreading fragments over many
// (session id, kind) keys runs into the total or the key bound, never unbounded growth.
TEST(ReassemblerTest, TunnelStateIsBoundedAcrossKeys) {
  struct Case {
    std::string name;
    std::size_t fragment;  // payload bytes of each key's first fragment
    int keys;              // distinct keys tried
  };
  // Fragments of 61440 bytes come to 2088960 after 34 keys, and a 35th would pass the total of
  // 2097152. With 921600 bytes the third key would pass it. The empty fragments add no payload, so
  // that row leans on the number of keys instead.
  for (const Case& c : {Case{"many empty fragments", 0, 3000}, Case{"many 60 KiB fragments", 60 * 1024, 200},
                        Case{"many 900 KiB fragments", 900 * 1024, 12}}) {
    SCOPED_TRACE(c.name);
    Reassembler r;
    std::size_t refused = 0;
    for (int k = 0; k < c.keys; ++k) {
      // Six kinds share one session id, which makes each k a new key: k = 13 gives "s2" with kind
      // 1. No push has more clear, so nothing is completed and freed inside the loop.
      const std::string sid = "s" + std::to_string(k / 6);
      auto out = r.push(frame(sid, static_cast<AppFrameKind>(k % 6), Bytes(c.fragment, 1), true));
      if (!out) {
        ++refused;
        // A refusal reports the tunnel's total in this text even in the row of empty fragments, so
        // the message does not tell which bound was hit.
        EXPECT_EQ(out.error().display(), "reassembled frame exceeded cap of 2097152 bytes");
      }
      // Checked after refused pushes too, since a refusal must not leave the state above either
      // bound.
      ASSERT_LE(r.pending_keys(), reassembly_max_keys);
      ASSERT_LE(r.pending_bytes(), reassembly_tunnel_cap);
    }
    EXPECT_GT(refused, 0u);
    // Completing a pending frame frees its share; reset frees everything.
    r.reset();
    EXPECT_EQ(r.pending_bytes(), 0u);
    // A frame of the full per-frame cap fits again after the reset. The empty final fragment then
    // completes it without adding a byte, and the pending total returns to 0.
    ASSERT_TRUE(r.push(frame("x", AppFrameKind::Data, Bytes(reassembly_cap, 1), true)));
    auto whole = r.push(frame("x", AppFrameKind::Data, {}, false));
    ASSERT_TRUE(whole && *whole);
    EXPECT_EQ((*whole)->payload.size(), reassembly_cap);
    EXPECT_EQ(r.pending_bytes(), 0u);
  }
}

/*
 * Exercises the NK handshake and the transport sessions it yields, checking them against stored
 * vectors, against each other and against a Python child process. The initiator starts out knowing
 * the responder's static public key; it writes the first message, reads the response, and then
 * both handshake objects are moved into sessions. A session numbers its messages implicitly in
 * each direction, so they must be opened in the order they were sealed. Several tests rely on
 * this: a later successful open shows that an earlier refusal did not use up a counter.
 */
#include "terminal/noise.hpp"

#include "platform/text.hpp"
#include "support/test_data.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <expected>
#include <stdexcept>
#include <string>

using namespace terminal;

namespace {

using corvane::platform::text::to_hex;

// Throws on malformed hex, so a bad fixture or a garbled line from the child process ends the
// running test as a failure instead of passing on as empty bytes.
Bytes unhex(std::string_view h) {
  const auto bytes = corvane::platform::text::from_hex(h);
  if (!bytes) throw std::invalid_argument("not hex: " + std::string(h));
  return Bytes(bytes->begin(), bytes->end());
}

// The published NK vectors, or why they could not be read (naming the file).
std::expected<boost::json::array, std::string> load_vectors() {
  const auto path = test_support::test_vectors_dir() / "noise-nk-25519-chachapoly-blake2s.json";
  auto text = test_support::read_fixture(path);
  if (!text) return std::unexpected(text.error());
  boost::system::error_code ec;
  // The error_code form keeps a syntax error from throwing, so broken JSON and valid JSON that is
  // not an array share the one message below.
  auto doc = boost::json::parse(*text, ec);
  if (ec || !doc.is_array()) return std::unexpected("test fixture " + path.string() + " is not a JSON list");
  return std::move(doc.as_array());
}

// A missing key yields an empty string, so callers need no presence check for it. A key that is
// present but holds something other than a string makes as_string throw.
std::string field(const boost::json::object& v, const char* key) {
  auto it = v.find(key);
  return it == v.end() ? std::string() : std::string(it->value().as_string());
}

// A handshaken pair: the agent's responder session and a test initiator's session.
struct Pair {
  NoiseSession responder;
  NoiseSession initiator;
};

// Runs both handshake messages with empty payloads. The checks are EXPECT_ because the ASSERT_
// macros can only be used in functions returning void.
Pair handshake() {
  auto kp = generate_keypair();
  EXPECT_TRUE(kp);
  auto resp = ResponderHandshake::create(kp->private_key);
  auto init = InitiatorHandshake::create(kp->public_key);
  EXPECT_TRUE(resp && init);
  auto m1 = init->write_first_msg();
  EXPECT_TRUE(resp->read_initiator_msg(*m1));
  auto m2 = resp->write_response_msg();
  EXPECT_TRUE(m2);
  // 32 bytes of ephemeral public key plus the 16-byte authentication tag of an empty payload.
  EXPECT_EQ(m2->size(), 48u);
  EXPECT_TRUE(init->read_response_msg(*m2));
  // The hash covers the whole exchange, so equality shows that both sides saw the same transcript.
  // It is compared before into_transport, which consumes the handshake objects.
  EXPECT_EQ(resp->handshake_hash(), init->handshake_hash());
  auto rs = std::move(*resp).into_transport();
  auto is = std::move(*init).into_transport();
  return Pair{std::move(*rs), std::move(*is)};
}

}  // namespace

// Every published NK vector, with the responder (and the test initiator) fed the fixed keys.
TEST(NoiseVectors, ResponderAndInitiatorReproduceEveryMessage) {
  const auto vectors = load_vectors();
  ASSERT_TRUE(vectors) << vectors.error();
  ASSERT_FALSE(vectors->empty());
  int index = 0;
  for (const auto& item : *vectors) {
    const auto& v = item.as_object();
    SCOPED_TRACE(testing::Message() << "vector " << index++);
    const Bytes prologue = unhex(field(v, "resp_prologue"));
    const Bytes resp_static = unhex(field(v, "resp_static"));
    const Bytes resp_eph = unhex(field(v, "resp_ephemeral"));
    const Bytes init_eph = unhex(field(v, "init_ephemeral"));
    const Bytes init_rs = unhex(field(v, "init_remote_static"));
    // Checks the vector itself first: the public key derived from the responder's private key must
    // be the one the initiator is told to expect, or no later step could succeed.
    ASSERT_EQ(*public_key_of(resp_static), init_rs);
    const auto& messages = v.at("messages").as_array();
    // Messages 0 and 1 are the handshake and are indexed unconditionally below; transport messages
    // start at index 2.
    ASSERT_GE(messages.size(), 2u);
    auto payload = [&](std::size_t i) { return unhex(field(messages[i].as_object(), "payload")); };
    auto ciphertext = [&](std::size_t i) { return unhex(field(messages[i].as_object(), "ciphertext")); };

    // Fixing the ephemeral keys on both sides makes the output deterministic, which is what allows
    // a byte-for-byte comparison with the vector.
    auto resp = ResponderHandshake::create_for_test(resp_static, prologue, BytesView(resp_eph));
    auto init = InitiatorHandshake::create(init_rs, unhex(field(v, "init_prologue")), BytesView(init_eph));
    ASSERT_TRUE(resp && init);

    auto m0 = init->write_first_msg(payload(0));
    ASSERT_TRUE(m0);
    EXPECT_EQ(to_hex(*m0), to_hex(ciphertext(0)));
    // Each side reads the published ciphertext rather than what the other side just produced, so
    // an error shared by both cannot cancel itself out.
    ASSERT_TRUE(resp->read_initiator_msg(ciphertext(0))) << "responder refused message 0";
    auto m1 = resp->write_response_msg(payload(1));
    ASSERT_TRUE(m1);
    EXPECT_EQ(to_hex(*m1), to_hex(ciphertext(1)));
    auto p1 = init->read_response_msg(ciphertext(1));
    ASSERT_TRUE(p1);
    EXPECT_EQ(*p1, payload(1));
    if (auto hh = v.find("handshake_hash"); hh != v.end()) {
      EXPECT_EQ(to_hex(resp->handshake_hash()), std::string(hh->value().as_string()));
      EXPECT_EQ(to_hex(init->handshake_hash()), std::string(hh->value().as_string()));
    }
    auto rt = std::move(*resp).into_transport();
    auto it = std::move(*init).into_transport();
    ASSERT_TRUE(rt && it);
    for (std::size_t i = 2; i < messages.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "message " << i);
      // Even messages go initiator to responder, odd ones back.
      NoiseSession& sender = i % 2 == 0 ? *it : *rt;
      NoiseSession& receiver = i % 2 == 0 ? *rt : *it;
      // Sealing advances the sender's counter and opening advances the receiver's, so each message
      // has to pass through both calls or the later ones in that direction would no longer match.
      auto ct = sender.seal(payload(i));
      ASSERT_TRUE(ct);
      EXPECT_EQ(to_hex(*ct), to_hex(ciphertext(i)));
      auto pt = receiver.open(ciphertext(i));
      ASSERT_TRUE(pt);
      EXPECT_EQ(*pt, payload(i));
    }
  }
}

TEST(NoiseTransport, SealAndOpenLengthLimits) {
  auto p = handshake();
  struct Case {
    const char* name;
    std::size_t plaintext;
    bool ok;
  };
  // A message may be at most 65,535 bytes including its 16-byte tag: 65,519 + 16 = 65,535 just
  // fits, while 65,520 + 16 = 65,536 is one too many.
  const std::vector<Case> seals{{"empty", 0, true}, {"65,519 bytes", 65519, true}, {"65,520 bytes", 65520, false}};
  for (const auto& c : seals) {
    SCOPED_TRACE(c.name);
    auto ct = p.responder.seal(Bytes(c.plaintext, 0x5a));
    ASSERT_EQ(ct.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(ct.error().display().starts_with("noise: ")) << ct.error().display();
      continue;
    }
    EXPECT_EQ(ct->size(), c.plaintext + 16);
    auto pt = p.initiator.open(*ct);
    ASSERT_TRUE(pt);
    EXPECT_EQ(pt->size(), c.plaintext);
  }
  // 0 and 15 bytes cannot hold even the 16-byte tag, and 65,536 is one byte over the largest
  // message.
  const std::vector<std::size_t> bad_opens{0, 15, 65536};
  for (auto n : bad_opens) {
    SCOPED_TRACE(testing::Message() << "open of " << n << " bytes");
    auto pt = p.responder.open(Bytes(n, 0));
    ASSERT_FALSE(pt);
    EXPECT_TRUE(pt.error().display().starts_with("noise: "));
  }
}

// Counting from zero, the responder expects counter 0 while both the forgery and the second
// message are refused. Opening the first message moves it to 1, which is what the second was
// sealed under; after that it expects 2, so the first message no longer opens.
TEST(NoiseTransport, FailedOpenLeavesTheCounterUnchanged) {
  auto p = handshake();
  auto first = p.initiator.seal(Bytes{1, 2, 3});
  auto second = p.initiator.seal(Bytes{4, 5});
  ASSERT_TRUE(first && second);
  Bytes forged = *first;
  forged[0] ^= 1;
  EXPECT_FALSE(p.responder.open(forged));
  // Out of order: the second message under the first counter fails too.
  EXPECT_FALSE(p.responder.open(*second));
  auto a = p.responder.open(*first);
  auto b = p.responder.open(*second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, (Bytes{1, 2, 3}));
  EXPECT_EQ(*b, (Bytes{4, 5}));
  // A replayed message is refused.
  EXPECT_FALSE(p.responder.open(*first));
}

// The buffer forms the tunnel uses: one buffer reused for messages of changing size,
// in place or not, each readable by the allocating form of the peer and the other way round.
TEST(NoiseTransport, SealAndOpenIntoReusedBuffers) {
  auto p = handshake();
  struct Case {
    const char* name;
    std::size_t plaintext;
  };
  const std::vector<Case> cases{{"16 KiB", 16384}, {"a few bytes", 3}, {"empty", 0}, {"largest", 65519}, {"1 KiB", 1024}};
  // Stays at full size for all cases, so the length returned by seal_to is what marks the end of a
  // message. After the 16 KiB case, the 3-byte one occupies 19 bytes and whatever follows them is
  // not part of it.
  Bytes out(noise_max_message_len);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // A different fill value for each case keeps bytes left over from an earlier round from
    // passing as the expected plaintext.
    const Bytes msg(c.plaintext, static_cast<std::uint8_t>(i + 1));
    auto sealed = p.responder.seal_to(msg, out);
    ASSERT_TRUE(sealed);
    ASSERT_EQ(*sealed, c.plaintext + 16);
    auto pt = p.initiator.open(BytesView(out).first(*sealed));
    ASSERT_TRUE(pt);
    EXPECT_EQ(*pt, msg);

    auto ct = p.initiator.seal(msg);
    ASSERT_TRUE(ct);
    Bytes in_place = *ct;
    // Input and output are the same buffer. It is not resized, so the plaintext is its first
    // *opened bytes, 16 fewer than the ciphertext had.
    auto opened = p.responder.open_to(in_place, in_place);
    ASSERT_TRUE(opened);
    EXPECT_EQ(Bytes(in_place.begin(), in_place.begin() + static_cast<std::ptrdiff_t>(*opened)), msg);
  }
}

TEST(NoiseTransport, BufferFormsRefuseWithoutUsingACounter) {
  auto p = handshake();
  const Bytes msg{1, 2, 3, 4};
  // Four bytes of plaintext need 4 + 16 = 20 bytes of output; this buffer has 19.
  Bytes small(msg.size() + 15);
  auto refused = p.responder.seal_to(msg, small);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("noise: ")) << refused.error().display();

  Bytes out(msg.size() + 16);
  ASSERT_TRUE(p.responder.seal_to(msg, out));
  // Sealed under the first counter, so the peer opens it as its first message.
  Bytes too_small(msg.size() - 1);
  // The plaintext needs four bytes and the output has three. This refusal must leave the counter
  // alone, since the same message is opened again at the end.
  EXPECT_FALSE(p.initiator.open_to(out, too_small));
  Bytes forged = out;
  forged[1] ^= 1;
  ASSERT_FALSE(p.initiator.open_to(forged, forged));
  // A forgery opened in place leaves none of its unauthenticated plaintext behind.
  EXPECT_EQ(Bytes(forged.begin(), forged.begin() + 4), Bytes(4, 0));
  // Succeeds only if neither the refused seal nor the two refused opens advanced a counter: the
  // message must still be the first one on both sides.
  auto pt = p.initiator.open(out);
  ASSERT_TRUE(pt);
  EXPECT_EQ(*pt, msg);
}

TEST(NoiseHandshake, ResponderRefusesBadInitiatorMessages) {
  auto kp = generate_keypair();
  ASSERT_TRUE(kp);
  auto other = generate_keypair();
  auto to_other = InitiatorHandshake::create(other->public_key);
  // Well formed and of the right length, but encrypted for a different static key, so its tag does
  // not verify under the responder's own key.
  const Bytes for_other = *to_other->write_first_msg();
  struct Case {
    const char* name;
    Bytes msg;
  };
  // A first message needs at least 32 bytes of ephemeral key and a 16-byte tag. 32 and 47 bytes
  // are too short, 48 bytes of filler have the right length but no valid tag, and 65,536 exceeds
  // the message limit.
  const std::vector<Case> cases{
      {"empty", {}},
      {"only an ephemeral key", Bytes(32, 9)},
      {"47 bytes", Bytes(47, 9)},
      {"garbage of 48 bytes", Bytes(48, 9)},
      {"addressed to another key", for_other},
      {"over 65,535 bytes", Bytes(65536, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = ResponderHandshake::create(kp->private_key);
    ASSERT_TRUE(resp);
    auto r = resp->read_initiator_msg(c.msg);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("noise: "));
    // A failed handshake cannot be continued into a transport.
    EXPECT_FALSE(resp->write_response_msg());
    EXPECT_FALSE(std::move(*resp).into_transport());
  }
}

// X25519 private keys are 32 bytes long, so 31 bytes and none at all are both turned down at
// creation, before any message is read.
TEST(NoiseHandshake, UnusablePrivateKeyIsRefused) {
  EXPECT_FALSE(ResponderHandshake::create(Bytes(31, 1)));
  EXPECT_FALSE(ResponderHandshake::create(Bytes{}));
}

TEST(NoiseKeys, GeneratedPairsAreFreshAndConsistent) {
  auto a = generate_keypair();
  auto b = generate_keypair();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->private_key.size(), 32u);
  EXPECT_EQ(a->public_key.size(), 32u);
  EXPECT_NE(a->private_key, b->private_key);
  // Deriving the public key again from the private one shows that the two halves belong together.
  EXPECT_EQ(*public_key_of(a->private_key), a->public_key);
}

// The responder's ephemeral key is fresh for every handshake.
TEST(NoiseHandshake, ResponsesDifferAcrossHandshakes) {
  auto kp = generate_keypair();
  auto eph = generate_keypair();
  Bytes responses[2];
  for (auto& r : responses) {
    // The initiator's ephemeral key is the same in both rounds, so any difference between the
    // responses has to come from the responder.
    auto init = InitiatorHandshake::create(kp->public_key, {}, BytesView(eph->private_key));
    auto resp = ResponderHandshake::create(kp->private_key);
    ASSERT_TRUE(resp->read_initiator_msg(*init->write_first_msg()));
    r = *resp->write_response_msg();
  }
  // Compares just the leading 32 bytes, the ephemeral public key, so that a differing tag alone
  // cannot satisfy the check.
  EXPECT_NE(Bytes(responses[0].begin(), responses[0].begin() + 32), Bytes(responses[1].begin(), responses[1].begin() + 32));
}

namespace {

// The dissononce peer as a child process, one hex line per message each way.
class PythonPeer {
 public:
  PythonPeer(const std::string& role, const std::string& key_hex, int count) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      // The child has just closed its copy of the write end of its own input pipe. Keeping it open
      // would stop the child from seeing end of input when the parent closes out_.
      const std::string script = std::string(VORNALT_SOURCE_DIR) + "/tests/tools/noise_peer.py";
      const std::string n = std::to_string(count);
      ::execl("/usr/bin/python3", "python3", script.c_str(), role.c_str(), key_hex.c_str(), n.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The parent has closed its copies of the child's ends, so reading from in_ reaches end of
    // file once the child exits instead of blocking.
    in_ = ::fdopen(from_child[0], "r");
    out_ = ::fdopen(to_child[1], "w");
  }
  // Closes the child's input before waiting, so a child blocked on reading can finish. After
  // wait() has run, out_ is null and pid_ is -1, so nothing is closed or reaped twice.
  ~PythonPeer() {
    if (out_) std::fclose(out_);
    if (in_) std::fclose(in_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  // The flush is required: a stream on a pipe is block buffered, and an unsent line would leave
  // both processes waiting for each other.
  void send(BytesView b) {
    std::fputs((to_hex(b) + "\n").c_str(), out_);
    std::fflush(out_);
  }
  std::optional<Bytes> receive() {
    std::string line;
    // Bounded: the peer exits (closing the pipe) on any mismatch.
    for (int c; (c = std::fgetc(in_)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    // An empty line that ended in a newline is a zero-length message; only end of file with
    // nothing read means the peer is gone.
    if (line.empty() && std::feof(in_)) return std::nullopt;
    return unhex(line);
  }
  // Closes the child's input, then returns its exit code, or -1 if a signal ended it. A failed
  // exec shows up as 127.
  int wait() {
    std::fclose(out_);
    out_ = nullptr;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

// Passed to the child as well as used in the loops here, so both sides exchange the same number.
// With nine sizes, messages 9 to 11 reuse the first three.
constexpr int peer_messages = 12;
// Covers the lengths around the 16-byte tag, the largest plaintext, and a short message straight
// after it.
const std::vector<std::size_t> peer_sizes{0, 1, 15, 16, 17, 1000, 8192, 65519, 3};

// Content depends on index and direction, so a message that is swapped, repeated or reflected does
// not match. For i = 1 the size is 1, and the byte is 7 + 105 = 112 for 'i' or 7 + 114 = 121 for
// 'r'.
Bytes peer_message(int i, char who) {
  Bytes b(peer_sizes[i % peer_sizes.size()]);
  const int base = i * 7 + who;
  for (std::size_t j = 0; j < b.size(); ++j) b[j] = static_cast<std::uint8_t>((base + j) % 256);
  return b;
}

}  // namespace

TEST(NoiseIndependentPeer, DissononceInitiatorAgainstOurResponder) {
  auto kp = generate_keypair();
  ASSERT_TRUE(kp);
  // The child plays the initiator and so gets just the public key; in the opposite test it is the
  // responder and gets the private one.
  PythonPeer peer("initiator", to_hex(kp->public_key), peer_messages);
  auto resp = ResponderHandshake::create(kp->private_key);
  auto m1 = peer.receive();
  ASSERT_TRUE(m1);
  ASSERT_TRUE(resp->read_initiator_msg(*m1));
  peer.send(*resp->write_response_msg());
  auto session = std::move(*resp).into_transport();
  ASSERT_TRUE(session);
  for (int i = 0; i < peer_messages; ++i) {
    SCOPED_TRACE(testing::Message() << "message " << i);
    auto ct = peer.receive();
    ASSERT_TRUE(ct);
    auto pt = session->open(*ct);
    ASSERT_TRUE(pt);
    EXPECT_EQ(*pt, peer_message(i, 'i'));
    peer.send(*session->seal(peer_message(i, 'r')));
  }
  // The closing word travels as a plain hex line outside the session, so it is decoded but not
  // opened.
  auto done = peer.receive();
  ASSERT_TRUE(done);
  EXPECT_EQ(std::string(done->begin(), done->end()), "done");
  EXPECT_EQ(peer.wait(), 0);
}

TEST(NoiseIndependentPeer, OurInitiatorAgainstDissononceResponder) {
  auto kp = generate_keypair();
  ASSERT_TRUE(kp);
  PythonPeer peer("responder", to_hex(kp->private_key), peer_messages);
  auto init = InitiatorHandshake::create(kp->public_key);
  peer.send(*init->write_first_msg());
  auto m2 = peer.receive();
  ASSERT_TRUE(m2);
  ASSERT_TRUE(init->read_response_msg(*m2));
  auto session = std::move(*init).into_transport();
  ASSERT_TRUE(session);
  for (int i = 0; i < peer_messages; ++i) {
    SCOPED_TRACE(testing::Message() << "message " << i);
    // One message is in flight at a time. The largest becomes a line of 131,070 hex digits, more
    // than a Linux pipe holds by default, so the write finishes only while the other end is
    // reading.
    peer.send(*session->seal(peer_message(i, 'i')));
    auto ct = peer.receive();
    ASSERT_TRUE(ct);
    auto pt = session->open(*ct);
    ASSERT_TRUE(pt);
    EXPECT_EQ(*pt, peer_message(i, 'r'));
  }
  auto done = peer.receive();
  ASSERT_TRUE(done);
  EXPECT_EQ(std::string(done->begin(), done->end()), "done");
  EXPECT_EQ(peer.wait(), 0);
}

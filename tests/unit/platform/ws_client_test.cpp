#include "platform/ws_client.hpp"

#include "platform/runtime.hpp"
#include "platform/ws_pong_watch.hpp"

#include "support/run.hpp"
#include "support/ws_server.hpp"
#include "support/sanitizer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <future>
#include <thread>
#include <unistd.h>
#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

namespace asio = boost::asio;
using corvane::platform::ws_client::Connection;
using corvane::platform::ws_client::ConnectOptions;
using corvane::platform::ws_client::FrameKind;
using corvane::platform::ws_client::Message;
using corvane::platform::ws_client::NextResult;
using corvane::platform::ws_client::SendResult;
using corvane::platform::ws_client::SkippedReader;
using test_support::run_async;
using test_support::WsServer;
using namespace std::chrono_literals;

constexpr std::size_t test_max_message = 64 * 1024;

std::expected<Connection, std::string> connect(const std::string& url, ConnectOptions options = {},
                                               std::size_t max_message = test_max_message) {
  // The runner needs a default-constructible result.
  auto r = run_async([](std::string u, ConnectOptions o, std::size_t max)
                         -> asio::awaitable<std::optional<std::expected<Connection, std::string>>> {
    co_return co_await Connection::connect(std::move(u), max, o);
  }(url, options, max_message));
  return std::move(*r);
}

// The next message within a generous limit (nothing arriving is a failure of the test).
NextResult next(Connection& c, std::chrono::milliseconds limit = 10s) { return run_async(c.next(limit)); }

SendResult send_text(Connection& c, std::string text) { return run_async(c.send_text(std::move(text))); }

// A client connected to a fresh server, with the server's side of the connection.
struct Pair {
  WsServer server;
  std::unique_ptr<test_support::WsPeer> peer;
  std::optional<Connection> client;

  explicit Pair(const std::string& target = "/") {
    std::thread t([&] { peer = server.accept(); });
    auto c = connect(server.url(target));
    t.join();
    if (c) client.emplace(std::move(*c));
  }
  bool ok() const { return peer && client; }
};

TEST(WsClient, UsesPathAndQueryAsGivenAndCarriesFramesBothWays) {
  const std::string target = "/ws/v2/consumer/persistent/t/n/topic/AbC123?subscriptionType=Key_Shared&token=a%2Bb%3D";
  Pair p(target);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.peer->target(), target);

  ASSERT_TRUE(send_text(*p.client, "hello"));
  ASSERT_TRUE(run_async(p.client->send_binary(std::string("\x00\x01", 2))));
  auto f1 = p.peer->read();
  auto f2 = p.peer->read();
  ASSERT_TRUE(f1 && f2);
  EXPECT_TRUE(f1->text);
  EXPECT_EQ(f1->data, "hello");
  EXPECT_FALSE(f2->text);
  EXPECT_EQ(f2->data, std::string("\x00\x01", 2));

  ASSERT_TRUE(p.peer->write("from server"));
  ASSERT_TRUE(p.peer->write("bin", false));
  auto m1 = next(*p.client);
  auto m2 = next(*p.client);
  ASSERT_TRUE(m1 && *m1 && m2 && *m2);
  EXPECT_EQ((*m1)->kind, FrameKind::Text);
  EXPECT_EQ((*m1)->data, "from server");
  EXPECT_EQ((*m2)->kind, FrameKind::Binary);
  EXPECT_EQ((*m2)->data, "bin");
}

TEST(WsClient, ControlFramesReachTheInboundQueue) {
  Pair p;
  ASSERT_TRUE(p.ok());
  // The peer answers our ping while it reads the text frame that follows it.
  ASSERT_TRUE(run_async(p.client->ping("p1")));
  ASSERT_TRUE(send_text(*p.client, "after ping"));
  auto f = p.peer->read();
  ASSERT_TRUE(f);
  EXPECT_THAT(p.peer->pings(), testing::ElementsAre("p1"));
  auto pong = next(*p.client);
  ASSERT_TRUE(pong && *pong);
  EXPECT_EQ((*pong)->kind, FrameKind::Pong);
  EXPECT_EQ((*pong)->data, "p1");

  // A ping from the peer is answered by the client and shown to the consumer.
  ASSERT_TRUE(p.peer->ping("s1"));
  auto ping = next(*p.client);
  ASSERT_TRUE(ping && *ping);
  EXPECT_EQ((*ping)->kind, FrameKind::Ping);
  EXPECT_EQ((*ping)->data, "s1");
  ASSERT_TRUE(send_text(*p.client, "sync"));
  ASSERT_TRUE(p.peer->read());
  EXPECT_THAT(p.peer->pongs(), testing::ElementsAre("s1"));

  // An unsolicited pong is delivered too.
  ASSERT_TRUE(p.peer->pong("u"));
  auto upong = next(*p.client);
  ASSERT_TRUE(upong && *upong);
  EXPECT_EQ((*upong)->kind, FrameKind::Pong);
}

// Each ping is answered by the connection itself, once, with its payload; the consumer
// sees the ping numbered and can wait until that answer has been written.
TEST(WsClient, PingsAreAnsweredOnceAndTheAnswerCanBeAwaited) {
  Pair p;
  ASSERT_TRUE(p.ok());
  const std::vector<std::string> payloads{"a", "", std::string(125, 'x')};
  for (const auto& payload : payloads) ASSERT_TRUE(p.peer->ping(payload));
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    auto m = next(*p.client);
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->kind, FrameKind::Ping);
    EXPECT_EQ((*m)->data, payloads[i]);
    EXPECT_EQ((*m)->ping_number, i + 1);
  }
  // Out of order, and again: an answer already out is reported at once.
  for (std::uint64_t n : {3, 1, 2, 3}) EXPECT_TRUE(run_async(p.client->ping_answered(n, 10s))) << n;
  ASSERT_TRUE(send_text(*p.client, "sync"));
  ASSERT_TRUE(p.peer->read());
  EXPECT_EQ(p.peer->pongs(), payloads);
  p.peer->abort();
  EXPECT_FALSE(next(*p.client));
  // A ping never received is never answered.
  EXPECT_FALSE(run_async(p.client->ping_answered(4, 10s)));
}

// With the peer reading nothing, a large send fills the TCP stream; the answer to a ping
// read meanwhile cannot go out, and the wait for it fails within its limit.
TEST(WsClient, AnAnswerThatCannotGoOutFailsItsWait) {
  if (test_support::address_sanitizer) GTEST_SKIP() << "the instrumented sender pauses long enough to look like a full stream";
  Pair p;
  ASSERT_TRUE(p.ok());
  auto big = boost::asio::co_spawn(corvane::platform::new_strand(), p.client->send_text(std::string(64 << 20, 'b')),
                                   boost::asio::use_future);
  // Until the bytes waiting at the peer stop growing: the stream is full.
  const int fd = p.peer->stream().next_layer().native_handle();
  int queued = -1;
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(50ms);
    int now = 0;
    ASSERT_EQ(::ioctl(fd, FIONREAD, &now), 0);
    if (now > 0 && now == queued) break;
    queued = now;
  }
  ASSERT_TRUE(p.peer->ping("stuck"));
  auto m = next(*p.client);
  ASSERT_TRUE(m && *m);
  ASSERT_EQ((*m)->kind, FrameKind::Ping);
  auto answered = run_async(p.client->ping_answered((*m)->ping_number, 300ms));
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error(), "Send timed out");
  // As with a send over its limit, the connection is dropped.
  ASSERT_EQ(big.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(big.get());
  EXPECT_FALSE(p.client->is_open());
}

// A close frame reaches the consumer with its code and reason; one without them has code 0.
TEST(WsClient, CloseFramesCarryTheirCodeAndReason) {
  struct Case {
    std::uint16_t code;
    std::string reason;
  } cases[] = {{1000, "bye"}, {1011, ""}, {4001, "custom"}, {0, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Pair p;
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(p.peer->send_close(c.reason, c.code));
    auto m = next(*p.client);
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->kind, FrameKind::Close);
    EXPECT_EQ((*m)->close_code, c.code);
    EXPECT_EQ((*m)->data, c.reason);
  }
}

TEST(WsClient, PongsAreCountedAsTheyArriveAheadOfQueuedMessages) {
  Pair p;
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.client->pongs_received(), 0u);
  // Nothing is read from the inbound queue: the pongs wait behind the texts there.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(p.peer->write(fmt::format("command {}", i)));
  ASSERT_TRUE(p.peer->pong("a"));
  ASSERT_TRUE(p.peer->pong("b"));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (p.client->pongs_received() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(p.client->pongs_received(), 2u);
  // They are still queued in order behind the texts.
  std::vector<FrameKind> kinds;
  for (int i = 0; i < 7; ++i) {
    auto m = next(*p.client);
    ASSERT_TRUE(m && *m);
    kinds.push_back((*m)->kind);
  }
  EXPECT_THAT(kinds, testing::ElementsAre(FrameKind::Text, FrameKind::Text, FrameKind::Text, FrameKind::Text,
                                          FrameKind::Text, FrameKind::Pong, FrameKind::Pong));
  EXPECT_EQ(p.client->pongs_received(), 2u);
}

TEST(WsClient, ControlFramesAfterAWaitThatTimedOutAreDelivered) {
  Pair p;
  ASSERT_TRUE(p.ok());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Nothing is queued: the wait runs out before the pong is even asked for.
    auto empty = next(*p.client, 20ms);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->has_value());
    ASSERT_TRUE(p.peer->pong("late"));
    ASSERT_TRUE(run_async(p.client->ping("q")));
    ASSERT_TRUE(send_text(*p.client, "sync"));
    ASSERT_TRUE(p.peer->read());
    std::vector<FrameKind> kinds;
    for (int i = 0; i < 2; ++i) {
      auto m = next(*p.client);
      ASSERT_TRUE(m && *m);
      kinds.push_back((*m)->kind);
    }
    EXPECT_THAT(kinds, testing::ElementsAre(FrameKind::Pong, FrameKind::Pong));
  }
}

TEST(WsClient, ShortWaitsNeverLoseMessages) {
  Pair p;
  ASSERT_TRUE(p.ok());
  constexpr int count = 200;
  std::thread writer([&] {
    for (int i = 0; i < count; ++i) {
      p.peer->write(std::to_string(i));
      if (i % 10 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::string> got;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (got.size() < count && std::chrono::steady_clock::now() < give_up) {
    auto r = run_async(p.client->next(std::chrono::microseconds(200)));
    ASSERT_TRUE(r) << r.error();
    if (*r) got.push_back((*r)->data);
  }
  writer.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) EXPECT_EQ(got[i], std::to_string(i));
}

// The caller's largest message: one byte more ends the connection; messages already
// read stay readable before the end.
TEST(WsClient, MessageOverTheCallersLimitEndsTheConnection) {
  Pair p;
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p.peer->write(std::string(test_max_message, 'a')));
  ASSERT_TRUE(p.peer->write(std::string(test_max_message + 1, 'b')));
  // The client answers with a close frame (too big); the peer reads it.
  boost::system::error_code ec;
  EXPECT_FALSE(p.peer->read(&ec));
  auto fits = next(*p.client);
  ASSERT_TRUE(fits && *fits);
  EXPECT_EQ((*fits)->data.size(), test_max_message);
  auto end = next(*p.client);
  ASSERT_FALSE(end);
  EXPECT_FALSE(p.client->is_open());
}

namespace {

// Tells what a skipped message showed it: its length and its first and last bytes.
class TellingReader final : public SkippedReader {
 public:
  void feed(std::string_view bytes) override {
    if (bytes.empty()) return;
    if (seen_ == 0) first_ = bytes.front();
    last_ = bytes.back();
    seen_ += bytes.size();
  }
  std::string finish() override { return fmt::format("{} {}{}", seen_, first_, last_); }

 private:
  std::size_t seen_ = 0;
  char first_ = '-';
  char last_ = '-';
};

// One message of `size` bytes, "<" first, ">" last, sent in `pieces` frames.
bool write_message(test_support::WsPeer& peer, std::size_t size, std::size_t pieces) {
  std::string data(size, 'x');
  data.front() = '<';
  data.back() = '>';
  auto& ws = peer.stream();
  ws.text(true);
  const std::size_t step = (size + pieces - 1) / pieces;
  for (std::size_t at = 0; at < size; at += step) {
    boost::system::error_code ec;
    ws.write_some(at + step >= size, asio::buffer(data.data() + at, std::min(step, size - at)), ec);
    if (ec) return false;
  }
  return true;
}

// Resident memory of this process, from /proc.
std::size_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

// Asked to, the client skips a message over its bound, whole frames or fragments,
// shows it to the caller's reader, and goes on with the next message.
TEST(WsClient, MessageOverTheBoundIsSkippedWhenAskedAndTheConnectionGoesOn) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t pieces;
    bool with_reader;
    std::optional<std::string> seen;  // what the reader told; nullopt: the message arrives whole
  };
  const std::size_t bound = test_max_message;
  const std::vector<Case> cases{
      {"at the bound", bound, 1, true, std::nullopt},
      {"at the bound in fragments", bound, 9, true, std::nullopt},
      {"one byte over", bound + 1, 1, true, fmt::format("{} <>", bound + 1)},
      {"over in fragments that each fit", 3 * bound, 7, true, fmt::format("{} <>", 3 * bound)},
      {"far over", 64 * bound, 1, true, fmt::format("{} <>", 64 * bound)},
      {"over, without a reader", 2 * bound, 2, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsServer server;
    std::unique_ptr<test_support::WsPeer> peer;
    std::thread t([&] { peer = server.accept(); });
    ConnectOptions options{.skip_too_large = true};
    if (c.with_reader) options.skipped_reader = [] { return std::make_unique<TellingReader>(); };
    auto client = connect(server.url(), options, bound);
    t.join();
    ASSERT_TRUE(client && peer);
    ASSERT_TRUE(write_message(*peer, c.size, c.pieces));
    ASSERT_TRUE(peer->write("next"));
    auto m = next(*client);
    ASSERT_TRUE(m && *m);
    if (c.seen) {
      EXPECT_EQ((*m)->kind, FrameKind::TooLarge);
      EXPECT_EQ((*m)->size, c.size);
      EXPECT_EQ((*m)->data, *c.seen);
    } else {
      EXPECT_EQ((*m)->kind, FrameKind::Text);
      EXPECT_EQ((*m)->data.size(), c.size);
    }
    auto after = next(*client);
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((*after)->data, "next");
    EXPECT_TRUE(client->is_open());
    // The connection still carries frames both ways.
    ASSERT_TRUE(send_text(*client, "still here"));
    auto f = peer->read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data, "still here");
  }
}

// A socket never keeps the size of its largest message: once a large one has been
// taken out (or skipped), the process's resident memory is back near where it was
// while the socket stays quiet.
TEST(WsClient, LargeMessageLeavesNoLargeBufferBehind) {
  if (test_support::address_sanitizer) GTEST_SKIP() << "freed memory stays in the sanitizer's quarantine";
  constexpr std::size_t large = 48 * 1024 * 1024;
  constexpr std::size_t slack = 12 * 1024 * 1024;
  struct Case {
    const char* name;
    std::size_t bound;
    bool skip;
    std::size_t pieces;
  };
  const std::vector<Case> cases{
      {"read whole", 64 * 1024 * 1024, false, 1},
      {"read whole from fragments", 64 * 1024 * 1024, false, 16},
      {"read piecewise", 64 * 1024 * 1024, true, 1},
      {"skipped", 1024 * 1024, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsServer server;
    std::unique_ptr<test_support::WsPeer> peer;
    std::thread t([&] { peer = server.accept(); });
    auto client = connect(server.url(), {.skip_too_large = c.skip}, c.bound);
    t.join();
    ASSERT_TRUE(client && peer);
    ASSERT_TRUE(peer->write("warm"));
    ASSERT_TRUE(next(*client));
    const std::size_t before = resident_bytes();
    ASSERT_TRUE(write_message(*peer, large, c.pieces));
    {
      auto m = next(*client);
      ASSERT_TRUE(m && *m);
      EXPECT_EQ((*m)->kind == FrameKind::TooLarge ? (*m)->size : (*m)->data.size(), large);
    }
    // A small message after it goes through the same buffer.
    ASSERT_TRUE(peer->write("small"));
    auto small = next(*client);
    ASSERT_TRUE(small && *small);
    EXPECT_EQ((*small)->data, "small");
    const std::size_t after = resident_bytes();
    EXPECT_LT(after, before + slack) << "before " << before << ", after " << after;
  }
}

TEST(WsClient, NextReturnsNothingWhenNothingArrives) {
  Pair p;
  ASSERT_TRUE(p.ok());
  auto r = run_async(p.client->next(20ms));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(p.client->is_open());
}

TEST(WsClient, PeerCloseDeliversBufferedMessagesThenEnds) {
  Pair p;
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p.peer->write("last words"));
  ASSERT_TRUE(p.peer->send_close("bye"));
  auto m = next(*p.client);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->data, "last words");
  auto c = next(*p.client);
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->kind, FrameKind::Close);
  EXPECT_EQ((*c)->data, "bye");
  auto end = next(*p.client);
  ASSERT_FALSE(end);
  EXPECT_THAT(end.error(), testing::HasSubstr("closed"));
  // Every later call ends at once with the same outcome.
  auto again = next(*p.client);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), end.error());
  EXPECT_FALSE(p.client->is_open());
  EXPECT_FALSE(send_text(*p.client, "too late"));
  EXPECT_FALSE(run_async(p.client->ping()));
}

TEST(WsClient, AbruptDisconnectEndsTheStream) {
  Pair p;
  ASSERT_TRUE(p.ok());
  p.peer->abort();
  auto end = next(*p.client);
  EXPECT_FALSE(end);
  EXPECT_FALSE(p.client->is_open());
}

TEST(WsClient, DroppingTheConnectionClosesTheSocketWithoutHandshake) {
  Pair p;
  ASSERT_TRUE(p.ok());
  p.client.reset();
  boost::system::error_code ec;
  EXPECT_FALSE(p.peer->read(&ec));
  // No close frame came: the read ends with the end of the TCP stream, not a closing handshake.
  EXPECT_NE(ec, boost::beast::websocket::error::closed);
  EXPECT_NE(ec, boost::asio::error::would_block);
  EXPECT_NE(ec, boost::asio::error::try_again);
}

TEST(WsClient, BatchIsWrittenInOrder) {
  Pair p;
  ASSERT_TRUE(p.ok());
  std::vector<std::string> texts;
  for (int i = 0; i < 250; ++i) texts.push_back("line " + std::to_string(i));
  ASSERT_TRUE(run_async(p.client->send_texts(texts)));
  for (int i = 0; i < 250; ++i) {
    auto f = p.peer->read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data, texts[i]);
  }
}

TEST(WsClient, ConnectFailuresAreErrors) {
  // A port that was free a moment ago: nothing listens there.
  unsigned short closed_port = 0;
  {
    WsServer probe;
    closed_port = probe.port();
  }
  struct Case {
    std::string name;
    std::string url;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"not a URL", "not a url at all", ""},
      {"http scheme", "http://127.0.0.1:1/", "scheme"},
      {"no host", "ws:///path", "host"},
      {"nothing listening", "ws://127.0.0.1:" + std::to_string(closed_port) + "/", "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = connect(c.url);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
    if (!c.expected.empty()) {
      EXPECT_THAT(r.error(), testing::HasSubstr(c.expected));
    }
  }
}

TEST(WsClient, DeclinedUpgradeNamesTheStatus) {
  WsServer server({.refuse_status = 401});
  std::thread t([&] { server.accept(); });
  auto r = connect(server.url("/x?token=bad"));
  t.join();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), testing::HasSubstr("401"));
}

TEST(WsClient, ConnectTimeOutEndsAStalledUpgrade) {
  WsServer server({.skip_handshake = true});
  std::thread t([&] { server.accept(); });
  auto r = connect(server.url(), {.timeout = 300ms});
  t.join();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), testing::HasSubstr("timed out"));
}

TEST(WsClient, SendTimeOutDropsAConnectionThatStopsReading) {
  Pair p;
  ASSERT_TRUE(p.ok());
  // The peer never reads: the socket buffers fill and a write stalls.
  const std::string big(1 << 20, 'x');
  std::optional<std::string> failure;
  for (int i = 0; i < 400 && !failure; ++i) {
    auto r = run_async(p.client->send_text(big, 200ms));
    if (!r) failure = r.error();
  }
  ASSERT_TRUE(failure);
  EXPECT_THAT(*failure, testing::HasSubstr("timed out"));
  // The stream cannot be trusted after a half-written frame: the connection is gone.
  auto end = next(*p.client);
  EXPECT_FALSE(end);
  EXPECT_FALSE(run_async(p.client->ping()));
}

}  // namespace

namespace {

TEST(WsClient, PongToAnEmptyPingArrivesAfterAnEmptyWait) {
  Pair p;
  ASSERT_TRUE(p.ok());
  // A wait that ends empty first: the pong that follows must still be queued.
  auto empty = run_async(p.client->next(5ms));
  ASSERT_TRUE(empty);
  ASSERT_FALSE(*empty);
  std::thread reader([&] {
    while (p.peer->read()) {
    }
  });
  ASSERT_TRUE(run_async(p.client->ping({}, 2s)));
  auto pong = next(*p.client);
  p.client.reset();
  reader.join();
  ASSERT_TRUE(pong && *pong);
  EXPECT_EQ((*pong)->kind, FrameKind::Pong);
  EXPECT_EQ((*pong)->data, "");
}

}  // namespace

namespace {

using corvane::platform::ws_client::ReadHalf;
using corvane::platform::ws_client::WriteHalf;

TEST(WsClient, SplitHalvesShareTheConnectionUntilBothAreGone) {
  Pair p;
  ASSERT_TRUE(p.ok());
  auto [reader, writer] = std::move(*p.client).split();
  p.client.reset();
  auto r = std::make_optional<ReadHalf>(std::move(reader));
  auto w = std::make_optional<WriteHalf>(std::move(writer));
  ASSERT_TRUE(p.peer->ping("wq"));
  auto pinged = run_async(r->next(10s));
  ASSERT_TRUE(pinged && *pinged);
  ASSERT_EQ((*pinged)->kind, FrameKind::Ping);
  ASSERT_TRUE(run_async(w->ping_answered((*pinged)->ping_number, 5s)));
  ASSERT_TRUE(run_async(w->ping("wp")));
  ASSERT_TRUE(run_async(w->send_text("from the write half")));
  auto f = p.peer->read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, "from the write half");
  EXPECT_THAT(p.peer->pings(), testing::ElementsAre("wp"));
  EXPECT_THAT(p.peer->pongs(), testing::ElementsAre("wq"));
  ASSERT_TRUE(p.peer->write("to the read half"));
  auto m = run_async(r->next(10s));
  ASSERT_TRUE(m && *m);
  // The pong to our ping comes first, then the text.
  if ((*m)->kind == FrameKind::Pong) m = run_async(r->next(10s));
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->data, "to the read half");

  // Without its write half the connection stays open for the read half.
  w.reset();
  ASSERT_TRUE(p.peer->write("still open"));
  auto still = run_async(r->next(10s));
  ASSERT_TRUE(still && *still);
  EXPECT_EQ((*still)->data, "still open");
  EXPECT_TRUE(r->is_open());
  // Dropping the last half closes the socket, without a closing handshake.
  r.reset();
  boost::system::error_code ec;
  EXPECT_FALSE(p.peer->read(&ec));
  EXPECT_NE(ec, boost::beast::websocket::error::closed);
  EXPECT_NE(ec, boost::asio::error::would_block);
  EXPECT_NE(ec, boost::asio::error::try_again);
}

// The client's own descriptor: the socket whose local port is the peer's remote one.
int client_descriptor(test_support::WsPeer& peer) {
  const auto port = peer.stream().next_layer().remote_endpoint().port();
  for (int fd = 0; fd < 65536; ++fd) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
    if (ntohs(local.sin_port) == port) return fd;
  }
  return -1;
}

int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return -1;
  return value;
}

TEST(WsClient, TcpKeepaliveIsSetOnTheSocket) {
  struct Case {
    const char* name;
    std::chrono::seconds idle;
    std::chrono::seconds interval;
  } cases[] = {{"a minute, then every 15 s", 60s, 15s}, {"short", 7s, 3s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    ASSERT_TRUE(p.ok());
    const int fd = client_descriptor(*p.peer);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
    auto set = run_async(p.client->enable_tcp_keepalive(c.idle, c.interval));
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle.count());
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.interval.count());
    // The connection carries on as before.
    ASSERT_TRUE(send_text(*p.client, "after"));
    auto f = p.peer->read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data, "after");
  }
  // A connection that has ended has no socket to set.
  Pair gone;
  ASSERT_TRUE(gone.ok());
  gone.peer->abort();
  EXPECT_FALSE(next(*gone.client));
  auto set = run_async(gone.client->enable_tcp_keepalive(60s, 15s));
  EXPECT_FALSE(set);
}

// Buffer sizes are initial capacities and write pieces, never limits: messages on
// either side of them cross whole in both directions.
TEST(WsClient, BufferSettingsKeepMessagesWhole) {
  constexpr std::size_t buffer = 128 * 1024;
  constexpr std::size_t largest = 4 * buffer;
  struct Case {
    const char* name;
    ConnectOptions options;
  } cases[] = {
      {"128 KiB buffers", {.read_buffer_bytes = buffer, .write_buffer_bytes = buffer}},
      {"small buffers", {.read_buffer_bytes = 512, .write_buffer_bytes = 512}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsServer server;
    std::unique_ptr<test_support::WsPeer> peer;
    std::thread t([&] { peer = server.accept(); });
    auto client = connect(server.url(), c.options, largest);
    t.join();
    ASSERT_TRUE(client && peer);
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, buffer - 1, buffer, buffer + 1, largest}) {
      SCOPED_TRACE(size);
      std::string data(size, '\0');
      for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
      ASSERT_TRUE(send_text(*client, data));
      auto f = peer->read();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->data, data);
      ASSERT_TRUE(peer->write(data));
      auto m = next(*client);
      ASSERT_TRUE(m && *m);
      EXPECT_EQ((*m)->data, data);
    }
  }
}

}  // namespace

namespace {

// Frames as a client writes them (masked), written in every split: the pongs among them
// are counted once each, when their last byte is written.
TEST(WsPongWatch, FollowsFramesThroughAnySplit) {
  auto frame = [](std::uint8_t opcode, std::size_t length) {
    std::string f;
    f.push_back(static_cast<char>(0x80 | opcode));
    if (length < 126) {
      f.push_back(static_cast<char>(0x80 | length));
    } else if (length <= 0xFFFF) {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(length >> 8));
      f.push_back(static_cast<char>(length & 0xFF));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
    f += std::string(4, '\x8a');                   // mask key: the pong's opcode byte, to mislead
    f += std::string(length, '\x8a');              // likewise the payload
    return f;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t pongs;
  } cases[] = {
      {"empty pong", frame(0xA, 0), 1},
      {"pong with a payload", frame(0xA, 125), 1},
      {"text, 16-bit length", frame(0x1, 300), 0},
      {"binary, 64-bit length, then a pong", frame(0x2, 70000) + frame(0xA, 3), 1},
      {"ping, pong, close, pong", frame(0x9, 1) + frame(0xA, 0) + frame(0x8, 2) + frame(0xA, 5), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* data = reinterpret_cast<const unsigned char*>(c.bytes.data());
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, c.bytes.size()}) {
      corvane::platform::ws_client::detail::FrameFollower follower;
      std::size_t pongs = 0;
      std::size_t at = 0;
      while (at < c.bytes.size()) {
        const auto n = std::min(step, c.bytes.size() - at);
        pongs += follower.feed(data + at, n);
        at += n;
        // A pong is counted only once its last byte is written.
        if (at < c.bytes.size() && c.pongs == 1 && c.bytes.size() < 200) {
          EXPECT_EQ(pongs, 0u);
        }
      }
      EXPECT_EQ(pongs, c.pongs) << step;
    }
  }
}

}  // namespace

#include "parts/terminal_tunnel.hpp"

#include "platform/base64.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/run.hpp"
#include "support/ws_server.hpp"
#include "terminal/noise.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tt = corvane::parts::terminal_tunnel;
namespace plog = corvane::platform::log;
namespace ws = corvane::platform::ws_client;

namespace {

using namespace std::chrono_literals;

// The scheme is matched without regard to case but returned as written. The trailing slashes go
// because the topic URLs are built by adding a slash and the topic to this base.
TEST(TerminalTunnelRequireWss, AcceptsWssAndStripsTrailingSlashes) {
  struct Case {
    const char* name;
    const char* url;
    const char* base;  // nullptr: refused
  } cases[] = {
      {"plain", "wss://broker.example:8443/ws/v2/consumer/persistent/t/ns",
       "wss://broker.example:8443/ws/v2/consumer/persistent/t/ns"},
      {"one trailing slash", "wss://b.example/ws/", "wss://b.example/ws"},
      {"several trailing slashes", "wss://b.example/ws///", "wss://b.example/ws"},
      {"only the authority", "wss://b.example//", "wss://b.example"},
      {"capital scheme kept as given", "WSS://b.example/ws", "WSS://b.example/ws"},
      {"mixed case scheme", "WsS://b.example/ws/", "WsS://b.example/ws"},
      {"ws refused", "ws://b.example/ws", nullptr},
      {"http refused", "http://b.example/ws", nullptr},
      {"https refused", "https://b.example/ws", nullptr},
      {"not a URL", "b.example/ws", nullptr},
      {"empty", "", nullptr},
      {"only slashes", "///", nullptr},
      {"space in host", "wss://b example/ws", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for each row keeps the refusal of one row out of the next row's check that nothing
    // was logged.
    test_support::LogCapture logs;
    const auto got = tt::require_wss("consume", c.url);
    if (c.base) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.base);
      EXPECT_TRUE(logs.lines().empty());
    } else {
      EXPECT_FALSE(got.has_value());
      // The URL is logged as received, before the slashes are stripped.
      EXPECT_TRUE(logs.contains(std::string("Terminal tunnel: refusing non-wss consume URL: ") + c.url));
    }
  }
}

std::string pulsar_text(std::string_view envelope) {
  return fmt::format(R"({{"messageId":"m","payload":"{}"}})", corvane::platform::base64::encode(envelope));
}

TEST(TerminalTunnelUnwrap, ReadsEnvelopesAndRefusesMalformedOnes) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string envelope;
    std::string id;
  } cases[] = {
      {"plain", R"({"messageId":"CAEQAA==","payload":"AAEC/w=="})", true, std::string("\x00\x01\x02\xff", 4),
       "CAEQAA=="},
      {"other keys ignored, any order", R"({"payload":"aGk=","publishTime":"x","messageId":"7","key":null})", true,
       "hi", "7"},
      {"trailing white space", "{\"messageId\":\"1\",\"payload\":\"aGk=\"} \t\r\n", true, "hi", "1"},
      {"empty payload", R"({"messageId":"1","payload":""})", true, "", "1"},
      {"unpadded", R"({"messageId":"1","payload":"aGk"})", false, "", ""},
      {"URL-safe alphabet", R"({"messageId":"1","payload":"-_8="})", false, "", ""},
      {"stray trailing bits", R"({"messageId":"1","payload":"aGl="})", false, "", ""},
      {"repeated payload", R"({"messageId":"1","payload":"aGk=","payload":"aGk="})", false, "", ""},
      {"repeated messageId", R"({"messageId":"1","messageId":"2","payload":"aGk="})", false, "", ""},
      {"trailing data", R"({"messageId":"1","payload":"aGk="}x)", false, "", ""},
      {"two objects", R"({"messageId":"1","payload":"aGk="}{})", false, "", ""},
      {"not JSON", "hello", false, "", ""},
      {"not an object", R"(["1","aGk="])", false, "", ""},
      {"missing payload", R"({"messageId":"1"})", false, "", ""},
      {"missing messageId", R"({"payload":"aGk="})", false, "", ""},
      {"numeric messageId", R"({"messageId":1,"payload":"aGk="})", false, "", ""},
      {"null payload", R"({"messageId":"1","payload":null})", false, "", ""},
      // The header and the largest Noise message: the longest envelope that can be valid.
      {"longest valid envelope", pulsar_text(std::string(tt::max_envelope_len, 'e')), true,
       std::string(tt::max_envelope_len, 'e'), "m"},
      {"one byte longer", pulsar_text(std::string(tt::max_envelope_len + 1, 'e')), false, "", ""},
      {"far longer, refused before decoding", pulsar_text(std::string(std::size_t{20} << 20, 'e')), false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = tt::unwrap_bytes_from_pulsar(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error());
    if (!c.ok) {
      EXPECT_FALSE(got.error().empty());
      if (c.text.size() > tt::max_envelope_len) {
        EXPECT_THAT(got.error(), testing::HasSubstr("longer than an envelope can be (65557 bytes)"));
      }
      continue;
    }
    EXPECT_EQ(got->envelope, c.envelope);
    EXPECT_EQ(got->message_id, c.id);
  }
}

TEST(TerminalTunnelMessages, AcknowledgementAndProducerMessage) {
  // The text is compared exactly, so key order and the absence of spaces are part of what is
  // checked.
  EXPECT_EQ(tt::acknowledgement("CAEQAA=="), R"({"messageId":"CAEQAA==","ack":true})");
  // The id here is a"b\c. Its quote and backslash have to be escaped, or the id would end the JSON
  // string early.
  EXPECT_EQ(tt::acknowledgement("a\"b\\c"), R"({"messageId":"a\"b\\c","ack":true})");
  EXPECT_EQ(tt::producer_message(std::string("\x00\x01\x02\xff", 4)), R"({"payload":"AAEC/w=="})");
  EXPECT_EQ(tt::producer_message("hi"), R"({"payload":"aGk="})");
  EXPECT_EQ(tt::producer_message(""), R"({"payload":""})");
  // What the producer writes, the consumer side reads back unchanged.
  const std::string envelope("\x10\x00\xfe\x7f noise", 10);
  // Makes a consumer message out of a producer message: substr(1) drops the opening brace, and the
  // rest is joined on after the messageId and its comma.
  const auto back = tt::unwrap_bytes_from_pulsar(
      std::string(R"({"messageId":"9",)") + tt::producer_message(envelope).substr(1));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->envelope, envelope);
}

// The writer's batch: the popped envelope and those waiting behind it, each its own
// message in order, until the messages reach the byte bound; the rest stay queued.
TEST(TerminalTunnelMessages, ProducerBatchKeepsOrderAndStopsAtTheBound) {
  // Each envelope's message is 22 bytes: {"payload":"…"} around 8 Base64 characters.
  const auto envelope = [](char c) { return terminal::Bytes(6, static_cast<std::uint8_t>(c)); };
  const auto message = [&](char c) {
    const auto e = envelope(c);
    return tt::producer_message(std::string_view(reinterpret_cast<const char*>(e.data()), e.size()));
  };
  ASSERT_EQ(message('a').size(), 22u);
  struct Case {
    const char* name;
    std::size_t waiting;  // envelopes queued behind 'a': 'b', 'c', ...
    std::size_t max_bytes;
    std::string taken;    // the envelopes in the batch, in order
    std::size_t left;     // still queued afterwards
  } cases[] = {
      {"nothing waiting", 0, 1000, "a", 0},
      {"all waiting, well under the bound", 3, 1000, "abcd", 0},
      {"the bound reached by the second message", 3, 44, "ab", 2},
      {"the bound passed within the second", 3, 30, "ab", 2},
      {"the first alone passes the bound", 3, 10, "a", 3},
  };
  boost::asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tt::EnvelopeChannel outbound(io.get_executor(), terminal::envelope_channel_capacity);
    for (std::size_t i = 0; i < c.waiting; ++i) ASSERT_TRUE(outbound.try_push(envelope(static_cast<char>('b' + i))));
    const auto batch = tt::producer_batch(envelope('a'), outbound, c.max_bytes);
    std::vector<std::string> want;
    for (char e : c.taken) want.push_back(message(e));
    EXPECT_EQ(batch, want);
    EXPECT_EQ(outbound.size(), c.left);
  }
}

TEST(TerminalTunnelUrls, TopicsSubscriptionAndPlainSubstitution) {
  using corvane::parts::api::TerminalTunnelResponse;
  struct Case {
    const char* name;
    // Filled by position: the requests channel and its token, the responses channel and its token,
    // then two fields that these rows leave unset.
    TerminalTunnelResponse grant;
    const char* gateway_consume;
    const char* gateway_produce;
    const char* consumer;
    const char* producer;
  } cases[] = {
      {"built-in topics",
       {std::nullopt, "rq", std::nullopt, "rs", std::nullopt, std::nullopt},
       "wss://b/ws/v2/consumer/persistent/t/ns",
       "wss://b/ws/v2/producer/persistent/t/ns",
       "wss://b/ws/v2/consumer/persistent/t/ns/terminal-requests-ag-1/terminal-agent-terminal-requests-ag-1"
       "?subscriptionType=Key_Shared&receiverQueueSize=100&token=rq",
       "wss://b/ws/v2/producer/persistent/t/ns/terminal-responses-ag-1?token=rs"},
      {"granted topics",
       {"in-topic", "t.k=n", "out-topic", "a+b/c", std::nullopt, std::nullopt},
       "wss://g/c",
       "wss://g/p",
       "wss://g/c/in-topic/terminal-agent-in-topic?subscriptionType=Key_Shared&receiverQueueSize=100&token=t.k=n",
       "wss://g/p/out-topic?token=a+b/c"},
      {"empty requests channel kept",
       {"", "rq", std::nullopt, "rs", std::nullopt, std::nullopt},
       "wss://g/c",
       "wss://g/p",
       "wss://g/c//terminal-agent-?subscriptionType=Key_Shared&receiverQueueSize=100&token=rq",
       "wss://g/p/terminal-responses-ag-1?token=rs"},
      {"nothing percent-encoded",
       {"a b/%c", "x y&z", "é", "?#", std::nullopt, std::nullopt},
       "wss://g/c",
       "wss://g/p",
       "wss://g/c/a b/%c/terminal-agent-a b/%c?subscriptionType=Key_Shared&receiverQueueSize=100&token=x y&z",
       "wss://g/p/é?token=?#"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An absent channel falls back to a name built from the agent id, such as
    // terminal-requests-ag-1, while a channel that is present but empty is used as it is. The
    // subscription is "terminal-agent-" followed by the consumer topic.
    const auto t = tt::topics_for(c.grant, "ag-1");
    // Channels and tokens go into the URL unchanged. The row with spaces, ? and & expects them
    // back as given, so adding percent-encoding would fail here.
    EXPECT_EQ(tt::consumer_url(c.gateway_consume, t.consumer, t.subscription, c.grant.requests_token), c.consumer);
    EXPECT_EQ(tt::producer_url(c.gateway_produce, t.producer, c.grant.responses_token), c.producer);
  }
}

TEST(TerminalTunnelBackoff, DoublesUpToTheCap) {
  std::vector<long> waits;
  auto b = tt::initial_backoff;
  // Each wait is recorded before it is advanced, so the list starts with the initial one. Doubling
  // 32 would give 64, which the cap turns into 60, and further steps stay there.
  for (int i = 0; i < 9; ++i) {
    waits.push_back(b.count());
    b = tt::next_backoff(b);
  }
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
}

}  // namespace

// One connected tunnel: run_connection over two client sockets whose broker ends the
// test drives, and a browser-side Noise initiator.
namespace loop {

using namespace std::chrono_literals;

using test_support::WsFrame;
using test_support::WsPeer;
using test_support::WsServer;

// Accepts whatever capability it is shown and names no identity, so authorization plays no part in
// these transport tests.
struct AcceptAll : terminal::CapVerifier {
  bool verify(terminal::BytesView, terminal::BytesView) override { return true; }
  std::optional<std::string> identity_of(terminal::BytesView) override { return std::nullopt; }
};

// Blocks until the connection attempt is over. A failure becomes an empty optional, which the
// Tunnel constructor turns into ok() being false.
std::optional<ws::Connection> connect(const std::string& url) {
  // The URL is a parameter and not a capture, so it lives in the coroutine frame and does not
  // depend on the lambda object.
  auto got = test_support::run_async([](std::string u) -> boost::asio::awaitable<std::optional<ws::Connection>> {
    auto c = co_await ws::Connection::connect(std::move(u), 1 << 20);
    if (!c) co_return std::nullopt;
    co_return std::move(*c);
  }(url));
  return got;
}

std::string text_of(const terminal::Bytes& b) { return std::string(b.begin(), b.end()); }
terminal::Bytes bytes_of(std::string_view s) { return terminal::Bytes(s.begin(), s.end()); }

class Tunnel {
  // The servers' I/O contexts outlive the peers' streams.
  WsServer consumer_server_;
  WsServer producer_server_;

 public:
  // `private_key` overrides the agent's key (one that cannot be used makes run_tunnel fail).
  explicit Tunnel(std::optional<terminal::Bytes> private_key = std::nullopt,
                  std::chrono::steady_clock::duration keepalive = tt::keepalive_period)
      : keys_(*terminal::generate_keypair()) {
    std::thread broker([&] {
      consumer = consumer_server_.accept(20s, 10s);
      producer = producer_server_.accept(20s, 10s);
    });
    auto c = connect(consumer_server_.url("/consumer"));
    auto p = connect(producer_server_.url("/producer"));
    broker.join();
    if (!c || !p || !consumer || !producer) return;
    tt::TunnelKeys keys{private_key.value_or(keys_.private_key), std::make_shared<AcceptAll>()};
    done_ = boost::asio::co_spawn(corvane::platform::new_strand(),
                                  tt::run_connection(std::move(keys), std::move(*c), std::move(*p), keepalive),
                                  boost::asio::use_future);
  }
  ~Tunnel() {
    if (!done_.valid()) return;
    if (consumer) consumer->abort();
    if (producer) producer->abort();
    done_.wait_for(30s);
  }
  bool ok() const { return done_.valid(); }
  bool ended_within(std::chrono::milliseconds limit) { return done_.wait_for(limit) == std::future_status::ready; }

  // A consumer message as the broker writes it.
  bool publish(const terminal::Bytes& envelope, const std::string& id) {
    // The size is passed along because envelopes contain zero bytes.
    const std::string_view raw(reinterpret_cast<const char*>(envelope.data()), envelope.size());
    // Doubled braces are how fmt writes a literal brace. The id goes in without JSON escaping, so
    // callers must pass plain ids.
    return consumer->write(
        fmt::format(R"({{"messageId":"{}","payload":"{}","publishTime":"t"}})", id, corvane::platform::base64::encode(raw)));
  }
  // A browser's first handshake message on a tunnel of its own.
  terminal::Bytes hello(std::uint8_t tunnel) {
    // The initiator is dropped once its first message is written. The handshake therefore cannot
    // be completed, which is enough for tests that look only at the kind and tunnel id of the
    // answer.
    auto init = terminal::InitiatorHandshake::create(keys_.public_key);
    terminal::TunnelId id{};
    // Only the first byte varies, so a test can match an answer to its hello by tunnel_id[0].
    id[0] = tunnel;
    return terminal::encode_envelope(terminal::EnvelopeKind::Handshake, id, 7, *init->write_first_msg());
  }
  // The envelope of the next producer message, whose text is only {"payload": ...}.
  std::optional<terminal::Bytes> outbound() {
    // Waits for the next producer message and gives nothing when the socket has ended or the frame
    // is binary.
    auto f = producer->read();
    if (!f || !f->text) return std::nullopt;
    const auto value = boost::json::parse(f->data);
    const auto& object = value.as_object();
    // A single extra key is a failure too, so this also checks the shape of what the agent sends.
    if (object.size() != 1 || !object.contains("payload")) return std::nullopt;
    auto bytes = corvane::platform::base64::decode(std::string(object.at("payload").as_string()));
    if (!bytes) return std::nullopt;
    return bytes_of(*bytes);
  }

  // Round trips until both broker ends have seen the loop's and the writer's first
  // keep-alive ping (a short keep-alive period is needed), so that a socket taken away
  // afterwards fails a later step.
  bool settle() {
    for (int i = 1; i <= 200; ++i) {
      // A re-handshake of one tunnel each round: a new tunnel each time would pass the limit.
      if (!publish(hello(1), fmt::format("settle-{}", i)) || !consumer->read() || !outbound()) return false;
      if (!consumer->pings().empty() && !producer->pings().empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::unique_ptr<WsPeer> consumer;
  std::unique_ptr<WsPeer> producer;

 private:
  terminal::AgentKeypair keys_;
  std::future<void> done_;
};

// These two stop at the bracket, before the byte count, so that they match a notice of whatever
// size when lines are counted.
constexpr std::string_view inbound_notice = "Terminal: received first inbound frame (";
constexpr std::string_view outbound_notice = "Terminal: sent first outbound frame (";
constexpr std::string_view teardown_line = "INFO: Terminal tunnel disconnected; reconnecting";

TEST(TerminalTunnelConnection, EnvelopesCrossBothWaysAndAreAcknowledgedAfterTheHandoff) {
  test_support::LogCapture logs;
  Tunnel t;
  ASSERT_TRUE(t.ok());
  for (std::uint8_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const auto hello = t.hello(round);
    const std::string id = fmt::format("CAEQ{}A==", round);
    ASSERT_TRUE(t.publish(hello, id));
    auto ack = t.consumer->read();
    ASSERT_TRUE(ack);
    EXPECT_TRUE(ack->text);
    EXPECT_EQ(ack->data, fmt::format(R"({{"messageId":"{}","ack":true}})", id));
    // The tunnel manager answered the handshake on the producer socket.
    auto answer = t.outbound();
    ASSERT_TRUE(answer);
    auto env = terminal::decode_envelope(*answer);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->kind, terminal::EnvelopeKind::Handshake);
    EXPECT_EQ(env->tunnel_id[0], round);
    if (round == 1) {
      EXPECT_TRUE(logs.contains(fmt::format("INFO: {}{} bytes) — browser→agent path live", inbound_notice, hello.size())));
      EXPECT_TRUE(logs.wait_for(fmt::format("INFO: {}{} bytes) — agent→browser path live", outbound_notice, answer->size())));
    }
  }
  // Once per connection.
  EXPECT_EQ(logs.count(inbound_notice), 1u);
  EXPECT_EQ(logs.count(outbound_notice), 1u);
  EXPECT_FALSE(t.ended_within(0ms));
}

// The keep-alive interval's first tick is taken at connect: neither socket is pinged
// before a whole period has passed, and both are once it has.
TEST(TerminalTunnelConnection, FirstKeepAlivePingsComeOnePeriodAfterTheConnect) {
  struct Case {
    const char* name;
    std::chrono::steady_clock::duration period;
    bool pinged;
  } cases[] = {
      {"the minute has not passed", tt::keepalive_period, false},
      {"a short period has", 300ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tunnel t(std::nullopt, c.period);
    ASSERT_TRUE(t.ok());
    // Each round trip crosses both sockets after any ping sent before it.
    const auto deadline = std::chrono::steady_clock::now() + (c.pinged ? 20s : 0s);
    std::uint8_t round = 0;
    do {
      ++round;
      ASSERT_TRUE(t.publish(t.hello(1), fmt::format("r{}", round)));  // a re-handshake each time
      ASSERT_TRUE(t.consumer->read());
      ASSERT_TRUE(t.outbound());
      if (!t.consumer->pings().empty() && !t.producer->pings().empty()) break;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline && round < 200);
    if (c.pinged) {
      EXPECT_THAT(t.consumer->pings(), testing::Contains(""));
      EXPECT_THAT(t.producer->pings(), testing::Contains(""));
    } else {
      EXPECT_TRUE(t.consumer->pings().empty()) << testing::PrintToString(t.consumer->pings());
      EXPECT_TRUE(t.producer->pings().empty()) << testing::PrintToString(t.producer->pings());
    }
  }
}

TEST(TerminalTunnelConnection, UndecodableMessagesAreDroppedUnacknowledged) {
  test_support::LogCapture logs;
  Tunnel t;
  ASSERT_TRUE(t.ok());
  struct Case {
    const char* name;
    std::string text;
    bool binary;
  } cases[] = {
      {"not JSON", "hello", false},
      {"unpadded Base64", R"({"messageId":"b1","payload":"aGk"})", false},
      {"repeated key", R"({"messageId":"b2","payload":"aGk=","payload":"aGk="})", false},
      {"no messageId", R"({"payload":"aGk="})", false},
      {"trailing data", R"({"messageId":"b3","payload":"aGk="} x)", false},
      {"binary frame", R"({"messageId":"b4","payload":"aGk="})", true},
  };
  std::size_t texts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument asks for a text frame, so the last row sends well-formed JSON in a
    // binary one.
    ASSERT_TRUE(t.consumer->write(c.text, !c.binary));
    // Binary frames are dropped without the warning, so the count expected below is five for the
    // six messages.
    if (!c.binary) ++texts;
  }
  ASSERT_TRUE(t.consumer->pong("unasked"));
  // The next acknowledgement is the valid message's: none of the others was acknowledged.
  ASSERT_TRUE(t.publish(t.hello(1), "good"));
  auto ack = t.consumer->read();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->data, R"({"messageId":"good","ack":true})");
  // No waiting is needed: the bad frames were sent before the good one, whose acknowledgement has
  // been read by now.
  EXPECT_EQ(logs.count("WARN: Terminal tunnel: bad Pulsar frame: "), texts);
  // Only the valid envelope counts as the first inbound frame.
  EXPECT_TRUE(logs.contains(fmt::format("{}{} bytes)", inbound_notice, t.hello(1).size())));
  // The dropped messages left the connection working, so the valid handshake still gets its
  // answer.
  EXPECT_TRUE(t.outbound());
  EXPECT_FALSE(t.ended_within(0ms));
}

TEST(TerminalTunnelConnection, BrokerPingIsAnsweredWithItsPayload) {
  test_support::LogCapture logs;
  Tunnel t;
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.consumer->ping("p-1"));
  ASSERT_TRUE(t.consumer->ping(""));
  // The loop handles the pings before the message published after them, and the
  // acknowledgement follows any pong it would send: each ping is answered once.
  ASSERT_TRUE(t.publish(t.hello(1), "sync"));
  ASSERT_TRUE(t.consumer->read());
  EXPECT_THAT(t.consumer->pongs(), testing::ElementsAre("p-1", ""));
  EXPECT_EQ(logs.count("consumer pong failed"), 0u);
  EXPECT_FALSE(t.ended_within(0ms));
}

// However the connection ends, it is torn down once and both sockets are closed.
TEST(TerminalTunnelConnection, PublishReceiptsAreReadAndDropped) {
  Tunnel t;
  ASSERT_TRUE(t.ok());
  // Far more receipt bytes than the client's queue and both socket buffers hold together:
  // unless the agent reads them, the broker's writes stall.
  std::atomic<bool> written{false};
  // The writes may block while the agent is not reading, so they run beside the loop that keeps
  // the agent sending.
  std::thread broker([&] {
    const std::string receipt =
        fmt::format(R"({{"result":"ok","messageId":"CAE=","context":"{}"}})", std::string(60000, 'r'));
    // 400 receipts of a little over 60000 bytes come to about 24 MB. A failed write returns early
    // and leaves written false, which fails the test at its end.
    for (int i = 0; i < 400; ++i)
      if (!t.producer->write(receipt)) return;
    written = true;
  });
  // Receipts answer the agent's own messages, so it drops them as it sends: keep it sending,
  // one handshake answer per round on a tunnel closed again after it.
  terminal::TunnelId one{};
  one[0] = 1;
  const auto close = terminal::encode_envelope(terminal::EnvelopeKind::CloseTunnel, one, 0, {});
  // With 10 ms per round the loop allows at least 2.5 seconds, and it stops as soon as the last
  // receipt is out.
  for (int round = 0; round < 250 && !written; ++round) {
    ASSERT_TRUE(t.publish(t.hello(1), fmt::format("hello-{}", round)));
    ASSERT_TRUE(t.consumer->read());
    ASSERT_TRUE(t.publish(close, fmt::format("close-{}", round)));
    ASSERT_TRUE(t.consumer->read());
    std::this_thread::sleep_for(10ms);
  }
  // Read once, because the thread may finish at this very moment; the shutdown below and the final
  // check then work from the same answer.
  const bool all_written = written;
  if (!all_written) {
    boost::system::error_code ignored;
    // A write that is still blocked returns only when its socket ends, and without that the join
    // below would not come back.
    t.producer->stream().next_layer().shutdown(boost::asio::socket_base::shutdown_both, ignored);
  }
  broker.join();
  EXPECT_TRUE(all_written);
}

TEST(TerminalTunnelConnection, EachEndTearsDownAndClosesBothSockets) {
  enum class End { BrokerClose, ConsumerLost, ProducerLost, TunnelManagerFails };
  struct Case {
    const char* name;
    End end;
    // Before the teardown line, in any order: the runner logs its end on its own strand,
    // so the loop may log the writer's end first. Each entry is met by any one of its texts.
    std::vector<std::vector<std::string>> logged;
  };
  const std::vector<Case> cases{
      {"broker close", End::BrokerClose, {}},
      {"consumer lost", End::ConsumerLost, {{"ERROR: Terminal tunnel: consumer error: "}}},
      {"producer lost",
       End::ProducerLost,
       // The writer finds the lost socket with a send or with its keep-alive ping,
       // whichever comes first.
       {{"WARN: Terminal tunnel: producer send failed: ", "WARN: Terminal tunnel: producer keep-alive ping failed: "},
        {"WARN: Terminal tunnel: producer half ended; tearing down the tunnel"}}},
      {"run_tunnel fails",
       End::TunnelManagerFails,
       {{"WARN: Terminal tunnel: run_tunnel ended: noise: "},
        {"WARN: Terminal tunnel: producer half ended; tearing down the tunnel"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture logs;
    std::optional<terminal::Bytes> key;
    if (c.end == End::TunnelManagerFails) key = terminal::Bytes(5, 1);
    Tunnel t(key, 200ms);
    ASSERT_TRUE(t.ok());
    if (c.end != End::TunnelManagerFails) {
      ASSERT_TRUE(t.settle());
    }
    switch (c.end) {
      case End::BrokerClose: ASSERT_TRUE(t.consumer->send_close("going away")); break;
      case End::ConsumerLost: t.consumer->abort(); break;
      case End::ProducerLost:
        t.producer->abort();
        // The writer finds out when it writes a handshake's answer; one written before
        // the socket has seen its end may still go out.
        for (int i = 0; i < 100 && !t.ended_within(100ms); ++i)
          if (!t.publish(t.hello(1), fmt::format("m{}", i))) break;
        break;
      case End::TunnelManagerFails: ASSERT_TRUE(t.publish(t.hello(1), "m1")); break;
    }
    ASSERT_TRUE(t.ended_within(30s)) << testing::PrintToString(logs.lines());
    const auto teardown = logs.wait_for(teardown_line, 0ms);
    ASSERT_TRUE(teardown);
    EXPECT_EQ(logs.count(teardown_line), 1u);
    const auto lines = logs.lines();
    for (const auto& texts : c.logged) {
      SCOPED_TRACE(texts.front());
      const auto holds = [&](const std::string& line) {
        return std::ranges::any_of(texts, [&](const std::string& t) { return line.find(t) != std::string::npos; });
      };
      std::size_t at = 0;
      while (at < lines.size() && !holds(lines[at])) ++at;
      EXPECT_LT(at, *teardown) << testing::PrintToString(lines);
    }
    if (c.logged.empty()) {
      EXPECT_EQ(logs.count("ERROR:"), 0u) << testing::PrintToString(logs.lines());
      EXPECT_EQ(logs.count("WARN:"), 0u) << testing::PrintToString(logs.lines());
    }
    // Both broker ends see their connection gone.
    boost::system::error_code ec;
    for (auto* peer : {t.consumer.get(), t.producer.get()}) {
      if ((peer == t.consumer.get() && c.end == End::ConsumerLost) ||
          (peer == t.producer.get() && c.end == End::ProducerLost))
        continue;
      while (peer->read(&ec)) {
      }
      // Not a read time-out: the connection ended.
      EXPECT_NE(ec, boost::asio::error::would_block);
      EXPECT_NE(ec, boost::asio::error::try_again);
    }
  }
}

}  // namespace loop

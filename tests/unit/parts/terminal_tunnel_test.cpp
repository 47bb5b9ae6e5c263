#include "parts/terminal_tunnel.hpp"

#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tt = corvane::parts::terminal_tunnel;
namespace plog = corvane::platform::log;

namespace {

// Collects the log lines written while it lives.
struct LogLines {
  std::vector<std::string> lines;
  LogLines() {
    plog::install(plog::Level::Debug);
    plog::set_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~LogLines() { plog::set_sink({}); }
  bool contains(std::string_view text) const {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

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
    LogLines logs;
    const auto got = tt::require_wss("consume", c.url);
    if (c.base) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.base);
      EXPECT_TRUE(logs.lines.empty());
    } else {
      EXPECT_FALSE(got.has_value());
      // The URL is logged as received, before the slashes are stripped.
      EXPECT_TRUE(logs.contains(std::string("Terminal tunnel: refusing non-wss consume URL: ") + c.url));
    }
  }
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = tt::unwrap_bytes_from_pulsar(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error());
    if (!c.ok) {
      EXPECT_FALSE(got.error().empty());
      continue;
    }
    EXPECT_EQ(got->envelope, c.envelope);
    EXPECT_EQ(got->message_id, c.id);
  }
}

TEST(TerminalTunnelMessages, AcknowledgementAndProducerMessage) {
  EXPECT_EQ(tt::acknowledgement("CAEQAA=="), R"({"messageId":"CAEQAA==","ack":true})");
  EXPECT_EQ(tt::acknowledgement("a\"b\\c"), R"({"messageId":"a\"b\\c","ack":true})");
  EXPECT_EQ(tt::producer_message(std::string("\x00\x01\x02\xff", 4)), R"({"payload":"AAEC/w=="})");
  EXPECT_EQ(tt::producer_message("hi"), R"({"payload":"aGk="})");
  EXPECT_EQ(tt::producer_message(""), R"({"payload":""})");
  // What the producer writes, the consumer side reads back unchanged.
  const std::string envelope("\x10\x00\xfe\x7f noise", 10);
  const auto back = tt::unwrap_bytes_from_pulsar(
      std::string(R"({"messageId":"9",)") + tt::producer_message(envelope).substr(1));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->envelope, envelope);
}

TEST(TerminalTunnelUrls, TopicsSubscriptionAndPlainSubstitution) {
  using corvane::parts::api::TerminalTunnelResponse;
  struct Case {
    const char* name;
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
    const auto t = tt::topics_for(c.grant, "ag-1");
    EXPECT_EQ(tt::consumer_url(c.gateway_consume, t.consumer, t.subscription, c.grant.requests_token), c.consumer);
    EXPECT_EQ(tt::producer_url(c.gateway_produce, t.producer, c.grant.responses_token), c.producer);
  }
}

TEST(TerminalTunnelBackoff, DoublesUpToTheCap) {
  std::vector<long> waits;
  auto b = tt::initial_backoff;
  for (int i = 0; i < 9; ++i) {
    waits.push_back(b.count());
    b = tt::next_backoff(b);
  }
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
}

}  // namespace

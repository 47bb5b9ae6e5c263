#include "parts/cc/cc_handler.hpp"

#include "platform/base64.hpp"
#include "platform/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ch = corvane::parts::cc::cc_handler;
namespace vlog = corvane::platform::log;
namespace b64 = corvane::platform::base64;
namespace asio = boost::asio;

TEST(MessageEnvelopeRead, AcceptsOnlyObjectsWithBothStringMembersOnce) {
  struct Case {
    // Shown by SCOPED_TRACE, so a failure names its row.
    const char* name;
    std::string text;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  // Both members must be strings and appear once at the top level; extra keys and repeats inside
  // nested objects do not matter. The values are not judged here: "m" is no Base64 and an empty
  // payload is accepted, since decoding is a separate step.
  const std::vector<Case> cases{
      {"plain", R"({"messageId":"CAAQAw==","payload":"e30="})", {{"CAAQAw==", "e30="}}},
      {"extra keys ignored", R"({"publishTime":"x","messageId":"m","properties":{},"payload":"","key":1})", {{"m", ""}}},
      {"not json", "hello", std::nullopt},
      {"trailing text", R"({"messageId":"m","payload":"e30="} x)", std::nullopt},
      {"array", R"([{"messageId":"m","payload":"e30="}])", std::nullopt},
      {"no payload", R"({"messageId":"m"})", std::nullopt},
      {"no messageId", R"({"payload":"e30="})", std::nullopt},
      {"numeric messageId", R"({"messageId":5,"payload":"e30="})", std::nullopt},
      {"null payload", R"({"messageId":"m","payload":null})", std::nullopt},
      {"repeated messageId", R"({"messageId":"a","messageId":"b","payload":"e30="})", std::nullopt},
      {"repeated payload", R"({"messageId":"a","payload":"e30=","payload":"e30="})", std::nullopt},
      {"repeated key nested deeper is fine", R"({"messageId":"a","payload":"e30=","p":{"k":1,"k":2}})", {{"a", "e30="}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto env = ch::MessageEnvelope::read(c.text);
    // Once this holds, a present envelope implies a present expectation, so the dereferences below
    // are valid.
    ASSERT_EQ(env.has_value(), c.expected.has_value());
    if (env) {
      EXPECT_EQ(env->message_id, c.expected->first);
      EXPECT_EQ(env->payload, c.expected->second);
    }
  }
}

TEST(MessageEnvelopeDecode, Base64AndUtf8Errors) {
  struct Case {
    const char* name;
    std::string payload;
    std::optional<std::string> text;  // nullopt: an error starting with `error_prefix`
    std::string error_prefix;
  };
  // Within this test the name hides the namespace alias b64.
  const std::string b64 = "Message envelope base64 decode error: ";
  const std::string utf = "Could not convert decoded bytes to utf8: ";
  // Base64 is checked before UTF-8, so the rows expecting the second prefix hold well-formed
  // Base64. Decoding is strict: "YQ==" gives "a", while "YR==" differs only in bits that no octet
  // uses and is refused. Padding is required, and white space is not skipped.
  const std::vector<Case> cases{
      {"empty", "", std::string(), ""},
      {"object", "eyJ0eXBlIjoieCJ9", std::string(R"({"type":"x"})"), ""},
      {"one pad", "YWI=", std::string("ab"), ""},
      {"two pads", "YQ==", std::string("a"), ""},
      {"utf-8 text", "w6nDqA==", std::string("\xc3\xa9\xc3\xa8"), ""},
      {"missing padding", "YQ", std::nullopt, b64},
      {"missing one pad", "YWI", std::nullopt, b64},
      {"url-safe alphabet", "-_-_", std::nullopt, b64},
      {"white space", "YW Jj", std::nullopt, b64},
      {"line break", "YWJj\nYWJj", std::nullopt, b64},
      {"pad in the middle", "YQ==YQ==", std::nullopt, b64},
      {"three pads", "Y===", std::nullopt, b64},
      {"non-canonical trailing bits", "YR==", std::nullopt, b64},
      {"invalid utf-8 byte", "/w==", std::nullopt, utf},
      {"two-byte sequence", "w6k=", std::string("\xc3\xa9"), ""},
      {"lone continuation", "gA==", std::nullopt, utf},
      {"cut two-byte sequence", "YcM=", std::nullopt, utf},
      {"overlong encoding", "wK8=", std::nullopt, utf},
      {"surrogate", "7aCA", std::nullopt, utf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ch::MessageEnvelope env{"m", c.payload};
    const auto r = env.decode_payload();
    if (c.text) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, *c.text);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
      // The prefix alone is not enough; the decoder's own reason has to follow it.
      EXPECT_GT(r.error().size(), c.error_prefix.size()) << "the decoder's reason is missing";
    }
  }
}

TEST(Acknowledgement, ExactTextWithIdAsJsonString) {
  EXPECT_EQ(ch::acknowledgement("abc"), R"({"ack":true,"messageId":"abc"})");
  EXPECT_EQ(ch::acknowledgement("CAAQAw=="), R"({"ack":true,"messageId":"CAAQAw=="})");
  // The id is escaped as a JSON string, so a quote or backslash in it cannot break the reply.
  EXPECT_EQ(ch::acknowledgement("a\"b\\c"), R"({"ack":true,"messageId":"a\"b\\c"})");
  EXPECT_EQ(ch::acknowledgement(""), R"({"ack":true,"messageId":""})");
}

TEST(MustAcknowledge, ByTypeOnly) {
  struct Case {
    std::string payload;
    bool ack;
  };
  // A string "type" other than "request:remove-program" is acknowledged, even when unknown, empty
  // or in different case. The data member plays no part: a number there or none at all changes
  // nothing. Without a string type in an object there is no acknowledgement.
  const std::vector<Case> cases{
      {R"({"type":"request:start-program","data":{"programId":"p1"}})", true},
      {R"({"type":"request:start-program"})", true},
      {R"({"type":"deploy:advise","data":7})", true},
      {R"({"type":"request:stop-program"})", true},
      {R"({"type":"request:program-overview"})", true},
      {R"({"type":"request:self-update"})", true},
      {R"({"type":"something:else"})", true},
      {R"({"type":"Request:Start-Program"})", true},
      {R"({"type":""})", true},
      {R"({"type":"request:remove-program","data":{"programId":"p1"}})", false},
      {R"({"type":"request:remove-program"})", false},
      {R"({})", false},
      {R"({"data":{}})", false},
      {R"({"type":7})", false},
      {R"({"type":null})", false},
      {R"(["type"])", false},
      {R"("request:start-program")", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(ch::must_acknowledge(c.payload), c.ack);
  }
}

namespace {

// The id is inserted as it stands, so callers must pass one that needs no JSON escaping; the
// payload text is encoded and may hold anything.
std::string envelope(std::string_view id, std::string_view payload_text) {
  return R"({"messageId":")" + std::string(id) + R"(","payload":")" + b64::encode(payload_text) + R"("})";
}

class ProcessFrame : public testing::Test {
 protected:
  void SetUp() override {
    vlog::set_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  // The sink captures this fixture, so it must be removed before the fixture is destroyed.
  void TearDown() override { vlog::set_sink({}); }

  void run(const std::string& frame, bool ack_fails = false) {
    // Cleared on each run, so a table can reuse one fixture without events or lines from the row
    // before.
    events.clear();
    lines.clear();
    // Both callbacks append to the same list, which is what makes "dispatch first, then send"
    // testable.
    const ch::Dispatch dispatch = [this](std::string payload) -> asio::awaitable<void> {
      events.push_back("dispatch " + payload);
      co_return;
    };
    const ch::SendAck send = [this, ack_fails](std::string f) -> asio::awaitable<std::expected<void, std::string>> {
      // Recorded before the simulated failure, so a failed attempt still counts as an event.
      events.push_back("send " + f);
      if (ack_fails) co_return std::unexpected(std::string("broken pipe"));
      co_return std::expected<void, std::string>{};
    };
    asio::io_context ioc;
    asio::co_spawn(ioc, ch::process_frame(frame, dispatch, send), asio::detached);
    // Returns when no work is left, so the coroutine has finished with the local callbacks before
    // they go out of scope.
    ioc.run();
  }

  std::vector<std::string> events;
  std::vector<std::string> lines;
};

}  // namespace

TEST_F(ProcessFrame, DispatchesThenAcknowledgesByType) {
  struct Case {
    const char* name;
    std::string frame;
    std::vector<std::string> events;
    // Searched for anywhere in the line, since other text may stand before it; the decode errors
    // give only the start of the message.
    std::vector<std::string> log_endings;
  };
  const std::string start = R"({"type":"request:start-program","data":{"programId":"p1"}})";
  const std::string remove = R"({"type":"request:remove-program","data":{"programId":"p1"}})";
  const std::string ack_abc = R"(send {"ack":true,"messageId":"abc"})";
  // An unreadable frame or payload gives one log line and no event. A payload that decodes is
  // dispatched even when it is not JSON, because only the acknowledgement depends on its type.
  const std::vector<Case> cases{
      {"start is acknowledged after dispatch", envelope("abc", start), {"dispatch " + start, ack_abc},
       {"INFO: Sent ACK for message\n"}},
      {"unknown type is acknowledged", envelope("abc", R"({"type":"x"})"), {R"(dispatch {"type":"x"})", ack_abc},
       {"INFO: Sent ACK for message\n"}},
      {"removal is not acknowledged", envelope("abc", remove), {"dispatch " + remove}, {}},
      {"empty object is dispatched, not acknowledged", envelope("abc", "{}"), {"dispatch {}"}, {}},
      {"non-string type", envelope("abc", R"({"type":7})"), {R"(dispatch {"type":7})"}, {}},
      {"payload not JSON is dispatched only", envelope("abc", "hello"), {"dispatch hello"}, {}},
      {"frame not JSON", "hello", {}, {"INFO: Unable to decode JSON\n"}},
      {"frame without payload", R"({"messageId":"abc"})", {}, {"INFO: Unable to decode JSON\n"}},
      {"payload not Base64", R"({"messageId":"abc","payload":"e30"})", {},
       {"INFO: Error: Message envelope base64 decode error: "}},
      {"payload not UTF-8", R"({"messageId":"abc","payload":"/w=="})", {},
       {"INFO: Error: Could not convert decoded bytes to utf8: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c.frame);
    EXPECT_EQ(events, c.events);
    // Also catches extra lines: an unacknowledged message must log nothing at all.
    ASSERT_EQ(lines.size(), c.log_endings.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_NE(lines[i].find(c.log_endings[i]), std::string::npos) << lines[i];
  }
}

TEST_F(ProcessFrame, FailedAcknowledgementIsLogged) {
  run(envelope("m1", R"({"type":"request:program-overview"})"), true);
  // One dispatch and one attempted send, so the acknowledgement is not tried again.
  ASSERT_EQ(events.size(), 2u);
  // The failure line is the only one; "Sent ACK" must not appear as well.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("ERROR: Failed to send ACK: broken pipe\n")) << lines[0];
}

TEST(ConsumerUrl, PathThenQueryInOrderWithEncodedToken) {
  const std::string base = "wss://127.0.0.1:18444/ws/v2/consumer/persistent/vornalt/agents";
  const auto url = ch::consumer_url(base, "agent-42", "AbCdEfGhIj", "eyJ0.x-y_z+/=");
  ASSERT_TRUE(url.has_value()) << url.error();
  // In the token "+", "/" and "=" become %2B, %2F and %3D, while ".", "-" and "_" stay as they
  // are.
  EXPECT_EQ(*url, base + "/agent-42/AbCdEfGhIj?subscriptionType=Key_Shared&receiverQueueSize=50&token=eyJ0.x-y_z%2B%2F%3D");
  const auto spaced = ch::consumer_url(base, "a", "s", "a b&c");
  ASSERT_TRUE(spaced.has_value());
  // A space becomes "+", which is why a real plus has to be escaped; "&" becomes %26 so that it
  // cannot start another parameter.
  EXPECT_TRUE(spaced->ends_with("&token=a+b%26c")) << *spaced;
}

TEST(ConsumerUrl, ChannelsThatDoNotGiveAValidUrl) {
  const std::string base = "wss://127.0.0.1:18444/ws/v2/consumer/persistent/vornalt/agents";
  struct Case {
    const char* name;
    std::string base;
    std::string channel;
  };
  // A channel is refused when it would change the shape of the URL: "c?token=other" would open the
  // query early, and "../../admin" would climb out of the base path. The last two rows keep the
  // channel valid and spoil the base instead.
  const std::vector<Case> cases{
      {"empty", base, ""},
      {"query", base, "c?token=other"},
      {"fragment", base, "c#x"},
      {"dot segment", base, "../../admin"},
      {"inner dot segment", base, "a/./b"},
      {"space", base, "a b"},
      {"not a web-socket base", "https://127.0.0.1/x", "c"},
      {"no base", "", "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto url = ch::consumer_url(c.base, c.channel, "sub", "secret-token");
    ASSERT_FALSE(url.has_value()) << *url;
    // Errors may end up in a log, so the token must not be quoted in them.
    EXPECT_EQ(url.error().find("secret-token"), std::string::npos) << "the token must stay out of the error";
  }
}

TEST(SubscriptionName, TenAlphanumericCharactersDrawnAnew) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto name = ch::subscription_name();
    ASSERT_EQ(name.size(), 10u);
    // The cast is needed because isalnum is undefined for negative char values.
    for (const char c : name) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    seen.insert(name);
  }
  // Ten places of 62 symbols allow about 8.4e17 names, so a repeat among 50 random draws points to
  // a broken generator, not to chance.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(PingCounter, DropsOnlyAfterTheFourthPingInARowWithoutAPong) {
  struct Case {
    const char* name;
    // A running total, not the pongs since the last ping.
    std::vector<std::uint64_t> pongs_before_each_ping;  // the connection's pong count at each ping
    std::vector<bool> dropped;                           // the verdict after each ping
  };
  // A changed total restarts the count at the current ping. With 0, 0, 0, 1, 1, 1, 1 the count
  // goes 1, 2, 3, then 1, 2, 3, 4, so only the seventh ping drops the connection. A jump from 0 to
  // 9 restarts it once and earns no extra credit.
  const std::vector<Case> cases{
      {"silent peer", {0, 0, 0, 0}, {false, false, false, true}},
      {"every ping answered", {0, 1, 2, 3, 4, 5, 6, 7}, std::vector<bool>(8, false)},
      {"a late pong resets the count", {0, 0, 0, 1, 1, 1, 1}, {false, false, false, false, false, false, true}},
      {"pongs that came together count as one", {0, 0, 0, 9, 9, 9, 9}, {false, false, false, false, false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ch::PingCounter counter;
    std::vector<bool> dropped;
    // The counter keeps its state between calls, so the pings must be fed in order to one counter
    // per case.
    for (const auto pongs : c.pongs_before_each_ping) dropped.push_back(counter.sent(pongs));
    EXPECT_EQ(dropped, c.dropped);
  }
}

namespace {

struct TooLargeRun {
  std::vector<std::string> sent;
  std::vector<std::string> lines;
};

TooLargeRun run_too_large(std::size_t size, std::string_view id, bool ack_fails = false) {
  TooLargeRun out;
  vlog::set_sink([&](std::string_view line) { out.lines.emplace_back(line); });
  const ch::SendAck send = [&](std::string f) -> asio::awaitable<std::expected<void, std::string>> {
    out.sent.push_back(f);
    if (ack_fails) co_return std::unexpected(std::string("broken pipe"));
    co_return std::expected<void, std::string>{};
  };
  asio::io_context ioc;
  asio::co_spawn(ioc, ch::process_too_large(size, id, send), asio::detached);
  ioc.run();
  vlog::set_sink({});
  return out;
}

}  // namespace

// A frame over the link's bound is logged with its size, and acknowledged when its
// id could be read from it as it streamed past.
TEST(TooLargeFrame, LoggedWithItsSizeAndAcknowledgedWhenItsIdReads) {
  struct Case {
    const char* name;
    std::string frame;
    std::vector<std::string> sent;
    std::vector<std::string> log_endings;
  };
  const std::string payload(3 * 1024 * 1024, 'A');
  const std::string skipped_line = "ERROR: A message of {} bytes is longer than the link's bound of 1048576 bytes "
                                   "and is skipped.\n";
  const std::vector<Case> cases{
      {"id after the payload", R"({"payload":")" + payload + R"(","messageId":"m1","publishTime":"t"})",
       {R"({"ack":true,"messageId":"m1"})"}, {skipped_line, "INFO: Sent ACK for message\n"}},
      {"id first", R"({"messageId":"m\"2","payload":")" + payload + R"("})", {R"({"ack":true,"messageId":"m\"2"})"},
       {skipped_line, "INFO: Sent ACK for message\n"}},
      {"no id", R"({"payload":")" + payload + R"("})", {}, {skipped_line}},
      {"id given twice", R"({"messageId":"a","payload":")" + payload + R"(","messageId":"b"})", {}, {skipped_line}},
      {"cut off", R"({"messageId":"m1","payload":")" + payload, {}, {skipped_line}},
      {"id longer than any broker's", R"({"messageId":")" + std::string(ch::max_skipped_message_id + 1, 'i') +
       R"(","payload":")" + payload + R"("})", {}, {skipped_line}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = ch::skipped_frame_reader();
    for (std::size_t at = 0; at < c.frame.size(); at += 65536) reader->feed(std::string_view(c.frame).substr(at, 65536));
    const auto run = run_too_large(c.frame.size(), reader->finish());
    EXPECT_EQ(run.sent, c.sent);
    ASSERT_EQ(run.lines.size(), c.log_endings.size());
    for (std::size_t i = 0; i < run.lines.size(); ++i) {
      const std::string ending = i == 0 ? fmt::format(fmt::runtime(c.log_endings[i]), c.frame.size()) : c.log_endings[i];
      EXPECT_TRUE(run.lines[i].ends_with(ending)) << run.lines[i];
    }
  }
  const auto failed = run_too_large(5'000'000, "m1", true);
  ASSERT_EQ(failed.lines.size(), 2u);
  EXPECT_TRUE(failed.lines[1].ends_with("ERROR: Failed to send ACK: broken pipe\n")) << failed.lines[1];
}

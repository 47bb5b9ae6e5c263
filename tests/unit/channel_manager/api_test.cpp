/*
 * Tests the client that fetches channel grants over HTTP, together with the two text helpers for
 * status codes and reply bodies. The client tests write a config file, build a client from it,
 * point it at a local test server and run the request to completion. They then compare three
 * things: the returned grants, the requests the server recorded and the log lines caught by the
 * fixture's sink. A failure yields no grants and one error line, so the log is where its cause can
 * be seen.
 */
#include "channel_manager/api.hpp"

#include "platform/log.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

namespace {

namespace vlog = corvane::platform::log;
using corvane::channel_manager::api::body_text;
using corvane::channel_manager::api::ChannelApiClient;
using corvane::channel_manager::api::status_text;
using corvane::parts::config::AgentConfig;
using test_support::TestServer;

TEST(ChannelApiText, StatusWithItsReasonPhrase) {
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  // A code without a known phrase gives the bare number, with no trailing space.
  EXPECT_EQ(status_text(299), "299");
}

TEST(ChannelApiText, BodyDecodedByCharsetAndByteOrderMark) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> content_type;
    std::string text;
  };
  // Without a charset the body is read as UTF-8, and a byte-order mark wins over the charset: FE
  // FF selects UTF-16BE although the header says iso-8859-1. The UTF-16 bodies pass an explicit
  // length because they contain zero bytes. In the last case the units D83D and DE00 combine as
  // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is F0 9F 98 80 in UTF-8.
  const std::vector<Case> cases{
      {"plain UTF-8", "caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
      {"invalid UTF-8 replaced", "a\xFF" "b", "text/plain", "a\xEF\xBF\xBD" "b"},
      {"truncated sequence replaced", "a\xC3", "text/plain; charset=utf-8", "a\xEF\xBF\xBD"},
      {"latin-1 charset", "caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"quoted charset", "caf\xE9", "text/plain; charset=\"iso-8859-1\"", "caf\xC3\xA9"},
      {"UTF-16LE charset", std::string("h\0i\0", 4), "text/plain;charset=utf-16le", "hi"},
      {"UTF-16BE byte-order mark", std::string("\xFE\xFF\0h\0i", 6), "text/plain; charset=iso-8859-1", "hi"},
      {"UTF-8 byte-order mark dropped", "\xEF\xBB\xBFok", "text/plain; charset=utf-16le", "ok"},
      {"UTF-16 surrogate pair", std::string("\x3D\xD8\x00\xDE", 4), "text/plain; charset=utf-16le",
       "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body_text(c.body, c.content_type ? std::optional<std::string_view>(*c.content_type) : std::nullopt),
              c.text);
  }
}

// Gives each test its own config file and collects log lines. The sink and the test body both use
// lines_, so each access goes through m_.
class ChannelApiClientTest : public testing::Test {
 protected:
  void SetUp() override {
    // Debug level, so that tests counting lines, or expecting none, also notice debug output.
    vlog::install(vlog::Level::Debug);
    vlog::set_sink([this](std::string_view line) {
      std::lock_guard lock(m_);
      lines_.emplace_back(line);
    });
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // config() reads it.
    std::ofstream(dir_.path() / "default.yml") << "agent_id: agent-7\nagent_secret: s3cret\n";
  }
  void TearDown() override {
    // The sink captured this fixture, so it has to go before the fixture is destroyed.
    vlog::set_sink({});
    vlog::install(vlog::Level::Info);
  }
  // Returns a copy, so the caller can inspect it without holding the lock.
  std::vector<std::string> lines() {
    std::lock_guard lock(m_);
    return lines_;
  }
  // Reads the file again on each call, so a client gets whatever the file holds when it is built.
  AgentConfig config() { return AgentConfig::read(dir_.path() / "default.yml"); }

  test_support::TempDir dir_;
  std::mutex m_;
  std::vector<std::string> lines_;
};

TEST_F(ChannelApiClientTest, SendsTheAuthenticatedGetAndReadsTheGrants) {
  TestServer server(TestServer::Tls::Off, [](const test_support::RecordedRequest&) {
    return TestServer::reply(
        200, R"([{"url":"wss://b/x","channelName":"program-log-channel-p","channelType":{"type":"program-log-channel","programId":"p"}}])");
  });
  ChannelApiClient client(config(), server.base_url());
  auto grants = test_support::run_async(client.get_channel_grants());
  ASSERT_TRUE(grants);
  ASSERT_EQ(grants->size(), 1u);
  EXPECT_EQ((*grants)[0].channel_type.program_id, "p");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/agent/authenticated/web-socket-channels");
  EXPECT_TRUE(reqs[0].body.empty());
  // The three headers in this order, and no Content-Type.
  std::vector<std::pair<std::string, std::string>> ours;
  // Other headers are ignored, but Content-Type is collected on purpose: if it were sent, the
  // exact list below would no longer match.
  for (const auto& [name, value] : reqs[0].headers)
    if (name == "Accept" || name == "Agent-ID" || name == "Agent-Secret" || name == "Content-Type")
      ours.emplace_back(name, value);
  EXPECT_THAT(ours, testing::ElementsAre(std::pair<std::string, std::string>("Accept", "application/json"),
                                         std::pair<std::string, std::string>("Agent-ID", "agent-7"),
                                         std::pair<std::string, std::string>("Agent-Secret", "s3cret")));
}

TEST_F(ChannelApiClientTest, KeepsTheCredentialsItWasBuiltWith) {
  TestServer server(TestServer::Tls::Off,
                    [](const test_support::RecordedRequest&) { return TestServer::reply(200, "[]"); });
  ChannelApiClient client(config(), server.base_url());
  // The file changes after the client is built but before it sends anything. The request must
  // still carry s3cret, so the client may not go back to the file.
  std::ofstream(dir_.path() / "default.yml") << "agent_id: agent-8\nagent_secret: changed\n";
  auto grants = test_support::run_async(client.get_channel_grants());
  ASSERT_TRUE(grants);
  EXPECT_TRUE(grants->empty());
  EXPECT_TRUE(lines().empty());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Agent-Secret"), "s3cret");
}

TEST_F(ChannelApiClientTest, EveryFailureIsOneErrorLineAndNoGrants) {
  struct Case {
    std::string name;
    std::string answer;
    std::string line;
  };
  // A 200 reply with an unusable body fails just like an error status. For parse errors only the
  // start of the message is fixed. The latin-1 case shows that the logged body is decoded by its
  // charset: the byte E9 appears as C3 A9.
  const std::vector<Case> cases{
      {"not an array", TestServer::reply(200, "{}"), "ERROR: Failed to deserialize response: "},
      {"bad element", TestServer::reply(200, R"([{"url":"u","channelName":"n"}])"),
       "ERROR: Failed to deserialize response: "},
      {"401 with a body", TestServer::reply(401, "nope"),
       "ERROR: Get channel grants API call failed with status 401 Unauthorized: Response body: nope"},
      {"500 in latin-1", TestServer::reply(500, "caf\xE9", "Content-Type: text/plain; charset=iso-8859-1\r\n"),
       "ERROR: Get channel grants API call failed with status 500 Internal Server Error: Response body: caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Lines from the previous case would break the count of one. The inner block releases the
      // lock before the request, since the sink needs the same mutex to record a line.
      std::lock_guard lock(m_);
      lines_.clear();
    }
    TestServer server(TestServer::Tls::Off, [&](const test_support::RecordedRequest&) { return c.answer; });
    ChannelApiClient client(config(), server.base_url());
    auto grants = test_support::run_async(client.get_channel_grants());
    EXPECT_FALSE(grants);
    const auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_THAT(got[0], testing::HasSubstr(c.line));
  }
}

TEST_F(ChannelApiClientTest, AnUnreachableCloudIsLogged) {
  std::string base;
  {
    // This server exists only to obtain an address. It is destroyed at the end of the block, so
    // nothing is listening there when the client connects and the failure comes from sending, not
    // from a reply.
    TestServer probe(TestServer::Tls::Off, [](const test_support::RecordedRequest&) { return std::nullopt; });
    base = probe.base_url();
  }
  ChannelApiClient client(config(), base);
  auto grants = test_support::run_async(client.get_channel_grants());
  EXPECT_FALSE(grants);
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], testing::HasSubstr("ERROR: Failed to send request: "));
}

}  // namespace

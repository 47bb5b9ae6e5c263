#include "parts/api/add_build_log.hpp"

#include "platform/log.hpp"
#include "support/log_capture.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace bl = corvane::parts::api::add_build_log;
namespace vlog = corvane::platform::log;
using test_support::run_async;
using test_support::TempDir;
using test_support::TestServer;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Compared as an ordered list, so the names, values and order of these four headers all matter.
const Headers agent_headers{{"Content-Type", "application/json"},
                            {"Accept", "application/json"},
                            {"Agent-Id", "a-1"},
                            {"Agent-Secret", "s3cret"}};

// A configuration file and the log lines (without their time stamps) at debug level.
class BuildLogTest : public testing::Test {
 protected:
  void SetUp() override {
    // The credentials must match the Agent-Id and Agent-Secret values in agent_headers.
    config_ = dir_.write("config/default.yml", "agent_id: a-1\nagent_secret: s3cret\n");
  }
  bl::Cloud cloud(const TestServer& s) const { return bl::Cloud{s.base_url(), config_}; }
  std::vector<std::string> take() { return log_.take(); }

  TempDir dir_;
  std::filesystem::path config_;
  test_support::LogCapture log_;
};

// Answers each path with its own status and body; 404 for the others.
TestServer::Handler routes(std::map<std::string, std::pair<int, std::string>> answers) {
  // The handler owns the table, so it stays valid for as long as the server calls it.
  return [answers = std::move(answers)](const test_support::RecordedRequest& r) -> std::optional<std::string> {
    auto it = answers.find(r.target);
    if (it == answers.end()) return TestServer::reply(404, "no route");
    // A marker, not a body: the reply promises 100 octets, sends the 9 of "only part" and closes,
    // so reading the body fails after the status is known.
    if (it->second.second == "__truncated__")
      return fmt::format("HTTP/1.1 {} X\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly part", it->second.first);
    return TestServer::reply(it->second.first, it->second.second);
  };
}

}  // namespace

TEST(BuildLogBodies, CompactJsonInKeyOrder) {
  EXPECT_EQ(bl::build_log_request("b1", "Done.", false), R"({"buildId":"b1","buildLogType":"info","message":"[Agent] Done."})");
  // An empty message still gets the prefix with its trailing space.
  EXPECT_EQ(bl::build_log_request("b1", "", true), R"({"buildId":"b1","buildLogType":"error","message":"[Agent] "})");
  // Quotes, the line feed and the backslash must each come out as a two-character JSON escape.
  EXPECT_EQ(bl::build_log_request("b1", "say \"hi\"\nnext\\", false),
            R"({"buildId":"b1","buildLogType":"info","message":"[Agent] say \"hi\"\nnext\\"})");
  EXPECT_EQ(bl::build_status_change_request("b\"2"), R"({"buildId":"b\"2"})");
}

TEST_F(BuildLogTest, LinesAndTheirOutcomes) {
  struct Case {
    std::string name;
    bool is_error;
    std::map<std::string, std::pair<int, std::string>> answers;
    std::vector<std::string> paths;  // the requests, in order
    std::vector<std::string> lines;
  };
  const std::string add = std::string(bl::add_log_path), failed = std::string(bl::failed_path);
  // Only status 200 counts as accepted; 201 and 204 are refused like 500. The failed status is
  // sent only for an error line that was itself accepted. A body that breaks off is logged as
  // empty, which gives "503, : step".
  const std::vector<Case> cases{
      {"info accepted", false, {{add, {200, "{}"}}}, {add}, {"INFO: Informed cloud of build log message: step\n"}},
      {"error accepted marks the build failed",
       true,
       {{add, {200, "{}"}}, {failed, {200, ""}}},
       {add, failed},
       {"INFO: Informed cloud of build log message: step\n", "INFO: Informed cloud of build deployment failure.\n"}},
      {"error refused is not followed by a status",
       true,
       {{add, {500, "oops"}}},
       {add},
       {"ERROR: Could not inform cloud of build log message; 500, oops: step\n"}},
      {"info answered 201 is refused",
       false,
       {{add, {201, "{\"ok\":true}"}}},
       {add},
       {"ERROR: Could not inform cloud of build log message; 201, {\"ok\":true}: step\n"}},
      {"failed status refused",
       true,
       {{add, {200, ""}}, {failed, {409, "late"}}},
       {add, failed},
       {"INFO: Informed cloud of build log message: step\n",
        "ERROR: Could not inform cloud of build deployment failure; 409, late.\n"}},
      {"refused with a body that breaks off",
       false,
       {{add, {503, "__truncated__"}}},
       {add},
       {"ERROR: Could not inform cloud of build log message; 503, : step\n"}},
      {"failed status answered 204",
       true,
       {{add, {200, ""}}, {failed, {204, ""}}},
       {add, failed},
       {"INFO: Informed cloud of build log message: step\n",
        "ERROR: Could not inform cloud of build deployment failure; 204, .\n"}},
  };
  // Each case gets its own server, so the recorded requests belong to that case alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(TestServer::Tls::On, routes(c.answers));
    auto sent = run_async(bl::add_log_to_build_deployment("b-7", "step", c.is_error, cloud(server)));
    // A refusal by the cloud is still a completed exchange: even the 500 case yields a value, and
    // only the log tells the difference.
    EXPECT_TRUE(sent) << sent.error();
    EXPECT_EQ(take(), c.lines);
    const auto seen = server.requests();
    // Stops the case on a mismatch, because the loop indexes c.paths by the position in seen.
    ASSERT_EQ(seen.size(), c.paths.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].method, "POST");
      EXPECT_EQ(seen[i].target, c.paths[i]);
      // The comparison skips the first header and takes the next four, so at least five must be
      // present.
      ASSERT_GE(seen[i].headers.size(), 5u);
      EXPECT_EQ(Headers(seen[i].headers.begin() + 1, seen[i].headers.begin() + 5), agent_headers);
    }
    EXPECT_EQ(seen[0].body, bl::build_log_request("b-7", "step", c.is_error));
    // The second request, where there is one, carries only the build id and not the message.
    if (seen.size() > 1) {
      EXPECT_EQ(seen[1].body, R"({"buildId":"b-7"})");
    }
  }
}

TEST_F(BuildLogTest, CompletionStatus) {
  const std::string completed = std::string(bl::completed_path);
  struct Case {
    int status;
    std::string line;
  };
  // Both answers have the body "busy", but only the refusal may show it in its log line.
  for (const auto& c : std::vector<Case>{{200, "INFO: Informed cloud of build deployment completion.\n"},
                                         {500, "ERROR: Could not inform cloud of build deployment completion; 500, busy.\n"}}) {
    SCOPED_TRACE(c.status);
    TestServer server(TestServer::Tls::On, routes({{completed, {c.status, "busy"}}}));
    run_async(bl::mark_build_deployment_as_completed("b-8", cloud(server)));
    EXPECT_EQ(take(), std::vector<std::string>{c.line});
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, completed);
    EXPECT_EQ(seen[0].body, R"({"buildId":"b-8"})");
  }
}

TEST_F(BuildLogTest, UnreachableCloudIsATransportFailureWithoutALogLine) {
  std::string base;
  {
    // The server lives only in this block: its address is kept and then nothing listens there.
    TestServer gone(TestServer::Tls::On, [](const auto&) { return std::nullopt; });
    base = gone.base_url();
  }
  // With is_error set, this also shows that no failure status is logged after the first request
  // could not be delivered.
  const auto sent = run_async(bl::add_log_to_build_deployment("b", "x", true, bl::Cloud{base, config_}));
  EXPECT_FALSE(sent);
  run_async(bl::mark_build_deployment_as_completed("b", bl::Cloud{base, config_}));
  run_async(bl::mark_build_deployment_as_failed("b", bl::Cloud{base, config_}));
  // One check covers all three calls: a transport failure reaches the caller at most as a result,
  // never as a log line.
  EXPECT_TRUE(take().empty());
}

// A build log line redirected to another origin arrives there without the agent's
// credentials; one redirected from https to http is not sent on at all.
TEST_F(BuildLogTest, RedirectsElsewhereTakeNoCredentialAlong) {
  TestServer recorder(TestServer::Tls::Off, [](const auto&) { return TestServer::reply(200, ""); });
  const auto away = [&](const auto&) -> std::optional<std::string> {
    return TestServer::reply(307, "", "Location: " + recorder.base_url() + "/steal\r\n");
  };
  TestServer plain(TestServer::Tls::Off, away), tls(TestServer::Tls::On, away);
  EXPECT_TRUE(run_async(bl::add_log_to_build_deployment("b", "Done.", false, cloud(plain))));
  const auto seen = recorder.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, bl::build_log_request("b", "Done.", false));
  EXPECT_EQ(seen[0].header("Agent-Id"), std::nullopt);
  EXPECT_EQ(seen[0].header("Agent-Secret"), std::nullopt);
  take();
  EXPECT_FALSE(run_async(bl::add_log_to_build_deployment("b", "Done.", false, cloud(tls))));
  EXPECT_EQ(recorder.requests().size(), 1u);
  EXPECT_TRUE(take().empty()) << "a transport failure of a build log line leaves no line";
}

#include "parts/api.hpp"
#include "parts/system_info.hpp"
#include "platform/log.hpp"

#include "settings.hpp"
#include "support/log_capture.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace api = corvane::parts::api;
namespace si = corvane::parts::system_info;
namespace vlog = corvane::platform::log;
using corvane::parts::config::AgentConfig;
using test_support::run_async;
using test_support::TempDir;
using test_support::TestServer;

namespace {

// The capital F lets the request test see that the key is sent in lower case, as "0f".
const std::string noise_public = std::string(62, 'a') + "0F";

constexpr const char* grants =
    R"({"commandAndControlChannel":{"channel":"cc-1","token":"t1"},"palisarTunnel":{"consumerToken":"c","producerToken":"p"}})";

// How long a call waits for a cloud that never answers, in place of the real bound.
constexpr std::chrono::milliseconds silent_cloud_bound{300};

// Drops the closing brace of grants, appends extra and closes the object again. extra must
// therefore begin with a comma: ,"a":1 ends the text with ,"a":1} and stays valid JSON.
std::string with(const std::string& extra) { return std::string(grants).substr(0, std::strlen(grants) - 1) + extra + "}"; }

// Device facts from fixtures, a config file, and captured log lines at debug level.
class AgentApiTest : public testing::Test {
 protected:
  void SetUp() override {
    // device_fact_paths() hands out a reference to shared state, so the old value is saved before
    // anything is changed and put back in TearDown. Otherwise later tests in the same process
    // would keep looking into this test's directory.
    saved_ = si::device_fact_paths();
    auto& p = si::device_fact_paths();
    p.ostype = dir_.write("ostype", "Linux\n");
    p.cpuinfo = dir_.write("cpuinfo", "processor\t: 0\nCPU implementer\t: 0x41\nCPU part\t: 0xd08\n");
    // This file is never written, so the machine id has to come from etc_machine_id. Its "abc\n"
    // is the end of the fingerprinted text "1ARMabc\n" expected below.
    p.dbus_machine_id = dir_ / "none";
    p.etc_machine_id = dir_.write("machine-id", "abc\n");
    p.boot_dir = dir_ / "boot";
    // A script in place of uname. With -r it prints the release, which must match the name of the
    // boot/config file below; otherwise it prints the line expected as deviceInfo. It needs the
    // execute permission set on the next line to run at all.
    p.uname_program = dir_.write("uname", "#!/bin/sh\n[ \"$1\" = -r ] && echo 6.1.0-test || echo 'Linux dev 6.1.0-test'\n");
    std::filesystem::permissions(p.uname_program, std::filesystem::perms::owner_all);
    dir_.write("boot/config-6.1.0-test", "CONFIG_PREEMPT_RT=y\n");
    // A stored Noise identity, so that authorizing enrolls none.
    config_ = dir_.write("config/default.yml", "agent_id: 12345\nagent_secret: s3cret\nnoise_private_key: " +
                                                   std::string(64, '1') + "\nnoise_public_key: " + noise_public +
                                                   "\n");
  }
  void TearDown() override {
    si::device_fact_paths() = saved_;
  }
  // Reads the config from disk on every call, so a new client sees whatever an earlier one stored
  // there.
  api::AgentApi make(const TestServer& s) { return api::AgentApi(AgentConfig::read(config_), s.base_url()); }
  std::vector<std::string> lines() const { return log_.lines(); }
  TempDir dir_;
  std::filesystem::path config_;
  si::DeviceFactPaths saved_;
  test_support::LogCapture log_;
};

}  // namespace

TEST_F(AgentApiTest, AuthorizeRequestAsItArrives) {
  TestServer server(TestServer::Tls::On, [](const auto&) { return TestServer::reply(200, grants); });
  // The temporary client lives until the end of the full expression, so it outlasts the call that
  // run_async completes.
  auto res = run_async(make(server).authorize());
  ASSERT_TRUE(res);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/agent/authenticate");
  // Headers are compared by position, so their order on the wire matters too. The one at index 0
  // is not checked.
  EXPECT_EQ(seen[0].headers[1], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  EXPECT_EQ(seen[0].headers[2], (std::pair<std::string, std::string>{"Accept", "application/json"}));
  const auto body = boost::json::parse(seen[0].body).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : body) keys.emplace_back(kv.key());
  // Boost.JSON iterates a parsed object in the order of its text, so this fixes the order of the
  // members as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"agentId", "agentSecret", "agentVersion", "architecture", "capabilities",
                                            "deviceInfo", "kernelConfig", "machineId", "noisePublicKey",
                                            "operatingSystem", "variant"}));
  EXPECT_EQ(body.at("agentId"), "12345");
  EXPECT_EQ(body.at("agentSecret"), "s3cret");
  EXPECT_EQ(body.at("agentVersion"), "1.0.26");
  EXPECT_EQ(body.at("architecture"), "arm64");
  EXPECT_EQ(body.at("capabilities"), boost::json::array{"terminal"});
  // The newline written by echo is sent along, not trimmed.
  EXPECT_EQ(body.at("deviceInfo"), "Linux dev 6.1.0-test\n");
  EXPECT_EQ(body.at("kernelConfig"), "CONFIG_PREEMPT_RT=y\n");
  // The expected value comes from the same fingerprint function, so this checks the key and the
  // text that go in, not the digest itself.
  EXPECT_EQ(body.at("machineId").as_string(), api::fingerprint(corvane::settings::fingerprint_key, "1ARMabc\n"));
  EXPECT_EQ(body.at("noisePublicKey").as_string(), std::string(62, 'a') + "0f") << "in lower case";
  EXPECT_EQ(body.at("operatingSystem"), "linux");
  EXPECT_EQ(body.at("variant"), "base+terminal");
  // Compact, in this order.
  EXPECT_TRUE(seen[0].body.starts_with(R"({"agentId":"12345","agentSecret":"s3cret","agentVersion":"1.0.26",)"));
  EXPECT_TRUE(seen[0].body.ends_with(R"("operatingSystem":"linux","variant":"base+terminal"})"));
}

TEST_F(AgentApiTest, AuthorizeEnrollsANoiseIdentityOnceAndSendsIt) {
  // Replaces the fixture's config with one that holds no Noise keys, so the first authorize has to
  // create them.
  dir_.write("config/default.yml", "agent_id: 12345\nagent_secret: s3cret\n");
  TestServer server(TestServer::Tls::On, [](const auto&) { return TestServer::reply(200, grants); });
  ASSERT_TRUE(run_async(make(server).authorize()));
  // A second client that reads the config again. It can only send the same key if the first call
  // wrote it to the file.
  ASSERT_TRUE(run_async(make(server).authorize()));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  const auto stored = AgentConfig::read(config_).get_text("noise_public_key");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 64u);
  for (const auto& r : seen) {
    const auto body = boost::json::parse(r.body).as_object();
    EXPECT_EQ(body.size(), 11u);
    EXPECT_EQ(body.at("noisePublicKey").as_string(), *stored);
  }
  auto l = lines();
  // One line for two calls: the second authorize finds the stored identity and enrolls nothing.
  ASSERT_EQ(l.size(), 1u);
  EXPECT_TRUE(l[0].ends_with("INFO: Enrolled a new Noise identity for the terminal capability\n")) << l[0];
}

TEST_F(AgentApiTest, AuthorizeWithoutUnameOrKernelConfigStillGoesOut) {
  // With no uname there is no release to pick a kernel config by, so both fields go out empty.
  // Only a single line is logged for it, and the request still succeeds.
  si::device_fact_paths().uname_program = (dir_ / "missing-uname").string();
  TestServer server(TestServer::Tls::On, [](const auto&) { return TestServer::reply(200, grants); });
  ASSERT_TRUE(run_async(make(server).authorize()));
  const auto body = boost::json::parse(server.requests().at(0).body).as_object();
  EXPECT_EQ(body.at("deviceInfo"), "");
  EXPECT_EQ(body.at("kernelConfig"), "");
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find("DEBUG: Error fetching uname info: "), std::string::npos) << l[0];

  // Now uname works again and only the kernel config is gone. The captured log keeps growing, so
  // the new message is the second line.
  std::filesystem::remove(dir_ / "boot/config-6.1.0-test");
  si::device_fact_paths().uname_program = (dir_ / "uname").string();
  ASSERT_TRUE(run_async(make(server).authorize()));
  l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(l[1].ends_with("DEBUG: Kernel config not found\n")) << l[1];
}

TEST_F(AgentApiTest, AuthorizeOutcomes) {
  const std::string decode_line = "ERROR: KVT-E10002 - Unhandled/unknown authentication error.. Could not decode "
                                  "authenticate response body: ";
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // nullopt: the cloud accepts the request and never answers
    bool ok;
    std::string line;  // the start of the one line logged after the level, or empty for none
  };
  // A 200 answer that does not decode logs an ERROR with the reason, while a 401 logs its message
  // at DEBUG. Answers that break off or never come log nothing. Unknown members are tolerated, but
  // a repeated one is refused, even when both copies are equal.
  const std::vector<Case> cases{
      {"grants without terminal", TestServer::reply(200, grants), true, ""},
      {"terminal null", TestServer::reply(200, with(R"(,"terminalTunnel":null)")), true, ""},
      {"extra member", TestServer::reply(200, with(R"(,"future":[1,2])")), true, ""},
      {"terminal grant", TestServer::reply(200, with(R"(,"terminalTunnel":{"requestsToken":"r","responsesToken":"s"})")),
       true, ""},
      {"no palisar", TestServer::reply(200, R"({"commandAndControlChannel":{"channel":"c","token":"t"}})"), false,
       decode_line},
      {"terminal without requestsToken",
       TestServer::reply(200, with(R"(,"terminalTunnel":{"responsesToken":"s"})")), false, decode_line},
      {"member given twice", TestServer::reply(200, with(R"(,"palisarTunnel":{"consumerToken":"c","producerToken":"p"})")),
       false, decode_line + "duplicate field `palisarTunnel`"},
      {"wrong type", TestServer::reply(200, R"({"commandAndControlChannel":{"channel":1,"token":"t"},"palisarTunnel":{}})"),
       false, decode_line},
      {"trailing data", TestServer::reply(200, std::string(grants) + " x"), false, decode_line},
      {"not json", TestServer::reply(200, "<html>"), false, decode_line},
      {"401 with message", TestServer::reply(401, R"({"message":"Not allowed"})"), false, "DEBUG: Error: Not allowed\n"},
      {"401 empty", TestServer::reply(401, ""), false, "DEBUG: Error: 401 with an undecodable body: "},
      {"503", TestServer::reply(503, "busy"), false, ""},  // checked below
      {"204", TestServer::reply(204, ""), false, ""},
      {"cut off answer", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{", false, ""},
      {"silent cloud", std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(TestServer::Tls::On, [&](const auto&) { return c.answer; });
    // The log capture spans all rows, so the lines already there are counted now and cut off after
    // the call.
    const auto before = lines().size();
    auto a = make(server);
    // Only the silent row gets the short bound; the others keep the default, so a slow machine
    // does not turn them into timeouts.
    if (!c.answer) a.request_timeout = silent_cloud_bound;
    auto res = run_async(a.authorize());
    EXPECT_EQ(res.has_value(), c.ok);
    auto l = lines();
    l.erase(l.begin(), l.begin() + static_cast<long>(before));
    const std::string name = c.name;
    // The line for these two rows ends in the server's base URL, known only once the row's server
    // is up, so it cannot stand in the table. Without this branch their empty line would mean that
    // no logging is expected.
    if (name == "503" || name == "204") {
      ASSERT_EQ(l.size(), 1u);
      EXPECT_TRUE(l[0].ends_with(fmt::format("DEBUG: Error: {}, KVT-E10002 - Unhandled/unknown authentication "
                                             "error.. Dest: {}\n",
                                             name, server.base_url())))
          << l[0];
    } else if (c.line.empty()) {
      EXPECT_TRUE(l.empty()) << l.front();
    } else {
      ASSERT_EQ(l.size(), 1u);
      // Looks for a part of the line, because the text before the level and most decoder reasons
      // after the prefix are left open.
      EXPECT_NE(l[0].find(c.line), std::string::npos) << l[0];
    }
  }
}

TEST_F(AgentApiTest, AuthorizeUnreachableCloudLogsNothing) {
  std::string base;
  {
    // The inner scope destroys the server before the client is used, which leaves a well-formed
    // address where it no longer listens.
    TestServer gone(TestServer::Tls::On, [](const auto&) { return std::nullopt; });
    base = gone.base_url();
  }
  api::AgentApi a(AgentConfig::read(config_), base);
  EXPECT_FALSE(run_async(a.authorize()));
  // As with the cut off and silent answers above, only the failed result tells the caller.
  EXPECT_TRUE(lines().empty());
}

TEST_F(AgentApiTest, TerminalGrantFields) {
  auto r = api::decode_authorize_response(with(
      R"(,"terminalTunnel":{"requestsChannel":"rq","requestsToken":"r","responsesChannel":null,"responsesToken":"s","consumeWsUrl":"wss://x","produceWsUrl":null})"));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->terminal_tunnel);
  EXPECT_EQ(r->terminal_tunnel->requests_channel, "rq");
  // A null channel reads as nullopt and is no decoding error, while the token beside it is still
  // taken.
  EXPECT_EQ(r->terminal_tunnel->responses_channel, std::nullopt);
  EXPECT_EQ(r->terminal_tunnel->consume_ws_url, "wss://x");
  EXPECT_EQ(r->command_and_control_channel.channel, "cc-1");
  EXPECT_EQ(r->palisar_tunnel.producer_token, "p");
}

TEST_F(AgentApiTest, ProgramListRequestAndOutcomes) {
  const std::string decode_line =
      "ERROR: KVT-E10002 - Unhandled/unknown authentication error.. Could not decode programs response body: ";
  // This call is louder than authorize: a 401 is logged at ERROR instead of DEBUG, and a timeout
  // or an unreadable answer gets this line where authorize stays silent.
  const std::string unknown_line = "ERROR: Error: KVT-E10002 - Unhandled/unknown authentication error.\n";
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // nullopt: the cloud accepts the request and never answers
    // The length of the decoded list, or nullopt when the call must fail. An empty list is a
    // success with 0, not a failure.
    std::optional<size_t> programs;
    std::string line;
  };
  // hardRealtime may be left out, as for "b" in the first row, but an explicit null makes the
  // whole list fail. One bad entry is enough to lose every program in the answer.
  const std::vector<Case> cases{
      {"list", TestServer::reply(200, R"({"programs":[{"id":"a","name":"A","hardRealtime":true},{"id":"b","name":"B"}]})"),
       2, ""},
      {"empty list", TestServer::reply(200, R"({"programs":[]})"), 0, ""},
      {"null flag", TestServer::reply(200, R"({"programs":[{"id":"a","name":"A","hardRealtime":null}]})"), std::nullopt,
       decode_line},
      {"missing name", TestServer::reply(200, R"({"programs":[{"id":"a"}]})"), std::nullopt, decode_line},
      {"repeated id", TestServer::reply(200, R"({"programs":[{"id":"a","id":"b","name":"A"}]})"), std::nullopt,
       decode_line + "duplicate field `id`"},
      {"401 with message", TestServer::reply(401, R"({"message":"bad secret"})"), std::nullopt, "ERROR: Error: bad secret\n"},
      {"401 undecodable", TestServer::reply(401, "nope"), std::nullopt, "ERROR: Error: 401 with an undecodable body: "},
      {"500", TestServer::reply(500, "{}"), std::nullopt, unknown_line},
      {"garbage", "garbage\r\n\r\n", std::nullopt, unknown_line},
      {"silent cloud", std::nullopt, std::nullopt, unknown_line},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(TestServer::Tls::On, [&](const auto&) { return c.answer; });
    const auto before = lines().size();
    auto a = make(server);
    if (!c.answer) a.request_timeout = silent_cloud_bound;
    auto res = run_async(a.get_device_programs());
    // Stops the test on a mismatch, which also guarantees that *c.programs holds a value when it
    // is read below.
    ASSERT_EQ(res.has_value(), c.programs.has_value());
    if (res) {
      EXPECT_EQ(res->size(), *c.programs);
    }
    auto l = lines();
    l.erase(l.begin(), l.begin() + static_cast<long>(before));
    if (c.line.empty()) {
      EXPECT_TRUE(l.empty());
    } else {
      ASSERT_EQ(l.size(), 1u);
      EXPECT_NE(l[0].find(c.line), std::string::npos) << l[0];
    }
    auto seen = server.requests();
    // Exactly one request in every row, failures and the timeout included, so the call does not
    // retry by itself.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/agent/authenticated/programs");
    std::vector<std::pair<std::string, std::string>> expected{{"Content-Type", "application/json"},
                                                              {"Accept", "application/json"},
                                                              {"Agent-Id", "12345"},
                                                              {"Agent-Secret", "s3cret"}};
    // The agent's credentials travel in headers here, whereas authorize puts them in the body. The
    // range skips the first header and compares the next four in order.
    EXPECT_EQ(std::vector(seen[0].headers.begin() + 1, seen[0].headers.begin() + 5), expected);
  }
  // The list keeps the order of the answer, "b" before "a", and is not sorted by id. "b" has no
  // hardRealtime member and so ends up with false.
  auto order = api::decode_device_programs(R"({"programs":[{"id":"b","name":"B"},{"id":"a","name":"A","hardRealtime":true}]})");
  ASSERT_TRUE(order);
  EXPECT_EQ((*order)[0].id, "b");
  EXPECT_FALSE((*order)[0].hard_realtime);
  EXPECT_TRUE((*order)[1].hard_realtime);
}

// A cloud that redirects elsewhere gets none of the agent's credentials sent there.
TEST_F(AgentApiTest, RedirectsElsewhereTakeNoCredentialAlong) {
  TestServer recorder(TestServer::Tls::Off, [](const auto&) { return TestServer::reply(200, R"({"programs":[]})"); });
  const auto away = [&](const auto&) -> std::optional<std::string> {
    return TestServer::reply(307, "", "Location: " + recorder.base_url() + "/steal\r\n");
  };
  TestServer plain(TestServer::Tls::Off, away), tls(TestServer::Tls::On, away);
  // The authorization's body holds the secret: it is not sent on, and the call fails as
  // any transport failure does, without a line.
  for (const TestServer* cloud : {&plain, &tls}) EXPECT_FALSE(run_async(make(*cloud).authorize()));
  EXPECT_TRUE(recorder.requests().empty());
  EXPECT_TRUE(lines().empty());
  // The program list follows a redirect to another origin without the credential headers,
  // and refuses one from https to http with its transport failure line.
  ASSERT_TRUE(run_async(make(plain).get_device_programs()));
  ASSERT_EQ(recorder.requests().size(), 1u);
  EXPECT_EQ(recorder.requests()[0].target, "/steal");
  EXPECT_EQ(recorder.requests()[0].header("Agent-Id"), std::nullopt);
  EXPECT_EQ(recorder.requests()[0].header("Agent-Secret"), std::nullopt);
  EXPECT_FALSE(run_async(make(tls).get_device_programs()));
  EXPECT_EQ(recorder.requests().size(), 1u);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_TRUE(lines()[0].ends_with("ERROR: Error: KVT-E10002 - Unhandled/unknown authentication error.\n")) << lines()[0];
}

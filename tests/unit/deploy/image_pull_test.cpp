/*
 * Checks both ways of pulling an image: the hand-written exchange over the Docker socket, used
 * when registry credentials are given, and the pull through the client. The early tests take the
 * hand-written way apart into the auth header, the request text, the chunked decoder and the
 * reading of the reply, without any daemon. Fake daemons then show that broken, endless or silent
 * replies end in an error. The last group pulls from the engine lab's registry, which needs a
 * login, so it drops the image first and compares what the engine holds and what was logged
 * afterwards.
 */
#include "parts/deploy/docker.hpp"

#include "platform/base64.hpp"
#include "platform/log.hpp"
#include "settings.hpp"
#include "support/engine_lab.hpp"
#include "support/fake_daemon.hpp"
#include "support/log_capture.hpp"
#include "support/run_private.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace dk = corvane::parts::deploy::docker;
namespace vlog = corvane::platform::log;
namespace b64 = corvane::platform::base64;
using dk::PullError;
using dk::RegistryCredentials;
using test_support::run_on_private_context;

namespace {

// Frames each piece as a chunk with its length in hexadecimal and adds the closing zero chunk. A
// single piece abc becomes 3, abc and 0 on lines ended by CR LF, followed by a blank line. An
// empty piece would itself read as the closing chunk, so callers pass only filled ones.
std::string chunked_body(std::vector<std::string_view> chunks) {
  std::string out;
  for (auto c : chunks) out += fmt::format("{:x}\r\n{}\r\n", c.size(), c);
  return out + "0\r\n\r\n";
}

}  // namespace

TEST(RegistryAuthHeader, MembersOrderAndEncoding) {
  struct Case {
    std::string name;
    RegistryCredentials creds;
    std::string json;
  };
  std::vector<Case> cases;
  {
    RegistryCredentials c;
    c.username = "AWS";
    c.password = "tok";
    c.auth = "QVdTOnRvaw==";
    c.serveraddress = "1.dkr.ecr.eu-west-1.amazonaws.com";
    // The auth value is set but missing from the expected JSON: it is left out once both the user
    // name and the password are present. With only one of them, as in the third case, it stays.
    cases.push_back({"user and password drop auth", c,
                     R"({"password":"tok","serveraddress":"1.dkr.ecr.eu-west-1.amazonaws.com","username":"AWS"})"});
  }
  {
    RegistryCredentials c;
    c.auth = "dTpw";
    c.serveraddress = "reg.example:5000";
    cases.push_back({"auth and server only", c, R"({"auth":"dTpw","serveraddress":"reg.example:5000"})"});
  }
  {
    RegistryCredentials c;
    c.username = "u";
    c.auth = "a";
    cases.push_back({"auth stands in for a missing password", c, R"({"auth":"a","username":"u"})"});
  }
  {
    // The values follow the member order of the struct: username, password, auth, email,
    // serveraddress, identitytoken, registrytoken. The JSON lists them by key in alphabetical
    // order instead.
    RegistryCredentials c{"u\"ser", "pä\\ss", "a", "e@x", "srv", "id", "rt"};
    cases.push_back({"all keys, escaped, UTF-8 kept", c,
                     "{\"email\":\"e@x\",\"identitytoken\":\"id\",\"password\":\"p\xC3\xA4\\\\ss\","
                     "\"registrytoken\":\"rt\",\"serveraddress\":\"srv\",\"username\":\"u\\\"ser\"}"});
  }
  cases.push_back({"nothing", RegistryCredentials{}, "{}"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto header = dk::registry_auth_header(c.creds);
    ASSERT_TRUE(header);
    // The header uses the URL alphabet, which has - and _ in place of + and /.
    EXPECT_EQ(header->find_first_of("+/"), std::string::npos);
    // Padding is kept, so the length is a multiple of four: the two bytes of {} take four
    // characters.
    EXPECT_EQ(header->size() % 4, 0u);
    EXPECT_EQ(b64::decode(*header, b64::Alphabet::Url), c.json);
  }
  RegistryCredentials bad;
  // A lone 0xFF byte is not valid UTF-8 and cannot stand in JSON text, so the header is refused
  // with an Encoding error instead of being sent damaged.
  bad.password = "\xff";
  auto refused = dk::registry_auth_header(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), PullError::Kind::Encoding);
}

// The colon and slashes of the reference are percent-encoded, as they are part of a query value.
// Connection: close asks the daemon to end the connection after its reply, which lets the reader
// take everything up to the end of the stream.
TEST(PullRequestText, ExactBytes) {
  EXPECT_EQ(dk::pull_request_text("reg.example:5000/team/app:1.2", "e30="),
            "POST /v1.53/images/create?fromImage=reg.example%3A5000%2Fteam%2Fapp%3A1.2 HTTP/1.1\r\n"
            "Host: docker\r\nUser-Agent: vornalt-agent\r\nX-Registry-Auth: e30=\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(DecodeChunkedResponse, Cases) {
  struct Case {
    std::string name, body;
    std::optional<std::string> out;  // else the error
    std::string error;
  };
  // 26 characters match the sizes 1A and +1a in the cases, since 1A in hexadecimal is 16 + 10.
  const std::string big(26, 'x');
  // The decoder is lenient in form but strict in length. Blanks, a plus sign, either letter case
  // and an extension after the semicolon are accepted in a size line, and a missing CR LF after
  // the data is tolerated. A closing zero chunk is required. The size 10000000000000000 is 2 to
  // the power of 64 and no longer fits, so it is an invalid size, while sixteen f digits still fit
  // and fail only because the reply is shorter. That case also guards the bounds check against
  // overflow when a size is added to an offset.
  const Case cases[] = {
      {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde", ""},
      {"extension after ;", "1A;name=value\r\n" + big + "\r\n0\r\n\r\n", big, ""},
      {"upper and lower hex, plus sign, blanks", " +1a \r\n" + big + "\r\n0\r\n", big, ""},
      {"trailers ignored", "1\r\na\r\n0\r\nX-Trailer: y\r\n\r\n", "a", ""},
      {"missing CR LF after a chunk is tolerated", "1\r\na2\r\nbc\r\n0\r\n", "abc", ""},
      {"no final chunk", "3\r\nabc\r\n", std::nullopt, "Docker returned an invalid chunked response"},
      {"empty", "", std::nullopt, "Docker returned an invalid chunked response"},
      {"size line without CR LF", "3", std::nullopt, "Docker returned an invalid chunked response"},
      {"letter in size", "3g\r\nabc\r\n0\r\n", std::nullopt, "Docker returned an invalid chunk size"},
      {"negative size", "-1\r\na\r\n0\r\n", std::nullopt, "Docker returned an invalid chunk size"},
      {"lone sign", "+\r\n0\r\n", std::nullopt, "Docker returned an invalid chunk size"},
      {"empty size", ";ext\r\n0\r\n", std::nullopt, "Docker returned an invalid chunk size"},
      {"size past 64 bits", "10000000000000000\r\n", std::nullopt, "Docker returned an invalid chunk size"},
      {"oversize chunk", "ffff\r\nabc\r\n0\r\n", std::nullopt, "Docker chunk exceeds response length"},
      {"huge chunk", "ffffffffffffffff\r\nabc\r\n", std::nullopt, "Docker chunk exceeds response length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = dk::decode_chunked_response(c.body);
    if (c.out) {
      // Fatal, because the next line reads the decoded text, which a failed result does not have.
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), PullError::Kind::Transport);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(HandlePullResponse, CannedReplies) {
  const std::string ok_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string progress = "{\"status\":\"Pulling fs layer\",\"id\":\"a\"}\r\n";
  // Holds two different messages, to show that the one inside errorDetail wins over the plain
  // error text.
  const std::string both =
      "{\"errorDetail\":{\"message\":\"unauthorized: authentication required\"},\"error\":\"other text\"}\r\n";
  const std::string not_found = R"({"message":"manifest unknown"})";
  struct Case {
    std::string name, reply;
    std::optional<PullError::Kind> kind;  // nullopt: success
    std::string text;
    // Set only for a Daemon error, that is, when the daemon answered with a failing HTTP status;
    // the other kinds report 0.
    std::uint16_t status;
    // Empty means that no line is expected. Transport errors are returned without a log line here,
    // while Progress and Daemon errors are logged.
    std::string log;
  };
  // A status of 200 does not yet mean success, since the daemon can report a failed pull inside
  // the progress stream; such an error line turns the result into Progress. Lines that are blank,
  // not JSON or not an object are skipped. A failing status keeps the whole body as its text, not
  // just the message inside it. The status number must fit 16 bits, so 70000 is refused, while
  // +200 is read as 200.
  const Case cases[] = {
      {"clean progress", ok_head + chunked_body({progress, progress}), std::nullopt, "", 0,
       "INFO: Successfully pulled image: ref\n"},
      {"plain body without chunks", "HTTP/1.1 200 OK\r\n\r\n" + progress, std::nullopt, "", 0,
       "INFO: Successfully pulled image: ref\n"},
      {"chunked in mixed case with parameters", "HTTP/1.1 200 OK\r\ntransfer-ENCODING:  gzip, Chunked \r\n\r\n" +
                                                    chunked_body({progress}),
       std::nullopt, "", 0, "INFO: Successfully pulled image: ref\n"},
      {"last line carries errorDetail and error", ok_head + chunked_body({progress, both}), PullError::Kind::Progress,
       "unauthorized: authentication required", 0,
       "ERROR: Failed to pull image: ref. unauthorized: authentication required\n"},
      {"error alone, blank and garbage lines skipped",
       ok_head + chunked_body({"\r\n  \r\nnot json\r\n[1]\r\n{\"error\":\"manifest unknown\"}"}),
       PullError::Kind::Progress, "manifest unknown", 0, "ERROR: Failed to pull image: ref. manifest unknown\n"},
      {"404 with a JSON body",
       fmt::format("HTTP/1.1 404 Not Found\r\nContent-Length: {}\r\n\r\n{}", not_found.size(), not_found),
       PullError::Kind::Daemon, not_found, 404,
       "ERROR: Failed to pull image: ref. Server responded with status code 404: " + not_found + "\n"},
      {"no blank line", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", PullError::Kind::Transport,
       "Docker returned an invalid HTTP response", 0, ""},
      {"too short", "\r\n\r", PullError::Kind::Transport, "Docker returned an invalid HTTP response", 0, ""},
      {"status line with one field", "HTTP/1.1\r\n\r\n", PullError::Kind::Transport,
       "Docker returned an invalid HTTP status", 0, ""},
      {"status with a letter", "HTTP/1.1 2x0 OK\r\n\r\n", PullError::Kind::Transport,
       "Docker returned an invalid HTTP status", 0, ""},
      {"status past 16 bits", "HTTP/1.1 70000 OK\r\n\r\n", PullError::Kind::Transport,
       "Docker returned an invalid HTTP status", 0, ""},
      {"status with a plus sign", "HTTP/1.1 +200 OK\r\n\r\n", std::nullopt, "", 0,
       "INFO: Successfully pulled image: ref\n"},
      {"missing final chunk", ok_head + "5\r\nhello\r\n", PullError::Kind::Transport,
       "Docker returned an invalid chunked response", 0, ""},
      {"chunk larger than the reply", ok_head + "fff\r\n{}\r\n", PullError::Kind::Transport,
       "Docker chunk exceeds response length", 0, ""},
  };
  test_support::LogCapture logs{vlog::Level::Info};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = dk::handle_pull_response("ref", c.reply);
    if (!c.kind) {
      EXPECT_TRUE(r) << r.error().debug();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), *c.kind);
      EXPECT_EQ(r.error().text(), c.text);
      EXPECT_EQ(r.error().status(), c.status);
    }
    // Taken in each round, so that the lines of one case are not counted in the next.
    const auto lines = logs.take();
    if (c.log.empty())
      EXPECT_TRUE(lines.empty());
    else
      EXPECT_EQ(lines, std::vector<std::string>{c.log});
  }
}

TEST(HandWrittenPull, BadDaemonsNeverHoldThePull) {
  struct Case {
    std::string name;
    test_support::FakeDaemon::Serve serve;
    std::string error;
  };
  // The bodies are cut off at different points: before any byte, before a complete header, and
  // inside a chunk. The pull must end in each case once the daemon closes the connection.
  const Case cases[] = {
      {"closes without a reply", [](int, const std::string&, const test_support::FakeDaemon&) {},
       "Docker returned an invalid HTTP response"},
      {"garbage", [](int fd, const std::string&,
                     const test_support::FakeDaemon&) { test_support::FakeDaemon::write_all(fd, "\x01\x02garbage"); },
       "Docker returned an invalid HTTP response"},
      {"closes mid-chunk",
       [](int fd, const std::string&, const test_support::FakeDaemon&) {
         // The size line promises hexadecimal 40, which is 64 bytes, but only 4 follow before the
         // connection closes.
         test_support::FakeDaemon::write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n{\"st");
       },
       "Docker chunk exceeds response length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::FakeDaemon daemon(c.serve);
    auto r = run_on_private_context(dk::pull_image_reference_with_registry_auth_on(daemon.path(), "ref", RegistryCredentials{}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), PullError::Kind::Transport);
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Here nobody listens at all. Only the kind is checked and not the text.
  auto none = run_on_private_context(
      dk::pull_image_reference_with_registry_auth_on("/tmp/vornalt-no-such-dir/docker.sock", "ref", {}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), PullError::Kind::Transport);
}

TEST(HandWrittenPull, EndlessReplyStopsAtTheSizeBound) {
  test_support::FakeDaemon daemon([](int fd, const std::string&, const test_support::FakeDaemon& self) {
    if (!test_support::FakeDaemon::write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    // 60000 is ea60 in hexadecimal, so a chunk takes 6 + 60000 + 2 = 60008 bytes on the wire.
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 60000, std::string(60000, 'x'));
    // Would send about 600 MB if nobody stopped it. A failed write ends the loop as soon as the
    // reader has hung up, and stopping() covers the end of the test.
    for (int i = 0; i < 10000 && !self.stopping(); ++i)
      if (!test_support::FakeDaemon::write_all(fd, chunk)) return;
  });
  // The bound is 1 << 20 = 1048576 bytes. Seventeen chunks with the header make 1020183 bytes and
  // still fit, so the reader has to give up during the eighteenth.
  auto r = run_on_private_context(corvane::platform::docker_client::raw_exchange(
      daemon.path(), "POST / HTTP/1.1\r\n\r\n", corvane::platform::docker_client::RawLimits{.max_reply = 1 << 20}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "reply too large");
}

TEST(HandWrittenPull, SilentDaemonStopsAtTheTimeBound) {
  test_support::FakeDaemon daemon([](int, const std::string&, const test_support::FakeDaemon& self) {
    // Stays silent for at most 600 times 50 ms, which is 30 seconds and far beyond the limit of
    // one second. The short steps let the thread notice stopping() soon.
    for (int i = 0; i < 600 && !self.stopping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  // Only the idle limit is set, so this error comes from the silence and not from the size of the
  // reply.
  auto r = run_on_private_context(corvane::platform::docker_client::raw_exchange(
      daemon.path(), "POST / HTTP/1.1\r\n\r\n",
      corvane::platform::docker_client::RawLimits{.idle = std::chrono::seconds(1)}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "timed out");
}

// ---- against the real engine and registry ----

class ImagePullEngine : public testing::Test {
 protected:
  void SetUp() override {
    // Both early exits leave the test body unrun, so the tests below can use facts_ without
    // checking it.
    if (!test_support::engine_available()) GTEST_SKIP() << "podman is not installed";
    facts_ = test_support::EngineLab::get();
    ASSERT_NE(facts_, nullptr) << "the engine lab did not start";
    image_ = facts_->registry + "/busybox:latest";
    // Each pull must reach the registry: drop what an earlier pull left.
    test_support::EngineLab::podman({"rmi", "-f", image_});
  }
  // Asks the engine itself through the podman command, so the answer does not depend on the code
  // under test. An exit status of 0 means that the image is there.
  bool has_image() { return test_support::EngineLab::podman({"image", "exists", image_}).exit_status == 0; }
  // The user and the registry come from the lab; the password is a parameter so that a test can
  // pass a wrong one.
  RegistryCredentials creds(std::string password) const {
    RegistryCredentials c;
    c.username = facts_->user;
    c.password = std::move(password);
    c.serveraddress = facts_->registry;
    return c;
  }
  const test_support::EngineFacts* facts_ = nullptr;
  std::string image_;
  test_support::LogCapture logs_{vlog::Level::Info};
};

TEST_F(ImagePullEngine, HandWrittenPullWithCredentials) {
  auto client = dk::DockerClient::connect_with_socket(facts_->socket);
  struct Case {
    std::string name;
    std::optional<std::string> password;
    bool ok;
  };
  const Case cases[] = {{"correct", facts_->password, true}, {"wrong", "wrong-password", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The correct case leaves the image in the engine. Without this removal the wrong password
    // that follows would still find it, and the check of has_image would fail.
    test_support::EngineLab::podman({"rmi", "-f", image_});
    auto r = run_on_private_context(dk::pull_image_reference_with_registry_auth_on(facts_->socket, image_, creds(*c.password)));
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().debug());
    EXPECT_EQ(has_image(), c.ok);
    const auto lines = logs_.take();
    // Exactly one line for the attempt and one for the outcome; the fatal check also protects the
    // two index accesses below.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "INFO: Attempting to pull image: " + image_ + "\n");
    if (c.ok) {
      EXPECT_EQ(lines[1], "INFO: Successfully pulled image: " + image_ + "\n");
    } else {
      // The refusal by the registry arrives as an error line in the progress stream and not as a
      // failing HTTP status, hence Progress and not Daemon.
      EXPECT_EQ(r.error().kind(), PullError::Kind::Progress);
      EXPECT_TRUE(lines[1].starts_with("ERROR: Failed to pull image: " + image_ + ". ")) << lines[1];
      EXPECT_NE(lines[1].find("unauthorized"), std::string::npos) << lines[1];
      // The password must not show up in the error line, even when the registry's own message is
      // passed on in it.
      EXPECT_EQ(lines[1].find(*c.password), std::string::npos);
    }
  }
}

TEST_F(ImagePullEngine, AnonymousPullIsRefusedByTheRegistry) {
  auto client = dk::DockerClient::connect_with_socket(facts_->socket);
  // Without credentials the pull goes through the client, so the failure has the client's wording,
  // Unexpected error with StreamError, and not the wording of the hand-written pull.
  auto r = run_on_private_context(dk::DockerManager::pull_image_reference(client, image_, std::nullopt));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(has_image());
  const auto lines = logs_.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("ERROR: Unexpected error while pulling image " + image_ + ": StreamError(\""))
      << lines[1];
  EXPECT_NE(lines[1].find("authentication required"), std::string::npos);
}

TEST_F(ImagePullEngine, LegacyPullThroughTheClient) {
  auto client = dk::DockerClient::connect_with_socket(facts_->socket);
  // The registry host is passed with its trailing slash and apart from the image name. The log
  // lines show only the short name, while the engine stores the image under the full one that
  // has_image looks for.
  const std::string host = facts_->registry + "/";
  auto good = run_on_private_context(dk::DockerManager::pull_image(client, host, "busybox:latest", facts_->user, facts_->password));
  EXPECT_TRUE(good) << good.error().debug();
  EXPECT_TRUE(has_image());
  EXPECT_EQ(logs_.take(), (std::vector<std::string>{"INFO: Attempting to pull image: busybox:latest\n",
                                                    "INFO: Successfully pulled image: busybox:latest\n"}));
  // Removed again so that the pull with the wrong password starts without a local copy.
  test_support::EngineLab::podman({"rmi", "-f", image_});
  auto bad = run_on_private_context(dk::DockerManager::pull_image(client, host, "busybox:latest", facts_->user, "nope"));
  ASSERT_FALSE(bad.has_value());
  const auto lines = logs_.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("ERROR: Unexpected error while pulling image busybox:latest: StreamError("))
      << lines[1];
  // The login is right this time but the image does not exist, so the failure does not depend on
  // the credentials.
  auto unknown = run_on_private_context(dk::DockerManager::pull_image(client, host, "no-such:tag", facts_->user, facts_->password));
  EXPECT_FALSE(unknown.has_value());
}

namespace {

// Runs `body` in a child process with a private mount namespace in which the built-in
// Docker socket path leads to the lab's engine; the child's log lines go to its stdout.
test_support::ChildResult with_builtin_socket(const std::string& lab_socket, const std::function<int()>& body) {
  // The hand-written pull reached through pull_image_reference takes no socket path, so the tests
  // have to bring the lab's engine to the built-in path.
  const std::filesystem::path builtin(corvane::settings::docker_socket);
  // Done before the child starts, because a mount needs an existing directory as its target. This
  // directory is created in the real file system and stays there.
  std::filesystem::create_directories(builtin.parent_path());
  return test_support::run_in_child([&] {
    // The order matters. The child first gets its own mount namespace, then all mounts are made
    // private, as they could otherwise still pass changes on to the parent. The empty tmpfs then
    // hides the real directory, which makes room for the symbolic link without touching a socket
    // that may be there. Each step may be refused for lack of rights, and 90 reports that apart
    // from the 0 and 1 of the body.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", builtin.parent_path().c_str(), "tmpfs", 0, nullptr) != 0 ||
        ::symlink(lab_socket.c_str(), builtin.c_str()) != 0)
      ::_exit(90);
    // Log lines have to leave the child as output, since what it keeps in memory is lost to the
    // parent.
    vlog::set_sink([](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stdout); });
    const int status = body();
    // _exit does not flush the stdio buffers, so without this call log lines could be lost. It is
    // used because it also skips the exit handlers inherited from the parent.
    std::fflush(stdout);
    ::_exit(status);
  });
}

}  // namespace

TEST_F(ImagePullEngine, ReferencePullChoosesItsPathByTheCredentials) {
  struct Case {
    std::string name;
    std::optional<std::string> password;  // nullopt: no credentials
    bool ok;
    std::string log_part;
  };
  // The wording of the log tells which way was taken: Failed to pull image comes from the
  // hand-written pull, Unexpected error while pulling image from the client.
  const Case cases[] = {
      {"correct credentials", facts_->password, true, "INFO: Successfully pulled image: " + image_},
      {"wrong credentials", "wrong-password", false, "ERROR: Failed to pull image: " + image_ + ". "},
      {"no credentials", std::nullopt, false, "ERROR: Unexpected error while pulling image " + image_ + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs in the parent against the real engine, so that a case does not find the image pulled by
    // the one before.
    test_support::EngineLab::podman({"rmi", "-f", image_});
    const auto result = with_builtin_socket(facts_->socket, [&] {
      // The credentialed pull never uses the client: give it one that leads nowhere.
      const auto client = dk::DockerClient::connect_with_socket(
          c.password ? "/tmp/vornalt-no-such-dir/docker.sock" : facts_->socket);
      std::optional<RegistryCredentials> creds;
      if (c.password) creds = this->creds(*c.password);
      // With credentials the client points to a path without a daemon, so the pull can succeed
      // only over the built-in socket path. Without them the client leads to the lab's engine, and
      // the registry is the one that refuses.
      auto r = run_on_private_context(dk::DockerManager::pull_image_reference(client, image_, creds));
      // Only the exit status and the output come back from the child, so the result is folded into
      // 0 or 1 and judged by the parent.
      return r ? 0 : 1;
    });
    // Separates a machine that does not allow the mounts from a pull that failed, which would exit
    // with 1.
    ASSERT_NE(result.exit_status, 90) << "cannot set up a private mount namespace";
    EXPECT_EQ(result.exit_status, c.ok ? 0 : 1) << result.out;
    // The engine runs outside the child, so the parent can see there what the child has pulled.
    EXPECT_EQ(has_image(), c.ok);
    EXPECT_NE(result.out.find(c.log_part), std::string::npos) << result.out;
    if (c.password) {
      EXPECT_EQ(result.out.find(*c.password), std::string::npos);
    }
  }
}

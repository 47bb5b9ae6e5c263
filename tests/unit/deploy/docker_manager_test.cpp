#include "parts/deploy/docker.hpp"

#include "parts/cc/program_logs.hpp"
#include "platform/log.hpp"
#include "support/engine_lab.hpp"
#include "support/fake_daemon.hpp"
#include "support/leftovers.hpp"
#include "support/log_capture.hpp"
#include "support/run_private.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

namespace dk = corvane::parts::deploy::docker;
namespace pl = corvane::parts::cc::program_logs;
namespace vlog = corvane::platform::log;
namespace json = boost::json;
using dk::ContainerLifecycleOutcome;
using dk::DockerManager;
using test_support::run_on_private_context;

namespace {

json::array list_of(std::string_view text) { return json::parse(text).as_array(); }

}  // namespace

TEST(DockerManagerPure, StateTableOfStopAndStart) {
  struct Case {
    std::optional<std::string> state;
    bool stops, starts;
  };
  // A stop is left out only for created, exited and dead, and a start only for running. Any other
  // text, an empty one or a missing state means the request is sent, so an unknown state is left
  // for the daemon to judge. The match is exact: Running with a capital letter counts as unknown
  // and asks for both.
  const Case cases[] = {
      {"", true, true},           {"created", false, true},   {"running", true, false},
      {"paused", true, true},     {"restarting", true, true}, {"exited", false, true},
      {"removing", true, true},   {"dead", false, true},      {"stopping", true, true},
      {std::nullopt, true, true}, {"Running", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state.value_or("<missing>"));
    EXPECT_EQ(dk::stop_requested_for(c.state), c.stops);
    EXPECT_EQ(dk::start_requested_for(c.state), c.starts);
  }
}

TEST(DockerManagerPure, ListToMap) {
  // The seven entries give three keys. Entries without a name or without a state are dropped,
  // //web leaves no key of its own beside web, and a container with several names is stored under
  // its first one, so alias is no key. Created may be missing and then stays empty in the status.
  const auto list = list_of(R"([
    {"Names":["/web"],"State":"running","Created":1700000000},
    {"Names":["//web"],"State":"exited","Created":1},
    {"Names":["/db","/alias"],"State":"exited"},
    {"Names":[],"State":"running"},
    {"State":"running"},
    {"Names":["/nostate"]},
    {"Names":["noslash"],"State":"created","Created":5}
  ])");
  const auto map = dk::program_status_map(list);
  // Fatal on purpose, as the at() calls below would throw on a missing key.
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at("web"), (dk::ProgramStatus{1700000000, "web", "running"}));  // the first entry wins
  EXPECT_EQ(map.at("db"), (dk::ProgramStatus{std::nullopt, "db", "exited"}));
  EXPECT_EQ(map.at("noslash"), (dk::ProgramStatus{5, "noslash", "created"}));
}

TEST(DockerManagerPure, FindByAnyListedName) {
  // The entry without Names stands first to show that the search passes over it instead of
  // stopping there.
  const auto list = list_of(R"([
    {"State":"running"},
    {"Names":["/web"],"State":"running","Id":"1"},
    {"Names":["/other","/alias"],"State":"exited","Id":"2"},
    {"Names":["/web"],"State":"exited","Id":"3"}
  ])");
  struct Case {
    std::string name;
    std::optional<std::string> id;
  };
  // The name must match a listed one in full once the leading slash is gone: alias is found
  // although it is the second name, while /web with its slash, the prefix we and the empty name
  // find nothing. Two entries are called web, and the earlier one with Id 1 is returned.
  const Case cases[] = {{"web", "1"}, {"alias", "2"}, {"/web", std::nullopt}, {"we", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = dk::first_container_named(list, c.name);
    // Stops the test when presence differs, so that c.id is not read while empty in the check
    // below.
    ASSERT_EQ(found.has_value(), c.id.has_value());
    if (found) {
      EXPECT_EQ(found->at("Id").as_string(), *c.id);
    }
  }
}

TEST(DockerManagerPure, OutcomeNames) {
  EXPECT_EQ(dk::debug(ContainerLifecycleOutcome::Started), "Started");
  EXPECT_EQ(dk::debug(ContainerLifecycleOutcome::AlreadyStopped), "AlreadyStopped");
  EXPECT_EQ(dk::debug(ContainerLifecycleOutcome::NotFound), "NotFound");
}

// A daemon that lists one container in a given state and records what is asked of it.
TEST(DockerManagerStates, OnlyTheTableDecidesWhetherToAsk) {
  struct Case {
    std::string state;
    bool stop;  // else start
    ContainerLifecycleOutcome outcome;
    bool request_sent;
  };
  const Case cases[] = {
      {"created", true, ContainerLifecycleOutcome::AlreadyStopped, false},
      {"exited", true, ContainerLifecycleOutcome::AlreadyStopped, false},
      {"dead", true, ContainerLifecycleOutcome::AlreadyStopped, false},
      {"paused", true, ContainerLifecycleOutcome::Stopped, true},
      {"restarting", true, ContainerLifecycleOutcome::Stopped, true},
      {"removing", true, ContainerLifecycleOutcome::Stopped, true},
      {"running", false, ContainerLifecycleOutcome::AlreadyRunning, false},
      {"dead", false, ContainerLifecycleOutcome::Started, true},
      {"", false, ContainerLifecycleOutcome::Started, true},
  };
  test_support::LogCapture logs;
  // Position files go to the build's programs folder.
  const test_support::DeviceFolderUse devices;
  const std::string name = fmt::format("dm-state-{}", ::getpid());
  test_support::remove_at_end(pl::log_positions_dir() / (name + ".json"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + (c.stop ? " stop" : " start"));
    const std::string list = fmt::format(R"([{{"Names":["/{}"],"State":"{}"}}])", name, c.state);
    test_support::FakeDaemon daemon([&](int fd, const std::string& req, const test_support::FakeDaemon&) {
      if (req.starts_with("GET /v1.53/containers/json?all=true "))
        test_support::FakeDaemon::write_all(
            fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", list.size(), list));
      else
        test_support::FakeDaemon::write_all(fd, "HTTP/1.1 204 No Content\r\n\r\n");
    });
    auto client = dk::DockerClient::connect_with_socket(daemon.path());
    auto refresh = std::make_shared<corvane::platform::async::Locked<bool>>(boost::asio::system_executor(), true);
    auto r = run_on_private_context(c.stop ? DockerManager::stop_container(client, name, refresh)
                              : DockerManager::start_container(client, name, refresh));
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(*r, c.outcome);
    const auto reqs = daemon.requests();
    EXPECT_EQ(reqs.size(), c.request_sent ? 2u : 1u);
    if (c.request_sent) {
      EXPECT_TRUE(reqs[1].starts_with(fmt::format("POST /v1.53/containers/{}/{} HTTP/1.1\r\n", name,
                                                  c.stop ? "stop" : "start")));
    }
    // The flag is cleared only when the request goes ahead.
    EXPECT_EQ(run_on_private_context(refresh->get()), !c.request_sent);
    std::filesystem::remove(pl::log_positions_dir() / (name + ".json"));
  }
}

// With no daemon behind the socket path the listing fails, and the error goes back to the caller
// without a log line. The only line comes from remove_container, which announces itself before it
// lists. The flag stays true because no call gets as far as a request.
TEST(DockerManagerStates, ListingFailureIsReturnedUnlogged) {
  test_support::LogCapture logs;
  auto client = dk::DockerClient::connect_with_socket("/tmp/vornalt-no-such-dir/docker.sock");
  auto refresh = std::make_shared<corvane::platform::async::Locked<bool>>(boost::asio::system_executor(), true);
  EXPECT_FALSE(run_on_private_context(DockerManager::list_containers(client)).has_value());
  EXPECT_FALSE(run_on_private_context(DockerManager::stop_container(client, "web", refresh)).has_value());
  EXPECT_FALSE(run_on_private_context(DockerManager::remove_container(client, "web", refresh)).has_value());
  EXPECT_EQ(logs.take(), std::vector<std::string>{"INFO: Attempting to remove container web.\n"});
  EXPECT_TRUE(run_on_private_context(refresh->get()));
}

TEST(DockerManagerStates, PrewarmCompletesAtOnce) { EXPECT_TRUE(run_on_private_context(DockerManager::prewarm_local_docker_cache())); }

// ---- against the real engine ----

class DockerManagerEngine : public testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::engine_available()) GTEST_SKIP() << "podman is not installed";
    facts_ = test_support::EngineLab::get();
    ASSERT_NE(facts_, nullptr) << "the engine lab did not start";
    // Position files live in the build's programs folder; the pid keeps them apart.
    name_ = fmt::format("dm-{}", ::getpid());
    devices_.emplace();
    test_support::remove_at_end(pl::log_positions_dir() / (name_ + ".json"));
    refresh_ = std::make_shared<corvane::platform::async::Locked<bool>>(boost::asio::system_executor(), true);
  }
  void TearDown() override {
    if (facts_) test_support::EngineLab::podman({"rm", "-f", "-t", "0", name_});
    std::filesystem::remove(pl::log_positions_dir() / (name_ + ".json"));
  }
  dk::DockerClient client() const { return dk::DockerClient::connect_with_socket(facts_->socket); }
  void create(std::vector<std::string> cmd) {
    json::array c;
    for (auto& s : cmd) c.emplace_back(s);
    const json::object body{{"Cmd", c},
                            {"Image", "localhost/busybox:latest"},
                            {"HostConfig", json::object{{"NetworkMode", "host"}}}};
    auto created = run_on_private_context(client().create_container(name_, "", body));
    ASSERT_TRUE(created) << created.error().debug();
  }
  std::string state() {
    auto map = run_on_private_context(DockerManager::list_containers(client()));
    if (!map) return "error";
    auto it = map->find(name_);
    return it == map->end() ? "missing" : it->second.state;
  }
  bool refresh() { return run_on_private_context(refresh_->get()); }

  const test_support::EngineFacts* facts_ = nullptr;
  std::string name_;
  std::optional<test_support::DeviceFolderUse> devices_;
  // The same flag is handed to each call of a test, so its value carries over from one step to the
  // next until the test sets it again.
  DockerManager::RefreshProgramLogs refresh_;
  test_support::LogCapture logs_;
};

TEST_F(DockerManagerEngine, StartStopThroughEveryReachableState) {
  create({"sleep", "300"});
  auto c = client();
  EXPECT_EQ(state(), "created");

  // created: stop does nothing, start starts and moves the log position to now.
  EXPECT_EQ(run_on_private_context(DockerManager::stop_container(c, name_, refresh_)), ContainerLifecycleOutcome::AlreadyStopped);
  EXPECT_TRUE(refresh());
  // The two clock readings bracket the start, so the stored position can be checked without
  // knowing the exact moment.
  const auto before = std::chrono::system_clock::now();
  EXPECT_EQ(run_on_private_context(DockerManager::start_container(c, name_, refresh_)), ContainerLifecycleOutcome::Started);
  const auto after = std::chrono::system_clock::now();
  EXPECT_FALSE(refresh());
  EXPECT_EQ(state(), "running");
  auto positions = pl::LogPositions::load(name_);
  ASSERT_TRUE(positions) << positions.error();
  EXPECT_FALSE(positions->refresh_tailing);
  // A missing timestamp becomes 0 and then fails the lower bound below, instead of throwing on an
  // empty optional.
  const auto stored = std::stoll(positions->get_timestamp(name_).value_or("0"));
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  // The position is a count of microseconds since the epoch. Both bounds are cut to whole
  // microseconds as well, so a stored value from the same microsecond as before still passes.
  EXPECT_GE(stored, duration_cast<microseconds>(before.time_since_epoch()).count());
  EXPECT_LE(stored, duration_cast<microseconds>(after.time_since_epoch()).count());

  // running: start does nothing and writes nothing.
  run_on_private_context(refresh_->set(true));
  // The flag was set to true again just above, so the next check shows that a start of a running
  // container leaves it alone.
  EXPECT_EQ(run_on_private_context(DockerManager::start_container(c, name_, refresh_)), ContainerLifecycleOutcome::AlreadyRunning);
  EXPECT_TRUE(refresh());
  EXPECT_EQ(pl::LogPositions::load(name_)->get_timestamp(name_), std::to_string(stored));

  // paused: stop asks the daemon. Docker stops a paused container; podman refuses (500).
  ASSERT_EQ(test_support::EngineLab::podman({"pause", name_}).exit_status, 0);
  EXPECT_EQ(state(), "paused");
  auto paused_stop = run_on_private_context(DockerManager::stop_container(c, name_, refresh_));
  // The flag is already false even when the daemon refuses the stop, because it is cleared before
  // the request and not after its success.
  EXPECT_FALSE(refresh());
  if (paused_stop) {
    EXPECT_EQ(*paused_stop, ContainerLifecycleOutcome::Stopped);
  } else {
    EXPECT_EQ(paused_stop.error().kind(), dk::DockerError::Kind::Server);
    // An engine that refused the stop still holds the container paused, so it has to run again
    // before the second attempt can reach exited like the other branch.
    ASSERT_EQ(test_support::EngineLab::podman({"unpause", name_}).exit_status, 0);
    EXPECT_EQ(run_on_private_context(DockerManager::stop_container(c, name_, refresh_)), ContainerLifecycleOutcome::Stopped);
  }
  EXPECT_EQ(state(), "exited");

  // exited: stop does nothing, start starts again.
  EXPECT_EQ(run_on_private_context(DockerManager::stop_container(c, name_, refresh_)), ContainerLifecycleOutcome::AlreadyStopped);
  EXPECT_EQ(run_on_private_context(DockerManager::start_container(c, name_, refresh_)), ContainerLifecycleOutcome::Started);
  EXPECT_EQ(state(), "running");
  EXPECT_EQ(run_on_private_context(DockerManager::stop_container(c, name_, refresh_)), ContainerLifecycleOutcome::Stopped);

  auto lines = logs_.take();
  // What podman's refusal of the paused stop adds.
  std::erase_if(lines, [&](const std::string& l) { return l.starts_with("ERROR: Failed to stop container "); });
  const std::vector<std::string> expected_start{
      fmt::format("INFO: Container with name {} is already stopped.\n", name_),
      fmt::format("INFO: Container with name {} exists, starting.\n", name_),
      fmt::format("INFO: Successfully started container {}.\n", name_),
      fmt::format("INFO: Container with name {} is already running.\n", name_),
      fmt::format("INFO: Container with name {} exists, stopping.\n", name_),
      fmt::format("INFO: Successfully stopped container {}.\n", name_),
  };
  ASSERT_GE(lines.size(), expected_start.size());
  // Only the first five lines are compared in order. After them the engines differ: a refused stop
  // is followed by a second stopping line before the success line, while an accepted stop logs
  // success at once. The last expected line is therefore only searched for.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected_start.size() - 1),
            std::vector<std::string>(expected_start.begin(), expected_start.end() - 1));
  EXPECT_NE(std::find(lines.begin(), lines.end(), expected_start.back()), lines.end());
}

TEST_F(DockerManagerEngine, MissingContainer) {
  auto c = client();
  EXPECT_EQ(run_on_private_context(DockerManager::start_container(c, name_, refresh_)), ContainerLifecycleOutcome::NotFound);
  EXPECT_EQ(run_on_private_context(DockerManager::stop_container(c, name_, refresh_)), ContainerLifecycleOutcome::NotFound);
  // Removing a container that does not exist counts as success, unlike start and stop, which
  // report NotFound.
  EXPECT_TRUE(run_on_private_context(DockerManager::remove_container(c, name_, refresh_)));
  EXPECT_TRUE(refresh());
  EXPECT_EQ(logs_.take(), (std::vector<std::string>{
                              fmt::format("INFO: No container with name {} found.\n", name_),
                              fmt::format("INFO: No container with name {} found.\n", name_),
                              fmt::format("INFO: Attempting to remove container {}.\n", name_),
                              fmt::format("INFO: No container with name {} found.\n", name_),
                          }));
  // Without a container nothing may be stored, or a position would remain for a name that never
  // ran.
  EXPECT_FALSE(std::filesystem::exists(pl::log_positions_dir() / (name_ + ".json")));
}

TEST_F(DockerManagerEngine, StartFailureIsLoggedAndReturned) {
  // The engine accepts the missing program when the container is created, and the error appears
  // only when it is started.
  create({"/no/such/program"});
  auto r = run_on_private_context(DockerManager::start_container(client(), name_, refresh_));
  ASSERT_FALSE(r.has_value());
  // The flag is cleared before the daemon is asked, so it stays false after a failed start,
  // whereas the position file checked below is not written.
  EXPECT_FALSE(refresh());
  const auto lines = logs_.take();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with(fmt::format("ERROR: Failed to start container {}: ", name_))) << lines.back();
  EXPECT_FALSE(std::filesystem::exists(pl::log_positions_dir() / (name_ + ".json")));
}

TEST_F(DockerManagerEngine, RemoveKillsARunningContainerAfterTheWait) {
  create({"sleep", "300"});
  // Started through the client directly, so that neither a start line nor a cleared flag from
  // DockerManager blurs what the removal does.
  ASSERT_TRUE(run_on_private_context(client().start_container(name_)));
  EXPECT_TRUE(run_on_private_context(DockerManager::remove_container(client(), name_, refresh_)));
  EXPECT_FALSE(refresh());
  EXPECT_EQ(state(), "missing");
  // The order matters: the wait is announced after the container was found and before success is
  // reported. This wait also makes the test slow.
  EXPECT_EQ(logs_.take(), (std::vector<std::string>{
                              fmt::format("INFO: Attempting to remove container {}.\n", name_),
                              fmt::format("INFO: Container with name {} exists, starting removal.\n", name_),
                              "INFO: Mandatory sleep of 8 seconds\n",
                              fmt::format("INFO: Successfully removed container {}.\n", name_),
                          }));
}

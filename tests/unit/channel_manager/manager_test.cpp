/*
 * Runs the channel manager against a local WebSocket server and checks which channels it opens,
 * what it sends on them and when it drops them. The grant source and the log position store are
 * in-memory fakes, so a test scripts the grants and afterwards reads the recorded hook calls. A
 * typical test sets grants, starts a second thread that accepts the connections, calls
 * initialize() or update() on the test thread and joins before it asserts. Background behaviour is
 * observed by polling the captured log lines, the fakes or the socket map until a condition holds.
 * The fixture shares one provider, one position store and one refresh flag among the managers a
 * test makes, and shuts those managers down before it goes away.
 */
#include "channel_manager/manager.hpp"

#include "parts/cc/program_logs.hpp"
#include "platform/base64.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "support/run.hpp"
#include "support/ws_server.hpp"

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace vlog = corvane::platform::log;
using namespace corvane::channel_manager;
using namespace corvane::channel_manager::manager;
using namespace std::chrono_literals;
using test_support::run_async;
using test_support::WsServer;
using Kind = ChannelProviderErr::Kind;

// Hands out whatever grants the test last set and counts the requests. The mutex is needed because
// the refresh task may ask while the test thread changes the list or reads the count.
class FakeProvider : public api::ChannelApiProvider {
 public:
  void set(std::optional<std::vector<api::ChannelGrant>> grants) {
    std::lock_guard lock(m_);
    grants_ = std::move(grants);
  }
  // The std::mutex may be held here because the coroutine never suspends between taking the lock
  // and co_return; an await added under it could resume on another thread and unlock there. A
  // nullopt stands for an API that returned no data, which differs from an empty list.
  asio::awaitable<std::optional<std::vector<api::ChannelGrant>>> get_channel_grants() override {
    std::lock_guard lock(m_);
    ++calls_;
    co_return grants_;
  }
  int calls() {
    std::lock_guard lock(m_);
    return calls_;
  }

 private:
  std::mutex m_;
  std::optional<std::vector<api::ChannelGrant>> grants_;
  int calls_ = 0;
};

// Records the position hooks in call order so that tests can compare whole sequences. The getters
// return copies made under the lock, so a caller can inspect them while background tasks go on
// appending.
class FakePositions : public LogPositionHooks {
 public:
  std::expected<void, std::string> set_refresh_tailing(const std::string& program_id, bool value) override {
    std::lock_guard lock(m_);
    // The call is recorded before the failure is decided, so a failed save still shows up in
    // refreshes().
    refresh_calls.emplace_back(program_id, value);
    if (fail_saves) return std::unexpected(std::string("disk full"));
    return {};
  }
  asio::awaitable<void> update_log_position(const std::string& program_id, const std::string& line_time) override {
    std::lock_guard lock(m_);
    updates.emplace_back(program_id, line_time);
    co_return;
  }
  std::vector<std::pair<std::string, bool>> refreshes() {
    std::lock_guard lock(m_);
    return refresh_calls;
  }
  std::vector<std::pair<std::string, std::string>> position_updates() {
    std::lock_guard lock(m_);
    return updates;
  }
  // Atomic because a test sets it without taking m_ while background tasks may be reading it.
  std::atomic<bool> fail_saves{false};

 private:
  std::mutex m_;
  std::vector<std::pair<std::string, bool>> refresh_calls;
  std::vector<std::pair<std::string, std::string>> updates;
};

api::ChannelGrant grant(const std::string& url, const std::string& name, const std::string& program,
                        const std::string& type = "program-log-channel") {
  return api::ChannelGrant{url, name, api::ChannelType{type, program}};
}

// Short periods so that the background tasks make several passes in a test.
Timing fast_timing() {
  // The three short periods bound how long a test waits for repeated passes. The connect limit
  // stays at 5 s so that a slow machine does not turn an ordinary handshake into a failure.
  Timing t;
  t.keep_alive_wait = 50ms;
  t.reposition_pause = 10ms;
  t.refresh_period = 50ms;
  t.connect_timeout = 5s;
  return t;
}

class ChannelManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    vlog::install(vlog::Level::Debug);
    // The sink captures the fixture and can be called from background tasks, hence the lock around
    // lines_. TearDown has to replace it before the fixture is destroyed.
    vlog::set_sink([this](std::string_view line) {
      std::lock_guard lock(log_m_);
      lines_.emplace_back(line);
    });
    // The flag starts as true in each test, so a later false shows that the manager cleared it.
    refresh_ = std::make_shared<corvane::platform::async::Locked<bool>>(corvane::platform::io().get_executor(), true);
  }
  void TearDown() override {
    // Managers are shut down while the sink, the fakes and the captured lines still exist, since
    // their tasks may log until they reach their next step.
    for (auto& m : managers_) shut_down(*m);
    vlog::set_sink({});
    vlog::install(vlog::Level::Info);
  }

  // Stops the tasks at their next step and closes every channel.
  void shut_down(ChannelManager& m) {
    // Stopping comes first, so that the refresh task is already told to end when the map is
    // emptied and its channels would look new again.
    m.stop_background_tasks();
    // The map is passed as a parameter, which the coroutine frame owns, so the body does not
    // depend on the lifetime of the lambda object.
    run_async([](SharedSocketMap map) -> asio::awaitable<void> {
      auto g = co_await map->lock();
      g->clear();
    }(m.socket_map()));
  }

  ChannelManager& make(Timing timing = fast_timing()) {
    // Each manager sits behind its own unique_ptr, so a reference returned earlier stays valid
    // when the vector grows.
    managers_.push_back(std::make_unique<ChannelManager>(provider_, positions_, timing));
    return *managers_.back();
  }

  // Channels of programs "a" and "b" on one server, opened by an update of `m`; both peers
  // are null when the update fails.
  std::pair<std::unique_ptr<test_support::WsPeer>, std::unique_ptr<test_support::WsPeer>> open_programs_a_and_b(
      ChannelManager& m, WsServer& server) {
    provider_->set(std::vector{grant(server.url("/a"), "program-log-channel-a", "a"),
                               grant(server.url("/b"), "program-log-channel-b", "b")});
    std::unique_ptr<test_support::WsPeer> a, b;
    // The handshake needs both ends at once: update() blocks this thread, so the accepts run on
    // another. The first accepted peer is taken to be "a", which relies on the manager opening
    // grants in list order.
    std::thread t([&] {
      a = server.accept();
      b = server.accept();
    });
    const bool updated = update(m).has_value();
    t.join();
    // The check comes after the join, since returning with a joinable thread would terminate the
    // process.
    if (!updated) return {};
    return {std::move(a), std::move(b)};
  }

  std::vector<std::string> log() {
    std::lock_guard lock(log_m_);
    return lines_;
  }
  // Counts matching lines, not occurrences, in a snapshot taken under the lock. Tests use exact
  // counts to show that something was logged once and not repeated.
  int count_lines(const std::string& needle) {
    int n = 0;
    for (const auto& l : log())
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  // Polls until `done` holds, for at most `limit`.
  bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts.
    return done();
  }

  // Returns the names in the map's own iteration order, which the ElementsAre checks depend on.
  // The map lock is held while the names are copied out.
  std::vector<std::string> channel_names(ChannelManager& m) {
    return run_async([](SharedSocketMap map) -> asio::awaitable<std::vector<std::string>> {
      auto g = co_await map->lock();
      std::vector<std::string> names;
      for (const auto& [name, s] : *g) names.push_back(name);
      co_return names;
    }(m.socket_map()));
  }

  std::expected<void, ChannelProviderErr> initialize(ChannelManager& m) { return run_async(m.initialize(refresh_)); }
  std::expected<void, ChannelProviderErr> update(ChannelManager& m) {
    return run_async(m.update_managed_channels(refresh_));
  }
  bool refresh_flag() { return run_async(refresh_->get()); }

  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
  std::shared_ptr<FakePositions> positions_ = std::make_shared<FakePositions>();
  // Shared with the manager through initialize() and update(). Opening a new channel clears it, so
  // tests set it back to true to see whether a later update opened one.
  corvane::parts::cc::cc_global::RefreshProgramLogs refresh_;
  std::vector<std::unique_ptr<ChannelManager>> managers_;
  std::mutex log_m_;
  std::vector<std::string> lines_;
};

TEST(ChannelProviderErrTest, DisplayAndDebugForms) {
  struct Case {
    Kind kind;
    std::string text;
    std::string display;
    std::string debug;
  };
  // display() passes the text through unchanged, while debug() quotes and escapes it. The last row
  // shows the difference: its quotes, backslash and newline stay raw in the first form and become
  // backslash escapes in the second. An empty text still keeps the separator, as in "Timeout
  // error: ".
  const std::vector<Case> cases{
      {Kind::WebSocketConnErr, "refused", "WebSocket connection failed: refused", "WebSocketConnErr(\"refused\")"},
      {Kind::UnknownWebSocketTypeReturned, "x", "Unknown type of web socket returned: x",
       "UnknownWebSocketTypeReturned(\"x\")"},
      {Kind::CannotSendMsgErr, "broken pipe", "Cannot send message: broken pipe", "CannotSendMsgErr(\"broken pipe\")"},
      {Kind::NoChannelFound, "p1", "No channel found for the given parameter: p1", "NoChannelFound(\"p1\")"},
      {Kind::NoGrants, "No channel grants found.", "No channel grants: No channel grants found.",
       "NoGrants(\"No channel grants found.\")"},
      {Kind::TimeoutErr, "", "Timeout error: ", "TimeoutErr(\"\")"},
      {Kind::NoAcknowledgmentErr, "a", "No ack received error: a", "NoAcknowledgmentErr(\"a\")"},
      {Kind::SocketErr, "say \"hi\"\\\n", "Socket error: say \"hi\"\\\n", "SocketErr(\"say \\\"hi\\\"\\\\\\n\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    ChannelProviderErr e{c.kind, c.text};
    EXPECT_EQ(e.display(), c.display);
    EXPECT_EQ(e.debug(), c.debug);
  }
}

TEST(PingsTableTest, HeaderAndOneRowPerChannel) {
  const auto table = pings_table({{"program-log-channel-a", 0}, {"b", 12}});
  EXPECT_THAT(table, testing::HasSubstr("Channel"));
  EXPECT_THAT(table, testing::HasSubstr("Pings in flight"));
  // The pattern accepts any padding between name and bar, so it does not fix the column width. The
  // blank after the number keeps a longer number, such as 120 in place of 12, from matching.
  EXPECT_THAT(table, testing::ContainsRegex("program-log-channel-a +\\| 0 "));
  EXPECT_THAT(table, testing::ContainsRegex("\\| b +\\| 12 "));
}

TEST_F(ChannelManagerTest, InitializeWithoutGrantsFails) {
  // A nullopt makes initialize() fail, unlike the empty list in the next test, which is a valid
  // answer with nothing to open.
  provider_->set(std::nullopt);
  auto& m = make();
  auto r = initialize(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(),
            "NoGrants(\"Failed to retrieve channel grants during initialisation. The API returned no data.\")");
  // No refresh task: the provider is asked once only.
  std::this_thread::sleep_for(200ms);
  // The 200 ms wait spans four refresh periods of 50 ms, so a refresh task would have raised the
  // count above the single call made by initialize().
  EXPECT_EQ(provider_->calls(), 1);
}

TEST_F(ChannelManagerTest, InitializeWithAnEmptyGrantListStartsTheTasks) {
  provider_->set(std::vector<api::ChannelGrant>{});
  auto& m = make();
  // One of the three provider calls awaited below comes from initialize() itself, so the count
  // proves at least two passes of the refresh task.
  ASSERT_TRUE(initialize(m));
  EXPECT_TRUE(channel_names(m).empty());
  // The refresh task asks again, and the keep-alive task runs.
  EXPECT_TRUE(eventually([&] { return provider_->calls() >= 3; }));
  EXPECT_TRUE(eventually([&] { return count_lines("Pinging program channels.") >= 2; }));
  // No channel was opened, so nothing cleared the flag.
  EXPECT_TRUE(refresh_flag());
}

TEST_F(ChannelManagerTest, InitializeStopsAtTheFirstBadGrant) {
  WsServer server;
  provider_->set(std::vector{grant(server.url("/first"), "program-log-channel-a", "a"),
                             grant(server.url("/second"), "other-b", "b", "metrics-channel"),
                             grant(server.url("/third"), "program-log-channel-c", "c")});
  auto& m = make();
  std::unique_ptr<test_support::WsPeer> first;
  // Only one accept is needed, because the second grant is refused for its type before a
  // connection for it reaches the server.
  std::thread t([&] { first = server.accept(); });
  auto r = initialize(m);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::UnknownWebSocketTypeReturned);
  EXPECT_EQ(r.error().text, "metrics-channel");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->target(), "/first");
  // The failure does not undo earlier work: the channel opened for the first grant stays in the
  // map.
  EXPECT_THAT(channel_names(m), testing::ElementsAre("program-log-channel-a"));
  // The third grant was never opened, and no task started.
  EXPECT_FALSE(server.accept(300ms));
  // Both background periods are 50 ms, so 200 ms would leave room for several passes if a task had
  // been started.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count_lines("Pinging program channels."), 0);
  EXPECT_EQ(provider_->calls(), 1);
}

TEST_F(ChannelManagerTest, AConnectionFailureIsAWebSocketError) {
  unsigned short closed_port = 0;
  {
    // Binding a server and closing it again yields a port on which nothing listens, so the
    // connection attempt is refused.
    WsServer probe;
    closed_port = probe.port();
  }
  provider_->set(std::vector{grant("ws://127.0.0.1:" + std::to_string(closed_port) + "/", "program-log-channel-a", "a")});
  auto& m = make();
  auto r = initialize(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::WebSocketConnErr);
  EXPECT_THAT(r.error().display(), testing::StartsWith("WebSocket connection failed: "));
  // A failed connection leaves the flag set, so the request for a refresh is not lost.
  EXPECT_TRUE(refresh_flag());
}

TEST_F(ChannelManagerTest, AStalledHandshakeIsBoundedByTheConnectTimeOut) {
  WsServer server({.skip_handshake = true});
  provider_->set(std::vector{grant(server.url(), "program-log-channel-a", "a")});
  auto timing = fast_timing();
  // With the handshake left undone, the connect limit is what ends the attempt; 300 ms in place of
  // 5 s keeps the test short. The expiry is reported as WebSocketConnErr, not as TimeoutErr, and
  // no channel is stored.
  timing.connect_timeout = 300ms;
  auto& m = make(timing);
  std::thread t([&] { server.accept(); });
  auto r = initialize(m);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::WebSocketConnErr);
  EXPECT_TRUE(channel_names(m).empty());
}

TEST_F(ChannelManagerTest, ASecondGrantWithTheSameNameReplacesAndClosesTheFirst) {
  WsServer server;
  provider_->set(std::vector{grant(server.url("/one"), "program-log-channel-a", "a"),
                             grant(server.url("/two"), "program-log-channel-a", "a")});
  auto timing = fast_timing();
  // Neither peer reads during the set-up, so pings would go unanswered and the kept channel could
  // be removed in mid-test. An hour's wait rules that out.
  timing.keep_alive_wait = 1h;
  auto& m = make(timing);
  std::unique_ptr<test_support::WsPeer> one, two;
  // Two accepts are needed: initialize() opens a connection for each grant and does not skip a
  // name it already holds, unlike update().
  std::thread t([&] {
    one = server.accept();
    two = server.accept();
  });
  ASSERT_TRUE(initialize(m));
  t.join();
  ASSERT_TRUE(one && two);
  EXPECT_THAT(channel_names(m), testing::ElementsAre("program-log-channel-a"));
  boost::system::error_code ec;
  EXPECT_FALSE(one->read(&ec));  // the replaced socket was closed
  // An error other than would_block means the read ended because the connection did, and not
  // merely because no data had arrived.
  EXPECT_NE(ec, boost::asio::error::would_block);
  // The kept socket is the second one.
  ASSERT_TRUE(run_async(m.send_program_batch_logs("a", {"x"}, "")));
  auto f = two->read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, "x");
  EXPECT_FALSE(refresh_flag());
}

TEST_F(ChannelManagerTest, UpdateAddsOnlyNewChannelsAndClearsTheRefreshFlag) {
  WsServer server;
  provider_->set(std::vector{grant(server.url("/a"), "program-log-channel-a", "a")});
  auto& m = make();
  std::unique_ptr<test_support::WsPeer> a, b;
  std::thread t([&] { a = server.accept(); });
  // The test drives update() by hand, so each of its steps can be checked against a known grant
  // list.
  ASSERT_TRUE(update(m));
  t.join();
  ASSERT_TRUE(a);
  EXPECT_FALSE(refresh_flag());
  // Set back by hand, so that the next check of the flag reflects the second update and not the
  // first.
  run_async(refresh_->set(true));

  provider_->set(std::vector{grant(server.url("/a"), "program-log-channel-a", "a"),
                             grant(server.url("/b"), "program-log-channel-b", "b")});
  // One accept suffices because "a" is already managed. Had the manager reopened it, the target
  // checked below would be "/a" and not "/b".
  std::thread t2([&] { b = server.accept(); });
  ASSERT_TRUE(update(m));
  t2.join();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->target(), "/b");
  EXPECT_THAT(channel_names(m), testing::ElementsAre("program-log-channel-a", "program-log-channel-b"));
  EXPECT_EQ(count_lines("New channel with name program-log-channel-a discovered. Adding to managed list."), 1);
  EXPECT_EQ(count_lines("New channel with name program-log-channel-b discovered. Adding to managed list."), 1);
  EXPECT_FALSE(refresh_flag());

  // Nothing new: nothing is opened and the flag stays as it is.
  run_async(refresh_->set(true));
  ASSERT_TRUE(update(m));
  EXPECT_TRUE(refresh_flag());
  EXPECT_FALSE(server.accept(200ms));

  provider_->set(std::nullopt);
  // The same missing answer carries a shorter text here than it does from initialize(), so the two
  // callers can be told apart in the log.
  auto none = update(m);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().debug(), "NoGrants(\"No channel grants found.\")");
}

TEST_F(ChannelManagerTest, BatchesGoOutInChunksOnTheProgramsSocket) {
  WsServer server;
  auto& m = make();
  auto [a, b] = open_programs_a_and_b(m, server);
  ASSERT_TRUE(a && b);

  std::vector<std::string> messages;
  for (int i = 0; i < 250; ++i) messages.push_back("{\"payload\":\"" + std::to_string(i) + "\"}");
  // The empty last argument means there is no line time to hand on; the failing sends below pass a
  // real one.
  ASSERT_TRUE(run_async(m.send_program_batch_logs("b", messages, "")));
  // Each message has to arrive as a frame of its own, unchanged and in order, however the batch
  // was split. The summary line is logged once for the whole call and counts 250 messages, not
  // chunks.
  for (int i = 0; i < 250; ++i) {
    auto f = b->read();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->data, messages[i]);
  }
  EXPECT_EQ(count_lines("Sent 250 logs for batching."), 1);
  EXPECT_TRUE(positions_->position_updates().empty());

  // A program that no socket carries.
  auto none = run_async(m.send_program_batch_logs("zz", {"x"}, "2024-01-01T00:00:00Z"));
  // With no channel for the program, the given line time goes to update_log_position() under the
  // same program id, so the position store learns where sending stopped.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().debug(), "NoChannelFound(\"zz\")");
  EXPECT_THAT(positions_->position_updates(),
              testing::ElementsAre(std::pair<std::string, std::string>("zz", "2024-01-01T00:00:00Z")));

  // A socket whose connection has gone: the send fails and the position is handed on.
  a->abort();
  std::optional<std::expected<void, ChannelProviderErr>> failed;
  // A write to a connection that has just gone may still succeed until the error reaches this end,
  // so the send is repeated until the first failure, at most 100 times with 10 ms between tries.
  // The inner !*failed is true when the expected holds an error.
  for (int i = 0; i < 100 && !(failed && !*failed); ++i) {
    failed = run_async(m.send_program_batch_logs("a", {"y"}, "t1"));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error().kind, Kind::CannotSendMsgErr);
  EXPECT_EQ(positions_->position_updates().back(), (std::pair<std::string, std::string>("a", "t1")));
}

// The body and createdAt of a program-log frame.
std::string inner_of(const std::string& frame) {
  // A single log travels as an outer object whose one member, payload, holds Base64 of the inner
  // JSON. Text that does not decode turns into a marker, so the caller's comparison fails with a
  // readable value.
  const auto outer = boost::json::parse(frame).as_object();
  EXPECT_EQ(outer.size(), 1u);
  return corvane::platform::base64::decode(outer.at("payload").as_string()).value_or("<not Base64>");
}

TEST_F(ChannelManagerTest, OneProgramLogGoesOnTheProgramsSocketOrMovesItsPosition) {
  WsServer server;
  auto& m = make();
  auto [a, b] = open_programs_a_and_b(m, server);
  ASSERT_TRUE(a && b);

  // The time becomes nanoseconds since the Unix epoch: 2024-01-01T00:00:00 is 1704067200 s, and
  // the fraction .5 adds 500000000 ns, giving 1704067200500000000.
  ASSERT_TRUE(run_async(m.send_program_log("b", "hello there", "2024-01-01T00:00:00.5+00:00")));
  auto f = b->read();
  ASSERT_TRUE(f);
  EXPECT_EQ(inner_of(f->data), R"({"body":"hello there","createdAt":1704067200500000000})");
  EXPECT_EQ(count_lines("sent PROGRAM_LOG: hello there with the timestamp: 2024-01-01T00:00:00.5+00:00"), 1);
  EXPECT_TRUE(positions_->position_updates().empty());

  auto none = run_async(m.send_program_log("zz", "x", "2024-01-01T00:00:00Z"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().debug(), "NoChannelFound(\"zz\")");
  EXPECT_EQ(positions_->position_updates().back(), (std::pair<std::string, std::string>("zz", "2024-01-01T00:00:00Z")));

  // As with batches, a send on a lost connection may first succeed, so it is repeated until it
  // fails. The time of the failed line must then be the last position recorded.
  a->abort();
  std::optional<std::expected<void, ChannelProviderErr>> failed;
  for (int i = 0; i < 100 && !(failed && !*failed); ++i) {
    failed = run_async(m.send_program_log("a", "y", "2024-01-01T00:00:01Z"));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error().kind, Kind::CannotSendMsgErr);
  EXPECT_EQ(positions_->position_updates().back(), (std::pair<std::string, std::string>("a", "2024-01-01T00:00:01Z")));
}

TEST_F(ChannelManagerTest, ALogLineIsSplitAtItsFirstBlankAndSentOnlyWithAChannel) {
  WsServer server;
  provider_->set(std::vector{grant(server.url("/a"), "program-log-channel-a", "a")});
  auto& m = make();
  std::unique_ptr<test_support::WsPeer> a;
  std::thread t([&] { a = server.accept(); });
  ASSERT_TRUE(update(m));
  t.join();
  ASSERT_TRUE(a);
  // send_log() takes the manager behind an async lock. Frames sent through this wrapper must come
  // out of the socket that `m` opened, which the read from `a` confirms.
  auto shared = std::make_shared<corvane::platform::async::Locked<ChannelManager>>(
      corvane::platform::io().get_executor(), m);
  namespace pl = corvane::parts::cc::program_logs;

  // The blanks after the first belong to the body, so the banner must survive whole. Its time
  // gives 1798304709 s plus .120, or 1798304709120000000 ns.
  const std::string banner = "2026-12-26T17:05:09.120+00:00 ########### Deployment ID b-42 Deployed #############";
  ASSERT_TRUE(run_async(pl::send_log(shared, "a", banner)));
  auto f = a->read();
  ASSERT_TRUE(f);
  EXPECT_EQ(inner_of(f->data),
            R"({"body":"########### Deployment ID b-42 Deployed #############","createdAt":1798304709120000000})");
  EXPECT_EQ(count_lines("Sent Docker log to cloud for program_id a: ########### Deployment ID b-42"), 1);

  // Neither a program without a channel nor a line without a blank is sent, and neither is an error.
  ASSERT_TRUE(run_async(pl::send_log(shared, "ghost", banner)));
  ASSERT_TRUE(run_async(pl::send_log(shared, "a", "no-blank-here")));
  // A missing channel is passed over quietly here, whereas send_program_log() reports
  // NoChannelFound and hands the position on.
  EXPECT_TRUE(positions_->position_updates().empty());
  ASSERT_TRUE(run_async(pl::send_log(shared, "a", "2026-12-26T17:05:10Z next")));
  f = a->read();  // the next frame on the socket is this one
  ASSERT_TRUE(f);
  EXPECT_EQ(inner_of(f->data), R"({"body":"next","createdAt":1798304710000000000})");

  a->abort();
  std::optional<std::expected<void, ChannelProviderErr>> failed;
  for (int i = 0; i < 100 && !(failed && !*failed); ++i) {
    failed = run_async(pl::send_log(shared, "a", banner));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(failed && !*failed);
  // The loop ends at the first failure, so exactly one such line is expected. It carries the whole
  // original line, time included.
  EXPECT_EQ(count_lines("Failed to send log: " + banner + " to channel: a, Error: CannotSendMsgErr("), 1);
}

TEST_F(ChannelManagerTest, AChannelThatNeverAnswersIsRepositionedTwiceThenRemoved) {
  WsServer server;
  provider_->set(std::vector{grant(server.url("/a"), "program-log-channel-a", "a")});
  auto timing = fast_timing();
  timing.refresh_period = 1h;  // keep the removed channel out
  auto& m = make(timing);
  std::unique_ptr<test_support::WsPeer> peer;
  std::thread t([&] { peer = server.accept(); });
  ASSERT_TRUE(initialize(m));
  t.join();
  ASSERT_TRUE(peer);  // never reads: no pong ever comes back

  // Removal is the last step of the sequence, so once the map is empty the counts below can be
  // exact. The unanswered pings climb 0, 1, 2, 3; the position is asked to refresh twice on the
  // way, and at 3 the channel goes.
  ASSERT_TRUE(eventually([&] { return channel_names(m).empty(); }));
  EXPECT_EQ(count_lines("Instructed to re-position the logs for program_id a"), 2);
  EXPECT_EQ(count_lines("Channel 'program-log-channel-a' failed to respond after 3 pings. Removing it."), 1);
  EXPECT_THAT(positions_->refreshes(), testing::ElementsAre(std::pair<std::string, bool>("a", true),
                                                            std::pair<std::string, bool>("a", true)));
  // The table showed the counts 0, 1, 2 and 3 on the way.
  const auto lines = log();
  for (const char* row : {"| 0 ", "| 1 ", "| 2 ", "| 3 "}) {
    SCOPED_TRACE(row);
    // Name and count must be found in the same captured line, so a count from unrelated output
    // does not match.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find("program-log-channel-a") != std::string::npos && l.find(row) != std::string::npos;
    }));
  }
}

TEST_F(ChannelManagerTest, AnsweredPingsKeepTheChannel) {
  WsServer server;
  provider_->set(std::vector{grant(server.url("/a"), "program-log-channel-a", "a")});
  auto& m = make();
  std::unique_ptr<test_support::WsPeer> peer;
  std::thread t([&] { peer = server.accept(); });
  ASSERT_TRUE(initialize(m));
  t.join();
  ASSERT_TRUE(peer);
  // Reading makes the peer answer every ping; the read ends when the channel closes.
  std::thread reader([&] {
    while (peer->read()) {
    }
  });
  // Eight passes are well beyond the number after which a silent channel is removed. Results are
  // held in variables and asserted after the join, because a failed ASSERT would return while the
  // reader thread is still joinable.
  const bool passes = eventually([&] { return count_lines("Pinging program channels.") >= 8; });
  const auto names = channel_names(m);
  // The names are read before this call, which empties the map. Closing the channel also ends the
  // reader's loop; joining first would wait on a read that nothing ends.
  shut_down(m);
  reader.join();
  ASSERT_TRUE(passes);
  EXPECT_THAT(names, testing::ElementsAre("program-log-channel-a"));
  EXPECT_EQ(count_lines("Instructed to re-position"), 0);
  EXPECT_EQ(count_lines("failed to respond"), 0);
}

TEST_F(ChannelManagerTest, FramesFromTheBrokerResetThePingCount) {
  WsServer server;
  provider_->set(std::vector{grant(server.url("/a"), "program-log-channel-a", "a")});
  auto timing = fast_timing();
  timing.keep_alive_wait = 1h;  // no pings: only the frames below move the state
  auto& m = make(timing);
  std::unique_ptr<test_support::WsPeer> peer;
  std::thread t([&] { peer = server.accept(); });
  ASSERT_TRUE(initialize(m));
  t.join();
  ASSERT_TRUE(peer);

  // Plants a ping count directly in the stored socket. The map lock is taken first and the
  // socket's own lock second, and count() below follows the same order; at() throws if the channel
  // is not there.
  auto set_count = [&](std::uint16_t n) {
    run_async([](SharedSocketMap map, std::uint16_t n) -> asio::awaitable<void> {
      auto g = co_await map->lock();
      auto s = co_await g->at("program-log-channel-a")->lock();
      s->pings_in_flight = n;
    }(m.socket_map(), n));
  };
  auto count = [&] {
    return run_async([](SharedSocketMap map) -> asio::awaitable<std::uint16_t> {
      auto g = co_await map->lock();
      auto s = co_await g->at("program-log-channel-a")->lock();
      co_return s->pings_in_flight;
    }(m.socket_map()));
  };

  set_count(2);
  ASSERT_TRUE(peer->write("{\"result\":\"ok\"}"));
  // The wait is on the hook record, yet the count is checked straight after it, so the manager has
  // to reset the count no later than it makes the recorded call visible.
  ASSERT_TRUE(eventually([&] { return !positions_->refreshes().empty(); }));
  EXPECT_EQ(count(), 0);
  EXPECT_THAT(positions_->refreshes(), testing::ElementsAre(std::pair<std::string, bool>("a", false)));

  set_count(2);
  // The false argument sends a binary frame. It still proves the peer is alive and resets the
  // count from 2 to 0, but it does not touch the log position, so the number of refresh calls
  // stays at 1.
  ASSERT_TRUE(peer->write("bin", false));
  ASSERT_TRUE(eventually([&] { return count_lines("Unsupported message type received on channel program-log-channel-a.") == 1; }));
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(positions_->refreshes().size(), 1u);

  // A failed save of the position is logged and the pass goes on.
  positions_->fail_saves = true;
  ASSERT_TRUE(peer->write("again"));
  ASSERT_TRUE(eventually([&] { return count_lines("Error saving log positions for program a: disk full") == 1; }));
}

}  // namespace

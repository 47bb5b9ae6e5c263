#include "parts/cc/program_logs.hpp"

#include "platform/async/time.hpp"
#include "platform/base64.hpp"
#include "support/fake_daemon.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace pl = corvane::parts::cc::program_logs;
namespace dc = corvane::platform::docker_client;
namespace asio = boost::asio;
using test_support::FakeDaemon;

namespace {

// Microseconds of 2024-01-01T00:00:00Z.
constexpr std::int64_t midnight_2024_us = 1704067200LL * 1'000'000;

// The inner JSON text of a program-log message.
std::string inner_text(const boost::json::object& message) {
  // The message may carry nothing besides the payload.
  EXPECT_EQ(message.size(), 1u);
  const auto* payload = message.if_contains("payload");
  // Failures come back as marker texts, so the caller's comparison fails with a readable value.
  if (!payload || !payload->is_string()) return "<no payload>";
  auto decoded = corvane::platform::base64::decode(payload->get_string());
  return decoded ? *decoded : "<not Base64>";
}

}  // namespace

TEST(ProgramLogMessage, CreatePayload) {
  struct Case {
    std::string_view name, message, time;
    std::optional<std::string_view> inner;  // nullopt: no message
  };
  // createdAt is nanoseconds since 1970 as a signed 64-bit number. A valid time outside that range
  // still gives a message, with null in its place, while a time that can't be parsed gives no
  // message at all. Earlier times are negative: 0.1 seconds before 1970 is -100000000. A truncated
  // multi-byte character counts as one replacement character.
  const Case cases[] = {
      {"one nanosecond after midnight", "hello", "2024-01-01T00:00:00.000000001Z",
       R"({"body":"hello","createdAt":1704067200000000001})"},
      {"whole seconds, as podman writes them", "up\n", "2024-01-01T00:00:05Z",
       R"({"body":"up\n","createdAt":1704067205000000000})"},
      {"an offset is taken to UTC", "x", "2024-01-01T02:00:00.5+02:00",
       R"({"body":"x","createdAt":1704067200500000000})"},
      {"digits past nanoseconds are dropped", "x", "2024-01-01T00:00:00.1234567899Z",
       R"({"body":"x","createdAt":1704067200123456789})"},
      {"quotes and line breaks are escaped", "say \"hi\"\r\n\tbye\\", "2024-01-01T00:00:00Z",
       R"({"body":"say \"hi\"\r\n\tbye\\","createdAt":1704067200000000000})"},
      {"invalid UTF-8 shows as U+FFFD", "a\xff" "b\xe2\x82", "2024-01-01T00:00:00Z",
       "{\"body\":\"a\xef\xbf\xbd" "b\xef\xbf\xbd\",\"createdAt\":1704067200000000000}"},
      {"empty body", "", "1970-01-01T00:00:00Z", R"({"body":"","createdAt":0})"},
      {"before 1970", "x", "1969-12-31T23:59:59.9Z", R"({"body":"x","createdAt":-100000000})"},
      {"latest signed 64-bit nanosecond", "x", "2262-04-11T23:47:16.854775807Z",
       R"({"body":"x","createdAt":9223372036854775807})"},
      {"one nanosecond later is null", "x", "2262-04-11T23:47:16.854775808Z", R"({"body":"x","createdAt":null})"},
      {"earliest signed 64-bit nanosecond", "x", "1677-09-21T00:12:43.145224192Z",
       R"({"body":"x","createdAt":-9223372036854775808})"},
      {"one nanosecond earlier is null", "x", "1677-09-21T00:12:43.145224191Z", R"({"body":"x","createdAt":null})"},
      {"far future is null", "x", "9999-12-31T23:59:59Z", R"({"body":"x","createdAt":null})"},
      {"not a time", "x", "yesterday", std::nullopt},
      {"no offset", "x", "2024-01-01T00:00:00", std::nullopt},
      {"empty time", "x", "", std::nullopt},
      {"no such day", "x", "2023-02-29T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto message = pl::create_payload(c.message, c.time);
    ASSERT_EQ(message.has_value(), c.inner.has_value());
    if (!message) continue;
    EXPECT_EQ(inner_text(*message), *c.inner);
    // Standard Base64 with padding.
    const auto& payload = message->at("payload").get_string();
    EXPECT_EQ(payload.size() % 4, 0u);
    // These two characters occur only in the URL-safe alphabet.
    EXPECT_EQ(std::string_view(payload).find_first_of("-_"), std::string_view::npos);
  }
}

TEST(ProgramLogMessage, IsLogAfterLastTimestamp) {
  const std::string midnight = std::to_string(midnight_2024_us);
  struct Case {
    std::string_view name, line_time;
    std::string stored;
    bool after;
  };
  // Only a strictly later line counts. The stored value has microseconds but the comparison keeps
  // the line's nanoseconds, so one nanosecond past midnight is already later. If either side can't
  // be read the answer is false, so such a line is not taken as new.
  const Case cases[] = {
      {"equal instant", "2024-01-01T00:00:00Z", midnight, false},
      {"equal instant with nanoseconds written", "2024-01-01T00:00:00.000000000Z", midnight, false},
      {"one nanosecond later", "2024-01-01T00:00:00.000000001Z", midnight, true},
      {"one microsecond earlier", "2023-12-31T23:59:59.999999Z", midnight, false},
      {"equal instant at another offset", "2024-01-01T01:00:00+01:00", midnight, false},
      {"later at another offset", "2024-01-01T01:00:00.000001+01:00", midnight, true},
      {"stored before 1970", "1970-01-01T00:00:00Z", "-1", true},
      {"stored with a plus sign", "2024-01-01T00:00:01Z", "+" + midnight, true},
      {"stored is not a number", "2024-01-01T00:00:01Z", "abc", false},
      {"stored is empty", "2024-01-01T00:00:01Z", "", false},
      {"stored has a fraction", "2024-01-01T00:00:01Z", "1704067200000000.5", false},
      {"stored has trailing text", "2024-01-01T00:00:01Z", midnight + "x", false},
      {"stored overflows", "2024-01-01T00:00:01Z", "99999999999999999999", false},
      {"stored beyond year 9999", "2024-01-01T00:00:01Z", "9223372036854775807", false},
      {"line time is not RFC 3339", "01/01/2024", midnight, false},
      {"line time is empty", "", midnight, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pl::is_log_after_last_timestamp(c.line_time, c.stored), c.after);
  }
}

TEST(ProgramLogStopSignal, ReceiversSeeChangesAndTheSendersEnd) {
  auto result = test_support::run_async([]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    // Kept in an optional so the sender can be destroyed while a receiver is still waiting on it.
    std::optional<pl::StopSender> sender(std::in_place);
    EXPECT_FALSE(sender->has_receivers());
    auto first = sender->subscribe();
    {
      // A receiver can be copied, and the first one goes on working after the copy is gone.
      auto second = first;
      EXPECT_TRUE(sender->has_receivers());
    }
    // Sending false wakes a waiting receiver as well, so a caller has to look at the value and not
    // take any wake-up as a stop.
    sender->send(false);
    auto v = co_await first.changed();
    seen.push_back(v ? fmt::format("{}", *v) : "gone");
    sender->send(true);
    v = co_await first.changed();
    seen.push_back(v ? fmt::format("{}", *v) : "gone");
    // Once the sender is gone, changed() yields an empty optional instead of waiting forever.
    sender.reset();
    v = co_await first.changed();
    seen.push_back(v ? fmt::format("{}", *v) : "gone");
    co_return seen;
  }());
  EXPECT_EQ(result, (std::vector<std::string>{"false", "true", "gone"}));
}

// ---- the tail against a stand-in daemon ----

namespace {

using test_support::log_frame;

// One HTTP chunk: the size in hex, then the bytes, so 26 bytes are announced as 1a. An empty input
// would produce the chunk that ends the stream, so pieces must not be empty.
std::string chunk(std::string_view bytes) { return fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes); }

// Stream number 1 is stdout in the daemon's framing. The daemon puts the time and one blank before
// the text.
std::string stdout_line(std::string_view time, std::string_view text) {
  return log_frame(1, fmt::format("{} {}\n", time, text));
}

// One answer of the daemon's log endpoint: pieces written one after another with a
// pause before each, then the end of the stream or a connection held open.
struct LogReply {
  std::vector<std::pair<std::chrono::milliseconds, std::string>> pieces;
  bool ends = false;
  // With any other status the pieces are not sent and a short JSON error is returned.
  int status = 200;
};

// A daemon with one running container "web": inspections answered from `inspect`, log
// requests with the next reply of the list (the last one repeats).
class LogDaemon {
 public:
  explicit LogDaemon(std::vector<LogReply> replies, std::string inspect = R"({"State":{"Running":true},"Config":{"Tty":false}})")
      : replies_(std::move(replies)),
        inspect_(std::move(inspect)),
        daemon_([this](int fd, const std::string& req, const FakeDaemon& self) { serve(fd, req, self); }) {}

  const std::string& path() const { return daemon_.path(); }
  int log_requests() const { return log_requests_; }
  std::vector<std::string> requests() const { return daemon_.requests(); }

 private:
  void serve(int fd, const std::string& req, const FakeDaemon& self) {
    // Any other request is taken for a log request and counted below.
    if (req.starts_with("GET /v1.53/containers/web/json")) {
      FakeDaemon::write_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                                            "{}\r\n\r\n{}",
                                            inspect_.size(), inspect_));
      return;
    }
    const int n = log_requests_++;
    // The index stops at the last reply, so a single reply serves every request. The list must
    // hold at least one, because size() - 1 would wrap around on an empty list.
    const LogReply& reply = replies_[std::min<std::size_t>(n, replies_.size() - 1)];
    if (reply.status != 200) {
      const std::string body = R"({"message":"refused by the test"})";
      FakeDaemon::write_all(fd, fmt::format("HTTP/1.1 {} Oops\r\nContent-Type: application/json\r\nContent-Length: "
                                            "{}\r\n\r\n{}",
                                            reply.status, body.size(), body));
      return;
    }
    // A failed write means the client has gone, which is the normal end when a tail is abandoned.
    if (!FakeDaemon::write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    for (const auto& [pause, bytes] : reply.pieces) {
      std::this_thread::sleep_for(pause);
      if (!FakeDaemon::write_all(fd, chunk(bytes))) return;
    }
    if (reply.ends) {
      // The zero-length chunk ends the body properly. Without it the connection stays open, as it
      // does for a container that is still running.
      FakeDaemon::write_all(fd, "0\r\n\r\n");
      return;
    }
    while (!self.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::vector<LogReply> replies_;
  std::string inspect_;
  std::atomic<int> log_requests_{0};
  // Declared last so that the replies, the inspection text and the counter exist before the daemon
  // can call serve, and outlive it on destruction.
  FakeDaemon daemon_;
};

// The batches a tail handed on, as the log texts of their records.
struct Recorder {
  std::mutex m;
  std::vector<std::vector<std::string>> batches;
  std::vector<std::string> frames;
  std::deque<pl::BatchOutcome> outcomes;  // of the next batches; then Sent

  pl::SendBatch sender() {
    // The closure keeps a pointer to the recorder, which therefore has to outlive the tail using
    // it.
    return [this](const pl::LogBatch& batch) -> asio::awaitable<pl::BatchOutcome> {
      // Nothing is awaited while the lock is held, so it never spans a suspension.
      std::lock_guard lock(m);
      std::vector<std::string> texts;
      for (const auto& e : batch) {
        texts.push_back(e.text);
        frames.push_back(e.frame);
      }
      // Recorded whatever the outcome turns out to be, so texts() and sizes() show attempts, not
      // deliveries.
      batches.push_back(std::move(texts));
      auto outcome = pl::BatchOutcome::Sent;
      if (!outcomes.empty()) {
        outcome = outcomes.front();
        outcomes.pop_front();
      }
      co_return outcome;
    };
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(m);
    std::vector<std::string> all;
    for (const auto& b : batches) all.insert(all.end(), b.begin(), b.end());
    return all;
  }
  std::vector<std::size_t> sizes() {
    std::lock_guard lock(m);
    std::vector<std::size_t> out;
    for (const auto& b : batches) out.push_back(b.size());
    return out;
  }
};

// Short periods, so that a run of a second or two spans several of them.
constexpr pl::TailTiming quick{.backtrack_wait = std::chrono::milliseconds(100),
                               .reopen_pause = std::chrono::milliseconds(300),
                               .flush_period = std::chrono::milliseconds(300)};

// Runs a tail of "web" for `how_long`, then abandons it as the stop signal would.
void run_tail(const LogDaemon& daemon, Recorder& recorder, const std::filesystem::path& dir,
              std::chrono::milliseconds how_long, pl::TailTiming timing = quick) {
  auto client = dc::DockerClient::connect_with_socket(daemon.path(), std::chrono::seconds(10));
  // The closure is a temporary that lives until the end of this whole statement, so the captured
  // references stay valid while the coroutine runs.
  test_support::run_async([&]() -> asio::awaitable<void> {
    auto tail = pl::follow_container_log(client, "web", recorder.sender(), dir, timing);
    // False means the time ran out first. That is the expected end here, since the tail of a
    // running container goes on.
    const bool returned = co_await corvane::platform::async::with_timeout(std::move(tail), how_long);
    EXPECT_FALSE(returned) << "the tail of a running container returned";
  }());
}

// Runs a tail of "web" until the recorder holds `records` records, then abandons it as the
// stop signal would. The 30 s limit only guards a tail that never delivers them.
void run_tail_until(const LogDaemon& daemon, Recorder& recorder, const std::filesystem::path& dir,
                    std::size_t records, pl::TailTiming timing = quick) {
  auto client = dc::DockerClient::connect_with_socket(daemon.path(), std::chrono::seconds(10));
  test_support::run_async([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto delivered = [&]() -> asio::awaitable<void> {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (recorder.texts().size() < records && std::chrono::steady_clock::now() < deadline)
        co_await corvane::platform::async::sleep_for(std::chrono::milliseconds(20));
    };
    auto tail = pl::follow_container_log(client, "web", recorder.sender(), dir, timing);
    const auto first = co_await (std::move(tail) || delivered());
    EXPECT_EQ(first.index(), 1u) << "the tail of a running container returned";
  }());
}

// Loading creates a missing record, so a tail that stored nothing also gives nullopt here, by way
// of the empty record.
std::optional<std::string> stored_position(const std::filesystem::path& dir) {
  auto record = pl::LogPositions::load_in(dir, "web");
  if (!record) return std::nullopt;
  return record->get_timestamp("web");
}

// The result is dereferenced unchecked, so the time must be valid. It is the stored form, 60
// seconds before the given time.
std::string position_of(std::string_view time) { return *pl::position_for_line_time(time); }

}  // namespace

TEST(ProgramLogTail, ForwardsTimedStdoutAndStderrRecordsAndSkipsTheRest) {
  const std::string huge(200'000, 'h');
  LogReply reply;
  reply.pieces = {{std::chrono::milliseconds(0),
                   stdout_line("2024-01-01T00:00:01Z", "first") + log_frame(2, "2024-01-01T00:00:02.5Z second\n") +
                       log_frame(1, "no-blank-at-all") + log_frame(1, "yesterday 10:00 not a time\n") +
                       log_frame(1, std::string_view("\xff\xfe\x00\x01 binary garbage", 19)) + log_frame(0, "2024-01-01T00:00:03Z stdin\n") +
                       stdout_line("2024-01-01T00:00:04Z", "bad \xff byte") + stdout_line("2024-01-01T00:00:05Z", huge) +
                       log_frame(1, "2024-01-01T00:00:06Z ")}};
  LogDaemon daemon({reply});
  test_support::TempDir dir;
  Recorder recorder;
  run_tail_until(daemon, recorder, dir.path(), 5);

  EXPECT_EQ(recorder.texts(), (std::vector<std::string>{"first\n", "second\n", "bad \xef\xbf\xbd byte\n", huge + "\n", ""}));
  ASSERT_EQ(recorder.frames.size(), 5u);
  EXPECT_EQ(recorder.frames[1], boost::json::serialize(*pl::create_payload("second\n", "2024-01-01T00:00:02.5Z")));
  EXPECT_EQ(stored_position(dir.path()), position_of("2024-01-01T00:00:06Z"));
  const auto logs = daemon.requests().back();
  EXPECT_TRUE(logs.starts_with("GET /v1.53/containers/web/logs?follow=true&stdout=true&stderr=true&since=0&until=0&"
                               "timestamps=true&tail=all "))
      << logs;
}

TEST(ProgramLogTail, SendsBatchesOfAHundredAndTheRestAfterASilence) {
  std::string burst;
  for (int i = 1; i <= 250; ++i) burst += stdout_line(fmt::format("2024-01-01T00:01:{:02}Z", i % 60), fmt::format("n{}", i));
  LogReply reply;
  reply.pieces = {{std::chrono::milliseconds(0), burst}};
  LogDaemon daemon({reply});
  // Every record writes the position file with fsync; on a disk busy with a build, 250
  // of those can outlast the flush period, which then cuts a batch short.
  auto dir = test_support::TempDir::in_memory();
  Recorder recorder;
  // A long flush period, so that only the count and the silence decide.
  auto timing = quick;
  timing.flush_period = std::chrono::milliseconds(2500);
  run_tail_until(daemon, recorder, dir.path(), 250, timing);
  EXPECT_EQ(recorder.sizes(), (std::vector<std::size_t>{100, 100, 50}));
  ASSERT_EQ(recorder.texts().size(), 250u);
  EXPECT_EQ(recorder.texts().back(), "n250\n");
}

TEST(ProgramLogTail, ResumesAfterTheStoredPosition) {
  LogReply reply;
  reply.pieces = {{std::chrono::milliseconds(0), stdout_line("2024-01-01T00:00:59Z", "old") +
                                                     stdout_line("2024-01-01T00:01:00Z", "equal") +
                                                     stdout_line("2024-01-01T00:01:00.000000001Z", "newer")}};
  LogDaemon daemon({reply});
  test_support::TempDir dir;
  pl::LogPositions positions;
  positions.set_position("web", {std::to_string(midnight_2024_us + 60'000'000)});
  ASSERT_TRUE(positions.save_in(dir.path(), "web"));
  Recorder recorder;
  run_tail_until(daemon, recorder, dir.path(), 1);
  EXPECT_EQ(recorder.texts(), std::vector<std::string>{"newer\n"});
  // The log is asked for from 60 seconds before the stored second.
  EXPECT_NE(daemon.requests().back().find(fmt::format("&since={}&", midnight_2024_us / 1'000'000)),
            std::string::npos);
}

TEST(ProgramLogTail, UndeliveredBatchesAreSentAgainByTheNextTail) {
  struct Case {
    std::string name;
    pl::BatchOutcome outcome;
  };
  for (const Case& c : {Case{"no channel", pl::BatchOutcome::NoChannel}, Case{"send failed", pl::BatchOutcome::Failed}}) {
    SCOPED_TRACE(c.name);
    // The first record goes out alone and is not delivered; later records, minutes
    // younger, are delivered.
    LogReply reply;
    reply.pieces = {{std::chrono::milliseconds(0), stdout_line("2024-01-01T00:10:00Z", "lost?")},
                    {std::chrono::milliseconds(700), stdout_line("2024-01-01T00:12:00Z", "later 1") +
                                                         stdout_line("2024-01-01T00:12:01Z", "later 2")}};
    LogDaemon daemon({reply});
    test_support::TempDir dir;
    Recorder first;
    first.outcomes = {c.outcome};
    run_tail_until(daemon, first, dir.path(), 3);
    ASSERT_EQ(first.texts(), (std::vector<std::string>{"lost?\n", "later 1\n", "later 2\n"}));
    ASSERT_EQ(first.sizes().front(), 1u);
    // The delivered records did not move the position past the undelivered one.
    EXPECT_EQ(stored_position(dir.path()), position_of("2024-01-01T00:10:00Z"));

    Recorder second;
    run_tail_until(daemon, second, dir.path(), 3);
    EXPECT_EQ(second.texts(), (std::vector<std::string>{"lost?\n", "later 1\n", "later 2\n"}));
    EXPECT_EQ(stored_position(dir.path()), position_of("2024-01-01T00:12:01Z"));
  }
}

TEST(ProgramLogTail, AnAbandonedBatchIsKeptForTheNextTail) {
  LogReply reply;
  reply.pieces = {{std::chrono::milliseconds(0), stdout_line("2024-01-01T00:00:00Z", "a")},
                  {std::chrono::milliseconds(0), stdout_line("2024-01-01T00:05:00Z", "b")}};
  LogDaemon daemon({reply});
  test_support::TempDir dir;
  Recorder recorder;
  auto timing = quick;
  // Two records are far below a full batch, and 30 seconds is far beyond the 600 ms run, so the
  // batch is still waiting when the tail is dropped.
  timing.flush_period = std::chrono::seconds(30);
  run_tail(daemon, recorder, dir.path(), std::chrono::milliseconds(600), timing);
  EXPECT_TRUE(recorder.batches.empty());
  // The position belongs to the older waiting record. That of "b", five minutes later, would make
  // the next tail skip "a".
  EXPECT_EQ(stored_position(dir.path()), position_of("2024-01-01T00:00:00Z"));
}

TEST(ProgramLogTail, AFailingOrEndingDaemonIsNotAskedInATightLoop) {
  struct Case {
    std::string name;
    LogReply reply;
    int max_requests;
    std::vector<std::string> texts;
  };
  LogReply refused;
  refused.status = 500;
  LogReply error_frame;
  // Stream 3 carries the daemon's own errors, so this text must not be forwarded as program
  // output.
  error_frame.pieces = {{std::chrono::milliseconds(0), log_frame(3, "Error grabbing logs: gone\n")}};
  error_frame.ends = true;
  LogReply bad_header;
  // The first byte, 9, is not a stream number, so the bytes can't be read as a frame header.
  bad_header.pieces = {{std::chrono::milliseconds(0), std::string("\x09garbage-bytes", 14)}};
  bad_header.ends = true;
  LogReply ends;
  ends.pieces = {{std::chrono::milliseconds(0), stdout_line("2024-01-01T00:00:00Z", "last words")}};
  ends.ends = true;
  // A pause of 300 ms fits five times into the 1500 ms run, so eight requests leave some slack,
  // while a loop without pauses would go far beyond it. After a normal end just one request is
  // allowed: the daemon would repeat the reply, and "last words" would show up twice.
  const Case cases[] = {
      {"errors before the stream", refused, 8, {}},
      {"an error frame in the stream", error_frame, 8, {}},
      {"bytes that are not frames", bad_header, 8, {}},
      {"the stream ends: the tail idles", ends, 1, {"last words\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogDaemon daemon({c.reply});
    test_support::TempDir dir;
    Recorder recorder;
    run_tail(daemon, recorder, dir.path(), std::chrono::milliseconds(1500));
    EXPECT_GE(daemon.log_requests(), 1);
    EXPECT_LE(daemon.log_requests(), c.max_requests);
    EXPECT_EQ(recorder.texts(), c.texts);
  }
}

TEST(ProgramLogTail, ReturnsAtOnceForAContainerThatDoesNotRun) {
  struct Case {
    std::string name, inspect;
  };
  // Only a boolean true counts as running. A missing state, another type or an unreadable answer
  // ends the tail just as a stopped container does.
  const Case cases[] = {
      {"stopped", R"({"State":{"Running":false}})"},
      {"no state", R"({"Config":{}})"},
      {"running is not a boolean", R"({"State":{"Running":"yes"}})"},
      {"not JSON", "{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply only fills the list, as no log request is expected.
    LogDaemon daemon({LogReply{}}, c.inspect);
    test_support::TempDir dir;
    Recorder recorder;
    auto client = dc::DockerClient::connect_with_socket(daemon.path(), std::chrono::seconds(10));
    const bool returned = test_support::run_async([&]() -> asio::awaitable<bool> {
      auto tail = pl::follow_container_log(client, "web", recorder.sender(), dir.path(), quick);
      // Here true is wanted: the tail has to finish by itself, and the five seconds only keep a
      // hanging one from blocking the test.
      co_return co_await corvane::platform::async::with_timeout(std::move(tail), std::chrono::seconds(5));
    }());
    EXPECT_TRUE(returned);
    EXPECT_EQ(daemon.log_requests(), 0);
  }
}

/*
 * Tests the Docker client at three levels: pure helpers and the log frame decoder, whole calls
 * against a scripted `FakeDaemon` on a local socket, and calls against a podman engine. Client
 * calls are coroutines, which `run_on_private_context` drives to a result that the test then
 * inspects. The fake daemon also records requests, so a test can check both what the client sent
 * and how it took the reply. The engine tests share a fixture that skips them when podman is not
 * installed.
 */
#include "platform/base64.hpp"
#include "platform/docker_client.hpp"

#include "platform/async/time.hpp"
#include "settings.hpp"

#include "support/run_private.hpp"
#include "support/engine_lab.hpp"
#include "support/fake_daemon.hpp"

#include <boost/asio/use_future.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace dc = corvane::platform::docker_client;
namespace asio = boost::asio;
namespace json = boost::json;
using dc::DockerClient;
using dc::DockerError;
using dc::LogKind;
using test_support::FakeDaemon;
using test_support::run_on_private_context;

namespace {

using test_support::log_frame;

// Wraps the body as one HTTP chunk followed by the closing zero chunk: "ab" becomes
// "2\r\nab\r\n0\r\n\r\n", with the size in hex. The body must not be empty, since a first chunk of
// size 0 would already end the message.
std::string chunked(std::string_view body) {
  return fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body);
}

// A daemon that answers every request with the same bytes.
FakeDaemon::Serve answer(std::string bytes) {
  // The bytes are captured by value because the handler runs after `answer` has returned.
  return [bytes](int fd, const std::string&, const FakeDaemon&) { FakeDaemon::write_all(fd, bytes); };
}

}  // namespace

TEST(DockerClientPure, LocalSocketPath) {
  struct Case {
    std::optional<std::string_view> host;
    std::optional<std::string> path;  // nullopt: an error
  };
  const std::string fallback(corvane::settings::docker_socket);
  const Case cases[] = {
      {std::nullopt, fallback},
      {"unix:///run/podman.sock", "/run/podman.sock"},
      {"tcp://127.0.0.1:2375", fallback},
      {"", fallback},
      {"UNIX:///x", fallback},
      {"unix://", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host ? std::string(*c.host) : "<unset>");
    auto got = dc::local_socket_path(c.host);
    if (c.path) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.path);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), DockerError::Kind::InvalidSocket);
    }
  }
}

TEST(DockerClientPure, ErrorMessageAndForms) {
  // A string under "message" is used alone. Otherwise the body itself is the message, trimmed of
  // surrounding white space, so a proxy's plain text or a "message" of the wrong type still
  // reaches the user.
  EXPECT_EQ(dc::error_message_of(R"({"cause":"x","message":"no such container","response":404})"),
            "no such container");
  EXPECT_EQ(dc::error_message_of("  page not found\n"), "page not found");
  EXPECT_EQ(dc::error_message_of(R"({"message":5})"), R"({"message":5})");
  const auto e = DockerError::server(404, "no such container: \"web\"");
  EXPECT_EQ(e.display(), "Docker responded with status code 404: no such container: \"web\"");
  EXPECT_EQ(e.debug(), R"(ServerError("404: no such container: \"web\""))");
  EXPECT_EQ(DockerError(DockerError::Kind::Stream, "bad").debug(), R"(StreamError("bad"))");
}

TEST(MultiplexedDecoder, FramesInAnyPieces) {
  // The kinds are 1 for stdout, 2 for stderr and 0 for stdin. The last frame has a header and no
  // payload, and must still give a record. With 8-byte headers the four frames take 12 + 12 + 10 +
  // 8 = 42 bytes, so the loop tries 43 cuts, among them cuts inside a header and an empty piece at
  // either end.
  const std::string bytes = log_frame(1, "out\n") + log_frame(2, "err\n") + log_frame(0, "in") + log_frame(1, "");
  // Every split point must give the same records.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    dc::MultiplexedDecoder d;
    std::vector<dc::LogRecord> all = d.feed(std::string_view(bytes).substr(0, cut));
    auto b = d.feed(std::string_view(bytes).substr(cut));
    ASSERT_FALSE(d.error());
    all.insert(all.end(), b.begin(), b.end());
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].kind, LogKind::StdOut);
    EXPECT_EQ(all[0].bytes, "out\n");
    EXPECT_EQ(all[1].kind, LogKind::StdErr);
    EXPECT_EQ(all[2].kind, LogKind::StdIn);
    EXPECT_EQ(all[3].bytes, "");
    // Nothing may be left pending after the last whole frame, wherever the cut fell.
    EXPECT_FALSE(d.mid_frame());
  }
}

TEST(MultiplexedDecoder, RefusedFrames) {
  struct Case {
    std::string name, bytes, error;
    std::size_t frames_before;
  };
  // The payload size is a big-endian number in header bytes 4 to 7. Setting byte 4 to 0x7f
  // announces 0x7f000000 = 2130706432 bytes, and the decoder must refuse that from the header
  // alone, as no payload follows.
  std::string huge = log_frame(1, "");
  huge[4] = '\x7f';
  // Kind 3 carries an error from the daemon: its text, without the final newline, becomes the
  // decoder's error. The record before it is still returned and the frame behind it in the same
  // piece is dropped, hence one record from three frames.
  const Case cases[] = {
      {"daemon error frame", log_frame(1, "a") + log_frame(3, "Error grabbing logs: gone\n") + log_frame(1, "b"),
       "Error grabbing logs: gone", 1},
      {"unknown stream type", log_frame(4, "x"), "invalid log frame header", 0},
      {"non-zero padding", std::string("\x01\x00\x01\x00\x00\x00\x00\x01x", 9), "invalid log frame header", 0},
      {"oversize frame", huge, "log frame of 2130706432 bytes exceeds the limit", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dc::MultiplexedDecoder d;
    EXPECT_EQ(d.feed(c.bytes).size(), c.frames_before);
    ASSERT_TRUE(d.error());
    EXPECT_EQ(*d.error(), c.error);
    EXPECT_TRUE(d.feed(log_frame(1, "later")).empty());  // a stopped decoder stays stopped
  }
}

// Replies a real daemon never sends: the client returns an error, never crashes or hangs.
TEST(DockerClientBadDaemon, MalformedRepliesBecomeErrors) {
  struct Case {
    std::string name;
    std::string reply;
    DockerError::Kind kind;
  };
  // The kind tells how the reply failed. A connection that ends before the promised bytes arrive
  // is `Io`: 50 bytes announced and 7 sent, or a chunk of ffff = 65535 bytes with only a few
  // behind it. Bytes that arrive but cannot be understood, as HTTP or as the expected JSON array,
  // are `MalformedResponse`.
  const Case cases[] = {
      {"garbage", "garbage garbage\r\n\r\n", DockerError::Kind::MalformedResponse},
      {"closed before a reply", "", DockerError::Kind::Io},
      {"closed mid-head", "HTTP/1.1 200 OK\r\nContent-Le", DockerError::Kind::Io},
      {"closed mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n[{\"Id\":", DockerError::Kind::Io},
      {"chunk larger than the reply", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffff\r\n[]\r\n",
       DockerError::Kind::Io},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n[]\r\n0\r\n\r\n",
       DockerError::Kind::MalformedResponse},
      {"not JSON", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", DockerError::Kind::MalformedResponse},
      {"not an array", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", DockerError::Kind::MalformedResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon(answer(c.reply));
    // A client that waited for more bytes would run into this bound and report `Timeout`, which no
    // row expects, so a hang shows up as a wrong kind.
    auto client = DockerClient::connect_with_socket(daemon.path(), std::chrono::seconds(5));
    auto r = run_on_private_context(client.list_containers(true));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug();
  }
}

TEST(DockerClientBadDaemon, ErrorStatusCarriesTheDaemonMessage) {
  const std::string body = R"({"cause":"no such container","message":"no such container: web","response":404})";
  FakeDaemon daemon(answer(fmt::format("HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n"
                                       "Content-Length: {}\r\n\r\n{}",
                                       body.size(), body)));
  auto client = DockerClient::connect_with_socket(daemon.path(), std::chrono::seconds(5));
  auto r = run_on_private_context(client.start_container("web"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DockerError::Kind::Server);
  EXPECT_EQ(r.error().status(), 404);
  EXPECT_EQ(r.error().message(), "no such container: web");
  const auto reqs = daemon.requests();
  // Exactly one request: the client neither repeats a refused call nor sends another one around
  // it.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].starts_with("POST /v1.53/containers/web/start HTTP/1.1\r\n"));
}

TEST(DockerClientBadDaemon, EndlessReplyIsCutByTheBound) {
  FakeDaemon daemon([](int fd, const std::string&, const FakeDaemon& self) {
    if (!FakeDaemon::write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    // Each chunk is valid and comes 5 ms after the last, so a limit on the silence between reads
    // would not trigger; only a bound on the whole call ends this. The loop could run for 500 s
    // against a bound of 1 s, and `stopping` lets the daemon leave early once the test is over.
    for (int i = 0; i < 100000 && !self.stopping(); ++i) {
      if (!FakeDaemon::write_all(fd, "1\r\n[\r\n")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto client = DockerClient::connect_with_socket(daemon.path(), std::chrono::seconds(1));
  auto r = run_on_private_context(client.list_containers(true), std::chrono::seconds(30));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DockerError::Kind::Timeout) << r.error().debug();
}

TEST(DockerClientBadDaemon, SilentDaemonIsCutByTheBound) {
  FakeDaemon daemon([](int, const std::string&, const FakeDaemon& self) {
    // Stays silent for up to 600 * 50 ms = 30 s, far past the client's 1 s. Sleeping in short
    // steps lets the handler notice `stopping` within about 50 ms.
    for (int i = 0; i < 600 && !self.stopping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  auto client = DockerClient::connect_with_socket(daemon.path(), std::chrono::seconds(1));
  auto r = run_on_private_context(client.inspect_container("web"), std::chrono::seconds(30));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DockerError::Kind::Timeout);
}

TEST(DockerClientBadDaemon, NoDaemonIsAConnectError) {
  // Creating the client does not report the missing socket; the error comes from the first call
  // that needs a connection.
  auto client = DockerClient::connect_with_socket("/tmp/vornalt-no-such-dir/docker.sock");
  auto r = run_on_private_context(client.list_containers(false));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DockerError::Kind::Connect);
}

TEST(DockerClientRequests, QueriesAndPathsAsSent) {
  FakeDaemon daemon(answer("HTTP/1.1 204 No Content\r\n\r\n"));
  auto client = DockerClient::connect_with_socket(daemon.path(), std::chrono::seconds(5));
  // The options are sent explicitly even when false, so the daemon's own defaults do not decide.
  EXPECT_TRUE(run_on_private_context(client.remove_container("web", {.v = false, .force = true, .link = false})));
  EXPECT_TRUE(run_on_private_context(client.stop_container("a b?c")));
  // Both calls have finished by now, so the recorded requests can be matched by position.
  const auto reqs = daemon.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].starts_with("DELETE /v1.53/containers/web?v=false&force=true&link=false HTTP/1.1\r\n"))
      << reqs[0];
  // A name never changes the route or the query.
  EXPECT_TRUE(reqs[1].starts_with("POST /v1.53/containers/a%20b%3Fc/stop HTTP/1.1\r\n")) << reqs[1];
  EXPECT_NE(reqs[0].find("Host: docker\r\n"), std::string::npos);
}

TEST(DockerClientRequests, NamesThatWouldChangeThePathAreRefused) {
  // No socket exists at this path, so a name that got as far as a connection would give `Connect`.
  // `InvalidArgument` therefore shows that the check comes before any I/O. The explicit length 3
  // keeps the NUL inside the last name.
  auto client = DockerClient::connect_with_socket("/tmp/vornalt-no-such-dir/docker.sock");
  for (std::string_view name : std::vector<std::string_view>{"", ".", "..", "../images/x", std::string_view("a\0b", 3)}) {
    SCOPED_TRACE(name);
    auto r = run_on_private_context(client.start_container(name));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), DockerError::Kind::InvalidArgument);
  }
}

TEST(DockerClientRequests, PullProgressErrorFailsThePull) {
  struct Case {
    std::string name, body;
    std::optional<std::string> error;
  };
  // The daemon sends status 200 before it knows how the pull ends, so failure is found only by
  // reading the progress lines. "errorDetail" takes precedence over "error", a last line without a
  // newline still counts, and lines that are not JSON are passed over instead of failing the pull.
  const Case cases[] = {
      {"clean progress", "{\"status\":\"Pulling fs layer\"}\r\n{\"status\":\"Download complete\"}\r\n", std::nullopt},
      {"error detail wins", "{\"status\":\"x\"}\n{\"errorDetail\":{\"message\":\"unauthorized\"},\"error\":\"other\"}\n",
       "unauthorized"},
      {"error alone, no final newline", "{\"error\":\"manifest unknown\"}", "manifest unknown"},
      {"garbage lines are skipped", "not json\n\n{\"status\":\"ok\"}\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon(answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(c.body)));
    auto client = DockerClient::connect_with_socket(daemon.path(), std::chrono::seconds(5));
    auto r = run_on_private_context(client.create_image("127.0.0.1:5000/busybox:latest", "e30="));
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), DockerError::Kind::Stream);
      EXPECT_EQ(r.error().message(), *c.error);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().debug();
    }
    const auto reqs = daemon.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& req = reqs[0];
    // The colons and the slash of the image reference must be escaped as %3A and %2F, and the tag
    // stays inside `fromImage`. The credentials go into the header as the caller gave them.
    EXPECT_TRUE(req.starts_with("POST /v1.53/images/create?fromImage=127.0.0.1%3A5000%2Fbusybox%3Alatest HTTP/1.1"));
    EXPECT_NE(req.find("X-Registry-Auth: e30=\r\n"), std::string::npos);
  }
}

TEST(DockerClientLogs, StreamEndsWithAnErrorWhenTheDaemonReportsOne) {
  // The status is 200 and the chunked body ends properly, so the kind 3 frame is the only sign
  // that reading the logs failed.
  FakeDaemon daemon(answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                           chunked(log_frame(1, "a\n") + log_frame(3, "Error grabbing logs: boom\n"))));
  auto client = DockerClient::connect_with_socket(daemon.path(), std::chrono::seconds(5));
  // The lambda is a temporary, but it lives until the end of this full expression, by which time
  // the coroutine that reads its captures has finished.
  auto got = run_on_private_context([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto s = co_await client.logs("web", {.tty = false});
    if (!s) co_return seen;
    for (int i = 0; i < 10; ++i) {
      // `next` gives an empty optional at the end of the stream, and otherwise a record or an
      // error.
      auto item = co_await s->next();
      if (!item) break;
      seen.push_back(*item ? (*item)->bytes : "error:" + item->error().message());
    }
    co_return seen;
  }());
  // The exact list also shows that the stream ends after its error: were the error repeated, the
  // loop would collect it up to ten times.
  EXPECT_EQ(got, (std::vector<std::string>{"a\n", "error:Error grabbing logs: boom"}));
}

// Trailers are held whole until their end: a single field too long for Beast to store
// (it would throw inside the reader's read, out of run()) and an endless list of small
// ones both end the stream with an error at the read buffer's bound, and nothing escapes.
TEST(DockerClientLogs, OversizeTrailersEndTheStream) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Pad\r\n\r\n";
  const std::string body = log_frame(1, "a\n");
  std::string many;
  // About 1.6 MB of trailer fields, each of them small, so it is their total that has to hit the
  // limit.
  for (int i = 0; i < 100000; ++i) many += fmt::format("X-Pad-{}: 1\r\n", i);
  struct Case {
    std::string name, trailers;
  };
  for (const auto& c : std::vector<Case>{{"one long field", "X-Pad: " + std::string(70000, 'x') + "\r\n"},
                                         {"endless fields", many}}) {
    SCOPED_TRACE(c.name);
    // Built by hand because `chunked` closes the message without trailers. Here the fields stand
    // between the zero chunk and the final blank line.
    FakeDaemon daemon(answer(head + fmt::format("{:x}\r\n{}\r\n0\r\n{}\r\n", body.size(), body, c.trailers)));
    auto client = DockerClient::connect_with_socket(daemon.path(), std::chrono::seconds(5));
    // The test runs its own context, so that an exception thrown out of the run loop can be caught
    // and counted here.
    asio::io_context io;
    // Named, so that the lambda whose captures the coroutine reads outlives the coroutine.
    auto read_all = [&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> seen;
      auto s = co_await client.logs("web", {.tty = false});
      if (!s) co_return seen;
      for (int i = 0; i < 10; ++i) {
        // A hang guard only: the end comes at once.
        auto item = co_await corvane::platform::async::with_timeout(s->next(), std::chrono::seconds(20));
        // Three layers are peeled off in turn: an empty outer value means the guard ran out, an
        // empty inner one means the stream ended, and what remains is a record or an error.
        if (!item) {
          seen.push_back("still waiting");
          break;
        }
        if (!*item) break;
        seen.push_back(**item ? (**item)->bytes : "error:" + (*item)->error().message());
      }
      co_return seen;
    };
    auto done = asio::co_spawn(io, read_all(), asio::use_future);
    int escaped = 0;
    // Polls the future without blocking and gives the context up to a second per round, so a
    // coroutine that never finishes ends the loop after 100 rounds.
    for (int i = 0; i < 100 && done.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) {
      try {
        io.run_for(std::chrono::seconds(1));
      } catch (const std::exception&) {
        ++escaped;
      }
      // A context that ran out of work is stopped, and a further `run_for` would return at once
      // without this.
      io.restart();
    }
    // Must come before `get`, which would block forever on an unfinished coroutine, as nothing
    // runs the context any more.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const auto got = done.get();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "a\n");
    EXPECT_TRUE(got[1].starts_with("error:reading the log stream")) << got[1];
    EXPECT_EQ(escaped, 0);
  }
}

// A daemon that writes log frames as fast as it can while nobody reads them: the reader
// reads ahead only a few MiB, the daemon waits on the socket, and once reading starts
// every frame arrives, in order.
TEST(DockerClientLogs, ReadAheadIsBoundedInBytes) {
  constexpr int frames = 48;
  constexpr std::size_t frame_bytes = std::size_t{1} << 20;
  // Written by the daemon's handler while the test's coroutine reads it, hence atomic. It counts
  // the bytes the socket has accepted.
  std::atomic<std::size_t> written{0};
  FakeDaemon daemon([&](int fd, const std::string&, const FakeDaemon& self) {
    // The reply gives neither a length nor chunks, so its body ends when the connection closes.
    if (!FakeDaemon::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\n\r\n"))
      return;
    for (int i = 0; i < frames && !self.stopping(); ++i) {
      // The payload is exactly 1 MiB: a four-digit frame number, by which order is checked later,
      // and filler.
      const std::string frame = log_frame(1, fmt::format("{:04}", i) + std::string(frame_bytes - 4, 'x'));
      // Writing in 64 KiB pieces keeps the counter close to the truth while a frame is stuck
      // halfway. With its 8-byte header a frame takes sixteen full pieces and one of 8 bytes,
      // which is why the count uses the smaller of the two sizes.
      for (std::size_t at = 0; at < frame.size(); at += 65536) {
        if (!FakeDaemon::write_all(fd, std::string_view(frame).substr(at, 65536))) return;
        written += std::min<std::size_t>(65536, frame.size() - at);
      }
    }
  });
  auto client = DockerClient::connect_with_socket(daemon.path(), std::chrono::seconds(30));
  auto got = run_on_private_context([&]() -> asio::awaitable<std::pair<std::size_t, std::vector<std::string>>> {
    std::pair<std::size_t, std::vector<std::string>> out;
    auto s = co_await client.logs("web", {.tty = false});
    if (!s) co_return out;
    // Wait until the daemon can write no more (bounded: a hang guard).
    std::size_t seen = 0;
    for (int i = 0; i < 100; ++i) {
      co_await corvane::platform::async::sleep_for(std::chrono::milliseconds(200));
      const std::size_t now = written.load();
      // Two equal samples 200 ms apart mean the daemon is blocked. The test for more than zero
      // keeps the loop from stopping before the first byte was written. At most 100 rounds make 20
      // s.
      if (now == seen && now > 0) break;
      seen = now;
    }
    // Taken before the first `next`, so it measures read-ahead alone.
    out.first = written.load();
    // One round more than there are frames, so a surplus item would be collected and make the size
    // check below fail.
    for (int i = 0; i < frames + 1; ++i) {
      auto item = co_await s->next();
      if (!item) break;
      out.second.push_back(*item ? (*item)->bytes.substr(0, 4) : "error:" + item->error().message());
    }
    co_return out;
  }());
  // Read ahead, the socket's buffers and the frame being decoded; far from all 48 MiB.
  EXPECT_LT(got.first, std::size_t{16} << 20);
  ASSERT_EQ(got.second.size(), static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) EXPECT_EQ(got.second[i], fmt::format("{:04}", i));
}

// ---- against the real engine ----

class DockerClientEngine : public testing::Test {
 protected:
  // A missing podman skips the test, but an engine that is installed and does not start is a
  // failure. Either way the test body does not run, so the bodies may use `facts_` without a null
  // check.
  void SetUp() override {
    if (!test_support::engine_available()) GTEST_SKIP() << "podman is not installed";
    facts_ = test_support::EngineLab::get();
    ASSERT_NE(facts_, nullptr) << "the engine lab did not start";
  }
  DockerClient client() const { return DockerClient::connect_with_socket(facts_->socket); }
  // Builds the create request for a container running `cmd`. The label is there to be read back
  // from the container list, and `tty` decides whether the log stream is framed or raw.
  static json::object busybox(std::vector<std::string> cmd, bool tty = false) {
    json::array c;
    for (auto& s : cmd) c.emplace_back(s);
    return json::object{{"Cmd", c},
                        {"Image", "localhost/busybox:latest"},
                        {"Tty", tty},
                        {"Labels", json::object{{"kvt.app.appName", "Test"}}},
                        {"HostConfig", json::object{{"NetworkMode", "host"}}}};
  }
  // Borrowed from `EngineLab` and not freed here; null until `SetUp` has run.
  const test_support::EngineFacts* facts_ = nullptr;
};

TEST_F(DockerClientEngine, ContainerLifecycle) {
  auto c = client();
  const std::string name = "client-life";
  auto created = run_on_private_context(c.create_container(name, "", busybox({"sleep", "300"})));
  ASSERT_TRUE(created) << created.error().debug();
  EXPECT_EQ(created->id.size(), 64u);

  // The name is taken now. Engines answer this with different status codes, so only the kind of
  // error is checked.
  auto again = run_on_private_context(c.create_container(name, "", busybox({"sleep", "300"})));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), DockerError::Kind::Server);  // podman: 500, Docker: 409

  ASSERT_TRUE(run_on_private_context(c.start_container(name)));
  // The engine's "not modified" answer must count as success, which makes starting and stopping
  // repeatable.
  EXPECT_TRUE(run_on_private_context(c.start_container(name)));  // 304: already running

  auto running = run_on_private_context(c.list_containers(false));
  ASSERT_TRUE(running);
  bool listed = false;
  for (const auto& e : *running) {
    const auto& o = e.as_object();
    // The engine lists names with a leading slash, unlike the form used to create the container.
    // Other containers may be present, so the loop looks for this one instead of relying on
    // position.
    if (o.at("Names").as_array().at(0).as_string() == "/" + name) {
      listed = true;
      EXPECT_EQ(o.at("State").as_string(), "running");
      EXPECT_EQ(o.at("Labels").as_object().at("kvt.app.appName").as_string(), "Test");
      EXPECT_TRUE(o.at("Created").is_int64());
    }
  }
  EXPECT_TRUE(listed);

  auto info = run_on_private_context(c.inspect_container(name));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->at("State").as_object().at("Running").as_bool());

  ASSERT_TRUE(run_on_private_context(c.stop_container(name)));
  EXPECT_TRUE(run_on_private_context(c.stop_container(name)));  // 304: already stopped
  ASSERT_TRUE(run_on_private_context(c.remove_container(name, {.force = true})));

  // After removal both a read and a change must report the engine's 404, which callers can tell
  // from other failures by `status`.
  auto gone = run_on_private_context(c.inspect_container(name));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().status(), 404);
  auto missing = run_on_private_context(c.start_container(name));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().status(), 404);
}

TEST_F(DockerClientEngine, LogsSeparateStreamsAndFollow) {
  auto c = client();
  const std::string name = "client-logs";
  // "three" comes a second after the others, so a client that attaches in that time gets it only
  // by following. The long sleep keeps the container running, so the stream does not end by itself
  // before the third line.
  ASSERT_TRUE(run_on_private_context(c.create_container(
      name, "", busybox({"sh", "-c", "echo one; echo two >&2; sleep 1; echo three; sleep 300"}))));
  ASSERT_TRUE(run_on_private_context(c.start_container(name)));
  auto seen = run_on_private_context([&]() -> asio::awaitable<std::vector<std::pair<LogKind, std::string>>> {
    std::vector<std::pair<LogKind, std::string>> out;
    auto s = co_await c.logs(name, {.follow = true, .timestamps = true});
    if (!s) {
      ADD_FAILURE() << s.error().debug();
      co_return out;
    }
    using namespace asio::experimental::awaitable_operators;
    // A timer racing `next` must not lose bytes.
    for (int round = 0; round < 200 && out.size() < 3; ++round) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      // When the timer wins, the `||` operator cancels the pending `next`. In the one-second gap
      // that happens about fifty times, so `next` must keep what it has already read and carry on
      // in the following round. The 200 rounds allow roughly 4 s if nothing arrives.
      auto r = co_await (s->next() || t.async_wait(asio::use_awaitable));
      if (r.index() == 1) continue;
      auto& item = std::get<0>(r);
      if (!item) break;
      if (!*item) {
        ADD_FAILURE() << item->error().debug();
        break;
      }
      out.emplace_back((*item)->kind, (*item)->bytes);
    }
    co_return out;
  }());
  ASSERT_EQ(seen.size(), 3u);
  const std::pair<LogKind, std::string> want[] = {{LogKind::StdOut, "one\n"}, {LogKind::StdErr, "two\n"},
                                                  {LogKind::StdOut, "three\n"}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].first, want[i].first);
    // "<RFC 3339 time> <text>"
    const auto blank = seen[i].second.find(' ');
    // The time contains no blank, so the first one separates it from the text, which keeps its
    // newline.
    ASSERT_NE(blank, std::string::npos);
    EXPECT_EQ(seen[i].second.substr(blank + 1), want[i].second);
    // A year from 2000 to 2099 is check enough that the prefix is a time.
    EXPECT_EQ(seen[i].second.substr(0, 2), "20");
  }
  // Force is needed because the container is still in its long sleep.
  run_on_private_context(c.remove_container(name, {.force = true}));
}

TEST_F(DockerClientEngine, TtyLogsAreConsole) {
  auto c = client();
  const std::string name = "client-tty";
  ASSERT_TRUE(run_on_private_context(c.create_container(name, "", busybox({"sh", "-c", "echo tty-line"}, true))));
  ASSERT_TRUE(run_on_private_context(c.start_container(name)));
  // Gives the short command time to print its line before the logs are read.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto text = run_on_private_context([&]() -> asio::awaitable<std::string> {
    std::string all;
    auto s = co_await c.logs(name, {});  // the client finds out about the TTY itself
    if (!s) co_return "error: " + s.error().debug();
    for (int i = 0; i < 100; ++i) {
      auto item = co_await s->next();
      if (!item) break;
      if (!*item) co_return "error: " + item->error().debug();
      EXPECT_EQ((*item)->kind, LogKind::Console);
      // Console output has no frames, so a piece may end anywhere; the pieces are joined before
      // the search. Searching for the text alone also allows for the line ending, which a terminal
      // may change.
      all += (*item)->bytes;
    }
    co_return all;
  }());
  EXPECT_NE(text.find("tty-line"), std::string::npos) << text;
  run_on_private_context(c.remove_container(name, {.force = true}));
}

TEST_F(DockerClientEngine, PullFromTheRegistry) {
  auto c = client();
  const std::string image = facts_->registry + "/busybox:latest";
  // Builds the registry login from a given password, so that the attempts below differ only in
  // their credentials.
  const auto creds = [&](std::string_view password) {
    // URL-safe Base64 with padding, as the daemon expects.
    const std::string json_text = json::serialize(
        json::object{{"password", password}, {"serveraddress", facts_->registry}, {"username", facts_->user}});
    return corvane::platform::base64::encode(json_text, corvane::platform::base64::Alphabet::Url);
  };
  auto good = run_on_private_context(c.create_image(image, creds(facts_->password)));
  EXPECT_TRUE(good) << good.error().debug();
  // The image was pulled a moment ago, yet this must still fail: a copy the engine already holds
  // does not stand in for a login at the registry.
  auto wrong = run_on_private_context(c.create_image(image, creds("wrong")));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().message().find("unauthorized"), std::string::npos) << wrong.error().debug();
  // With no credentials the registry's complaint differs from that for a wrong password, and the
  // client must pass the text on so the two can be told apart.
  auto anonymous = run_on_private_context(c.create_image(image, std::nullopt));
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_NE(anonymous.error().message().find("authentication required"), std::string::npos)
      << anonymous.error().debug();
}

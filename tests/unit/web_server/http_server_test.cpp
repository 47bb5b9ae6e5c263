#include "platform/http_server.hpp"

#include "platform/async/time.hpp"
#include "web_server/web_test_support.hpp"

#include <arpa/inet.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

namespace hs = corvane::platform::http_server;
namespace asio = boost::asio;
using hs::BodyChunk;

namespace {

// A blocking loopback client; every wait is bounded.
class Client {
 public:
  // `receive_buffer`: a small window, for a client that stops reading.
  explicit Client(std::uint16_t port, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // The size must be set before connecting, because the TCP window scale is settled in the
    // handshake.
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The outcome is stored, not asserted, since one test needs a connection that is refused.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(std::string_view s) {
    // A send may take only part of the text, so the rest is offered again. An error ends it
    // quietly: the server may answer and close before it has read everything, as with a head that
    // is too long. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
    // SIGPIPE that would end the process.
    while (!s.empty()) {
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Closes only the sending half: the server sees the end of the stream while this side can still
  // receive.
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // Reads more octets; false at the end of the stream or after 20 s without any.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    // The limit applies to each wait, so an answer that trickles in may take longer in total.
    if (::poll(&p, 1, 20000) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
  // One response: the head, and a body of its Content-Length (none for HEAD answers).
  struct Reply {
    std::string head;
    std::string body;
    // Stays false when the stream ends or stalls before the head or the promised body is whole;
    // `head` may be filled even then.
    bool complete = false;
  };
  Reply read_reply(bool head_only = false) {
    Reply r;
    size_t end;
    // The buffer is searched before the socket is read, because an earlier call may already have
    // taken in this answer.
    while ((end = in_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return r;
    r.head = in_.substr(0, end + 4);
    // Only the head is removed; body octets that came with it stay for the steps below.
    in_.erase(0, end + 4);
    size_t length = 0;
    // The name is found in a lower-cased copy, but the digits are taken from the original at the
    // same offset, as lower-casing keeps the length. 18 is the length of the text searched for,
    // line break and space included, and `stoull` stops at the carriage return.
    if (auto p = lower(r.head).find("\r\ncontent-length: "); p != std::string::npos)
      length = std::stoull(r.head.substr(p + 18));
    // These answers have no body even if they name a length. Without this, a HEAD answer
    // announcing 1234 octets would make the loop below wait for octets that never come.
    if (head_only || r.head.starts_with("HTTP/1.1 1") || r.head.starts_with("HTTP/1.1 304")) length = 0;
    while (in_.size() < length)
      if (!fill()) return r;
    r.body = in_.substr(0, length);
    // What follows the body belongs to the next answer and must stay in the buffer.
    in_.erase(0, length);
    r.complete = true;
    return r;
  }
  // True when the server closed the connection (after anything still buffered).
  bool closed_by_peer() {
    while (fill()) {
    }
    return true;
  }
  // Stricter than reading until nothing comes: the next thing on the socket must be an orderly
  // end. An unexpected octet makes `recv` return 1 and a reset makes it return -1, and both give
  // false. Octets already in `in_` are not looked at.
  bool at_end() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }
  static std::string lower(std::string s) {
    // `std::tolower` is undefined for negative values, which a plain char above 0x7F can be, hence
    // the cast.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string in_;
};

// A server on 127.0.0.1 with a port of its own, stopped at the end of the test.
// Routes that hold their connection until the test lets go (at most 30 s each), and how
// many do so at a time.
struct HeldRoutes {
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> holding = std::make_shared<std::atomic<int>>(0);
};

asio::awaitable<void> hold(HeldRoutes gate) {
  ++*gate.holding;
  for (int i = 0; i < 1500 && !*gate.released; ++i)
    co_await corvane::platform::async::sleep_for(std::chrono::milliseconds(20));
  --*gate.holding;
}

class Server : public testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which the callback reports through the promise. A
  // callback already set in `o` is replaced. `port` is valid only once this has returned without a
  // failure.
  void start(hs::Handler handler, hs::Options o = {}) {
    std::promise<std::uint16_t> bound;
    o.on_listening = [&bound](std::uint16_t p) { bound.set_value(p); };
    strand_ = corvane::platform::new_strand();
    // The slot ties `stop_` to this coroutine, and `use_future` turns its result into `done_`, the
    // two handles that `stop()` needs.
    done_ = asio::co_spawn(strand_, hs::serve("127.0.0.1", 0, std::move(handler), std::move(o)),
                           asio::bind_cancellation_slot(stop_.slot(), asio::use_future));
    auto f = bound.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    port = f.get();
  }
  // Cancels the server and waits until it has returned.
  void stop() {
    // The future is invalid if the server was never started or has already been collected, so
    // TearDown does nothing after a test that called `stop()` itself.
    if (!done_.valid()) return;
    // A cancellation signal is not thread-safe, so it is emitted on the strand the coroutine runs
    // on, not from the test's thread.
    asio::post(strand_, [this] { stop_.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(done_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // Rethrows an exception that escaped the server, and leaves the future invalid for the check
    // above.
    done_.get();
  }
  // This runs after the test body has returned, so a handler that captures the body's locals by
  // reference must not be entered after that point.
  void TearDown() override { stop(); }

  std::uint16_t port = 0;
  asio::any_io_executor strand_;
  asio::cancellation_signal stop_;
  std::future<hs::ServeError> done_;
};

// Echoes the method, target, one header and the whole body.
asio::awaitable<hs::Response> echo(hs::Request req) {
  std::string body;
  for (;;) {
    auto c = co_await req.body->next(std::chrono::seconds(20));
    // The loop ends on errors and timeouts as well as on the end of the body, so a request with a
    // broken body is still answered 200 with what had arrived.
    if (c.kind != BodyChunk::Kind::Data) break;
    body += c.data;
  }
  // The header is looked up in a different case than the clients send it, so the lookup must
  // ignore case; a missing header shows as "-".
  co_return hs::Response{200,
                         {{"X-Method", req.method}, {"X-Target", req.target},
                          {"X-Probe", std::string(req.header("x-PROBE").value_or("-"))}},
                         body,
                         {}};
}

// A TCP socket of this process that is not the server's, bound to `address` and a port of
// its own unless one is given (`port` tells which): what another program, or a second
// agent, would hold.
class ForeignSocket {
 public:
  // What it lets others share: nothing; a port left in TIME_WAIT or held by accepted
  // connections (SO_REUSEADDR); or also the listening itself (SO_REUSEPORT).
  enum class Share { Nothing, Address, Port };
  ForeignSocket(const char* address, Share share, bool listen, std::uint16_t at = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int on = 1;
    if (share != Share::Nothing) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (share == Share::Port) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(at);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (!listen || ::listen(fd_, 16) == 0);
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
  }
  ~ForeignSocket() { ::close(fd_); }
  bool ok() const { return ok_; }
  std::uint16_t port = 0;

 private:
  int fd_;
  bool ok_ = false;
};

}  // namespace

// All three requests use one connection, so a server that closed it, or left body octets unread,
// would fail the next one. The last body comes in chunks of 3 and 2 octets and must reach the
// route as "abcde".
TEST_F(Server, KeepAliveServesRequestsOneAfterAnother) {
  start(echo);
  Client c(port);
  ASSERT_TRUE(c.connected());
  c.send("GET /a?b HTTP/1.1\r\nHost: x\r\nX-Probe: one\r\n\r\n");
  auto r1 = c.read_reply();
  ASSERT_TRUE(r1.complete);
  EXPECT_TRUE(r1.head.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(r1.head.find("X-Method: GET\r\n"), std::string::npos);
  EXPECT_NE(r1.head.find("X-Target: /a?b\r\n"), std::string::npos);
  EXPECT_NE(r1.head.find("X-Probe: one\r\n"), std::string::npos);
  c.send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  auto r2 = c.read_reply();
  ASSERT_TRUE(r2.complete);
  EXPECT_EQ(r2.body, "hello");
  c.send("PUT /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  auto r3 = c.read_reply();
  ASSERT_TRUE(r3.complete);
  EXPECT_EQ(r3.body, "abcde");
}

// A new client whose request is not all there when it is taken: the server has to wait
// for the rest of the head, or for a body sent after it, on a connection it has not
// waited on yet.
TEST_F(Server, ARequestThatArrivesInPiecesIsWaitedFor) {
  start(echo);
  const struct {
    std::string_view first, rest, body;
  } cases[] = {
      {"GET /a HTTP/1.1\r\nHo", "st: x\r\nX-Probe: late\r\n\r\n", ""},
      {"POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n", "hello", "hello"},
      {"PUT /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "2\r\nde\r\n0\r\n\r\n",
       "abcde"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.first);
    Client c(port);
    ASSERT_TRUE(c.connected());
    c.send(t.first);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.send(t.rest);
    auto r = c.read_reply();
    ASSERT_TRUE(r.complete);
    EXPECT_TRUE(r.head.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(r.body, t.body);
  }
}

// The whole head as sent: status line in the request's version, the route's headers in
// order, the server's own Content-Length and the Connection header the version calls for.
// The body comes from octets shared with other answers.
TEST_F(Server, AnswerHeadsFollowTheVersionAndTheConnectionChoice) {
  // Static, so that the octets outlive the test body and every answer made from them.
  static const std::string shared = "shared bytes";
  start([](hs::Request) -> asio::awaitable<hs::Response> {
    // The length of 999 and the text "not sent" must both disappear: the expected head says 12,
    // the size of "shared bytes", placed after the route's other headers.
    hs::Response r{200, {{"X-A", "1"}, {"content-length", "999"}, {"X-B", "2"}}, "not sent", {}};
    r.shared_body = hs::SharedBody{nullptr, shared};
    co_return r;
  });
  struct Case {
    const char* name;
    std::string request;
    std::string head;
    bool stays_open;
  };
  const std::string fields = "X-A: 1\r\nX-B: 2\r\nContent-Length: 12\r\n";
  const std::vector<Case> cases{
      {"1.1 kept alive", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n" + fields + "\r\n", true},
      {"1.1 asking to close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + fields + "Connection: close\r\n\r\n", false},
      {"1.0", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n" + fields + "\r\n", false},
      {"1.0 asking to keep alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + fields + "Connection: keep-alive\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port);
    client.send(c.request);
    auto r = client.read_reply();
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.head, c.head);
    EXPECT_EQ(r.body, shared);
    // Openness is proved by a second answer on the same connection, closure by a stream that ends
    // right after the first.
    if (c.stays_open) {
      client.send(c.request);
      EXPECT_TRUE(client.read_reply().complete);
    } else {
      EXPECT_TRUE(client.at_end());
    }
  }
}

TEST_F(Server, HeadAnswersCarryTheLengthButNoBody) {
  start([](hs::Request req) -> asio::awaitable<hs::Response> {
    // The last member gives the length to announce when the route has no body at hand, as a HEAD
    // route may know the size without producing the octets.
    if (req.target == "/given") co_return hs::Response{200, {}, {}, 1234};
    co_return hs::Response{200, {}, "twelve bytes", {}};
  });
  Client c(port);
  c.send("HEAD /full HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.read_reply(true);
  ASSERT_TRUE(r.complete);
  EXPECT_NE(r.head.find("Content-Length: 12\r\n"), std::string::npos);
  // Both requests go out in one send, so the GET is already waiting while the HEAD is being
  // answered.
  c.send("HEAD /given HTTP/1.1\r\nHost: x\r\n\r\nGET /full HTTP/1.1\r\nHost: x\r\n\r\n");
  auto g = c.read_reply(true);
  EXPECT_NE(g.head.find("Content-Length: 1234\r\n"), std::string::npos);
  // The next answer starts right after the bodiless one.
  auto full = c.read_reply();
  ASSERT_TRUE(full.complete);
  EXPECT_EQ(full.body, "twelve bytes");
}

// A head that cannot be served is answered before its connection closes: 400, or 431
// when it is too long. A bad body is found only after the route has answered.
TEST_F(Server, MalformedRequestsEndOnlyTheirConnection) {
  start(echo);
  struct Case {
    std::string name, request, status;
  };
  // The two rows with 200 get as far as the route. The length "abc" is dropped, leaving a request
  // without a body, and the chunk size "zz" fails only when `echo` asks for the body, which ends
  // its loop and lets it answer.
  const std::vector<Case> bad{
      {"not HTTP", "NOT HTTP AT ALL\r\n\r\n", "400"},
      {"unreadable length, dropped", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", "200"},
      {"field without a colon", "GET / HTTP/1.1\r\nBad Header\r\n\r\n", "400"},
      {"head too long", "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", "431"},
      {"bad chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "200"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    Client c(port);
    c.send(b.request);
    auto r = c.read_reply();
    ASSERT_TRUE(r.complete);
    EXPECT_TRUE(r.head.starts_with("HTTP/1.1 " + b.status + " ")) << r.head;
    if (b.status != "200") {
      EXPECT_NE(Client::lower(r.head).find("\r\nconnection: close\r\n"), std::string::npos);
    }
    EXPECT_TRUE(c.closed_by_peer());
  }
  // A new connection must still be served after all of these.
  Client ok(port);
  ok.send("GET /still HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(ok.read_reply().complete);
}

TEST_F(Server, ExpectContinueGetsItsInterimAnswerWhenTheBodyIsRead) {
  start(echo);
  Client c(port);
  // The body is held back on purpose: the interim answer has to come from the route asking for it,
  // not from octets already there.
  c.send("POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  // `read_reply` treats a 1xx answer as having no body, so the final answer is left for the second
  // call.
  auto interim = c.read_reply();
  ASSERT_TRUE(interim.complete);
  EXPECT_TRUE(interim.head.starts_with("HTTP/1.1 100 Continue\r\n"));
  c.send("xyz");
  auto r = c.read_reply();
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.body, "xyz");
}

TEST_F(Server, StalledBodyIsReportedAndTheAnswerStillArrives) {
  std::promise<BodyChunk::Kind> seen;
  start([&seen](hs::Request req) -> asio::awaitable<hs::Response> {
    BodyChunk c;
    // The 300 ms apply to each call. The first can return "ab" as data; a later one then waits for
    // the 98 octets still owed and times out.
    do c = co_await req.body->next(std::chrono::milliseconds(300));
    while (c.kind == BodyChunk::Kind::Data);
    seen.set_value(c.kind);
    co_return hs::Response{408, {}, "Upload timed out", {}};
  });
  Client c(port);
  c.send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab");
  auto r = c.read_reply();
  ASSERT_TRUE(r.complete);
  EXPECT_TRUE(r.head.starts_with("HTTP/1.1 408"));
  EXPECT_EQ(r.body, "Upload timed out");
  EXPECT_EQ(seen.get_future().get(), BodyChunk::Kind::TimedOut);
  // The missing octets could still arrive and be taken for a new request, so the connection cannot
  // be used again.
  EXPECT_TRUE(c.at_end());
}

TEST_F(Server, BrokenConnectionMidBodyIsAnError) {
  std::promise<BodyChunk::Kind> seen;
  start([&seen](hs::Request req) -> asio::awaitable<hs::Response> {
    BodyChunk c;
    do c = co_await req.body->next(std::chrono::seconds(20));
    while (c.kind == BodyChunk::Kind::Data);
    seen.set_value(c.kind);
    co_return hs::Response{400, {}, "x", {}};
  });
  {
    Client c(port);
    c.send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab");
    // The server sees the stream end after 2 of 100 octets. This must count as an error, not as
    // the end of the body or a timeout.
    c.shutdown_write();
    // Waiting inside this block keeps the client's socket open until the route has seen the
    // result; the destructor's close would otherwise be a second event in play.
    auto f = seen.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(f.get(), BodyChunk::Kind::Error);
  }
}

TEST_F(Server, AnUnreadBodyClosesTheConnectionAfterTheAnswer) {
  start([](hs::Request) -> asio::awaitable<hs::Response> { co_return hs::Response{413, {}, "no", {}}; });
  Client c(port);
  // None of the announced body is sent and the route never asks for it. The server cannot tell
  // where a next request would begin, so it has to say "close" and do it.
  c.send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 10485761\r\n\r\n");
  auto r = c.read_reply();
  ASSERT_TRUE(r.complete);
  EXPECT_TRUE(r.head.starts_with("HTTP/1.1 413"));
  EXPECT_NE(Client::lower(r.head).find("connection: close"), std::string::npos);
  EXPECT_TRUE(c.at_end());
}

TEST_F(Server, AnswersThatCannotBeSentBecomeAFixed500) {
  start([](hs::Request req) -> asio::awaitable<hs::Response> {
    // Sent as it stands, this value would end its own line and add a Set-Cookie field. The whole
    // answer is replaced instead, body included.
    if (req.target == "/crlf") co_return hs::Response{200, {{"X-Bad", "a\r\nSet-Cookie: y"}}, "body", {}};
    co_return hs::Response{200, {{"Bad Name", "v"}}, "body", {}};
  });
  for (const std::string t : {"/crlf", "/name"}) {
    SCOPED_TRACE(t);
    Client c(port);
    c.send("GET " + t + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.read_reply();
    ASSERT_TRUE(r.complete);
    EXPECT_TRUE(r.head.starts_with("HTTP/1.1 500"));
    EXPECT_EQ(r.head.find("Set-Cookie"), std::string::npos);
    EXPECT_EQ(r.body, "Failed to build response");
  }
}

TEST_F(Server, ASecondListenerOnTheSamePortFailsToBind) {
  start(echo);
  // The server reports a failed bind through its result, with `bind` set and a text, so no
  // exception needs catching here.
  auto err = web_test::run(hs::serve("127.0.0.1", port, echo));
  EXPECT_TRUE(err.bind);
  EXPECT_FALSE(err.text.empty());
}

// A port another socket holds fails the bind, whether or not that socket lets others
// share it.
TEST(ServerBind, APortHeldByAnotherSocketFailsTheBind) {
  using Share = ForeignSocket::Share;
  struct Case {
    const char* name;
    const char* address;
    Share share;
    bool listen;
  };
  const std::vector<Case> cases{
      {"a plain listener", "127.0.0.1", Share::Nothing, true},
      {"a listener that lets others reuse its address", "127.0.0.1", Share::Address, true},
      {"a listener that shares its port, as a second agent's would", "127.0.0.1", Share::Port, true},
      {"a wildcard listener that shares its port", "0.0.0.0", Share::Port, true},
      {"a socket bound but not listening", "127.0.0.1", Share::Nothing, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForeignSocket other(c.address, c.share, c.listen);
    ASSERT_TRUE(other.ok());
    // A server that binds all the same is stopped at once, so that the case fails.
    std::promise<void> bound;
    hs::Options o;
    o.on_listening = [&bound](std::uint16_t) { bound.set_value(); };
    asio::cancellation_signal stop;
    // `stop` and `bound` are locals that the coroutine refers to, so each round has to see `done`
    // ready before they go out of scope.
    const auto strand = corvane::platform::new_strand();
    auto done = asio::co_spawn(strand, hs::serve("127.0.0.1", other.port, echo, std::move(o)),
                               asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    auto on_port = bound.get_future();
    // Two futures cannot be waited on together, so the loop below gives each 5 ms in turn until
    // one is ready or 20 seconds have passed.
    auto ready = [](auto& f) { return f.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready; };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready(done) && !ready(on_port) && std::chrono::steady_clock::now() < until) {
    }
    const bool listening = ready(on_port);
    if (listening) asio::post(strand, [&stop] { stop.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto err = done.get();
    EXPECT_FALSE(listening);
    EXPECT_TRUE(err.bind);
    EXPECT_EQ(err.text, "Address already in use");
  }
}

TEST_F(Server, StoppingTheServerClosesEveryListener) {
  start(echo);
  Client c(port);
  c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.read_reply().complete);
  // `stop()` returns only after the server has, so the connection attempt below can be judged at
  // once, without a grace period.
  stop();
  // No listener of the server is left on the port.
  Client late(port);
  EXPECT_FALSE(late.connected());
  // (The port may still be held by the closed connection: SO_REUSEADDR allows that.)
  ForeignSocket after("127.0.0.1", ForeignSocket::Share::Address, true, port);
  EXPECT_TRUE(after.ok());
}

// Clients from threads on different CPUs, many at once: the workers accept on the one
// listening socket and serve their own, and every client is answered.
TEST_F(Server, ClientsAcceptedOnSeveralWorkersAreAllServed) {
  if (corvane::platform::runtime().worker_count() < 2) GTEST_SKIP() << "one worker";
  std::mutex m;
  std::set<int> workers;
  start([&](hs::Request req) -> asio::awaitable<hs::Response> {
    {
      // Requests are handled on several workers at the same time, so the set needs the lock.
      std::lock_guard g(m);
      workers.insert(corvane::platform::runtime().current_worker());
    }
    co_return hs::Response{200, {}, req.target, {}};
  });
  // Pinning works only for CPUs this process may use, which can be fewer than the machine has, so
  // up to four are taken from the allowed mask.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE && cpus.size() < 4; ++i)
    if (CPU_ISSET(i, &allowed)) cpus.push_back(i);
  constexpr int per_thread = 16;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (const int cpu : cpus) {
    // `cpu` is captured by value because the loop variable is gone by the time the thread may read
    // it.
    threads.emplace_back([&, cpu] {
      // The thread pins itself before it opens any socket, so that its connections all start from
      // that CPU.
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
      std::vector<std::unique_ptr<Client>> clients;
      // All 16 connections are opened before the first request is sent, so they exist side by
      // side; four CPUs give 64.
      for (int i = 0; i < per_thread; ++i) clients.push_back(std::make_unique<Client>(port));
      for (int i = 0; i < per_thread; ++i)
        clients[i]->send(fmt::format("GET /{}/{} HTTP/1.1\r\nHost: x\r\n\r\n", cpu, i));
      // Each path names its CPU and index, so an answer delivered to the wrong client is not
      // counted.
      for (int i = 0; i < per_thread; ++i)
        if (clients[i]->read_reply().body == fmt::format("/{}/{}", cpu, i)) ++answered;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), per_thread * static_cast<int>(cpus.size()));
  std::lock_guard g(m);
  EXPECT_FALSE(workers.contains(-1));
  EXPECT_GE(workers.size(), 2u);
}

TEST_F(Server, ARouteThatThrowsIsAnswered500AndItsBodyIsHandedBack) {
  std::shared_ptr<hs::BodyReader> kept;
  start([&kept](hs::Request req) -> asio::awaitable<hs::Response> {
    // Keeps the reader alive beyond its request, so the test can call it after the connection has
    // ended.
    kept = req.body;
    if (req.target == "/throw") throw std::runtime_error("route bug");
    co_return hs::Response{200, {}, "fine", {}};
  });
  Client c(port);
  c.send("POST /throw HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody");
  auto r = c.read_reply();
  ASSERT_TRUE(r.complete);
  EXPECT_TRUE(r.head.starts_with("HTTP/1.1 500"));
  EXPECT_EQ(r.body, "Failed to build response");
  EXPECT_TRUE(c.at_end());
  // The body the route kept no longer reads the connection.
  const auto late = web_test::run(kept->next(std::chrono::seconds(1)));
  EXPECT_EQ(late.kind, BodyChunk::Kind::Error);
  // This comes after the check of the kept reader, because the next request's handler replaces
  // `kept`.
  Client next(port);
  next.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(next.read_reply().body, "fine");
}

TEST_F(Server, ChunkSizeLinesAndTrailersAreBounded) {
  struct Seen {
    BodyChunk::Kind kind;
    std::string data, error;
  };
  std::mutex m;
  std::vector<Seen> seen;
  start([&](hs::Request req) -> asio::awaitable<hs::Response> {
    Seen s{};
    for (;;) {
      auto c = co_await req.body->next(std::chrono::seconds(20));
      if (c.kind != BodyChunk::Kind::Data) {
        s.kind = c.kind;
        s.error = c.error;
        break;
      }
      s.data += c.data;
    }
    // Taken only after the last `co_await`: a lock held across a suspension could be released on
    // another thread.
    std::lock_guard g(m);
    seen.push_back(s);
    co_return hs::Response{s.kind == BodyChunk::Kind::End ? 200u : 400u, {}, s.data, {}};
  });
  struct Case {
    std::string name, body;
    BodyChunk::Kind kind;
  };
  // Two of these in one chunk-size line, with no line end, exceed what the server may hold, so it
  // has to give up instead of buffering on.
  const std::string big(hs::max_held_octets, 'a');
  const std::vector<Case> cases{
      {"a trailer within the bound", "3\r\nabc\r\n0\r\nX-T: " + std::string(1000, 'a') + "\r\n\r\n",
       BodyChunk::Kind::End},
      {"a trailer field of 70000 octets", "3\r\nabc\r\n0\r\nX-T: " + std::string(70000, 'a') + "\r\n\r\n",
       BodyChunk::Kind::Error},
      {"a chunk extension that never ends", "3;x=" + big + big, BodyChunk::Kind::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard g(m);
      seen.clear();
    }
    Client client(port);
    client.send("PUT /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body);
    auto r = client.read_reply();
    ASSERT_TRUE(r.complete);
    std::lock_guard g(m);
    // The route stores its entry before it returns the answer, so once the answer is read the
    // entry must be there, and only one.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, c.kind);
    if (c.kind == BodyChunk::Kind::End) {
      EXPECT_EQ(r.body, "abc");
    } else {
      EXPECT_FALSE(seen[0].error.empty());
    }
  }
}

TEST_F(Server, ContentLengthValuesAreReadAsTheUploadReadsThem) {
  start(echo);
  Client plus(port);
  plus.send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\nhello");
  auto r = plus.read_reply();
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.body, "hello");
  // A length that does not parse: the request is read without a body, then the connection ends.
  Client junk(port);
  // Since the length is dropped, "hello" is not a body. On a connection kept open it would be read
  // as the start of the next request, hence the close.
  junk.send("POST /j HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\nhello");
  auto j = junk.read_reply();
  ASSERT_TRUE(j.complete);
  EXPECT_TRUE(j.head.starts_with("HTTP/1.1 200"));
  EXPECT_EQ(j.body, "");
  EXPECT_NE(Client::lower(j.head).find("connection: close"), std::string::npos);
  EXPECT_TRUE(junk.closed_by_peer());
}

TEST_F(Server, AFullTableClosesTheOldestIdleConnection) {
  hs::Options o;
  // Room for two connections, so the third can be served only if one of them goes.
  o.max_connections = 2;
  start(echo, std::move(o));
  // Each answered request proves its connection was accepted, in this order. The server
  // marks a connection idle only after its answer has gone out, so give it a moment after
  // each answer: otherwise a slow worker can make `second` the older idle one.
  Client first(port), second(port);
  for (Client* c : {&first, &second}) {
    c->send("GET /warm HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(c->read_reply().complete);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  Client third(port);
  third.send("GET /new HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(third.read_reply().complete);
  EXPECT_TRUE(first.at_end());
  // Shows that only the longest idle connection was given up.
  second.send("GET /still HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(second.read_reply().complete);
}

// The web server's stall under fuzzing: routes still running for clients that have gone
// (as one waiting on the engine does for minutes) filled the table, and the listener then
// took no client until one of them ended, holding each new one without a byte.
TEST_F(Server, AFullTableOfBusyConnectionsRefusesANewClientAtOnce) {
  const HeldRoutes gate;
  hs::Options o;
  o.max_connections = 2;
  start([gate](hs::Request req) -> asio::awaitable<hs::Response> {
    if (req.target == "/hold") co_await hold(gate);
    co_return hs::Response{200, {}, "done", {}};
  }, std::move(o));
  {
    Client first(port), second(port);
    for (Client* c : {&first, &second}) c->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    for (int i = 0; i < 2000 && *gate.holding < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(*gate.holding, 2);
  }  // both clients gone; their routes still run
  Client third(port);
  third.send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto refused = third.read_reply();
  ASSERT_TRUE(refused.complete);
  EXPECT_TRUE(refused.head.starts_with("HTTP/1.1 503 ")) << refused.head;
  EXPECT_NE(Client::lower(refused.head).find("connection: close"), std::string::npos);
  EXPECT_TRUE(third.at_end());
  // Once the routes end, their slots are free again: the refusal took none.
  *gate.released = true;
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    Client again(port);
    again.send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto r = again.read_reply();
    served = r.complete && r.head.starts_with("HTTP/1.1 200 ");
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(served);
}

// Every way a connection can end gives its place in the table back: after many rounds of
// the inputs that held the server under fuzzing, a table of two still admits two clients
// at once (a place kept by a connection that had ended would refuse one of them with 503).
TEST_F(Server, EveryEndOfAConnectionGivesItsPlaceBack) {
  const HeldRoutes gate;
  hs::Options o;
  o.max_connections = 2;
  start([gate](hs::Request req) -> asio::awaitable<hs::Response> {
    if (req.target == "/hold") {
      co_await hold(gate);
      co_return hs::Response{200, {}, "held", {}};
    }
    if (req.target == "/unread") co_return hs::Response{200, {}, "unread", {}};
    co_return co_await echo(std::move(req));
  }, std::move(o));
  struct Case {
    const char* name;
    std::string_view bytes;
  };
  const Case cases[] = {
      {"interim answer asked for, no body", "PUT /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 9\r\n\r\n"},
      {"interim answer asked for, then a half head",
       "PUT /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\nGET /x HTTP/1.1\r\nHo"},
      {"malformed head", "1LengHTTP/1.1\r\n\r\n"},
      {"half a head", "GET /x HTTP/1.1\r\nHo"},
      {"chunked body cut in a chunk", "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"},
      {"body left unread", "POST /unread HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab"},
      {"answered, then a malformed request", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n1LengHTTP/1.1\r\n\r\n"},
  };
  // Some clients vanish without reading, others read to the end.
  for (int round = 0; round < 20; ++round) {
    for (const auto& c : cases) {
      Client client(port);
      client.send(c.bytes);
      client.shutdown_write();
      if (round % 2 == 0) (void)client.closed_by_peer();
    }
  }
  // A connection still ending may refuse a client for a moment: ask again, a bounded number
  // of times, until both places are taken.
  std::vector<std::unique_ptr<Client>> held;
  for (int attempt = 0; attempt < 20 && *gate.holding < 2; ++attempt) {
    auto c = std::make_unique<Client>(port);
    const int before = *gate.holding;
    c->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    for (int i = 0; i < 250 && *gate.holding == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (*gate.holding > before) {
      held.push_back(std::move(c));
      continue;
    }
    const auto refused = c->read_reply();
    EXPECT_TRUE(refused.head.starts_with("HTTP/1.1 503 ")) << refused.head;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(*gate.holding, 2);
  *gate.released = true;
}

TEST_F(Server, AClientThatStopsReadingIsDropped) {
  hs::Options o;
  o.write_timeout = std::chrono::milliseconds(300);
  start([](hs::Request) -> asio::awaitable<hs::Response> {
    // 32 MiB is far more than the socket buffers on both sides hold, so the server's write has to
    // stall once the client stops reading.
    co_return hs::Response{200, {}, std::string(std::size_t{32} << 20, 'x'), {}};
  }, std::move(o));
  Client c(port, 4096);
  c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  // Nothing is read for much longer than the 300 ms allowed; reading sooner would let the write
  // make progress.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Drains what was still buffered, then meets the end of the stream short of the announced
  // length.
  EXPECT_FALSE(c.read_reply().complete);
}

TEST(ContentLength, ParsesUnsignedDecimalsOnly) {
  struct Case {
    std::string v;
    std::optional<std::uint64_t> n;
  };
  // The range ends at 2^64 - 1: 18446744073709551615 is accepted and the next number is refused
  // instead of wrapping to 0. One leading plus is allowed but needs digits after it, and white
  // space is not trimmed at this level.
  const std::vector<Case> cases{
      {"0", 0},         {"+12", 12},  {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt}, {"1 ", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"0x10", std::nullopt},
      {"12\xc3\xa9", std::nullopt}, {"1\t", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(hs::parse_content_length(c.v), c.n);
  }
}

TEST(ContentLength, HeadsAreRewrittenWithPlainDecimals) {
  struct Case {
    std::string name, head, want;
    bool dropped;
  };
  const std::string line = "POST /u HTTP/1.1\r\nHost: x\r\n";
  // A readable value is rewritten in one form: "content-LENGTH: \t007 " becomes "Content-Length:
  // 7". An unreadable one loses its whole line, and the flag records it, so that a dropped length
  // differs from one that was never there. Only header fields with exactly this name count, so the
  // request line and X-Content-Length stay as they are.
  const std::vector<Case> cases{
      {"a plain length", line + "Content-Length: 20\r\n\r\n", line + "Content-Length: 20\r\n\r\n", false},
      {"a leading plus", line + "Content-Length: +20000000\r\n\r\n", line + "Content-Length: 20000000\r\n\r\n",
       false},
      {"any case, white space and zeros", line + "content-LENGTH: \t007 \r\nX: y\r\n\r\n",
       line + "Content-Length: 7\r\nX: y\r\n\r\n", false},
      {"not a number", line + "Content-Length: abc\r\nX: y\r\n\r\n", line + "X: y\r\n\r\n", true},
      {"a list", line + "Content-Length: 5, 5\r\n\r\n", line + "\r\n", true},
      {"another name", line + "X-Content-Length: abc\r\n\r\n", line + "X-Content-Length: abc\r\n\r\n", false},
      {"the request line", "GET /content-length:x HTTP/1.1\r\n\r\n", "GET /content-length:x HTTP/1.1\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = hs::normalise_content_length(c.head);
    EXPECT_EQ(got.text, c.want);
    EXPECT_EQ(got.length_dropped, c.dropped);
  }
}

TEST(HeaderText, ValidNamesAndValues) {
  EXPECT_TRUE(hs::valid_header_value("image/png"));
  // Tabs and octets from 0x80 up are allowed in values; the other control characters tried below,
  // DEL (0x7F) among them, are not.
  EXPECT_TRUE(hs::valid_header_value("a\tb \x80\xff"));
  EXPECT_FALSE(hs::valid_header_value("a\r\nb"));
  // The length is given explicitly because a plain literal would stop at the zero octet and test
  // only "a".
  EXPECT_FALSE(hs::valid_header_value(std::string("a\0b", 3)));
  EXPECT_FALSE(hs::valid_header_value("a\x7f"));
  EXPECT_TRUE(hs::valid_header_name("X-Content-Type-Options"));
  // Names are held to stricter rules than values: not empty, no space, and no colon, which would
  // end the name early.
  EXPECT_FALSE(hs::valid_header_name(""));
  EXPECT_FALSE(hs::valid_header_name("a b"));
  EXPECT_FALSE(hs::valid_header_name("a:b"));
}

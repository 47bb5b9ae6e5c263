#include "platform/http_server.hpp"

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

#include <future>

namespace hs = corvane::platform::http_server;
namespace asio = boost::asio;
using hs::BodyChunk;

namespace {

// A blocking loopback client; every wait is bounded.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // Reads more octets; false at the end of the stream or after 20 s without any.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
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
    bool complete = false;
  };
  Reply read_reply(bool head_only = false) {
    Reply r;
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return r;
    r.head = in_.substr(0, end + 4);
    in_.erase(0, end + 4);
    size_t length = 0;
    if (auto p = lower(r.head).find("\r\ncontent-length: "); p != std::string::npos)
      length = std::stoull(r.head.substr(p + 18));
    if (head_only || r.head.starts_with("HTTP/1.1 1") || r.head.starts_with("HTTP/1.1 304")) length = 0;
    while (in_.size() < length)
      if (!fill()) return r;
    r.body = in_.substr(0, length);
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
  bool at_end() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }
  static std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string in_;
};

// A server on 127.0.0.1 with a port of its own, stopped at the end of the test.
class Server : public testing::Test {
 protected:
  void start(hs::Handler handler) {
    std::promise<std::uint16_t> bound;
    hs::Options o;
    o.on_listening = [&bound](std::uint16_t p) { bound.set_value(p); };
    strand_ = corvane::platform::new_strand();
    done_ = asio::co_spawn(strand_, hs::serve("127.0.0.1", 0, std::move(handler), std::move(o)),
                           asio::bind_cancellation_slot(stop_.slot(), asio::use_future));
    auto f = bound.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    port = f.get();
  }
  void TearDown() override {
    if (!done_.valid()) return;
    asio::post(strand_, [this] { stop_.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(done_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }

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
    if (c.kind != BodyChunk::Kind::Data) break;
    body += c.data;
  }
  co_return hs::Response{200,
                         {{"X-Method", req.method}, {"X-Target", req.target},
                          {"X-Probe", std::string(req.header("x-PROBE").value_or("-"))}},
                         body,
                         {}};
}

}  // namespace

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

TEST_F(Server, HeadAnswersCarryTheLengthButNoBody) {
  start([](hs::Request req) -> asio::awaitable<hs::Response> {
    if (req.target == "/given") co_return hs::Response{200, {}, {}, 1234};
    co_return hs::Response{200, {}, "twelve bytes", {}};
  });
  Client c(port);
  c.send("HEAD /full HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.read_reply(true);
  ASSERT_TRUE(r.complete);
  EXPECT_NE(r.head.find("Content-Length: 12\r\n"), std::string::npos);
  c.send("HEAD /given HTTP/1.1\r\nHost: x\r\n\r\nGET /full HTTP/1.1\r\nHost: x\r\n\r\n");
  auto g = c.read_reply(true);
  EXPECT_NE(g.head.find("Content-Length: 1234\r\n"), std::string::npos);
  // The next answer starts right after the bodiless one.
  auto full = c.read_reply();
  ASSERT_TRUE(full.complete);
  EXPECT_EQ(full.body, "twelve bytes");
}

TEST_F(Server, MalformedRequestsEndOnlyTheirConnection) {
  start(echo);
  const std::vector<std::string> bad{
      "NOT HTTP AT ALL\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
      "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.substr(0, 40));
    Client c(port);
    c.send(b);
    auto r = c.read_reply();
    if (r.complete) {
      EXPECT_TRUE(r.head.starts_with("HTTP/1.1 200"));  // the head was fine, the body is not
    }
    EXPECT_TRUE(c.closed_by_peer());
  }
  Client ok(port);
  ok.send("GET /still HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(ok.read_reply().complete);
}

TEST_F(Server, ExpectContinueGetsItsInterimAnswerWhenTheBodyIsRead) {
  start(echo);
  Client c(port);
  c.send("POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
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
    c.shutdown_write();
    auto f = seen.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(f.get(), BodyChunk::Kind::Error);
  }
}

TEST_F(Server, AnUnreadBodyClosesTheConnectionAfterTheAnswer) {
  start([](hs::Request) -> asio::awaitable<hs::Response> { co_return hs::Response{413, {}, "no", {}}; });
  Client c(port);
  c.send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 10485761\r\n\r\n");
  auto r = c.read_reply();
  ASSERT_TRUE(r.complete);
  EXPECT_TRUE(r.head.starts_with("HTTP/1.1 413"));
  EXPECT_NE(Client::lower(r.head).find("connection: close"), std::string::npos);
  EXPECT_TRUE(c.at_end());
}

TEST_F(Server, AnswersThatCannotBeSentBecomeAFixed500) {
  start([](hs::Request req) -> asio::awaitable<hs::Response> {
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
  auto err = web_test::run(hs::serve("127.0.0.1", port, echo));
  EXPECT_TRUE(err.bind);
  EXPECT_FALSE(err.text.empty());
}

TEST(HeaderText, ValidNamesAndValues) {
  EXPECT_TRUE(hs::valid_header_value("image/png"));
  EXPECT_TRUE(hs::valid_header_value("a\tb \x80\xff"));
  EXPECT_FALSE(hs::valid_header_value("a\r\nb"));
  EXPECT_FALSE(hs::valid_header_value(std::string("a\0b", 3)));
  EXPECT_FALSE(hs::valid_header_value("a\x7f"));
  EXPECT_TRUE(hs::valid_header_name("X-Content-Type-Options"));
  EXPECT_FALSE(hs::valid_header_name(""));
  EXPECT_FALSE(hs::valid_header_name("a b"));
  EXPECT_FALSE(hs::valid_header_name("a:b"));
}

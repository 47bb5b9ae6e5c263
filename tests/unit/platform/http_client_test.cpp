#include "platform/http_client.hpp"

#include "support/run.hpp"
#include "support/scripted_peer.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace hc = corvane::platform::http_client;
using test_support::run_async;
using test_support::TestServer;

namespace {

// Turns a failed request into an exception with the client's message, which GoogleTest reports as
// a test failure, so callers can use the response at once. Tests that expect a failure inspect the
// std::expected themselves.
hc::HttpResponse must(std::expected<hc::HttpResponse, std::string> r) {
  if (!r) throw std::runtime_error(r.error());
  return *r;
}

// Sets environment variables for one test and restores them after.
class EnvGuard {
 public:
  // A null value unsets the variable. The old value is copied before the change because the
  // pointer from getenv may not outlive it, and nullopt keeps an unset variable apart from an
  // empty one.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // Undoes the changes backwards because a name may be set twice. ProxyVariableSelection first
  // unsets https_proxy and then gives it a URL, which saves the original value and then the unset
  // state; going backwards ends on the original, going forwards would end on unset.
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST(HttpClient, SendsHeadersInOrderAndReadsTheAnswerOverTls) {
  TestServer server(TestServer::Tls::On, [](const auto&) { return TestServer::reply(201, "{\"ok\":true}"); });
  hc::HttpRequest req;
  req.method = "POST";
  req.url = server.base_url() + "/agent/authenticate?x=1";
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"Agent-Id", "a1"}};
  req.body = "{\"k\":1}";
  auto res = must(run_async(hc::http_request(req)));
  EXPECT_EQ(res.status, 201u);
  EXPECT_EQ(res.body, "{\"ok\":true}");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/agent/authenticate?x=1");
  EXPECT_EQ(seen[0].body, "{\"k\":1}");
  std::vector<std::string> names;
  for (const auto& h : seen[0].headers) names.push_back(h.first);
  // Makes the range from begin() + 1 to begin() + 4 valid before it is formed. Further headers may
  // follow the caller's three.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names[0], "Host");
  EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.begin() + 4),
            (std::vector<std::string>{"Content-Type", "Accept", "Agent-Id"}));
}

TEST(HttpClient, RefusesACertificateForAnotherHost) {
  TestServer server(TestServer::Tls::WrongHost, [](const auto&) { return TestServer::reply(200, "x"); });
  auto res = run_async(hc::http_request({.url = server.base_url() + "/"}));
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().find("TLS handshake"), std::string::npos) << res.error();
  // The handshake has to fail before any request is written, so the server has nothing on record.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, TimesOutOnASilentServer) {
  // The handler supplies no answer, which leaves it to the 300 ms limit to end the wait.
  TestServer server(TestServer::Tls::On, [](const auto&) { return std::nullopt; });
  auto res = run_async(hc::http_request({.url = server.base_url() + "/", .timeout = std::chrono::milliseconds(300)}));
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().find("timed out"), std::string::npos) << res.error();
}

using test_support::ScriptedPeer;

// The time-out bounds the whole exchange, not each read: a peer that stalls at any
// step, or that keeps sending a byte at a time, still ends the request in time.
TEST(HttpClient, TimeOutBoundsEveryStepOfTheExchange) {
  using Peer = ScriptedPeer;
  struct Case {
    const char* name;
    const char* scheme;
    Peer::Script script;
  };
  // The scheme decides how far the client gets: over https its first bytes belong to the TLS
  // handshake and are swallowed by drain, over http the request arrives as plain text and the
  // script can wait for its end.
  const std::vector<Case> cases{
      {"TLS handshake never answered", "https", [](auto& s) { Peer::drain(s); }},
      {"request never answered", "http",
       [](auto& s) {
         Peer::read_request(s);
         Peer::drain(s);
       }},
      {"answer cut off before its body", "http",
       [](auto& s) {
         Peer::read_request(s);
         boost::system::error_code ec;
         // Promises 100 body bytes and sends 1, so the head is complete and the client is left
         // waiting for 99 more.
         boost::asio::write(s, boost::asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{")), ec);
         Peer::drain(s);
       }},
      {"answer trickled a byte at a time", "http",
       [](auto& s) {
         Peer::read_request(s);
         const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x');
         // The head is 41 bytes and the body 1000, so at 20 ms each the answer would take over 20
         // seconds. No gap comes near 300 ms, so a limit that restarted with each read would not
         // fire; one for the whole exchange ends it after about 15 bytes.
         for (const char c : answer) {
           boost::system::error_code ec;
           boost::asio::write(s, boost::asio::buffer(&c, 1), ec);
           // Once the client has given up and closed, a write fails and the script returns, so the
           // peer's destructor need not wait for the full answer.
           if (ec) return;
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.script);
    auto res = run_async(hc::http_request(
        {.url = fmt::format("{}://127.0.0.1:{}/", c.scheme, peer.port()), .timeout = std::chrono::milliseconds(300)}));
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().find("timed out"), std::string::npos) << res.error();
  }
}

TEST(HttpClient, FollowsRedirectChainsUpToTheLimit) {
  // /hop/N redirects to /hop/N-1 (relative), /hop/0 answers.
  TestServer server(TestServer::Tls::Off, [](const test_support::RecordedRequest& r) -> std::optional<std::string> {
    // Skips the five characters of /hop/, so /hop/10 gives 10.
    const int n = std::stoi(r.target.substr(5));
    if (n == 0) return TestServer::reply(200, "end " + r.method);
    // Odd hops answer 302 and even ones 307, so a longer chain mixes both kinds.
    return TestServer::reply(n % 2 ? 302 : 307, "", fmt::format("Location: /hop/{}\r\n", n - 1));
  });
  struct Case {
    int hops;
    bool follow;
    bool ok;
    unsigned status;
  };
  // Ten redirects are followed and an eleventh is one too many. Without following, /hop/3 hands
  // back its own 302 as a success. The status 0 in the failing row is not looked at.
  for (const auto& c : {Case{10, true, true, 200}, Case{11, true, false, 0}, Case{3, false, true, 302}}) {
    SCOPED_TRACE(fmt::format("{} hops, follow {}", c.hops, c.follow));
    auto res = run_async(hc::http_request(
        {.url = fmt::format("{}/hop/{}", server.base_url(), c.hops), .follow_redirects = c.follow}));
    ASSERT_EQ(res.has_value(), c.ok) << (res ? "" : res.error());
    if (res) {
      EXPECT_EQ(res->status, c.status);
    } else {
      EXPECT_NE(res.error().find("too many redirects"), std::string::npos);
    }
  }
}

TEST(HttpClient, SeeOtherTurnsAPostIntoAGet) {
  TestServer server(TestServer::Tls::Off, [](const test_support::RecordedRequest& r) -> std::optional<std::string> {
    if (r.target == "/form") return TestServer::reply(303, "", "Location: /done\r\n");
    // Echoes method and body around a colon, so GET: with nothing after it shows that the method
    // changed and that the body abc was dropped.
    return TestServer::reply(200, r.method + ":" + r.body);
  });
  auto res = must(run_async(hc::http_request({.method = "POST", .url = server.base_url() + "/form", .body = "abc"})));
  EXPECT_EQ(res.body, "GET:");
}

TEST(HttpClient, ProxyIsUsedUnlessNoProxyNamesTheHost) {
  // The "proxy" answers absolute-form requests itself; the origin is never reached through it.
  TestServer proxy(TestServer::Tls::Off, [](const test_support::RecordedRequest& r) {
    // A proxied request carries the whole URL in its request line, where a direct one has just /p,
    // so echoing the target shows which form was sent.
    return TestServer::reply(200, "via proxy " + r.target);
  });
  TestServer origin(TestServer::Tls::Off, [](const auto&) { return TestServer::reply(200, "direct"); });
  const std::string url = origin.base_url() + "/p";
  {
    // Ends with this block, so the variables are back to their old values before the next block
    // changes them.
    EnvGuard env;
    env.set("NO_PROXY", nullptr);
    env.set("no_proxy", nullptr);
    env.set("HTTP_PROXY", nullptr);
    env.set("http_proxy", proxy.base_url().c_str());
    auto res = must(run_async(hc::http_request({.url = url})));
    EXPECT_EQ(res.body, "via proxy " + url);
  }
  {
    EnvGuard env;
    env.set("http_proxy", nullptr);
    env.set("HTTP_PROXY", proxy.base_url().c_str());
    // The address is the second entry and follows a space, so the list must be split at the comma
    // and trimmed for it to match.
    env.set("NO_PROXY", "example.com, 127.0.0.1");
    auto res = must(run_async(hc::http_request({.url = url})));
    EXPECT_EQ(res.body, "direct");
  }
}

TEST(HttpClient, ProxyVariableSelection) {
  EnvGuard env;
  // Cleared first so that the settings of the machine running the test cannot decide the results.
  for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY",
                        "no_proxy"})
    env.set(n, nullptr);
  env.set("https_proxy", "http://tls-proxy:3128");
  env.set("ALL_PROXY", "http://any-proxy:3128");
  env.set("no_proxy", ".internal.example");
  // The scheme's own variable wins over ALL_PROXY, which serves http here because no variable for
  // http is set. The last host ends in .internal.example, so it gets no proxy although https_proxy
  // is set.
  EXPECT_EQ(hc::proxy_for("https", "api.vornalt.io"), "http://tls-proxy:3128");
  EXPECT_EQ(hc::proxy_for("http", "api.vornalt.io"), "http://any-proxy:3128");
  EXPECT_EQ(hc::proxy_for("https", "a.internal.example"), std::nullopt);
}

TEST(HttpClient, NoProxyMatching) {
  struct Case {
    const char* list;
    const char* host;
    bool direct;
  };
  for (const auto& c : std::vector<Case>{
           {"*", "anything", true},
           {"example.com", "example.com", true},
           {"example.com", "api.example.com", true},
           {".example.com", "api.example.com", true},
           {"example.com", "badexample.com", false},
           {"localhost:8080, 10.0.0.1", "localhost", true},
           {"10.0.0.1", "10.0.0.10", false},
           {"", "example.com", false},
           {"EXAMPLE.com", "api.Example.COM", true},
       }) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.host);
    EXPECT_EQ(hc::no_proxy_matches(c.list, c.host), c.direct);
  }
}

TEST(HttpClient, TransportFailuresAreErrors) {
  std::uint16_t closed_port;
  {
    // Lends its port number and is destroyed at the end of the block, so the request below should
    // find nobody listening there.
    TestServer gone(TestServer::Tls::Off, [](const auto&) { return TestServer::reply(200, ""); });
    closed_port = gone.port();
  }
  for (const std::string& url : {fmt::format("http://127.0.0.1:{}/", closed_port), std::string("ftp://127.0.0.1/"),
                                std::string("not a url")}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(run_async(hc::http_request({.url = url})));
  }
  // Here the connection works and bytes arrive, but they do not start with an HTTP status line, so
  // the failure has to come from parsing.
  TestServer garbage(TestServer::Tls::Off, [](const auto&) { return std::string("NOT HTTP AT ALL\r\n\r\n"); });
  EXPECT_FALSE(run_async(hc::http_request({.url = garbage.base_url() + "/"})));
}

namespace {

// A CONNECT-only proxy: records the tunnel targets and pipes bytes both ways.
class ConnectProxy {
 public:
  ConnectProxy() {
    acceptor_.listen();
    thread_ = std::thread([this] { run(); });
  }
  // Stops in the same order as ScriptedPeer: flag, waking connection, accepting thread, then the
  // threads it created. A pipe thread ends when its source closes or its destination fails, so
  // tunnels still in use would hold this up.
  ~ConnectProxy() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket poke(ioc_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    for (auto& t : pipes_) t.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", acceptor_.local_endpoint().port()); }
  std::vector<std::string> targets() {
    // Returns a copy made under the lock, because run() appends from its own thread.
    std::lock_guard lock(m_);
    return targets_;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  // Sets up tunnels one after another on this thread; only the copying of bytes gets threads of
  // its own. If the head cannot be read or the target cannot be reached, the client's socket is
  // closed by dropping its last pointer, and the loop takes the next connection.
  void run() {
    while (!stopping_) {
      auto client = std::make_shared<tcp::socket>(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(*client, ec);
      if (ec || stopping_) return;
      // Bytes read beyond the blank line are not passed on to the target. None are expected, since
      // a client waits for the 200 before it starts TLS.
      boost::asio::streambuf buf;
      boost::asio::read_until(*client, buf, "\r\n\r\n", ec);
      if (ec) continue;
      std::string head(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
      std::istringstream first(head);
      std::string method, target;
      first >> method >> target;
      {
        // Recorded before the 200 is sent, so a client that got through its tunnel finds the
        // target in the list.
        std::lock_guard lock(m_);
        targets_.push_back(method + " " + target);
      }
      auto upstream = std::make_shared<tcp::socket>(ioc_);
      const auto colon = target.rfind(':');
      upstream->connect({boost::asio::ip::make_address(target.substr(0, colon)),
                         static_cast<unsigned short>(std::stoi(target.substr(colon + 1)))},
                        ec);
      if (ec) continue;
      boost::asio::write(*client, boost::asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
      // Copies one direction until a read or write fails, then shuts down only the sending side of
      // the destination. That passes the end of the data on while the opposite direction can still
      // finish. Each thread holds both sockets through shared pointers, so neither disappears
      // under the other pipe.
      auto pipe = [](std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
        char data[4096];
        boost::system::error_code e;
        for (;;) {
          const size_t n = from->read_some(boost::asio::buffer(data), e);
          if (e) break;
          boost::asio::write(*to, boost::asio::buffer(data, n), e);
          if (e) break;
        }
        to->shutdown(tcp::socket::shutdown_send, e);
      };
      pipes_.emplace_back(pipe, client, upstream);
      pipes_.emplace_back(pipe, upstream, client);
    }
  }
  boost::asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread_;
  std::vector<std::thread> pipes_;
  std::atomic<bool> stopping_{false};
  std::mutex m_;
  std::vector<std::string> targets_;
};

}  // namespace

TEST(HttpClient, HttpsGoesThroughAConnectTunnelWithTheOriginCertificateChecked) {
  TestServer origin(TestServer::Tls::On, [](const auto&) { return TestServer::reply(200, "secret answer"); });
  TestServer wrong(TestServer::Tls::WrongHost, [](const auto&) { return TestServer::reply(200, "x"); });
  ConnectProxy proxy;
  EnvGuard env;
  for (const char* n : {"NO_PROXY", "no_proxy", "https_proxy", "ALL_PROXY", "all_proxy"}) env.set(n, nullptr);
  env.set("HTTPS_PROXY", proxy.url().c_str());
  auto res = must(run_async(hc::http_request({.url = origin.base_url() + "/x"})));
  EXPECT_EQ(res.body, "secret answer");
  // Inside the tunnel the origin sees the plain path, as it would on a direct connection.
  EXPECT_EQ(origin.requests().at(0).target, "/x");
  // This tunnel does open, as the list of targets below shows; the failure comes afterwards, from
  // the certificate received through it.
  EXPECT_FALSE(run_async(hc::http_request({.url = wrong.base_url() + "/x"})));
  EXPECT_EQ(proxy.targets(), (std::vector<std::string>{fmt::format("CONNECT 127.0.0.1:{}", origin.port()),
                                                       fmt::format("CONNECT 127.0.0.1:{}", wrong.port())}));
}

TEST(HttpClient, RefusesARequestHeadItCannotWrite) {
  TestServer server(TestServer::Tls::Off, [](const auto&) { return TestServer::reply(200, ""); });
  struct Case {
    const char* name;
    std::string method;
    hc::Headers headers;
    std::string error;
  };
  const Case cases[] = {
      {"method with a space", "GE T", {}, "invalid HTTP method \"GE T\""},
      {"empty method", "", {}, "invalid HTTP method \"\""},
      {"header name with a colon", "GET", {{"X:Y", "1"}}, "invalid header name \"X:Y\""},
      {"header value with a line break", "GET", {{"X-A", "1\r\nX-Injected: 2"}}, "invalid value for header X-A"},
      {"header value with NUL", "GET", {{"X-A", std::string("a\0b", 3)}}, "invalid value for header X-A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run_async(hc::http_request({.method = c.method, .url = server.base_url() + "/", .headers = c.headers}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().ends_with(c.error)) << r.error();
  }
  EXPECT_TRUE(server.requests().empty());
  // Beast refuses a TRACE with a body only while building it: an error all the same.
  const auto trace = run_async(hc::http_request({.method = "TRACE", .url = server.base_url() + "/", .body = "hi"}));
  ASSERT_FALSE(trace);
  EXPECT_TRUE(trace.error().ends_with("cannot build the request: invalid request body")) << trace.error();
  // Tabs and bytes above 127 may stand in a value; an extension method is a token.
  EXPECT_TRUE(run_async(hc::http_request(
      {.method = "PURGE", .url = server.base_url() + "/", .headers = {{"X-A", "a\tb\xc3\xa9"}}})));
}

TEST(HttpClient, BodyLimitStopsReadingAndMayKeepTheHead) {
  TestServer server(TestServer::Tls::Off, [](const test_support::RecordedRequest& r) -> std::optional<std::string> {
    if (r.target == "/declared") return TestServer::reply(200, std::string(2000, 'd'), "X-Kind: declared\r\n");
    // Chunks that would go on for 64 MiB; reading must stop well before.
    std::string out = "HTTP/1.1 200 OK\r\nX-Kind: chunked\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The chunk size line is hexadecimal: 4000 announces the 16384 bytes that 0x4000 produces.
    for (int i = 0; i < 4096; ++i) out += "4000\r\n" + std::string(0x4000, 'c') + "\r\n";
    return out + "0\r\n\r\n";
  });
  // One path announces its 2000 bytes in the head, so the limit of 1000 can be checked at once;
  // the other has no total length, so the excess shows only while the chunks are read.
  for (const std::string path : {"/declared", "/chunked"}) {
    SCOPED_TRACE(path);
    const hc::HttpRequest plain{.url = server.base_url() + path, .body_limit = 1000};
    const auto failed = run_async(hc::http_request(plain));
    ASSERT_FALSE(failed);

    // The same request, except that an oversized body no longer fails it: the response comes back
    // with an empty body, and the reason is in body_error.
    auto keep = plain;
    keep.keep_head_on_body_error = true;
    const auto kept = run_async(hc::http_request(keep));
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->body_error, "response body larger than 1000 bytes");
    EXPECT_TRUE(kept->body.empty());
  }
  // The limit is inclusive: 2000 bytes fit into 2000, and body_error stays unset.
  auto fits = hc::HttpRequest{.url = server.base_url() + "/declared", .body_limit = 2000, .keep_head_on_body_error = true};
  const auto whole = run_async(hc::http_request(fits));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->body_error, std::nullopt);
  EXPECT_EQ(whole->body.size(), 2000u);
  // Sent as X-Kind and looked up as x-kind, so the lookup has to ignore case.
  EXPECT_EQ(whole->header("x-kind"), "declared");
}

// The caller is asked for room before the body is read: once for a declared length,
// step by step for a chunked body (always ahead of what has been read), and a refusal
// stops the reading as a body error.
TEST(HttpClient, BodyRoomIsAskedBeforeTheBodyGrows) {
  constexpr std::size_t chunked_size = 20 * 0x4000;
  TestServer server(TestServer::Tls::Off, [](const test_support::RecordedRequest& r) -> std::optional<std::string> {
    if (r.target == "/declared") return TestServer::reply(200, std::string(300000, 'd'));
    if (r.target == "/empty") return TestServer::reply(204, "");
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t i = 0; i < chunked_size / 0x4000; ++i) out += "4000\r\n" + std::string(0x4000, 'c') + "\r\n";
    return out + "0\r\n\r\n";
  });
  struct Ask {
    std::size_t bytes;
    bool whole;
  };
  struct Case {
    const char* path;
    std::size_t refuse_after;  // questions answered yes before a no
    std::size_t body;          // read, when none was refused
  };
  const Case cases[] = {
      {"/declared", SIZE_MAX, 300000}, {"/chunked", SIZE_MAX, chunked_size}, {"/empty", SIZE_MAX, 0},
      {"/declared", 0, 0},             {"/chunked", 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.refuse_after));
    auto asks = std::make_shared<std::vector<Ask>>();
    hc::HttpRequest req{.url = server.base_url() + c.path, .body_limit = 1 << 20, .keep_head_on_body_error = true};
    req.body_room = [asks, c](std::size_t bytes, bool whole) -> boost::asio::awaitable<bool> {
      asks->push_back({bytes, whole});
      co_return asks->size() <= c.refuse_after;
    };
    const auto r = run_async(hc::http_request(req));
    ASSERT_TRUE(r) << r.error();
    if (c.refuse_after != SIZE_MAX) {
      EXPECT_EQ(r->body_error, "no room to hold the response body");
      EXPECT_EQ(asks->size(), c.refuse_after + 1);
      continue;
    }
    EXPECT_EQ(r->body_error, std::nullopt);
    EXPECT_EQ(r->body.size(), c.body);
    if (c.body == 0) {
      EXPECT_TRUE(asks->empty() || (asks->size() == 1 && asks->front().bytes == 0));
    } else if (std::string(c.path) == "/declared") {
      ASSERT_EQ(asks->size(), 1u);
      EXPECT_EQ(asks->front().bytes, c.body);
      EXPECT_TRUE(asks->front().whole);
    } else {
      ASSERT_GT(asks->size(), 2u);
      for (std::size_t i = 1; i < asks->size(); ++i) {
        EXPECT_FALSE((*asks)[i].whole);
        EXPECT_GT((*asks)[i].bytes, (*asks)[i - 1].bytes);
      }
      EXPECT_GE(asks->back().bytes, c.body);
    }
  }
}

// A body past the default bound is refused unless the request raises it.
TEST(HttpClient, DefaultBodyLimitIsSmall) {
  TestServer server(TestServer::Tls::Off, [](const test_support::RecordedRequest& r) -> std::optional<std::string> {
    // The two sizes lie on either side of the boundary: exactly the default limit must pass, one
    // byte more must not.
    const std::size_t n = r.target == "/fits" ? hc::default_body_limit : hc::default_body_limit + 1;
    return TestServer::reply(200, std::string(n, 'b'));
  });
  EXPECT_TRUE(run_async(hc::http_request({.url = server.base_url() + "/fits"})));
  EXPECT_FALSE(run_async(hc::http_request({.url = server.base_url() + "/over"})));
  const auto raised = run_async(
      hc::http_request({.url = server.base_url() + "/over", .body_limit = hc::default_body_limit + 1}));
  ASSERT_TRUE(raised) << raised.error();
  EXPECT_EQ(raised->body.size(), hc::default_body_limit + 1);
}

// What precedes and follows a body is held whole until it ends, so each has a bound:
// past it the answer is a failure (and no field too long for the parser throws).
TEST(HttpClient, HeadAndTrailersAreBounded) {
  std::string many;
  // Each line has 12 to 16 bytes, yet together they come to about 1.6 MB, so it is the total and
  // not a single long field that must be refused.
  for (int i = 0; i < 100000; ++i) many += fmt::format("X-Pad-{}: 1\r\n", i);
  // Stops after the zero-length last chunk, so whatever is appended is read as trailer fields.
  // Each answer has to add the blank line that ends them.
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n";
  const std::map<std::string, std::string> answers{
      {"/small-trailer", chunked + "X-Pad: 1\r\n\r\n"},
      {"/long-trailer", chunked + "X-Pad: " + std::string(70000, 'x') + "\r\n\r\n"},
      {"/many-trailers", chunked + many + "\r\n"},
      {"/long-head", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(70000, 'x') + "\r\nContent-Length: 2\r\n\r\nok"},
      {"/many-head-fields", "HTTP/1.1 200 OK\r\n" + many + "Content-Length: 2\r\n\r\nok"},
  };
  // The handler refers to answers instead of copying it, so the map is declared before the server
  // and is destroyed after it.
  TestServer server(TestServer::Tls::Off, [&](const test_support::RecordedRequest& r) -> std::optional<std::string> {
    return answers.at(r.target);
  });
  for (const auto& [path, answer] : answers) {
    SCOPED_TRACE(path);
    const auto res = run_async(hc::http_request({.url = server.base_url() + path}));
    if (path == "/small-trailer") {
      ASSERT_TRUE(res) << res.error();
      // The small trailer shows that trailers as such are accepted and do not end up in the body;
      // the remaining paths fail for their size.
      EXPECT_EQ(res->body, "ok");
    } else {
      EXPECT_FALSE(res);
    }
  }
}

// Interim answers (100 Continue, 103 Early Hints) come before the real one, which is
// the one returned; 101 would end the exchange and is not interim here.
TEST(HttpClient, InterimAnswersAreSkipped) {
  // Status 201 and X-Kind differ from anything in the interim heads, so the checks can tell which
  // answer was returned.
  const std::string final_answer = "HTTP/1.1 201 Created\r\nX-Kind: final\r\nContent-Length: 4\r\n\r\ndone";
  const std::map<std::string, std::string> answers{
      {"/continue", "HTTP/1.1 100 Continue\r\n\r\n" + final_answer},
      {"/several", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n" + final_answer},
  };
  TestServer server(TestServer::Tls::Off, [&](const test_support::RecordedRequest& r) -> std::optional<std::string> {
    return answers.at(r.target);
  });
  for (const std::string method : {"POST", "HEAD"}) {
    for (const auto& [path, answer] : answers) {
      SCOPED_TRACE(method + " " + path);
      const auto res = run_async(hc::http_request(
          {.method = method, .url = server.base_url() + path, .headers = {{"Expect", "100-continue"}}, .body = "data"}));
      ASSERT_TRUE(res) << res.error();
      EXPECT_EQ(res->status, 201u);
      EXPECT_EQ(res->header("x-kind"), "final");
      // Link stands only in the 103 head, so finding it here would mean that fields of an interim
      // answer had leaked into the final one.
      EXPECT_EQ(res->header("link"), std::nullopt);
      // An answer to HEAD has no body even when Content-Length says 4, so the client must neither
      // wait for done nor return it.
      EXPECT_EQ(res->body, method == "HEAD" ? "" : "done");
    }
  }
}

// The agent's credentials stay with the origin they were meant for: a redirect to another
// origin drops every credential header, a body that holds one is not sent there, and
// nothing goes from https to plain http.
TEST(HttpClient, RedirectsKeepCredentialsWithTheirOrigin) {
  TestServer recorder(TestServer::Tls::Off, [](const auto& r) { return TestServer::reply(200, "landed " + r.method); });
  const std::string elsewhere = recorder.base_url() + "/steal";
  const auto redirecting = [&](const test_support::RecordedRequest& r) -> std::optional<std::string> {
    if (r.target == "/landed") return TestServer::reply(200, "landed " + r.method);
    const int status = std::stoi(r.target.substr(1, 3));
    const std::string to = r.target.ends_with("/same") ? "/landed" : elsewhere;
    return TestServer::reply(status, "", "Location: " + to + "\r\n");
  };
  TestServer plain(TestServer::Tls::Off, redirecting), tls(TestServer::Tls::On, redirecting);
  const hc::Headers sent{{"Content-Type", "application/json"}, {"Agent-Id", "a-1"}, {"Agent-Secret", "s3cret"},
                         {"Authorization", "Bearer t"},        {"cookie", "c=1"},  {"X-Trace", "kept"}};
  const std::vector<std::string> all{"Content-Type", "Agent-Id", "Agent-Secret", "Authorization", "cookie", "X-Trace"};
  struct Case {
    std::string name;
    const TestServer& origin;
    std::string path;
    bool secret_body;
    std::optional<std::string> error;  // nullopt: followed
    std::vector<std::string> arrived;  // the headers of `sent` at the place the redirect leads to
    std::string method_there;
  };
  const std::vector<Case> cases{
      {"307 to the same origin", plain, "/307/same", true, std::nullopt, all, "POST"},
      {"307 elsewhere", plain, "/307/other", false, std::nullopt, {"Content-Type", "X-Trace"}, "POST"},
      {"308 elsewhere", plain, "/308/other", false, std::nullopt, {"Content-Type", "X-Trace"}, "POST"},
      {"302 elsewhere turns into a GET", plain, "/302/other", true, std::nullopt, {"X-Trace"}, "GET"},
      {"303 elsewhere turns into a GET", plain, "/303/other", true, std::nullopt, {"X-Trace"}, "GET"},
      {"307 elsewhere with a secret body", plain, "/307/other", true,
       "a body that holds credentials is not sent to another origin", {}, ""},
      {"308 elsewhere with a secret body", plain, "/308/other", true,
       "a body that holds credentials is not sent to another origin", {}, ""},
      {"https to http", tls, "/302/other", false, "a redirect from https to http is refused", {}, ""},
      {"https to http, 307", tls, "/307/other", false, "a redirect from https to http is refused", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = recorder.requests().size();
    hc::HttpRequest req{.method = "POST", .url = c.origin.base_url() + c.path, .headers = sent, .body = "{\"s\":1}"};
    req.body_holds_credentials = c.secret_body;
    auto res = run_async(hc::http_request(std::move(req)));
    if (c.error) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error(), fmt::format("error following redirect for url ({}{}): {}", c.origin.base_url(), c.path,
                                         *c.error));
      EXPECT_EQ(recorder.requests().size(), before) << "nothing reaches the other origin";
      continue;
    }
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->body, "landed " + c.method_there);
    const auto there = c.path.ends_with("/same") ? c.origin.requests().back() : recorder.requests().back();
    std::vector<std::string> arrived;
    for (const auto& name : all)
      if (there.header(name)) arrived.push_back(name);
    EXPECT_EQ(arrived, c.arrived);
    EXPECT_EQ(there.body, c.method_there == "POST" ? "{\"s\":1}" : "");
  }
}

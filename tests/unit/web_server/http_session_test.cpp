#include "platform/http_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

namespace hs = corvane::platform::http_server;
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// The session's side of an in-memory connection. Deadlines are not kept: every read here
// finds its octets or the end of the stream without waiting on a clock.
class TestConnection : public beast::test::stream {
 public:
  using unbounded_type = beast::test::stream;
  using beast::test::stream::stream;

  void expires_at(std::chrono::steady_clock::time_point) {}
  void expires_after(std::chrono::steady_clock::duration) {}
  beast::test::stream& unbounded() { return *this; }
  template <class Buffers>
  std::size_t try_write_some(const Buffers& buffers, beast::error_code& ec) {
    return write_some(buffers, ec);
  }
  // The client has sent all it will before the answer is read here.
  bool shutdown_send() { return true; }
};

// Echoes the method, target, every header in order and the whole body, so that two runs
// that differ in how the request was read differ in the answer.
asio::awaitable<hs::Response> echo(hs::Request req) {
  std::string text = req.method + " " + req.target + "\n";
  for (const auto& h : req.headers) text += h.name + ": " + h.value + "\n";
  text += "\n";
  for (;;) {
    auto c = co_await req.body->next(std::chrono::seconds(20));
    if (c.kind == hs::BodyChunk::Kind::Data) {
      text += c.data;
      continue;
    }
    if (c.kind != hs::BodyChunk::Kind::End) text += "<body ended: " + c.error + ">";
    break;
  }
  co_return hs::Response{200, {{"Content-Type", "text/plain"}}, std::move(text), {}};
}

// Serves one connection that receives `pieces` one after another, each once the session
// has taken all it could of the ones before, then the end of the stream; what the session
// wrote back. `read_size` bounds the octets each of its reads takes.
std::string serve(const std::vector<std::string>& pieces, std::size_t read_size = 0) {
  asio::io_context ioc;
  TestConnection server(ioc);
  beast::test::stream client(ioc);
  server.connect(client);
  if (read_size) server.read_size(read_size);
  const hs::Handler handler = echo;  // the session holds on to it and to the options
  const hs::Options options;
  bool ended = false;
  std::exception_ptr failure;
  asio::co_spawn(ioc, hs::session::run_session(server, handler, options, [](bool) {}), [&](std::exception_ptr e) {
    ended = true;
    failure = e;
  });
  ioc.poll();
  for (const auto& piece : pieces) {
    beast::error_code ignored;  // a session that has closed takes no more
    client.write_some(asio::buffer(piece), ignored);
    ioc.poll();
  }
  client.close();
  ioc.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(ended) << "the session did not end";
  if (failure) std::rethrow_exception(failure);
  return client.str();
}

struct SplitCase {
  const char* name;
  std::string request;
  const char* answer_starts;  // the answer's status line
};

std::vector<SplitCase> split_cases() {
  return {
      {"get with headers",
       "GET /status?x=1 HTTP/1.1\r\nHost: device.local\r\nAccept: */*\r\nX-Probe: a b\tc\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
      {"put with a body",
       "PUT /upload HTTP/1.1\r\nHost: d\r\nContent-Length: 11\r\nContent-Type: text/plain\r\n\r\nhello world",
       "HTTP/1.1 200 OK\r\n"},
      {"chunked body with an extension and a trailer",
       "POST /logs HTTP/1.1\r\nHost: d\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n6;part=2\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
      {"two requests in a row",
       "GET /a HTTP/1.1\r\nHost: d\r\n\r\nGET /b HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
      {"head over the limit",
       "GET / HTTP/1.1\r\nHost: d\r\nX-Long: " + std::string(hs::max_held_octets, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
}

}  // namespace

// The answer does not depend on how the request's octets arrive: split in two at every
// octet, or read one octet at a time, it is the answer to the whole request at once.
TEST(HttpSession, RequestsSplitAtEveryOctetGetTheSameAnswer) {
  for (const auto& c : split_cases()) {
    SCOPED_TRACE(c.name);
    const std::string whole = serve({c.request});
    ASSERT_TRUE(whole.starts_with(c.answer_starts)) << whole.substr(0, 200);
    EXPECT_EQ(serve({c.request}, 1), whole) << "read one octet at a time";
    for (std::size_t at = 1; at < c.request.size(); ++at) {
      const std::string answer = serve({c.request.substr(0, at), c.request.substr(at)});
      ASSERT_EQ(answer, whole) << "split after octet " << at;
    }
  }
}

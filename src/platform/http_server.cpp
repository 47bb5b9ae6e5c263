#include "platform/http_server.hpp"

#include "platform/async/time.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>

namespace corvane::platform::http_server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

constexpr std::string_view target = "corvane::platform::http_server";
constexpr auto tuple_awaitable = asio::as_tuple(use_awaitable);

using Parser = http::request_parser<http::buffer_body>;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The body of the request being served; valid only while its handler runs.
class SocketBody final : public BodyReader {
 public:
  SocketBody(tcp::socket& sock, beast::flat_buffer& buffer, Parser& parser, bool expect_continue)
      : sock_(&sock), buffer_(&buffer), parser_(&parser), expect_continue_(expect_continue) {}

  asio::awaitable<BodyChunk> next(std::chrono::steady_clock::duration limit) override {
    if (!sock_) co_return BodyChunk{BodyChunk::Kind::Error, {}, "the connection has been handed back"};
    if (failed_) co_return BodyChunk{BodyChunk::Kind::Error, {}, "the body already failed"};
    if (parser_->is_done()) co_return BodyChunk{BodyChunk::Kind::End, {}, {}};
    if (expect_continue_) {
      // The client waits for leave to send the body.
      expect_continue_ = false;
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(*sock_, asio::buffer(cont.data(), cont.size()), tuple_awaitable);
      if (ec) {
        failed_ = true;
        co_return BodyChunk{BodyChunk::Kind::Error, {}, ec.message()};
      }
    }
    for (;;) {
      auto& body = parser_->get().body();
      body.data = chunk_.data();
      body.size = chunk_.size();
      body.more = true;
      auto read = co_await async::with_timeout(http::async_read_some(*sock_, *buffer_, *parser_, tuple_awaitable),
                                               limit);
      if (!read) {
        failed_ = true;
        co_return BodyChunk{BodyChunk::Kind::TimedOut, {}, {}};
      }
      auto [ec, n] = *read;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        co_return BodyChunk{BodyChunk::Kind::Error, {}, ec.message()};
      }
      const size_t got = chunk_.size() - parser_->get().body().size;
      if (got > 0) co_return BodyChunk{BodyChunk::Kind::Data, std::string(chunk_.data(), got), {}};
      if (parser_->is_done()) co_return BodyChunk{BodyChunk::Kind::End, {}, {}};
    }
  }

  void detach() { sock_ = nullptr; }
  bool failed() const { return failed_; }

 private:
  tcp::socket* sock_;
  beast::flat_buffer* buffer_;
  Parser* parser_;
  bool expect_continue_;
  bool failed_ = false;
  std::array<char, 65536> chunk_{};
};

Request to_request(const Parser::value_type& head) {
  Request req;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  for (const auto& f : head) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  return req;
}

bool bodiless_status(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

http::response<http::string_body> to_beast(Response&& r, bool head_request, unsigned version) {
  bool ok = r.status >= 100 && r.status <= 999;
  for (const auto& h : r.headers) ok = ok && valid_header_name(h.name) && valid_header_value(h.value);
  if (!ok) {
    log::error(target, "Refusing to send an answer with an invalid status or header");
    r = Response{500, {}, "Failed to build response", {}};
  }
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  for (auto& h : r.headers) res.insert(h.name, h.value);
  if (bodiless_status(r.status)) return res;
  if (head_request && r.body.empty() && r.head_content_length) {
    res.content_length(*r.head_content_length);
    return res;
  }
  res.body() = std::move(r.body);
  res.prepare_payload();
  return res;
}

// After an answer that left the request body unread: stop sending, then read and drop
// what the client still sends for a short while, so that closing with unread octets
// does not reset the connection before the client has read the answer.
asio::awaitable<void> linger(tcp::socket& sock) {
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  std::array<char, 65536> sink;
  std::size_t dropped = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (dropped < (std::size_t{4} << 20)) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto r = co_await async::with_timeout(sock.async_read_some(asio::buffer(sink), tuple_awaitable), left);
    if (!r || std::get<0>(*r)) break;
    dropped += std::get<1>(*r);
  }
}

// Serves one connection until the client closes it, a request cannot be read, or an
// answer had to leave its request body unread.
asio::awaitable<void> run_connection(tcp::socket sock, Handler handler, Options options) {
  beast::flat_buffer buffer;
  for (;;) {
    Parser parser;
    parser.body_limit(boost::none);  // the routes that read a body bound it themselves
    auto head = co_await async::with_timeout(http::async_read_header(sock, buffer, parser, tuple_awaitable),
                                             options.head_timeout);
    if (!head) break;
    if (auto [ec, n] = *head; ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof)
        log::debug(target, "Dropping a connection: {}", ec.message());
      break;
    }
    const auto& msg = parser.get();
    const bool is_head = msg.method() == http::verb::head;
    const unsigned version = msg.version();
    bool keep_alive = msg.keep_alive();
    const auto expect = msg[http::field::expect];
    auto body = std::make_shared<SocketBody>(sock, buffer, parser, iequals(expect, "100-continue"));
    Request req = to_request(msg);
    req.body = body;
    Response r = co_await handler(std::move(req));
    body->detach();
    if (!parser.is_done() || body->failed()) keep_alive = false;

    auto res = to_beast(std::move(r), is_head, version);
    res.keep_alive(keep_alive);
    http::response_serializer<http::string_body> sr{res};
    auto [ec, n] = is_head ? co_await http::async_write_header(sock, sr, tuple_awaitable)
                           : co_await http::async_write(sock, sr, tuple_awaitable);
    if (ec) break;
    if (!keep_alive) {
      if (!parser.is_done()) co_await linger(sock);
      break;
    }
  }
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  sock.close(ignored);
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  for (unsigned char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && extra.find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

asio::awaitable<ServeError> serve(std::string address, std::uint16_t port, Handler handler, Options options) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(address, ec);
  if (ec) co_return ServeError{true, ec.message()};
  tcp::acceptor acceptor(ex);
  const tcp::endpoint endpoint(addr, port);
  if (acceptor.open(endpoint.protocol(), ec); ec) co_return ServeError{true, ec.message()};
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) co_return ServeError{true, ec.message()};
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) co_return ServeError{true, ec.message()};
  if (options.on_listening) options.on_listening(acceptor.local_endpoint().port());

  for (;;) {
    auto strand = new_strand();
    auto [aec, sock] = co_await acceptor.async_accept(strand, tuple_awaitable);
    if (aec) {
      // Out of descriptors or an aborted handshake: the listener itself is fine.
      if (aec == asio::error::operation_aborted || aec == asio::error::bad_descriptor || !acceptor.is_open())
        co_return ServeError{false, aec.message()};
      log::debug(target, "Accept failed: {}", aec.message());
      co_await async::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    spawn_on(strand, "http connection", run_connection(std::move(sock), handler, options));
  }
}

}  // namespace corvane::platform::http_server

/*
 * Serves scripted HTTP/1.1 answers from one background thread, over plain TCP or TLS, and records
 * each request it reads. The constructor finishes the TLS set-up before it starts the thread; the
 * thread then accepts a connection, reads one request, passes it to the handler and writes the
 * answer before it accepts the next. A mutex guards the recorded requests, so the test thread can
 * copy them while the server runs. The destructor wakes the loop, joins the thread and then closes
 * the connections left silent.
 */
#include "support/test_server.hpp"

#include "support/test_tls.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

namespace test_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Names match without regard to case, as in HTTP, and the first match in arrival order wins: with
// "X-A: 1" and then "x-a: 2", asking for X-A gives 1.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  return std::nullopt;
}

struct TestServer::Impl {
  Tls tls;
  Handler handler;
  asio::io_context ioc;
  // Port 0 lets the system pick a free port. The acceptor is already listening once constructed,
  // so port() works before the thread runs. It has to be declared after ioc, which it is built on.
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  asio::ssl::context ctx{asio::ssl::context::tls_server};
  std::thread thread;
  std::atomic<bool> stopping{false};
  mutable std::mutex m;
  std::vector<RecordedRequest> requests;
  std::vector<std::shared_ptr<tcp::socket>> held;  // silent connections, closed at the end

  // True means the connection stays open in held; false tells run() to close it.
  template <class Stream>
  bool serve(Stream& s, std::shared_ptr<tcp::socket> raw) {
    asio::streambuf buf;
    boost::system::error_code ec;
    asio::read_until(s, buf, "\r\n\r\n", ec);
    if (ec) return false;
    std::string data(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    const auto head_end = data.find("\r\n\r\n");
    RecordedRequest r;
    std::istringstream head(data.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream first(line);
    first >> r.method >> r.target;
    size_t length = 0;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
      if (strcasecmp(line.substr(0, colon).c_str(), "Content-Length") == 0) length = std::stoul(value);
    }
    // read_until can take in bytes past the blank line, so part of the body may be here already.
    // With a Content-Length of 10 and 4 bytes here, 6 are still to be read.
    r.body = data.substr(head_end + 4);
    if (r.body.size() < length) {
      std::string rest(length - r.body.size(), '\0');
      asio::read(s, asio::buffer(rest), ec);
      r.body += rest;
    }
    {
      // Recorded before the handler runs, so a client that has its answer finds its request in
      // requests().
      std::lock_guard lock(m);
      requests.push_back(r);
    }
    auto answer = handler(r);
    if (!answer) {
      std::lock_guard lock(m);
      // The shared pointer keeps the socket open after run() drops its own; without it the client
      // would see a close instead of silence.
      held.push_back(raw);
      return true;
    }
    asio::write(s, asio::buffer(*answer), ec);
    return false;
  }

  void run() {
    while (!stopping) {
      auto sock = std::make_shared<tcp::socket>(ioc);
      boost::system::error_code ec;
      acceptor.accept(*sock, ec);
      // The destructor's own connection arrives here too; stopping is set before it connects, so
      // it is not served.
      if (ec || stopping) break;
      if (tls == Tls::Off) {
        if (!serve(*sock, sock)) sock->close(ec);
        continue;
      }
      auto stream = std::make_shared<asio::ssl::stream<tcp::socket&>>(*sock, ctx);
      stream->handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;
      if (!serve(*stream, sock)) {
        stream->shutdown(ec);
        sock->close(ec);
      }
    }
  }
};

TestServer::TestServer(Tls tls, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->tls = tls;
  impl_->handler = std::move(handler);
  if (tls != Tls::Off) {
    const auto& ca = test_ca();
    impl_->ctx.use_certificate_chain_file(tls == Tls::On ? ca.server_cert : ca.wrong_host_cert);
    impl_->ctx.use_private_key_file(tls == Tls::On ? ca.server_key : ca.wrong_host_key, asio::ssl::context::pem);
  }
  impl_->thread = std::thread([this] { impl_->run(); });
}

TestServer::~TestServer() {
  impl_->stopping = true;
  boost::system::error_code ec;
  // Wake the blocking accept with a connection of our own.
  tcp::socket poke(impl_->ioc);
  poke.connect(impl_->acceptor.local_endpoint(), ec);
  impl_->thread.join();
  std::lock_guard lock(impl_->m);
  for (auto& s : impl_->held) s->close(ec);
}

std::uint16_t TestServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string TestServer::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->tls == Tls::Off ? "http" : "https", port());
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->requests;
}

std::string TestServer::reply(int status, const std::string& body, const std::string& extra_headers) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, body.size(),
                     extra_headers, body);
}

}  // namespace test_support

#pragma once
// A scripted web-socket server on 127.0.0.1 for tests. Each accepted connection is a
// `WsPeer` driven with blocking calls from the test thread; reads are bounded by a
// socket time-out so that a test never hangs. Beast answers pings only while a read
// is in progress, so a peer that does not read does not answer pings.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

namespace ws_asio = boost::asio;
namespace ws_beast = boost::beast;

struct WsFrame {
  bool text = true;
  std::string data;
};

class WsPeer {
 public:
  WsPeer(ws_asio::ip::tcp::socket socket, std::string target)
      : ws_(std::move(socket)), target_(std::move(target)) {}

  void start() {
    ws_.control_callback([this](ws_beast::websocket::frame_type kind, ws_beast::string_view payload) {
      if (kind == ws_beast::websocket::frame_type::ping) pings_.push_back(std::string(payload));
      if (kind == ws_beast::websocket::frame_type::pong) pongs_.push_back(std::string(payload));
    });
  }

  const std::string& target() const { return target_; }
  ws_beast::websocket::stream<ws_asio::ip::tcp::socket>& stream() { return ws_; }

  // The next data frame, or the error that ended the read (time-out included).
  std::optional<WsFrame> read(boost::system::error_code* error = nullptr) {
    ws_beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (error) *error = ec;
    if (ec) return std::nullopt;
    return WsFrame{ws_.got_text(), ws_beast::buffers_to_string(buffer.data())};
  }

  bool write(const std::string& data, bool text = true) {
    boost::system::error_code ec;
    ws_.text(text);
    ws_.write(ws_asio::buffer(data), ec);
    return !ec;
  }
  bool ping(const std::string& payload = {}) {
    boost::system::error_code ec;
    ws_.ping(ws_beast::websocket::ping_data(payload.data(), payload.size()), ec);
    return !ec;
  }
  bool pong(const std::string& payload = {}) {
    boost::system::error_code ec;
    ws_.pong(ws_beast::websocket::ping_data(payload.data(), payload.size()), ec);
    return !ec;
  }
  // Sends a close frame without waiting for the answer; a code of 0 sends one without
  // code and reason.
  bool send_close(const std::string& reason = {}, std::uint16_t code = 1000) {
    boost::system::error_code ec;
    ws_beast::websocket::close_reason cr;
    if (code != 0) {
      cr.code = code;
      cr.reason = reason;
    }
    ws_.close(cr, ec);
    return !ec;
  }
  // Closes the TCP connection without a closing handshake.
  void abort() {
    boost::system::error_code ec;
    ws_.next_layer().close(ec);
  }

  // Pings and pongs seen by reads so far (read() runs the callback).
  const std::vector<std::string>& pings() const { return pings_; }
  const std::vector<std::string>& pongs() const { return pongs_; }

 private:
  ws_beast::websocket::stream<ws_asio::ip::tcp::socket> ws_;
  std::string target_;
  std::vector<std::string> pings_;
  std::vector<std::string> pongs_;
};

struct WsServerOptions {
  unsigned refuse_status = 0;   // answer the upgrade with this HTTP status instead
  bool skip_handshake = false;  // accept TCP and never answer the upgrade
};

class WsServer {
 public:
  using Options = WsServerOptions;

  explicit WsServer(Options options = {}) : options_(options), acceptor_(ioc_) {
    ws_asio::ip::tcp::endpoint ep(ws_asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(ws_asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& target = "/") const {
    return "ws://127.0.0.1:" + std::to_string(port()) + target;
  }

  // Waits for the next connection and completes its upgrade; nullptr when none came in time.
  std::unique_ptr<WsPeer> accept(std::chrono::milliseconds wait = std::chrono::seconds(20),
                                 std::chrono::milliseconds read_timeout = std::chrono::seconds(20)) {
    pollfd pfd{acceptor_.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(wait.count())) != 1) return nullptr;
    ws_asio::ip::tcp::socket socket(ioc_);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    if (ec) return nullptr;
    timeval tv{static_cast<time_t>(read_timeout.count() / 1000),
               static_cast<suseconds_t>((read_timeout.count() % 1000) * 1000)};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (options_.skip_handshake) {
      held_.push_back(std::move(socket));
      return std::make_unique<WsPeer>(ws_asio::ip::tcp::socket(ioc_), std::string());
    }
    ws_beast::flat_buffer buffer;
    ws_beast::http::request<ws_beast::http::string_body> req;
    ws_beast::http::read(socket, buffer, req, ec);
    if (ec) return nullptr;
    std::string target(req.target());
    if (options_.refuse_status != 0) {
      ws_beast::http::response<ws_beast::http::string_body> res{
          static_cast<ws_beast::http::status>(options_.refuse_status), req.version()};
      res.body() = "refused";
      res.prepare_payload();
      ws_beast::http::write(socket, res, ec);
      socket.close(ec);
      return std::make_unique<WsPeer>(ws_asio::ip::tcp::socket(ioc_), target);
    }
    auto peer = std::make_unique<WsPeer>(std::move(socket), target);
    peer->stream().accept(req, ec);
    if (ec) return nullptr;
    peer->start();
    return peer;
  }

 private:
  Options options_;
  ws_asio::io_context ioc_;
  ws_asio::ip::tcp::acceptor acceptor_;
  std::vector<ws_asio::ip::tcp::socket> held_;
};

}  // namespace test_support

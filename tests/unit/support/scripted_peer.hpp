#pragma once
// A loopback TCP peer that runs a script on every connection it accepts, each on a
// thread of its own, to stall a client at a chosen step or feed it slowly.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace test_support {

class ScriptedPeer {
 public:
  using tcp = boost::asio::ip::tcp;
  using Script = std::function<void(tcp::socket&)>;

  explicit ScriptedPeer(Script script) : script_(std::move(script)) {
    acceptor_.listen();
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedPeer() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket poke(ioc_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    for (auto& t : sessions_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Reads the request head.
  static void read_request(tcp::socket& s) {
    boost::asio::streambuf buf;
    boost::system::error_code ec;
    boost::asio::read_until(s, buf, "\r\n\r\n", ec);
  }
  // Reads and ignores everything until the client closes the connection.
  static void drain(tcp::socket& s) {
    char data[4096];
    boost::system::error_code ec;
    while (!ec) s.read_some(boost::asio::buffer(data), ec);
  }

 private:
  void run() {
    for (;;) {
      auto client = std::make_shared<tcp::socket>(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(*client, ec);
      if (ec || stopping_) return;
      sessions_.emplace_back([this, client] { script_(*client); });
    }
  }
  Script script_;
  boost::asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread_;
  std::vector<std::thread> sessions_;
  std::atomic<bool> stopping_{false};
};


}  // namespace test_support

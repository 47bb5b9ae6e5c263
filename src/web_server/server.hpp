#pragma once
// The device's local web server: the embedded interface, the app list, the online
// state and the header logo, on one plain HTTP port.
#include "parts/cc/cc_global.hpp"
#include "platform/http_server.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::web_server {

namespace asio = boost::asio;
using platform::http_server::Request;
using platform::http_server::Response;
using parts::cc::cc_global::SharedConnectionMode;

class WebServer {
 public:
  WebServer(std::string address, std::uint16_t port, SharedConnectionMode mode)
      : address_(std::move(address)), port_(port), mode_(std::move(mode)) {}

  // Binds the listen address and serves until the server fails; a bind failure is
  // written to standard error and ends only this task.
  static asio::awaitable<void> start(std::shared_ptr<WebServer> self);
  static asio::awaitable<Response> handle_request(Request req, SharedConnectionMode mode);

  std::string listen_address() const;
  const SharedConnectionMode& mode() const { return mode_; }

 private:
  std::string address_;
  std::uint16_t port_;
  SharedConnectionMode mode_;
};

// An error answer: the status, "text/plain; charset=utf-8" and the fixed text.
Response plain(unsigned status, std::string_view text);

// The path of a request target as received: no decoding, no query; empty without a path.
std::string request_path(std::string_view target);
// Content-Type of an embedded file, by the text after the last "." of its path.
std::string_view content_type_for(std::string_view path);
// True when every character is printable ASCII (0x20 to 0x7E) or a tab.
bool visible_ascii(std::string_view s);

}  // namespace corvane::web_server

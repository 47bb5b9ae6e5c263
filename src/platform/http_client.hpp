#pragma once
// A small HTTP/1.1 client: one connection per request, TLS through the process's
// client context, proxies from the environment, redirects and a per-request time-out.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::platform::http_client {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The bound of a request that sets none of its own: a peer that accepts and never
// answers must not hold its caller for ever.
inline constexpr std::chrono::milliseconds default_timeout{std::chrono::seconds(30)};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent in this order, after Host
  std::string body;
  // The whole exchange: resolve, connect, TLS, write and the complete answer, redirects included.
  std::chrono::milliseconds timeout = default_timeout;
  bool follow_redirects = true;                      // at most max_redirects
  std::size_t body_limit = std::size_t{512} << 20;
};

struct HttpResponse {
  unsigned status = 0;
  Headers headers;
  std::string body;
  std::string url;  // the final URL, after redirects

  // The first header of that name (case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

inline constexpr int max_redirects = 10;

// Performs the request. A transport failure (no connection, TLS, time-out, a
// malformed answer) is the error text; any HTTP status is a response.
boost::asio::awaitable<std::expected<HttpResponse, std::string>> http_request(HttpRequest request);

// The standard reason phrase of a status code ("Not Found" for 404).
std::string_view reason_phrase(unsigned status);

// The proxy URL for a request URL from the proxy variables, or nullopt for a direct
// connection. Exposed for tests.
std::optional<std::string> proxy_for(std::string_view scheme, std::string_view host);

// True when NO_PROXY (or no_proxy) says to connect to `host` directly.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

}  // namespace corvane::platform::http_client

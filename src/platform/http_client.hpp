#pragma once
// A small HTTP/1.1 client: one connection per request, TLS through the process's
// client context, proxies from the environment, redirects and a per-request time-out.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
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

// The body bound of a request that sets none of its own.
inline constexpr std::size_t default_body_limit = std::size_t{1} << 20;
// The most a response head may take; trailers are held to the same bound.
inline constexpr std::size_t max_head_bytes = 64 * 1024;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent in this order, after Host
  std::string body;
  // The whole exchange: resolve, connect, TLS, write and the complete answer, redirects included.
  std::chrono::milliseconds timeout = default_timeout;
  bool follow_redirects = true;                      // at most max_redirects
  // Reading stops as soon as the body grows past this many bytes; a caller that expects
  // more than a small JSON answer says how much.
  std::size_t body_limit = default_body_limit;
  // When the head has arrived and the body then fails (or outgrows `body_limit`), answer
  // with the head and `body_error` instead of an error.
  bool keep_head_on_body_error = false;
  // Asked for room before the body is read: for its declared length (`whole`), or for
  // the first `body_step` bytes of a body without one, and then again before such a
  // body grows past the room given so far. True once the caller can hold that many
  // bytes; false stops the reading (a body error). Unset: the body is read without asking.
  std::function<boost::asio::awaitable<bool>(std::size_t bytes, bool whole)> body_room;
  // When set, the body is bounded by progress instead of by `timeout`: reading it fails
  // only once no byte has arrived for this long. `timeout` still bounds everything up to
  // the end of the answer's head (and across redirects).
  std::optional<std::chrono::milliseconds> body_idle_timeout;
  // The body carries a credential (the agent's secret): a redirect that would send it
  // to another origin fails instead of being followed.
  bool body_holds_credentials = false;
};

// How far a body without a declared length grows between two questions for room.
inline constexpr std::size_t body_step = 64 * 1024;

struct HttpResponse {
  unsigned status = 0;
  Headers headers;
  std::string body;
  std::string url;  // the final URL, after redirects
  // Why the body could not be read; only with `keep_head_on_body_error`.
  std::optional<std::string> body_error;

  // The first header of that name (case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

// At most this many redirects are followed. A redirect to another origin (scheme, host
// and port) drops the credential headers (Authorization, Cookie, Proxy-Authorization,
// Agent-Id and Agent-Secret); one from https to http is refused as a failed request.
inline constexpr int max_redirects = 10;

// Performs the request. A request that cannot be built (a URL, method, header name or
// value that is not valid) or a transport failure (no connection, TLS, time-out, a
// malformed answer) is the error text; any HTTP status is a response. Header names are
// given as the peer wrote them, in the order received.
boost::asio::awaitable<std::expected<HttpResponse, std::string>> http_request(HttpRequest request);

// The standard reason phrase of a status code ("Not Found" for 404).
std::string_view reason_phrase(unsigned status);

// The proxy URL for a request URL from the proxy variables, or nullopt for a direct
// connection. Exposed for tests.
std::optional<std::string> proxy_for(std::string_view scheme, std::string_view host);

// True when NO_PROXY (or no_proxy) says to connect to `host` directly.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

}  // namespace corvane::platform::http_client

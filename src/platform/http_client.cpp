#include "platform/http_client.hpp"

#include "platform/async/time.hpp"
#include "platform/base64.hpp"
#include "platform/flex_stream.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/http_syntax.hpp"
#include "platform/text.hpp"
#include "platform/tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <variant>

namespace corvane::platform::http_client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

constexpr std::string_view target = log::http_client_target;

using text::ascii_iequals;
using text::ascii_lower;

// An empty variable counts as unset, so an empty HTTPS_PROXY still lets https_proxy apply. The
// value is copied because later changes to the environment may overwrite what getenv returned.
std::optional<std::string> env(const char* upper, const char* lower_name) {
  for (const char* name : {upper, lower_name}) {
    const char* v = std::getenv(name);
    if (v && *v) return std::string(v);
  }
  return std::nullopt;
}

struct Endpoint {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  std::string port;
  std::string target;  // origin-form path and query
  // Still percent-encoded; basic_auth decodes it. Only a proxy's userinfo is turned into a header,
  // the one in a request URL is not.
  std::string userinfo;
};

std::expected<Endpoint, std::string> parse_endpoint(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected(fmt::format("invalid URL {}: {}", text, parsed.error().message()));
  const auto& u = *parsed;
  Endpoint e;
  e.scheme = ascii_lower(u.scheme());
  if (e.scheme != "http" && e.scheme != "https")
    return std::unexpected(fmt::format("unsupported URL scheme {}", u.scheme()));
  if (!u.has_authority() || u.host().empty()) return std::unexpected(fmt::format("URL without host: {}", text));
  e.host = u.host_type() == boost::urls::host_type::ipv6 ? std::string(u.encoded_host_address())
                                                          : std::string(u.encoded_host());
  e.port = u.has_port() ? std::string(u.port()) : (e.scheme == "https" ? "443" : "80");
  e.target = std::string(u.encoded_path());
  if (e.target.empty()) e.target = "/";
  if (u.has_query()) {
    e.target += '?';
    e.target += std::string(u.encoded_query());
  }
  if (u.has_userinfo()) e.userinfo = std::string(u.encoded_userinfo());
  return e;
}

// Recognises an IPv6 address by its colon, which no other host form here contains. Host ::1 with
// scheme http and port 8080 gives [::1]:8080, while example.com with https and 443 gives just
// example.com.
std::string host_header(const Endpoint& e) {
  const bool v6 = e.host.find(':') != std::string::npos;
  std::string h = v6 ? "[" + e.host + "]" : e.host;
  const bool default_port = (e.scheme == "https" && e.port == "443") || (e.scheme == "http" && e.port == "80");
  if (!default_port) h += ":" + e.port;
  return h;
}

// Decoding comes first because a URL has to escape some characters: user:p%40ss must be encoded as
// user:p@ss.
std::string basic_auth(std::string_view userinfo) {
  const std::string plain = text::percent_decode(userinfo);
  return "Basic " + base64::encode(plain);
}

// One connection: plain TCP or TLS over TCP, possibly through a proxy tunnel.
struct Connection {
  // The buffer starts at its full size: Beast reads at most its free capacity (but at
  // least 512 bytes) at a time, so a buffer grown only to the head would read a body in
  // pieces of a few hundred bytes, with a system call and a timer for each.
  explicit Connection(const asio::any_io_executor& ex) : stream(ex) { buffer.reserve(max_head_bytes); }
  FlexStream stream;
  // Holds what is not parsed yet: a head, a chunk's own line or the trailers, never the body.
  beast::flat_buffer buffer{max_head_bytes};

  beast::tcp_stream& tcp() { return stream.next_layer(); }
  void set_deadline(Clock::time_point deadline) { tcp().expires_at(deadline); }
};

// Gives a stream timeout the same wording that open_tcp uses when the name lookup runs out of
// time.
std::string describe(const error_code& ec, std::string_view what) {
  if (ec == beast::error::timeout) return fmt::format("{}: operation timed out", what);
  return fmt::format("{}: {}", what, ec.message());
}

// The endpoint when `host` is an IP address and `port` a number; nullopt when a name
// lookup is needed.
std::optional<tcp::endpoint> address_literal(const std::string& host, const std::string& port) {
  error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  unsigned number = 0;
  const auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (perr != std::errc{} || end != port.data() + port.size() || number > 0xFFFF) return std::nullopt;
  return tcp::endpoint(address, static_cast<unsigned short>(number));
}

asio::awaitable<std::expected<void, std::string>> open_tcp(Connection& c, const std::string& host,
                                                           const std::string& port,
                                                           Clock::time_point deadline) {
  tcp::resolver::results_type results;
  if (auto literal = address_literal(host, port)) {
    // An address needs no lookup: no hand-off to the resolver's thread and back.
    results = tcp::resolver::results_type::create(*literal, host, port);
  } else {
    tcp::resolver resolver(name_lookup_context());
    auto r = co_await async::with_timeout(resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable)),
                                          deadline - Clock::now());
    if (!r) co_return std::unexpected(fmt::format("resolve {}: operation timed out", host));
    auto [rec, resolved] = std::move(*r);
    if (rec) co_return std::unexpected(describe(rec, fmt::format("resolve {}", host)));
    results = std::move(resolved);
  }
  c.set_deadline(deadline);
  auto [ec, ep] = co_await c.tcp().async_connect(results, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(describe(ec, fmt::format("connect to {}:{}", host, port)));
  c.tcp().socket().set_option(tcp::no_delay(true));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> start_tls(Connection& c, const std::string& host,
                                                            Clock::time_point deadline) {
  auto& secured = c.stream.start_tls(tls::client_context());
  if (!tls::prepare_connection(secured.native_handle(), host))
    co_return std::unexpected(fmt::format("TLS set-up for {} failed", host));
  c.set_deadline(deadline);
  auto [ec] = co_await secured.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(describe(ec, fmt::format("TLS handshake with {}", host)));
  co_return std::expected<void, std::string>{};
}

template <class Message>
asio::awaitable<error_code> write_message(Connection& c, Message& m) {
  auto [ec, n] = co_await http::async_write(c.stream, m, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

template <class Parser>
asio::awaitable<error_code> read_header(Connection& c, Parser& p) {
  auto [ec, n] = co_await http::async_read_header(c.stream, c.buffer, p, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

template <class Parser>
asio::awaitable<error_code> read_message(Connection& c, Parser& p) {
  auto [ec, n] = co_await http::async_read(c.stream, c.buffer, p, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// Opens the connection for `e`, directly or through the proxy the environment names.
// Returns whether requests must use the absolute form (plain HTTP through a proxy),
// and the Proxy-Authorization value for that case.
struct Route {
  bool absolute_form = false;
  std::string proxy_auth;
};

// Ends in one of three states: connected to the origin, connected to a proxy that expects absolute
// URLs, or inside a tunnel through the proxy. In the direct and tunnel cases the caller talks to
// the origin and sends the short target.
asio::awaitable<std::expected<Route, std::string>> open_route(Connection& c, const Endpoint& e,
                                                              Clock::time_point deadline) {
  Route route;
  const auto proxy_url = proxy_for(e.scheme, e.host);
  if (!proxy_url) {
    if (auto r = co_await open_tcp(c, e.host, e.port, deadline); !r) co_return std::unexpected(r.error());
    if (e.scheme == "https")
      if (auto r = co_await start_tls(c, e.host, deadline); !r) co_return std::unexpected(r.error());
    co_return route;
  }
  std::string proxy_text = *proxy_url;
  // Without a scheme, proxy.local:3128 would be parsed as a URL whose scheme is proxy.local.
  if (proxy_text.find("://") == std::string::npos) proxy_text = "http://" + proxy_text;
  auto proxy = parse_endpoint(proxy_text);
  if (!proxy) co_return std::unexpected(fmt::format("invalid proxy: {}", proxy.error()));
  // An https proxy gets past parse_endpoint but is refused here, because the link to the proxy
  // itself is plain TCP.
  if (proxy->scheme != "http") co_return std::unexpected(fmt::format("unsupported proxy scheme {}", proxy->scheme));
  if (auto r = co_await open_tcp(c, proxy->host, proxy->port, deadline); !r)
    co_return std::unexpected(fmt::format("proxy {}", r.error()));
  if (!proxy->userinfo.empty()) route.proxy_auth = basic_auth(proxy->userinfo);
  if (e.scheme == "http") {
    route.absolute_form = true;
    co_return route;
  }
  // HTTPS through the proxy: a CONNECT tunnel, then TLS with the origin inside it.
  const std::string authority = host_header(Endpoint{"https", e.host, e.port, "", ""}) +
                                (e.port == "443" ? ":443" : "");
  // CONNECT needs an explicit port, which host_header omits for 443, so it was added back above:
  // example.com:443, but example.com:8443 without a second port.
  http::request<http::empty_body> connect{http::verb::connect, authority, 11};
  connect.set(http::field::host, authority);
  if (!route.proxy_auth.empty()) connect.set(http::field::proxy_authorization, route.proxy_auth);
  c.set_deadline(deadline);
  if (auto ec = co_await write_message(c, connect)) co_return std::unexpected(describe(ec, "proxy CONNECT"));
  http::response_parser<http::empty_body> parser;
  // A successful CONNECT answer has no body. Without this the parser could wait for one until the
  // deadline, since what follows is the tunnel.
  parser.skip(true);
  if (auto ec = co_await read_message(c, parser)) co_return std::unexpected(describe(ec, "proxy CONNECT"));
  if (parser.get().result_int() != 200)
    co_return std::unexpected(fmt::format("proxy CONNECT answered {}", parser.get().result_int()));
  // The handshake names the origin, not the proxy, because the origin is at the far end of the
  // tunnel.
  if (auto r = co_await start_tls(c, e.host, deadline); !r) co_return std::unexpected(r.error());
  // The CONNECT has already delivered the credentials; left in place, exchange would send them on
  // to the origin.
  route.proxy_auth.clear();
  co_return route;
}

// Names the limit when that is the cause, so a caller can tell an oversized body from a broken
// connection.
std::string body_failure(const error_code& ec, std::size_t limit) {
  if (ec == http::error::body_limit) return fmt::format("response body larger than {} bytes", limit);
  return describe(ec, "read response body");
}

template <class Parser>
asio::awaitable<error_code> read_some(Connection& c, Parser& p) {
  auto [ec, n] = co_await http::async_read_some(c.stream, c.buffer, p, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// The rest of a message, each read bounded on its own: a peer fails it only by
// sending nothing for `idle`.
template <class Parser>
asio::awaitable<error_code> read_by_progress(Connection& c, Parser& p, std::chrono::milliseconds idle) {
  while (!p.is_done()) {
    c.tcp().expires_after(idle);
    if (auto ec = co_await read_some(c, p)) co_return ec;
  }
  co_return error_code{};
}

constexpr std::string_view no_room_for_body = "no room to hold the response body";

struct BodyOutcome {
  error_code ec;
  bool refused = false;  // the caller had no room for it
};

// Reads the body, asking the caller for room first when it wants to be asked: for the
// declared length at once, for a body without one step by step, so that a read (which
// adds at most what the connection buffer holds) never passes the room given.
template <class Parser>
asio::awaitable<BodyOutcome> read_body(Connection& c, Parser& parser, const HttpRequest& req) {
  if (!req.body_room) {
    const error_code ec = req.body_idle_timeout ? co_await read_by_progress(c, parser, *req.body_idle_timeout)
                                                : co_await read_message(c, parser);
    co_return BodyOutcome{ec};
  }
  if (parser.is_done()) co_return BodyOutcome{};
  const auto declared = parser.content_length();
  std::size_t room = declared ? static_cast<std::size_t>(*declared) : std::min(body_step, req.body_limit);
  const bool given = co_await req.body_room(room, declared.has_value());
  if (!given) co_return BodyOutcome{{}, true};
  while (!parser.is_done()) {
    const std::size_t held = parser.get().body().size();
    if (!declared && held + c.buffer.max_size() > room && room < req.body_limit) {
      room = std::min(held + c.buffer.max_size() + body_step, req.body_limit);
      const bool more = co_await req.body_room(room, false);
      if (!more) co_return BodyOutcome{{}, true};
    }
    if (req.body_idle_timeout) c.tcp().expires_after(*req.body_idle_timeout);
    if (auto ec = co_await read_some(c, parser)) co_return BodyOutcome{ec};
  }
  co_return BodyOutcome{};
}

// 100 and 103 announce that another answer follows. 101 does not: it ends the HTTP exchange by
// switching protocols, so it counts as final.
bool is_interim(unsigned status) { return status >= 100 && status <= 199 && status != 101; }

// Refuses what cannot be written as a request head.
std::expected<void, std::string> check_request(const HttpRequest& req) {
  if (!http_syntax::is_token(req.method)) return std::unexpected(fmt::format("invalid HTTP method {}", text::debug_quoted(req.method)));
  for (const auto& [name, value] : req.headers) {
    if (!http_syntax::is_token(name)) return std::unexpected(fmt::format("invalid header name {}", text::debug_quoted(name)));
    if (!http_syntax::is_field_value(value)) return std::unexpected(fmt::format("invalid value for header {}", name));
  }
  return {};
}

using RequestMessage = http::request<http::span_body<const char>>;
using ResponseParser = http::response_parser<http::string_body>;

// The request's message; its body is sent from the caller's buffer, not from a copy.
std::expected<void, std::string> build_message(RequestMessage& msg, const HttpRequest& req, const Endpoint& e,
                                               const std::string& url, const Route& route) {
  // Beast refuses some requests only while building them (a TRACE with a body, an
  // over-long field): that is an error of this request, not of its caller.
  try {
    msg.method_string(req.method);
    msg.target(route.absolute_form ? url : e.target);
    msg.version(11);
    msg.set(http::field::host, host_header(e));
    for (const auto& [name, value] : req.headers) msg.insert(name, value);
    if (!route.proxy_auth.empty()) msg.set(http::field::proxy_authorization, route.proxy_auth);
    msg.body() = http::span_body<const char>::value_type(req.body.data(), req.body.size());
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH")
      msg.prepare_payload();
  } catch (const std::exception& ex) {
    return std::unexpected(fmt::format("cannot build the request: {}", ex.what()));
  }
  return {};
}

// Reads the head of the final answer into `parser`. Interim answers (1xx other than 101)
// may come before it: each is read and dropped, and the deadline bounds how many can come.
asio::awaitable<error_code> read_final_head(Connection& c, std::optional<ResponseParser>& parser,
                                            const HttpRequest& req) {
  error_code ec;
  do {
    auto& next = parser.emplace();
    next.body_limit(req.body_limit);
    next.header_limit(static_cast<std::uint32_t>(max_head_bytes));
    if (req.method == "HEAD") next.skip(true);
    ec = co_await read_header(c, next);
  } while (!ec && is_interim(parser->get().result_int()));
  co_return ec;
}

// Reads the body after the head that ended with `head_ec`: nothing when it was read,
// the body's error when the caller keeps the head, or the request's error.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> read_answer_body(
    Connection& c, ResponseParser& parser, const HttpRequest& req, error_code head_ec) {
  using Outcome = std::expected<std::optional<std::string>, std::string>;
  // A declared length over the limit is refused with the head.
  if (head_ec == http::error::body_limit && req.keep_head_on_body_error)
    co_return Outcome(body_failure(head_ec, req.body_limit));
  if (head_ec) co_return std::unexpected(describe(head_ec, "read response"));
  const BodyOutcome body = co_await read_body(c, parser, req);
  if (body.refused) {
    if (!req.keep_head_on_body_error) co_return std::unexpected(std::string(no_room_for_body));
    co_return Outcome(std::string(no_room_for_body));
  }
  if (body.ec && !req.keep_head_on_body_error) co_return std::unexpected(describe(body.ec, "read response"));
  if (body.ec) co_return Outcome(body_failure(body.ec, req.body_limit));
  co_return Outcome(std::nullopt);
}

HttpResponse to_response(ResponseParser& parser, const std::string& url, std::optional<std::string> body_error) {
  HttpResponse res;
  res.url = url;
  auto& m = parser.get();
  res.status = m.result_int();
  for (const auto& f : m) res.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  res.body_error = std::move(body_error);
  if (!res.body_error) res.body = std::move(m.body());
  return res;
}

asio::awaitable<std::expected<HttpResponse, std::string>> exchange(const HttpRequest& req, const Endpoint& e,
                                                                   const std::string& url,
                                                                   Clock::time_point deadline) {
  if (auto ok = check_request(req); !ok) co_return std::unexpected(ok.error());
  Connection c(co_await asio::this_coro::executor);
  auto route = co_await open_route(c, e, deadline);
  if (!route) co_return std::unexpected(route.error());
  RequestMessage msg;
  if (auto built = build_message(msg, req, e, url, *route); !built) co_return std::unexpected(built.error());

  c.set_deadline(deadline);
  if (auto ec = co_await write_message(c, msg)) co_return std::unexpected(describe(ec, "send request"));
  std::optional<ResponseParser> parser;
  const error_code head_ec = co_await read_final_head(c, parser, req);
  auto body_error = co_await read_answer_body(c, *parser, req, head_ec);
  if (!body_error) co_return std::unexpected(std::move(body_error.error()));
  HttpResponse res = to_response(*parser, url, std::move(*body_error));
  // Best-effort close; the answer is complete.
  error_code ignored;
  c.tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return res;
}

// Other 3xx answers, such as 304, go back to the caller as they are.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> resolve_location(const std::string& base, std::string_view location) {
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *ref, out)) return std::nullopt;
  out.remove_fragment();
  return std::string(out.buffer());
}

bool same_origin(const Endpoint& a, const Endpoint& b) {
  return a.scheme == b.scheme && ascii_iequals(a.host, b.host) && a.port == b.port;
}

// The headers that carry a credential, dropped on a redirect to another origin.
bool is_credential_header(const std::pair<std::string, std::string>& h) {
  for (std::string_view name : {"Authorization", "Cookie", "Proxy-Authorization", "Agent-Id", "Agent-Secret"})
    if (ascii_iequals(h.first, name)) return true;
  return false;
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (ascii_iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host) {
  const std::string h = ascii_lower(host);
  size_t pos = 0;
  while (pos <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', pos);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    std::string entry = ascii_lower(text::trim(no_proxy.substr(pos, comma - pos)));
    pos = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // An entry may carry a port (host:port) for names; compare the host part only.
    if (entry.front() != '[' && std::count(entry.begin(), entry.end(), ':') == 1) entry = entry.substr(0, entry.find(':'));
    if (entry.front() == '[' && entry.find(']') != std::string::npos) entry = entry.substr(1, entry.find(']') - 1);
    if (entry.front() == '.') entry.erase(0, 1);
    if (h == entry) return true;
    if (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

// NO_PROXY is consulted first and overrides the rest; ALL_PROXY applies only when the variable for
// the scheme is unset or empty.
std::optional<std::string> proxy_for(std::string_view scheme, std::string_view host) {
  if (auto np = env("NO_PROXY", "no_proxy"); np && no_proxy_matches(*np, host)) return std::nullopt;
  std::optional<std::string> p = scheme == "https" ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
  if (!p) p = env("ALL_PROXY", "all_proxy");
  return p;
}

asio::awaitable<std::expected<HttpResponse, std::string>> http_request(HttpRequest req) {
  const Clock::time_point deadline = Clock::now() + req.timeout;

  std::string url = req.url;
  for (int redirects = 0;; ++redirects) {
    auto endpoint = parse_endpoint(url);
    if (!endpoint) co_return std::unexpected(endpoint.error());
    log::debug(target, "{} {}", req.method, url);
    auto res = co_await exchange(req, *endpoint, url, deadline);
    if (!res) co_return std::unexpected(fmt::format("error sending request for url ({}): {}", url, res.error()));
    if (!req.follow_redirects || !is_redirect(res->status)) co_return res;
    const auto location = res->header("Location");
    if (!location) co_return res;
    if (redirects >= max_redirects)
      co_return std::unexpected(fmt::format("error following redirect for url ({}): too many redirects", url));
    auto next = resolve_location(url, *location);
    if (!next) co_return std::unexpected(fmt::format("invalid redirect location {}", *location));
    auto next_endpoint = parse_endpoint(*next);
    if (!next_endpoint) co_return std::unexpected(next_endpoint.error());
    // What was sent over TLS is never sent again in clear text.
    if (endpoint->scheme == "https" && next_endpoint->scheme == "http")
      co_return std::unexpected(
          fmt::format("error following redirect for url ({}): a redirect from https to http is refused", url));
    // 303, and 301/302 after a POST, turn into a GET without a body.
    if (res->status == 303 || ((res->status == 301 || res->status == 302) && req.method == "POST")) {
      req.method = "GET";
      req.body.clear();
      std::erase_if(req.headers, [](const auto& h) {
        return ascii_iequals(h.first, "Content-Type") || ascii_iequals(h.first, "Content-Length");
      });
    }
    // Credentials stay with the origin they were meant for.
    if (!same_origin(*endpoint, *next_endpoint)) {
      if (req.body_holds_credentials && !req.body.empty())
        co_return std::unexpected(fmt::format(
            "error following redirect for url ({}): a body that holds credentials is not sent to another origin", url));
      std::erase_if(req.headers, is_credential_header);
    }
    url = *next;
  }
}

std::string_view reason_phrase(unsigned status) {
  const auto text = http::obsolete_reason(static_cast<http::status>(status));
  return {text.data(), text.size()};
}

}  // namespace corvane::platform::http_client

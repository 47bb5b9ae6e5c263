#include "web_server/server.hpp"

#include "platform/log.hpp"
#include "platform/text.hpp"
#include "web_server/apps.hpp"
#include "web_server/embedded.hpp"
#include "web_server/header_logo.hpp"

#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>

#include <cstdio>

namespace corvane::web_server {
namespace {

constexpr std::string_view target = "corvane::web_server";
namespace log = platform::log;

// The page as valid UTF-8, made once: every answer of "/" shares it.
const std::optional<std::string>& index_text() {
  static const std::optional<std::string> text = []() -> std::optional<std::string> {
    if (auto file = BUILD_DIR.get_file("index.html")) return platform::text::lossy_utf8(*file);
    return std::nullopt;
  }();
  return text;
}

// A 200 answer pointing at octets that live as long as the program; a Content-Type
// header when one is given.
Response shared_answer(std::string_view content_type, std::string_view bytes) {
  Response r;
  if (!content_type.empty()) r.headers.push_back({"Content-Type", std::string(content_type)});
  r.shared_body = platform::http_server::SharedBody{nullptr, bytes};
  return r;
}

}  // namespace

Response plain(unsigned status, std::string_view text) {
  return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string(text), {}};
}

std::string request_path(std::string_view t) {
  namespace urls = boost::urls;
  if (auto origin = urls::parse_origin_form(t)) return std::string(origin->encoded_path());
  // A path the URL rules refuse (a stray "%", raw octets) is still a path as received.
  if (t.starts_with('/')) return std::string(t.substr(0, t.find('?')));
  // Authority form ("host:80") names no path, though it also reads as a scheme and a path.
  if (urls::parse_authority(t)) return {};
  if (auto absolute = urls::parse_absolute_uri(t)) return std::string(absolute->encoded_path());
  return {};
}

std::string_view content_type_for(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  if (ext == "js") return "application/javascript";
  if (ext == "css") return "text/css";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "html") return "text/html";
  if (ext == "json") return "application/json";
  return "application/octet-stream";
}

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

std::string WebServer::listen_address() const { return fmt::format("{}:{}", address_, port_); }

asio::awaitable<void> WebServer::start(std::shared_ptr<WebServer> self) {
  auto mode = self->mode_;
  auto handler = [mode](Request req) { return handle_request(std::move(req), mode); };
  platform::http_server::ServeError err;
  try {
    err = co_await platform::http_server::serve(self->address_, self->port_, std::move(handler));
  } catch (const std::exception& e) {
    // A fault of the server itself ends it like any other serving error.
    err = platform::http_server::ServeError{false, e.what()};
  }
  if (err.bind) {
    std::fprintf(stderr, "error binding to %s: %s\n", self->listen_address().c_str(), err.text.c_str());
    std::fflush(stderr);
  } else {
    log::error(target, "Web server error: {}", err.text);
  }
}

// g++ 12 takes the coroutine frame's own operator delete, reached through the inlined
// destructors of the answers, for a mismatched one: a false report.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {

// An answer made without waiting. Its small frame is one the workers recycle; a frame
// that held every route's awaits (over a kilobyte) came from the heap for each request.
asio::awaitable<Response> answered(Response r) { co_return r; }

// The routes that wait: on the connection mode, the engine or the file system.
asio::awaitable<Response> waiting_route(Request req, std::string path, SharedConnectionMode mode) {
  if (path == "/apps") co_return co_await serve_apps(req);
  if (path == "/state") {
    const auto now = co_await mode->get();
    co_return Response{
        200, {}, now == parts::cc::cc_global::ConnectionMode::Online ? R"({"state":"online"})" : R"({"state":"offline"})",
        {}};
  }
  if (req.method == "GET" || req.method == "HEAD") co_return co_await serve_header_logo(req);
  if (req.method == "POST" || req.method == "PUT") co_return co_await accept_header_logo(std::move(req));
  if (req.method == "DELETE") co_return co_await delete_header_logo();
  co_return plain(405, "Method not allowed");
}

}  // namespace

asio::awaitable<Response> WebServer::handle_request(Request req, SharedConnectionMode mode) {
  std::string path = request_path(req.target);
  if (path == "/apps" || path == "/state" || path == "/device-assets/header-logo")
    return waiting_route(std::move(req), std::move(path), std::move(mode));
  if (path == "/") {
    if (const auto& index = index_text()) return answered(shared_answer({}, *index));
    log::error(target, "Error reading index.html");
    return answered(Response{500, {}, "Internal Server Error", {}});
  }
  const std::string_view rel = std::string_view(path).starts_with('/') ? std::string_view(path).substr(1) : path;
  if (auto file = BUILD_DIR.get_file(rel)) return answered(shared_answer(content_type_for(path), *file));
  log::error(target, "File not found: {}", path);
  return answered(Response{404, {}, "Not Found", {}});
}
#pragma GCC diagnostic pop

}  // namespace corvane::web_server

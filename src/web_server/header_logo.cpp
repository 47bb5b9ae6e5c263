/*
 * Serves, removes and replaces the header logo, leaving storage to the assets functions and
 * turning their results into HTTP answers. Serving relies on the hash and type stored with the
 * image, while an upload answers with the same kind of details for the new one. Failures to remove
 * or store are logged in debug form, and the client gets a shorter text.
 */
#include "web_server/header_logo.hpp"

#include "parts/assets.hpp"
#include "platform/log.hpp"
#include "web_server/server.hpp"

#include <boost/json.hpp>

namespace corvane::web_server {
namespace {

namespace assets = parts::assets;
namespace log = platform::log;
namespace json = boost::json;
using platform::http_server::parse_content_length;
using platform::http_server::valid_header_value;

constexpr std::string_view target = "corvane::web_server";
constexpr std::string_view assets_target = "corvane::parts::assets";

}  // namespace

asio::awaitable<Response> serve_header_logo(const Request& req) {
  auto loaded = co_await assets::load_header_logo();
  if (!loaded) co_return plain(404, "No header logo set");
  auto& [entry, content] = *loaded;
  const std::string etag = "\"" + entry.sha256 + "\"";
  // Header values come from the stored manifest: refuse to send them when unfit.
  if (!valid_header_value(etag) || !valid_header_value(entry.mime)) co_return Response{200, {}, {}, {}};
  const auto inm = req.header("If-None-Match");
  // The whole header value has to equal the tag. A list, "*" or a W/ prefix does not match here,
  // unlike in etag_matches, and gets the full answer.
  if (inm && visible_ascii(*inm) && *inm == etag) co_return Response{304, {{"ETag", etag}}, {}, {}};
  Response r{200,
             {{"Content-Type", entry.mime},
              {"X-Content-Type-Options", "nosniff"},
              {"Content-Disposition", "inline"},
              {"Cache-Control", "no-cache"},
              {"ETag", etag}},
             {},
             {}};
  // HEAD reports the size that GET would send, without attaching the bytes.
  if (req.method == "HEAD") {
    r.head_content_length = content->size();
  } else {
    // The answer shares the loaded copy with every other answer of the same file.
    const std::string_view bytes(*content);
    // The view has to be taken before the move empties the pointer. It stays valid because the
    // moved pointer keeps the same string alive.
    r.shared_body = platform::http_server::SharedBody{std::move(content), bytes};
  }
  co_return r;
}

asio::awaitable<Response> delete_header_logo() {
  auto removed = co_await assets::remove_header_logo();
  if (!removed) {
    log::error(assets_target, "Could not remove the header logo: {}", removed.error().debug());
    co_return plain(500, "Could not remove the image");
  }
  // Having no logo to remove is still a success, told apart only by "removed".
  co_return Response{200,
                     {{"Content-Type", "application/json"}},
                     *removed ? R"({"ok":true,"removed":true})" : R"({"ok":true,"removed":false})",
                     {}};
}

asio::awaitable<Response> accept_header_logo(Request req) {
  if (const auto cl = req.header("content-length")) {
    // A declared size equal to the limit passes. Without a parseable length, the decision is left
    // to store_header_logo.
    if (const auto n = parse_content_length(*cl); n && *n > assets::max_asset_bytes)
      co_return plain(413, "Image exceeds the maximum upload size");
  }
  auto body = std::move(req.body);
  // Releases the rest of the request before the wait for storage; the body has to be moved out
  // first.
  req = Request{};
  auto stored = co_await assets::store_header_logo(*body);
  if (!stored) {
    log::warn(target, "Header logo upload rejected: {}", stored.error().debug());
    co_return plain(stored.error().status(), stored.error().display());
  }
  json::object o;
  o["bytes"] = stored->bytes;
  o["mime"] = stored->mime;
  o["ok"] = true;
  o["sha256"] = stored->sha256;
  o["uploadedAt"] = stored->uploaded_at;
  co_return Response{200, {{"Content-Type", "application/json"}}, json::serialize(o), {}};
}

}  // namespace corvane::web_server

/*
 * Builds the app list from container labels and answers conditional requests for it. serve_apps
 * has get_visible_apps_json ask Docker for the containers and write the JSON body, then hands that
 * body to apps_answer. The body is built anew for each request and its entity tag is a hash of its
 * bytes, so a matching If-None-Match saves the transfer but not the work. Containers with unusable
 * labels are logged and left out, while a failed Docker call ends in a 500 answer.
 */
#include "web_server/apps.hpp"

#include "parts/assets.hpp"
#include "parts/config.hpp"
#include "platform/crypto.hpp"
#include "platform/docker_client.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "web_server/server.hpp"

#include <boost/json.hpp>

namespace corvane::web_server {
namespace {

namespace log = platform::log;
namespace json = boost::json;
constexpr std::string_view target = "corvane::web_server";

}  // namespace

std::optional<AppInfo> parse_app_labels(const Labels& labels) {
  const auto url = labels.find("kvt.app.appUrl");
  if (url == labels.end()) return std::nullopt;
  const auto visible = labels.find("kvt.app.isVisible");
  if (visible == labels.end()) return std::nullopt;
  const auto name = labels.find("kvt.app.appName");
  const auto icon = labels.find("kvt.app.appIcon");
  // Only the exact text "true" makes an app visible; "True" or "1" gives false, and the entry is
  // still returned. The defaults replace absent labels, so a label that is present but empty stays
  // empty.
  return AppInfo{url->second, visible->second == "true", name == labels.end() ? "Unnamed" : name->second,
                 icon == labels.end() ? "none" : icon->second};
}

// entity_tag hashes these bytes, so equal data has to serialize equally. Apps with isVisible false
// are listed too, and the given order is kept, so a changed container order changes the tag.
std::string apps_document(std::string_view device_name, const std::vector<AppInfo>& apps) {
  // Boost.JSON keeps insertion order, so members are inserted in byte order.
  json::array list;
  for (const auto& a : apps) {
    json::object o;
    o["appIcon"] = a.app_icon;
    o["appUrl"] = a.app_url;
    o["isVisible"] = a.is_visible;
    o["name"] = a.name;
    list.push_back(std::move(o));
  }
  json::object inner;
  inner["deviceName"] = device_name;
  inner["list"] = std::move(list);
  json::object doc;
  doc["apps"] = std::move(inner);
  return json::serialize(doc);
}

std::string entity_tag(std::string_view body) {
  return "\"" + platform::text::to_hex(platform::crypto::sha256(body)) + "\"";
}

// For the value "a", W/"b" and the tag "b", quotes included, the first piece differs, the search
// resumes after the comma, and the second piece loses its W/ and matches.
bool etag_matches(std::string_view value, std::string_view tag) {
  size_t start = 0;
  for (;;) {
    const size_t comma = value.find(',', start);
    // A length for substr, not a position; without a further comma, npos takes the rest.
    const auto end = comma == std::string_view::npos ? std::string_view::npos : comma - start;
    const std::string_view piece = platform::text::trim(value.substr(start, end));
    if (piece == "*") return true;
    std::string_view rest = piece;
    while (rest.starts_with("W/")) rest.remove_prefix(2);
    if (rest == tag) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

platform::http_server::Response apps_answer(std::string body, std::optional<std::string_view> if_none_match) {
  const std::string tag = entity_tag(body);
  // A missing header, or one that visible_ascii refuses, becomes an empty value, which cannot
  // match a quoted tag and so leads to the full 200 answer.
  const std::string_view inm = if_none_match && visible_ascii(*if_none_match) ? *if_none_match : std::string_view();
  if (etag_matches(inm, tag)) return {304, {{"Cache-Control", "no-cache"}, {"ETag", tag}}, {}, {}};
  return {200,
          {{"Content-Type", "application/json"}, {"Cache-Control", "no-cache"}, {"ETag", tag}},
          std::move(body),
          {}};
}

namespace {

// Debug forms in log lines: an optional list of texts, and a label map.
std::string names_debug(const json::value* names) {
  // A missing value and one that is not an array both print as None.
  const auto* list = names ? names->if_array() : nullptr;
  if (!list) return "None";
  std::string out = "Some([";
  bool first = true;
  for (const auto& n : *list) {
    if (!first) out += ", ";
    first = false;
    out += n.is_string() ? platform::text::debug_quoted(std::string_view(n.get_string())) : json::serialize(n);
  }
  return out + "])";
}

std::string labels_debug(const Labels& labels) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out += ", ";
    first = false;
    out += platform::text::debug_quoted(k) + ": " + platform::text::debug_quoted(v);
  }
  return out + "}";
}

}  // namespace

std::vector<AppInfo> collect_apps(const json::array& containers) {
  std::vector<AppInfo> apps;
  for (const auto& c : containers) {
    const auto* o = c.if_object();
    const json::value* labels_value = o ? o->if_contains("Labels") : nullptr;
    const auto* labels_object = labels_value ? labels_value->if_object() : nullptr;
    // Covers an entry that is no object, one without Labels, and Labels that are null or of
    // another type.
    if (!labels_object) {
      log::error(target, "Container skipped (no labels): {}", names_debug(o ? o->if_contains("Names") : nullptr));
      continue;
    }
    // Values that are not strings are dropped here, so a numeric "kvt.app.appUrl" counts as
    // missing below.
    Labels labels;
    for (const auto& kv : *labels_object)
      if (kv.value().is_string()) labels.emplace(std::string(kv.key()), std::string(kv.value().get_string()));
    auto app = parse_app_labels(labels);
    if (!app) {
      log::error(target, "Container skipped due to missing required labels: {}", labels_debug(labels));
      continue;
    }
    apps.push_back(std::move(*app));
  }
  return apps;
}

asio::awaitable<std::expected<std::string, std::string>> get_visible_apps_json() {
  namespace docker = platform::docker_client;
  auto client = docker::DockerClient::connect_with_local_defaults();
  if (!client) co_return std::unexpected(fmt::format("Failed to connect to Docker: {}", client.error().display()));
  auto list = co_await client->list_containers(false);
  if (!list) co_return std::unexpected(fmt::format("Failed to list containers: {}", list.error().display()));
  const auto apps = collect_apps(*list);
  auto read_name = [] { return parts::config::AgentConfig::read().get_device_name(); };
  const auto name = co_await platform::run_blocking(std::move(read_name));
  // An absent device name does not fail the request: a fixed name is sent instead.
  co_return apps_document(name ? *name : "Vornalt", apps);
}

asio::awaitable<platform::http_server::Response> serve_apps(const platform::http_server::Request& req) {
  auto body = co_await get_visible_apps_json();
  if (!body) {
    log::error(target, "{}", body.error());
    co_return plain(500, "Failed to fetch app info");
  }
  co_return apps_answer(std::move(*body), req.header("If-None-Match"));
}

}  // namespace corvane::web_server

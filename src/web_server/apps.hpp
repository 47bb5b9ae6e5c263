#pragma once
// The app list of the local interface: one entry per running container that carries
// the app labels, with the device name, answered with a strong entity tag.
#include "platform/http_server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::web_server {

struct AppInfo {
  std::string app_url;
  bool is_visible = false;
  std::string name;
  std::string app_icon;
  bool operator==(const AppInfo&) const = default;
};

using Labels = std::map<std::string, std::string>;

// The app of a container's labels; nothing when "kvt.app.appUrl" or "kvt.app.isVisible" is missing.
std::optional<AppInfo> parse_app_labels(const Labels& labels);
// The answer body: compact JSON, keys in byte order.
std::string apps_document(std::string_view device_name, const std::vector<AppInfo>& apps);
// The quoted lowercase hexadecimal SHA-256 of the body.
std::string entity_tag(std::string_view body);
// Whether an If-None-Match value names the tag: "*", the tag, or W/ and the tag, in a list.
bool etag_matches(std::string_view value, std::string_view tag);

// The apps of a container list answer, in its order; containers without the app
// labels are skipped with an error line.
std::vector<AppInfo> collect_apps(const boost::json::array& containers);

// The answer for a freshly built body and the request's If-None-Match header.
platform::http_server::Response apps_answer(std::string body, std::optional<std::string_view> if_none_match);

// Lists the running containers and builds the answer body, or the error text.
boost::asio::awaitable<std::expected<std::string, std::string>> get_visible_apps_json();
boost::asio::awaitable<platform::http_server::Response> serve_apps(const platform::http_server::Request& req);

}  // namespace corvane::web_server

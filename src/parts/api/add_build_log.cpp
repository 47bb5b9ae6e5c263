/*
 * Sends build log lines and the final build status to the cloud as small JSON POST requests. The
 * overloads without a Cloud supply the built-in one and forward to those that take it. The log
 * call and, through set_status, the two status calls all end in post, which adds the agent's
 * credentials. An error line that the cloud accepts goes on to the failed status, so one log call
 * can make two requests in turn.
 */
#include "parts/api/add_build_log.hpp"

#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "settings.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace corvane::parts::api::add_build_log {
namespace {

namespace bj = boost::json;
namespace http = platform::http_client;
namespace log = platform::log;

// Answers bodies are only logged; more than this is not worth holding.
constexpr std::size_t answer_body_limit = std::size_t{1} << 20;

// POSTs `body` with the JSON and agent headers; the agent id and secret come from a
// fresh reading of the configuration (a fault there is fatal).
boost::asio::awaitable<std::expected<http::HttpResponse, std::string>> post(const Cloud& cloud, std::string_view path,
                                                                           std::string body) {
  // cloud and path are borrowed across the wait: the callers here await at once, with the Cloud in
  // their own frame and a path of static storage.
  const auto config = config::AgentConfig::read(cloud.config_path);
  http::HttpRequest req;
  req.method = "POST";
  // The two pieces are joined as they stand; the path constants bring the leading slash.
  req.url = cloud.base_url + std::string(path);
  req.headers = {{"Content-Type", "application/json"},
                 {"Accept", "application/json"},
                 {"Agent-Id", config.get_agent_id()},
                 {"Agent-Secret", config.get_agent_secret()}};
  req.body = std::move(body);
  req.timeout = cloud_request_timeout;  // the deployment holds the connection mode while it waits
  req.body_limit = answer_body_limit;
  req.keep_head_on_body_error = true;  // an unreadable body is logged as empty
  co_return co_await http::http_request(std::move(req));
}

std::string_view body_text(const http::HttpResponse& res) {
  // The view points into res, so the response must outlive its use in the log call.
  if (res.body_error) return {};
  return res.body;
}

// The shared form of the two status calls; `what` is "failure" or "completion".
boost::asio::awaitable<void> set_status(std::string build_id, Cloud cloud, std::string_view path,
                                        std::string_view what) {
  auto res = co_await post(cloud, path, build_status_change_request(build_id));
  // The return type is void, so a transport error ends here and the caller gets no sign of it.
  if (!res) co_return;
  if (res->status == 200) log::info(target, "Informed cloud of build deployment {}.", what);
  else log::error(target, "Could not inform cloud of build deployment {}; {:03}, {}.", what, res->status, body_text(*res));
}

}  // namespace

Cloud Cloud::built_in() { return Cloud{std::string(settings::api_base_url)}; }

// The prefix goes to the cloud alone; the local log shows the bare text. For example b1, Pulled
// and false give {"buildId":"b1","buildLogType":"info","message":"[Agent] Pulled"}.
std::string build_log_request(std::string_view build_id, std::string_view text, bool is_error) {
  bj::object body;
  body["buildId"] = build_id;
  body["buildLogType"] = is_error ? "error" : "info";
  body["message"] = "[Agent] " + std::string(text);
  return bj::serialize(body);
}

std::string build_status_change_request(std::string_view build_id) {
  bj::object body;
  body["buildId"] = build_id;
  return bj::serialize(body);
}

// The built-in endpoint is made here, outside any coroutine frame, and handed over by value.
boost::asio::awaitable<std::expected<void, std::string>> add_log_to_build_deployment(std::string build_id,
                                                                                    std::string text, bool is_error) {
  return add_log_to_build_deployment(std::move(build_id), std::move(text), is_error, Cloud::built_in());
}

// Not a coroutine: it returns the other overload's awaitable, and nothing is sent until the caller
// awaits that.
boost::asio::awaitable<void> mark_build_deployment_as_failed(std::string build_id) {
  return mark_build_deployment_as_failed(std::move(build_id), Cloud::built_in());
}

boost::asio::awaitable<void> mark_build_deployment_as_completed(std::string build_id) {
  return mark_build_deployment_as_completed(std::move(build_id), Cloud::built_in());
}

boost::asio::awaitable<std::expected<void, std::string>> add_log_to_build_deployment(std::string build_id,
                                                                                    std::string text, bool is_error,
                                                                                    Cloud cloud) {
  // build_id and text are lent here, not moved, because both are used again after the answer.
  auto res = co_await post(cloud, add_log_path, build_log_request(build_id, text, is_error));
  if (!res) co_return std::unexpected(std::move(res.error()));
  // Any status but 200 counts as a refusal, 204 included. The return comes before the failed mark,
  // so a refused error line leaves the build's status alone.
  if (res->status != 200) {
    log::error(target, "Could not inform cloud of build log message; {:03}, {}: {}", res->status, body_text(*res), text);
    co_return std::expected<void, std::string>{};
  }
  log::info(target, "Informed cloud of build log message: {}", text);
  // The result of the status call does not change what this function returns.
  if (is_error) co_await mark_build_deployment_as_failed(std::move(build_id), std::move(cloud));
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<void> mark_build_deployment_as_failed(std::string build_id, Cloud cloud) {
  co_await set_status(std::move(build_id), std::move(cloud), failed_path, "failure");
}

boost::asio::awaitable<void> mark_build_deployment_as_completed(std::string build_id, Cloud cloud) {
  co_await set_status(std::move(build_id), std::move(cloud), completed_path, "completion");
}

}  // namespace corvane::parts::api::add_build_log

/*
 * Reports the state of the device's programs to the cloud as one JSON list. A report joins two
 * sources, the local Docker container list and the program list fetched from the cloud, and posts
 * the result under the agent's id and secret. The loop starts a report on a timer unless the
 * connection mode is Autonomous; the request handler can also be awaited directly and does not
 * check the mode. No state is kept between reports, so one that is given up leaves nothing to
 * undo.
 */
#include "parts/cc/program_state.hpp"

#include "parts/api.hpp"
#include "parts/config.hpp"
#include "parts/deploy/docker.hpp"
#include "parts/errors.hpp"
#include "platform/async/time.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "settings.hpp"

#include <boost/asio/this_coro.hpp>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace corvane::parts::cc::program_state {

namespace json = boost::json;
namespace log = platform::log;
using cc_global::ConnectionMode;

inline constexpr std::chrono::seconds report_period{5};

// Gives {"programs":[...]}; an empty vector still yields a valid body with an empty array.
std::string overview_body(const std::vector<ProgramOverview>& programs) {
  json::array list;
  list.reserve(programs.size());
  for (const auto& p : programs) {
    json::object o;
    o["id"] = p.id;
    o["name"] = p.name;
    o["state"] = p.state;
    // The key is written in both cases, so a missing creation time reaches the receiver as null
    // and not as an absent field.
    if (p.created_at)
      o["createdAt"] = *p.created_at;
    else
      o["createdAt"] = nullptr;
    list.emplace_back(std::move(o));
  }
  json::object body;
  body["programs"] = std::move(list);
  return json::serialize(body);
}

std::string rejection_line(std::string_view body) {
  using errors::ErrorCode;
  return fmt::format("{} - {}. {}", errors::code_text(ErrorCode::SystemStateNotifyFailed),
                     errors::message(ErrorCode::SystemStateNotifyFailed), body);
}

// Loops without a normal exit. Each report is awaited before the next tick, so reports from this
// loop never overlap.
boost::asio::awaitable<void> send_program_state_to_cloud(cc_global::SharedConnectionMode mode) {
  platform::async::Interval interval(co_await boost::asio::this_coro::executor, report_period);
  for (;;) {
    co_await interval.tick();
    // The mode is read anew after each tick, so a switch takes effect by the next one.
    if (co_await mode->get() == ConnectionMode::Autonomous) continue;
    co_await handle_request_program_overview_message();
  }
}

boost::asio::awaitable<void> handle_request_program_overview_message() {
  using platform::docker_client::DockerClient;
  deploy::docker::ProgramStatusMap containers;
  {
    auto client = DockerClient::connect_with_local_defaults();
    if (!client) {
      log::error(target, "Could not create Docker client to report the program states: {}", client.error().display());
      co_return;
    }
    auto listed = co_await deploy::docker::DockerManager::list_containers(*client);
    if (!listed) {
      log::error(target, "Could not list the containers to report the program states: {}", listed.error().display());
      co_return;
    }
    containers = std::move(*listed);
  }
  const api::AgentApi api(config::AgentConfig::read());
  const auto programs = co_await api.get_device_programs();
  if (!programs) {
    log::error(target, "Could not get remote state, so didn't check local program state.");
    co_return;
  }
  auto overviews = build_overviews(*programs, containers);
  // With nothing to report, no request is made, so the cloud is not sent an empty list.
  if (overviews.empty()) co_return;
  co_await push_local_programs_state_to_cloud(std::move(overviews));
}

boost::asio::awaitable<void> push_local_programs_state_to_cloud(std::vector<ProgramOverview> programs) {
  co_await send_local_program_state_to_cloud(overview_body(programs));
}

boost::asio::awaitable<void> send_local_program_state_to_cloud(std::string body) {
  const auto cfg = config::AgentConfig::read();
  platform::http_client::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/agent/authenticated/programs/report-status", settings::api_base_url);
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json"},
                     {"Agent-Id", cfg.get_agent_id()},
                     {"Agent-Secret", cfg.get_agent_secret()}};
  request.body = std::move(body);
  // A report may run inside a command's dispatch, while the connection mode is held.
  request.timeout = api::cloud_request_timeout;
  const auto response = co_await platform::http_client::http_request(std::move(request));
  if (!response) co_return;  // not sent at all: the next tick tries again
  if (response->status == 200) co_return;
  // The line is passed as an argument, not as the format, because the response body may contain
  // braces.
  log::error(target, "{}", rejection_line(response->body));
}

}  // namespace corvane::parts::cc::program_state

#pragma once
// Build log reporting: the lines a deployment shows the user at the cloud, and the
// build's final status. Each call reads the configuration afresh for the agent's
// id and secret and sends one request.
#include "parts/api.hpp"
#include "parts/config.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::parts::api::add_build_log {

inline constexpr std::string_view target = "corvane::parts::api::add_build_log";
inline constexpr std::string_view add_log_path = "/agent/authenticated/builds/add-log";
inline constexpr std::string_view failed_path = "/agent/authenticated/builds/set-status/failed";
inline constexpr std::string_view completed_path = "/agent/authenticated/builds/set-status/completed";

// Where the calls go: the built-in API base URL and the device's configuration file.
struct Cloud {
  std::string base_url;
  std::filesystem::path config_path = std::string(config::config_path);
  static Cloud built_in();
};

// Compact JSON bodies, keys in this order.
std::string build_log_request(std::string_view build_id, std::string_view text, bool is_error);
std::string build_status_change_request(std::string_view build_id);

// Sends one build log line; after an accepted error line, marks the build failed.
// Only a transport failure is an error (its text); a refused line is logged and is success.
// Without a `cloud`: the built-in API base URL and the device's configuration file.
boost::asio::awaitable<std::expected<void, std::string>> add_log_to_build_deployment(std::string build_id,
                                                                                    std::string text, bool is_error);
boost::asio::awaitable<std::expected<void, std::string>> add_log_to_build_deployment(std::string build_id,
                                                                                    std::string text, bool is_error,
                                                                                    Cloud cloud);
boost::asio::awaitable<void> mark_build_deployment_as_failed(std::string build_id);
boost::asio::awaitable<void> mark_build_deployment_as_failed(std::string build_id, Cloud cloud);
boost::asio::awaitable<void> mark_build_deployment_as_completed(std::string build_id);
boost::asio::awaitable<void> mark_build_deployment_as_completed(std::string build_id, Cloud cloud);

}  // namespace corvane::parts::api::add_build_log

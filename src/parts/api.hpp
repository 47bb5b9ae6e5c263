#pragma once
// The cloud REST client: device authorization and the device's program list,
// with the device identification that the authorization carries.
#include "parts/config.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace corvane::parts::api {

struct CommandAndControlChannelResponse {
  std::string channel;
  std::string token;
};

struct PalisarTunnelResponse {
  std::string consumer_token;
  std::string producer_token;
};

struct TerminalTunnelResponse {
  std::optional<std::string> requests_channel;
  std::string requests_token;
  std::optional<std::string> responses_channel;
  std::string responses_token;
  std::optional<std::string> consume_ws_url;
  std::optional<std::string> produce_ws_url;
};

struct AuthorizeResponse {
  CommandAndControlChannelResponse command_and_control_channel;
  PalisarTunnelResponse palisar_tunnel;
  std::optional<TerminalTunnelResponse> terminal_tunnel;
};

struct DeviceProgram {
  std::string id;
  std::string name;
  bool hard_realtime = false;
};

// Record readers: one JSON value, nothing but white space after it, members given
// twice or of the wrong type refused, unknown members ignored.
std::expected<AuthorizeResponse, std::string> decode_authorize_response(std::string_view body);
std::expected<std::vector<DeviceProgram>, std::string> decode_device_programs(std::string_view body);
// The `message` of a 401 answer.
std::expected<std::string, std::string> decode_authorize_error(std::string_view body);

// "linux" or "windows"; fatal when the type cannot be read or is another.
std::string get_operating_system_name();
// The machine fingerprint, 64 lowercase hexadecimal characters; fatal when it cannot be computed.
std::string get_machine_id();

// The parts of the fingerprint, exposed for tests.
std::string cpu_core_count(std::string_view cpuinfo);
std::string cpu_vendor(std::string_view cpuinfo);
std::string fingerprint(std::string_view key, std::string_view material);

// A failed call; what went wrong has been logged.
struct Failure {};

// The bound of each call to the cloud REST API. Callers may await a call while they
// hold the connection mode, so a cloud that accepts a request and never answers would
// otherwise freeze every reader of the mode.
inline constexpr std::chrono::seconds cloud_request_timeout{30};

struct AgentApi {
  config::AgentConfig config;
  std::string base_url;  // the built-in API base URL unless a test sets another
  std::chrono::milliseconds request_timeout = cloud_request_timeout;  // shorter only in tests

  explicit AgentApi(config::AgentConfig cfg);
  AgentApi(config::AgentConfig cfg, std::string base);

  // The authorize request body, with the device facts gathered now.
  std::string authorize_body() const;

  boost::asio::awaitable<std::expected<AuthorizeResponse, Failure>> authorize() const;
  boost::asio::awaitable<std::expected<std::vector<DeviceProgram>, Failure>> get_device_programs() const;
};

}  // namespace corvane::parts::api

#pragma once
// The source of the program-log channel grants: an interface for the channel
// manager and its client of the cloud REST API.
#include "channel_manager/api_response.hpp"
#include "parts/config.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::channel_manager::api {

using api_response::ChannelGrant;
using api_response::ChannelType;

// Shared between tasks; implementations must allow concurrent calls.
class ChannelApiProvider {
 public:
  virtual ~ChannelApiProvider() = default;
  // The granted channels; nullopt when they could not be obtained (an empty list
  // means that the cloud granted none).
  virtual boost::asio::awaitable<std::optional<std::vector<ChannelGrant>>> get_channel_grants() = 0;
};

class ChannelApiClient final : public ChannelApiProvider {
 public:
  // Reads the agent id and secret once (a missing one is fatal); they are kept for
  // the life of the client.
  explicit ChannelApiClient(const parts::config::AgentConfig& config);
  ChannelApiClient(const parts::config::AgentConfig& config, std::string base_url);

  // One GET of "{base}/agent/authenticated/web-socket-channels"; every failure is
  // logged here and gives nullopt.
  boost::asio::awaitable<std::optional<std::vector<ChannelGrant>>> get_channel_grants() override;

 private:
  std::string base_url_;
  std::string agent_id_;
  std::string agent_secret_;
};

// The status as "{number} {reason phrase}" ("401 Unauthorized"); the number alone when
// the code has no standard phrase.
std::string status_text(unsigned status);

// An answer body as text: the charset of `content_type` (UTF-8 when none), a byte-order
// mark choosing UTF-8 or UTF-16; bytes that do not decode become U+FFFD.
std::string body_text(std::string_view body, std::optional<std::string_view> content_type);

}  // namespace corvane::channel_manager::api

#pragma once
// The cloud's answer to the channel-grant request: a JSON array of grants.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::channel_manager::api_response {

struct ChannelType {
  std::string type;        // "type": the kind of channel
  std::string program_id;  // "programId": whose logs go on it
};

struct ChannelGrant {
  std::string url;           // "url": the producer web-socket URL, used as given
  std::string channel_name;  // "channelName": the key of the channel
  ChannelType channel_type;  // "channelType"
};

// Reads the whole body: one array of grants, only white space after it. Every key is
// required, unknown keys are ignored, a key given twice is an error, and one bad
// element spoils the whole answer.
std::expected<std::vector<ChannelGrant>, std::string> read_channel_grants(std::string_view body);

}  // namespace corvane::channel_manager::api_response

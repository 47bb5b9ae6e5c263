/*
 * Turns the grant answer into structs, or into the text of the first error met.
 * read_channel_grants parses the body and passes each array element to read_grant, which hands the
 * nested channel type to read_channel_type. Every step returns std::expected, so an error text
 * travels up unchanged and no partial list gets out.
 */
#include "channel_manager/api_response.hpp"

#include "platform/json_reader.hpp"

#include <fmt/format.h>

namespace corvane::channel_manager::api_response {
namespace {

namespace json = platform::json;

std::expected<ChannelType, std::string> read_channel_type(const boost::json::value& v) {
  auto o = json::as_object(v);
  if (!o) return std::unexpected(o.error());
  auto type = json::get_string(**o, "type");
  if (!type) return std::unexpected(type.error());
  auto program_id = json::get_string(**o, "programId");
  if (!program_id) return std::unexpected(program_id.error());
  return ChannelType{std::move(*type), std::move(*program_id)};
}

std::expected<ChannelGrant, std::string> read_grant(const boost::json::value& v) {
  auto o = json::as_object(v);
  if (!o) return std::unexpected(o.error());
  auto url = json::get_string(**o, "url");
  if (!url) return std::unexpected(url.error());
  auto name = json::get_string(**o, "channelName");
  if (!name) return std::unexpected(name.error());
  // Fetched as a raw value, since it is an object of its own; read_channel_type checks that.
  auto type_value = json::get_member(**o, "channelType");
  if (!type_value) return std::unexpected(type_value.error());
  auto type = read_channel_type(**type_value);
  if (!type) return std::unexpected(type.error());
  return ChannelGrant{std::move(*url), std::move(*name), std::move(*type)};
}

}  // namespace

std::expected<std::vector<ChannelGrant>, std::string> read_channel_grants(std::string_view body) {
  // The list names the keys of both nesting levels that the readers above look up.
  auto parsed = json::parse_strict(body, {"url", "channelName", "channelType", "type", "programId"});
  if (!parsed) return std::unexpected(parsed.error());
  // A body of {} fails here, while [] passes and gives an empty list, which is a success.
  if (!parsed->is_array())
    return std::unexpected(fmt::format("invalid type: {}, expected a sequence", json::type_name(*parsed)));
  std::vector<ChannelGrant> grants;
  for (const auto& element : parsed->as_array()) {
    auto grant = read_grant(element);
    if (!grant) return std::unexpected(grant.error());
    grants.push_back(std::move(*grant));
  }
  return grants;
}

}  // namespace corvane::channel_manager::api_response

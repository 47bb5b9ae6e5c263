#include "parts/terminal_tunnel.hpp"

#include "platform/base64.hpp"
#include "platform/json_reader.hpp"
#include "platform/log.hpp"

#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace corvane::parts::terminal_tunnel {

namespace log = platform::log;
namespace bj = boost::json;

Seconds next_backoff(Seconds current) { return std::min(current * 2, max_backoff); }

std::optional<std::string> require_wss(std::string_view label, std::string_view url) {
  std::string_view base = url;
  while (base.ends_with('/')) base.remove_suffix(1);
  const auto parsed = boost::urls::parse_absolute_uri(base);
  if (parsed) {
    std::string scheme(parsed->scheme());
    std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme == "wss") return std::string(base);
  }
  log::error(target, "Terminal tunnel: refusing non-wss {} URL: {}", label, url);
  return std::nullopt;
}

std::expected<PulsarFrame, std::string> unwrap_bytes_from_pulsar(std::string_view text) {
  auto value = platform::json::parse_strict(text, {"messageId", "payload"});
  if (!value) return std::unexpected(std::move(value.error()));
  auto object = platform::json::as_object(*value);
  if (!object) return std::unexpected(std::move(object.error()));
  auto id = platform::json::get_string(**object, "messageId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto payload = platform::json::get_string(**object, "payload");
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto bytes = platform::base64::decode(*payload);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return PulsarFrame{std::move(*bytes), std::move(*id)};
}

std::string acknowledgement(std::string_view message_id) {
  return fmt::format(R"({{"messageId":{},"ack":true}})", bj::serialize(bj::string_view(message_id)));
}

std::string producer_message(std::string_view envelope) {
  return fmt::format(R"({{"payload":"{}"}})", platform::base64::encode(envelope));
}

Topics topics_for(const api::TerminalTunnelResponse& grant, std::string_view agent_id) {
  Topics t;
  t.consumer = grant.requests_channel ? *grant.requests_channel : fmt::format("terminal-requests-{}", agent_id);
  t.producer = grant.responses_channel ? *grant.responses_channel : fmt::format("terminal-responses-{}", agent_id);
  t.subscription = fmt::format("terminal-agent-{}", t.consumer);
  return t;
}

std::string consumer_url(std::string_view gateway, std::string_view topic, std::string_view subscription,
                         std::string_view token) {
  return fmt::format("{}/{}/{}?subscriptionType=Key_Shared&receiverQueueSize=100&token={}", gateway, topic,
                     subscription, token);
}

std::string producer_url(std::string_view gateway, std::string_view topic, std::string_view token) {
  return fmt::format("{}/{}?token={}", gateway, topic, token);
}

}  // namespace corvane::parts::terminal_tunnel

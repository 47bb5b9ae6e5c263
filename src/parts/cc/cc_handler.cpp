#include "parts/cc/cc_handler.hpp"

#include "parts/cc/json_keys.hpp"
#include "platform/log.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <array>

namespace corvane::parts::cc::cc_handler {
namespace {

namespace json = boost::json;
namespace log = platform::log;

constexpr std::string_view remove_program_type = "request:remove-program";

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("Invalid input length {}.", text.size()));
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_len = text.size() - pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int v = base64_value(c);
    if (v < 0) {
      if (c == '=') return std::unexpected(fmt::format("Invalid padding at offset {}.", i));
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(c), i));
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The bits left over after the last whole byte must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    const std::size_t last = data_len - 1;
    return std::unexpected(
        fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned>(text[last]), last));
  }
  return out;
}

std::optional<std::string> utf8_error(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    std::size_t len = 0;
    std::uint32_t min = 0, cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    std::size_t k = 1;
    for (; k < len && i + k < n && (p[i + k] & 0xC0) == 0x80; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
    if (k < len) {
      if (i + k == n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    i += len;
  }
  return std::nullopt;
}

std::optional<MessageEnvelope> MessageEnvelope::read(std::string_view text) {
  json::error_code ec;
  const json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  const auto* id = o.if_contains("messageId");
  const auto* payload = o.if_contains("payload");
  if (!id || !id->is_string() || !payload || !payload->is_string()) return std::nullopt;
  for (const auto& key : json_keys::repeated_keys(text))
    if (key == "messageId" || key == "payload") return std::nullopt;
  return MessageEnvelope{std::string(id->get_string()), std::string(payload->get_string())};
}

std::expected<std::string, std::string> MessageEnvelope::decode_payload() const {
  auto bytes = base64_decode(payload);
  if (!bytes) return std::unexpected(fmt::format("Message envelope base64 decode error: {}", bytes.error()));
  if (auto err = utf8_error(*bytes)) return std::unexpected(fmt::format("Could not convert decoded bytes to utf8: {}", *err));
  return std::move(*bytes);
}

std::string acknowledgement(std::string_view message_id) {
  return fmt::format(R"({{"ack":true,"messageId":{}}})", json::serialize(json::string_view(message_id)));
}

bool must_acknowledge(std::string_view payload) {
  json::error_code ec;
  const json::value v = json::parse(payload, ec);
  if (ec || !v.is_object()) return false;
  const auto* type = v.get_object().if_contains("type");
  if (!type || !type->is_string()) return false;
  return type->get_string() != remove_program_type;
}

boost::asio::awaitable<void> process_frame(std::string_view text, const Dispatch& dispatch, const SendAck& send_ack) {
  const auto envelope = MessageEnvelope::read(text);
  if (!envelope) {
    log::info(target, "Unable to decode JSON");
    co_return;
  }
  auto payload = envelope->decode_payload();
  if (!payload) {
    log::info(target, "Error: {}", payload.error());
    co_return;
  }
  co_await dispatch(*payload);
  if (!must_acknowledge(*payload)) co_return;
  const auto sent = co_await send_ack(acknowledgement(envelope->message_id));
  if (sent)
    log::info(target, "Sent ACK for message");
  else
    log::error(target, "Failed to send ACK: {}", sent.error());
}

}  // namespace corvane::parts::cc::cc_handler

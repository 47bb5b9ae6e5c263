#pragma once
// The command-and-control link: the online check, and the broker consumer socket
// that is kept alive, reconnected and read by three tasks.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::parts::cc::cc_handler {

inline constexpr std::string_view target = "corvane::parts::cc::cc_handler";

// One text frame of the consumer socket.
struct MessageEnvelope {
  std::string message_id;
  std::string payload;  // standard Base64 of the command message's UTF-8 text

  // The envelope in a frame's text; nullopt when the text is not one
  // (not JSON, not an object, a member missing, not a string, or given twice).
  static std::optional<MessageEnvelope> read(std::string_view text);

  // The command message text, or the error text to log.
  std::expected<std::string, std::string> decode_payload() const;
};

// The acknowledgement frame for a handled message.
std::string acknowledgement(std::string_view message_id);

// Whether a handled command message is acknowledged: it must be an object with a
// string `type`, and a removal is never acknowledged.
bool must_acknowledge(std::string_view payload);

using SendAck = std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::string frame)>;
using Dispatch = std::function<boost::asio::awaitable<void>(std::string payload)>;

// Handles one text frame: reads the envelope, decodes its payload, awaits the
// dispatch and then acknowledges the message when its type asks for it.
boost::asio::awaitable<void> process_frame(std::string_view text, const Dispatch& dispatch, const SendAck& send_ack);

// Strict standard Base64 (padding required, canonical trailing bits).
std::expected<std::string, std::string> base64_decode(std::string_view text);
// The error text for bytes that are not valid UTF-8, or nullopt when they are.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace corvane::parts::cc::cc_handler

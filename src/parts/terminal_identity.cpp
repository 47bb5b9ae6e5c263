#include "parts/terminal_identity.hpp"

#include "platform/log.hpp"

namespace corvane::parts::terminal_identity {
namespace {
constexpr std::string_view target = "corvane::parts::terminal_identity";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string to_hex(terminal::BytesView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

std::optional<terminal::Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  terminal::Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::optional<terminal::AgentKeypair> load_or_create(const config::AgentConfig& config) {
  const auto private_text = config.get_text("noise_private_key");
  const auto public_text = config.get_text("noise_public_key");
  if (private_text && public_text) {
    auto priv = from_hex(*private_text);
    auto pub = from_hex(*public_text);
    if (priv && pub && priv->size() == terminal::noise_key_len && pub->size() == terminal::noise_key_len)
      return terminal::AgentKeypair{std::move(*priv), std::move(*pub)};
    platform::log::error(target, "Noise identity in config is malformed; regenerating");
  }
  auto generated = terminal::generate_keypair();
  if (!generated) {
    platform::log::error(target, "Failed to generate Noise keypair: {}", generated.error().display());
    return std::nullopt;
  }
  if (!config.set_noise_keypair(to_hex(generated->private_key), to_hex(generated->public_key)))
    platform::log::error(target, "Failed to persist Noise identity; will retry next authenticate");
  else
    platform::log::info(target, "Enrolled a new Noise identity for the terminal capability");
  return std::move(*generated);
}

std::optional<std::string> ensure_public_key_hex(const config::AgentConfig& config) {
  auto kp = load_or_create(config);
  if (!kp) return std::nullopt;
  return to_hex(kp->public_key);
}

}  // namespace corvane::parts::terminal_identity

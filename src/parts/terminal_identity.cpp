/*
 * Supplies the agent's Noise key pair, held in the configuration as hexadecimal text, and
 * generates and stores a new one when none is usable. The public-key query goes through the same
 * path, so it too can create and store a pair. One decoding helper decides what counts as usable,
 * both for text read here and for a pair the store finds already present.
 */
#include "parts/terminal_identity.hpp"

#include "platform/log.hpp"
#include "platform/text.hpp"

namespace corvane::parts::terminal_identity {
namespace {
using platform::text::to_hex;
constexpr std::string_view target = "corvane::parts::terminal_identity";
}  // namespace

std::optional<terminal::Bytes> from_hex(std::string_view text) {
  const auto bytes = platform::text::from_hex(text);
  if (!bytes) return std::nullopt;
  return terminal::Bytes(bytes->begin(), bytes->end());
}

namespace {
// Both keys as 32 bytes each, or nothing.
std::optional<terminal::AgentKeypair> decode_pair(std::string_view private_text, std::string_view public_text) {
  // The pair stands or falls as a whole: one bad half discards the other as well.
  auto priv = from_hex(private_text);
  auto pub = from_hex(public_text);
  if (priv && pub && priv->size() == terminal::noise_key_len && pub->size() == terminal::noise_key_len)
    return terminal::AgentKeypair{std::move(*priv), std::move(*pub)};
  return std::nullopt;
}
}  // namespace

std::optional<terminal::AgentKeypair> load_or_create(const config::AgentConfig& config) {
  const auto private_text = config.get_text("noise_private_key");
  const auto public_text = config.get_text("noise_public_key");
  // If either text is absent, this goes straight to generation without the malformed-identity
  // error.
  if (private_text && public_text) {
    if (auto pair = decode_pair(*private_text, *public_text)) return pair;
    platform::log::error(target, "Noise identity in config is malformed; regenerating");
  }
  auto generated = terminal::generate_keypair();
  if (!generated) {
    platform::log::error(target, "Failed to generate Noise keypair: {}", generated.error().display());
    return std::nullopt;
  }
  // Callers that found no pair at the same time must end with the same one: the store keeps
  // a usable pair that another caller wrote after this configuration was read, and gives it.
  const auto private_hex = to_hex(generated->private_key);
  auto stored = config.set_noise_keypair(private_hex, to_hex(generated->public_key),
                                         [](const std::string& p, const std::string& q) {
                                           return decode_pair(p, q).has_value();
                                         });
  // A failed write is not fatal: the new pair is still returned, but it lives only in memory, so a
  // later call may return a different one.
  if (!stored) {
    platform::log::error(target, "Failed to persist Noise identity; will retry next authenticate");
  } else if (stored->first != private_hex) {
    // A private key text other than ours means the store kept another caller's pair, so that one
    // is returned and the generated pair is dropped.
    if (auto pair = decode_pair(stored->first, stored->second)) return pair;
  } else {
    platform::log::info(target, "Enrolled a new Noise identity for the terminal capability");
  }
  return std::move(*generated);
}

std::optional<std::string> ensure_public_key_hex(const config::AgentConfig& config) {
  auto kp = load_or_create(config);
  if (!kp) return std::nullopt;
  // This key can belong to a pair that could not be stored, so it is not certain to match the next
  // call's result.
  return to_hex(kp->public_key);
}

}  // namespace corvane::parts::terminal_identity

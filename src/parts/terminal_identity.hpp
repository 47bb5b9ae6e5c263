#pragma once
// The agent's static X25519 identity for terminal tunnels, kept in the
// configuration file and created on first use.
#include "parts/config.hpp"
#include "terminal/noise.hpp"

#include <optional>
#include <string>

namespace corvane::parts::terminal_identity {

// The stored key pair, or a new one that it stores; nullopt only when no pair can be generated.
std::optional<terminal::AgentKeypair> load_or_create(const config::AgentConfig& config);
// The public key as 64 lower-case hexadecimal characters.
std::optional<std::string> ensure_public_key_hex(const config::AgentConfig& config);

// Key bytes from hexadecimal of either case; nullopt for an odd length or another character.
std::optional<terminal::Bytes> from_hex(std::string_view text);

}  // namespace corvane::parts::terminal_identity

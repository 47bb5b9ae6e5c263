#pragma once
// The tunnel and session manager: one loop that owns every tunnel and shell session
// of one broker connection.
#include "terminal/frame.hpp"
#include "terminal/framing.hpp"
#include "terminal/noise.hpp"

#include "platform/async/queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace terminal {

inline constexpr std::string_view idle_ttl_env = "TERMINAL_IDLE_TTL_SECS";
inline constexpr std::uint64_t default_idle_ttl_secs = 300;

struct TerminalConfig {
  std::vector<std::string> shell{"/bin/bash", "-l"};
  std::string cwd = "/root";
  std::chrono::duration<std::uint64_t> idle_ttl{default_idle_ttl_secs};
  std::size_t max_sessions = 8;
  std::size_t max_sessions_per_tunnel = 4;
  std::size_t max_tunnels = 4;
  // How often idle sessions and tunnels are looked for; tests shorten it.
  std::chrono::steady_clock::duration reap_interval = std::chrono::seconds(15);

  // The defaults, with idle_ttl from TERMINAL_IDLE_TTL_SECS.
  static TerminalConfig defaults();
};

// The idle time for a value of TERMINAL_IDLE_TTL_SECS (nullopt: unset or not UTF-8);
// a value that is not a positive integer logs a warning and gives the default.
std::chrono::duration<std::uint64_t> idle_ttl_from(std::optional<std::string_view> value);

// Decides whether a capability token may open a session.
class CapVerifier {
 public:
  virtual ~CapVerifier() = default;
  virtual bool verify(BytesView session_id, BytesView token) = 0;
  virtual std::optional<std::string> identity_of(BytesView token) = 0;
};

// The one status byte of an OpenAck frame.
enum class OpenAck : std::uint8_t {
  Opened = 0,
  TokenRejected = 1,
  TunnelFull = 2,
  ManagerFull = 3,
  IdentityMismatch = 4,
};

class TunnelError {
 public:
  enum class Kind { Frame, Noise, Terminal, Io, ChannelClosed };

  static TunnelError frame(FrameError e) { return TunnelError(Kind::Frame, std::move(e)); }
  static TunnelError noise(NoiseError e) { return TunnelError(Kind::Noise, std::move(e)); }
  static TunnelError terminal(TerminalError e) { return TunnelError(Kind::Terminal, std::move(e)); }
  static TunnelError io(std::error_code ec) { return TunnelError(Kind::Io, ec); }
  static TunnelError channel_closed() { return TunnelError(Kind::ChannelClosed, std::monostate{}); }

  Kind kind() const { return kind_; }
  std::string display() const;
  std::string debug() const;

 private:
  using Value = std::variant<std::monostate, FrameError, NoiseError, TerminalError, std::error_code>;
  TunnelError(Kind k, Value v) : kind_(k), value_(std::move(v)) {}
  Kind kind_;
  Value value_;
};

// One envelope per message: the agent's bounded queue (header-only, shared with the
// agent), whose waits may be cancelled or raced with a timer. Closing it releases
// every waiter; envelopes already queued can still be taken.
using EnvelopeChannel = corvane::platform::async::Queue<Bytes>;
inline constexpr std::size_t envelope_channel_capacity = 256;
void close_channel(EnvelopeChannel& channel);

// Runs until the inbound channel closes (success) or a TunnelError. Ending or
// destroying it drops every tunnel and session, which ends their shells, and closes
// both channels. It runs on a strand of its own, so any executor may start it.
boost::asio::awaitable<std::expected<void, TunnelError>> run_tunnel(TerminalConfig config, Bytes private_key,
                                                                    std::shared_ptr<CapVerifier> verifier,
                                                                    std::shared_ptr<EnvelopeChannel> inbound,
                                                                    std::shared_ptr<EnvelopeChannel> outbound);

}  // namespace terminal

#pragma once
// The PTY side of a shell session: open a PTY, start the shell on it, and bridge
// the PTY master to the session stream.
#include "terminal/framing.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace terminal {

// The most shell output one Data frame of the PTY server carries.
inline constexpr std::size_t shell_output_chunk = 8192;

class TerminalServeError {
 public:
  enum class Kind { Io, Frame, OpenPty, Spawn };

  static TerminalServeError io(std::error_code ec) { return TerminalServeError(Kind::Io, ec); }
  static TerminalServeError frame(TerminalError e) { return TerminalServeError(Kind::Frame, std::move(e)); }
  static TerminalServeError open_pty(std::error_code ec) { return TerminalServeError(Kind::OpenPty, ec); }
  static TerminalServeError spawn(std::error_code ec) { return TerminalServeError(Kind::Spawn, ec); }

  Kind kind() const { return kind_; }
  std::string display() const;
  std::string debug() const;

 private:
  TerminalServeError(Kind k, std::variant<std::error_code, TerminalError> v) : kind_(k), value_(std::move(v)) {}
  Kind kind_;
  std::variant<std::error_code, TerminalError> value_;
};

struct PtyPair {
  int master = -1;
  int slave = -1;
};

// A PTY pair with that window size; both descriptors are close-on-exec.
std::expected<PtyPair, std::error_code> open_pty(std::uint16_t columns, std::uint16_t rows);
// TIOCSWINSZ; returns the ioctl's status.
int set_winsize(int fd, std::uint16_t columns, std::uint16_t rows);

// A started shell; waiting reaps it without blocking a thread.
class ShellProcess {
 public:
  ShellProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ShellProcess(ShellProcess&& o) noexcept;
  ShellProcess& operator=(ShellProcess&&) = delete;
  ~ShellProcess();

  pid_t pid() const { return pid_; }
  // Waits until the shell has exited and reaps it; kills it when it outlives `grace`.
  boost::asio::awaitable<void> wait(std::chrono::steady_clock::duration grace);

 private:
  pid_t pid_;
  int pidfd_;
};

// Starts argv (program first) in cwd on the PTY slave, with TERM=xterm-256color and HOME=/root.
std::expected<ShellProcess, std::error_code> spawn_shell(const std::vector<std::string>& argv, const std::string& cwd,
                                                         int slave, int master);

// The PTY master, non-blocking and registered with the runtime; reads and writes may run concurrently.
class PtyMaster {
 public:
  // Takes the descriptor; on failure it is closed.
  static std::expected<PtyMaster, std::error_code> create(const boost::asio::any_io_executor& ex, int master);

  // Bytes read; 0 at end of data (EIO once every slave descriptor has closed).
  boost::asio::awaitable<std::expected<std::size_t, std::error_code>> read(std::span<std::uint8_t> buf);
  boost::asio::awaitable<std::expected<std::size_t, std::error_code>> write(BytesView buf);
  // A read of what has arrived already, without waiting: nullopt when nothing has.
  // Like `read`, 0 at end of data.
  std::optional<std::expected<std::size_t, std::error_code>> try_read(std::span<std::uint8_t> buf);
  int native_handle() { return fd_->native_handle(); }
  void close();

 private:
  explicit PtyMaster(std::unique_ptr<boost::asio::posix::stream_descriptor> fd) : fd_(std::move(fd)) {}
  std::unique_ptr<boost::asio::posix::stream_descriptor> fd_;
};

// Bridges a shell on a new PTY to the session stream until the shell's output
// ends, the manager closes its direction, or an error.
boost::asio::awaitable<std::expected<void, TerminalServeError>> serve_terminal_connection_with(
    SessionStream& reader, SessionStream& writer, std::vector<std::string> argv, std::string cwd);

// The PTY server task of one session: serves, closes its end of the stream, logs a failure.
boost::asio::awaitable<void> run_pty_server(Bytes session_id, std::vector<std::string> argv, std::string cwd,
                                            SessionStream stream);

}  // namespace terminal

#pragma once
// A Docker Engine API client over the daemon's Unix socket: one connection per
// request, every path under "/v1.53", each request bounded in time.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform::docker_client {

inline constexpr std::string_view api_version = "1.53";
inline constexpr std::chrono::seconds request_timeout{120};
// A pull moves whole images: each read may wait this long, and the whole pull at most pull_total.
inline constexpr std::chrono::seconds pull_idle_timeout{600};
inline constexpr std::chrono::seconds pull_total_timeout{3600};
// Bounds on what is held in memory: a reply body, one progress line, one log frame.
inline constexpr std::size_t max_body_bytes = std::size_t{64} << 20;
inline constexpr std::size_t max_line_bytes = std::size_t{1} << 20;
inline constexpr std::uint32_t max_frame_bytes = std::uint32_t{16} << 20;

// A failed Docker call; the kind tells where it failed.
class DockerError {
 public:
  enum class Kind : std::uint8_t {
    InvalidSocket,      // DOCKER_HOST names no usable socket
    InvalidArgument,    // a container name that cannot be put in a path
    Connect,            // the socket cannot be reached
    Io,                 // writing or reading failed, or the daemon closed mid-reply
    Timeout,            // the request's bound ran out
    MalformedResponse,  // the reply is not HTTP or not the JSON expected
    Server,             // the daemon answered with an error status
    Stream,             // the daemon reported an error inside a stream
  };

  DockerError(Kind kind, std::string text, std::uint16_t status = 0)
      : kind_(kind), status_(status), text_(std::move(text)) {}
  static DockerError server(std::uint16_t status, std::string message) {
    return DockerError(Kind::Server, std::move(message), status);
  }

  Kind kind() const { return kind_; }
  // The HTTP status of a Server error, else 0.
  std::uint16_t status() const { return status_; }
  // The carried text: for Server the daemon's message.
  const std::string& message() const { return text_; }

  // The fixed text of the kind with the carried text.
  std::string display() const;
  // The variant name with the carried text in parentheses as a quoted string.
  std::string debug() const;

 private:
  Kind kind_;
  std::uint16_t status_;
  std::string text_;
};

template <class T>
using Result = std::expected<T, DockerError>;

struct ContainerCreated {
  std::string id;
  std::vector<std::string> warnings;
};

struct RemoveOptions {
  bool v = false;      // also remove anonymous volumes
  bool force = false;  // kill a running container first
  bool link = false;
};

// Kept trivially copyable: g++ 12 copies brace-initialised temporaries of a
// co_await expression bytewise, which breaks members such as std::string.
struct LogsOptions {
  bool follow = false;
  bool std_out = true;
  bool std_err = true;
  bool timestamps = false;
  std::int64_t since = 0;  // Unix seconds; 0 is the beginning
  std::int64_t until = 0;  // 0 is no end
  std::optional<std::uint64_t> tail;  // the last n lines; none is "all"
  // Whether the container has a TTY (raw stream) or not (multiplexed frames);
  // when unknown the client inspects the container first.
  std::optional<bool> tty;
};

enum class LogKind : std::uint8_t { StdIn, StdOut, StdErr, Console };

// One log message as the daemon framed it (a TTY stream yields Console pieces as they come).
struct LogRecord {
  LogKind kind = LogKind::StdOut;
  std::string bytes;
};

// A container log being read. Records are read ahead into a small queue by a
// reader of its own, so `next` may be cancelled (e.g. by a timer) without losing
// bytes. Dropping the stream closes its connection.
class LogStream {
 public:
  struct State;
  explicit LogStream(std::shared_ptr<State> state);
  LogStream(LogStream&&) noexcept;
  LogStream& operator=(LogStream&&) noexcept;
  ~LogStream();

  // The next record; an error ends the stream; nullopt once it has ended.
  boost::asio::awaitable<std::optional<Result<LogRecord>>> next();

 private:
  void close();
  std::shared_ptr<State> state_;
};

class DockerClient {
 public:
  // The local defaults: the socket of DOCKER_HOST when it is "unix://...", else the built-in one.
  static Result<DockerClient> connect_with_local_defaults();
  // A fixed socket, whatever DOCKER_HOST says.
  static DockerClient connect_with_socket(std::string socket_path, std::chrono::seconds timeout = request_timeout);

  const std::string& socket_path() const { return socket_path_; }

  // GET /containers/json; the daemon's entries as they come.
  boost::asio::awaitable<Result<boost::json::array>> list_containers(bool all) const;
  // GET /containers/{name}/json.
  boost::asio::awaitable<Result<boost::json::object>> inspect_container(std::string_view name) const;
  // POST /containers/create?name=..&platform=.. with the body written compactly.
  boost::asio::awaitable<Result<ContainerCreated>> create_container(std::string_view name, std::string_view platform,
                                                                    const boost::json::object& body) const;
  // POST /containers/{name}/start; an already running container (304) is success.
  boost::asio::awaitable<Result<void>> start_container(std::string_view name) const;
  // POST /containers/{name}/stop; an already stopped container (304) is success.
  boost::asio::awaitable<Result<void>> stop_container(std::string_view name) const;
  // DELETE /containers/{name}?v=..&force=..&link=..
  boost::asio::awaitable<Result<void>> remove_container(std::string_view name, RemoveOptions options) const;
  // GET /containers/{name}/logs; the stream starts once the daemon has sent its head.
  boost::asio::awaitable<Result<LogStream>> logs(std::string_view name, LogsOptions options) const;
  // POST /images/create?fromImage=..; `registry_auth` is the X-Registry-Auth value.
  // The progress is read to its end; an error line in it fails the pull (Stream).
  boost::asio::awaitable<Result<void>> create_image(std::string_view from_image,
                                                    std::optional<std::string> registry_auth) const;

 private:
  DockerClient(std::string socket_path, std::chrono::seconds timeout)
      : socket_path_(std::move(socket_path)), timeout_(timeout) {}
  std::string socket_path_;
  std::chrono::seconds timeout_;
};

// The socket that the local defaults choose for a DOCKER_HOST value (nullopt when unset).
Result<std::string> local_socket_path(std::optional<std::string_view> docker_host);

// The daemon's message in an error body: its JSON "message", else the trimmed text.
std::string error_message_of(std::string_view body);

// Splits multiplexed log frames: an 8-byte head (stream type, three zero bytes,
// big-endian length) and the payload. Fed bytes in any pieces.
class MultiplexedDecoder {
 public:
  // The frames completed by these bytes. A bad head, an oversize frame or the daemon's
  // own error frame (type 3) stops the decoder; error() then tells why.
  std::vector<LogRecord> feed(std::string_view bytes);
  const std::optional<std::string>& error() const { return error_; }
  // True while a frame has been begun but not completed.
  bool mid_frame() const { return !pending_.empty(); }

 private:
  std::string pending_;
  std::optional<std::string> error_;
};

// Limits of a hand-written exchange on the socket.
struct RawLimits {
  std::chrono::seconds connect_and_write = request_timeout;
  std::chrono::seconds idle = pull_idle_timeout;
  std::chrono::seconds total = pull_total_timeout;
  std::size_t max_reply = max_body_bytes;
};

// Connects to the socket, writes `request` whole and reads until the peer closes.
// Failures are the operating system's text (or the limit that ran out).
boost::asio::awaitable<std::expected<std::string, std::string>> raw_exchange(std::string socket_path,
                                                                             std::string request, RawLimits limits);

}  // namespace corvane::platform::docker_client

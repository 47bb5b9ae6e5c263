#pragma once
// The program's thin layer over the local Docker Engine: container states, start,
// stop and removal of a program's container (named after the program id), and
// image pulls, anonymous, through the client with credentials, or hand-written
// on the daemon's socket.
#include "parts/cc/cc_global.hpp"
#include "platform/docker_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane::parts::deploy::docker {

using platform::docker_client::DockerClient;
using platform::docker_client::DockerError;

struct ProgramStatus {
  std::optional<std::int64_t> created;  // Unix seconds, as the container list reports it
  std::string name;                     // first name without its leading "/"
  std::string state;                    // the daemon's state word
  bool operator==(const ProgramStatus&) const = default;
};

// Container name -> status.
using ProgramStatusMap = std::unordered_map<std::string, ProgramStatus>;

enum class ContainerLifecycleOutcome : std::uint8_t { Started, Stopped, AlreadyRunning, AlreadyStopped, NotFound };

// The variant name.
std::string_view debug(ContainerLifecycleOutcome outcome);

// The credentials of one registry pull, named after Docker's registry-auth keys.
struct RegistryCredentials {
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> auth;
  std::optional<std::string> email;
  std::optional<std::string> serveraddress;
  std::optional<std::string> identitytoken;
  std::optional<std::string> registrytoken;
};

// A failed image pull.
class PullError {
 public:
  enum class Kind : std::uint8_t {
    Transport,  // connecting, writing, reading, or a malformed reply of the hand-written pull
    Daemon,     // an error status, with the whole body text
    Progress,   // an error line in the progress
    Encoding,   // the credentials cannot be written as JSON
    Client,     // the Docker client's error (anonymous pull)
  };
  PullError(Kind kind, std::string text, std::uint16_t status = 0)
      : kind_(kind), status_(status), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  std::uint16_t status() const { return status_; }
  const std::string& text() const { return text_; }
  std::string display() const;
  std::string debug() const;

 private:
  Kind kind_;
  std::uint16_t status_;
  std::string text_;
};

// The state table of stop and start: whether a container in this state needs the request.
bool stop_requested_for(const std::optional<std::string>& state);
bool start_requested_for(const std::optional<std::string>& state);

// The program-status map of a container list: entries without names or state are
// skipped, leading "/" removed, the first entry with a name wins.
ProgramStatusMap program_status_map(const boost::json::array& containers);
// The first entry whose Names hold "/" followed by `name`.
std::optional<boost::json::object> first_container_named(const boost::json::array& containers,
                                                         std::string_view name);

class DockerManager {
 public:
  using RefreshProgramLogs = cc::cc_global::RefreshProgramLogs;
  template <class T>
  using Result = std::expected<T, DockerError>;

  static boost::asio::awaitable<Result<ProgramStatusMap>> list_containers(const DockerClient& client);
  static boost::asio::awaitable<Result<std::optional<boost::json::object>>> find_container_by_name(
      const DockerClient& client, std::string name);
  static boost::asio::awaitable<Result<void>> remove_container(const DockerClient& client, std::string name,
                                                               RefreshProgramLogs refresh);
  static boost::asio::awaitable<Result<ContainerLifecycleOutcome>> stop_container(const DockerClient& client,
                                                                                  std::string name,
                                                                                  RefreshProgramLogs refresh);
  // After a good start the program's log position moves to now.
  static boost::asio::awaitable<Result<ContainerLifecycleOutcome>> start_container(const DockerClient& client,
                                                                                   std::string name,
                                                                                   RefreshProgramLogs refresh);
  // Pulls `registry_host` + `image_name` with the registry's user name and password.
  static boost::asio::awaitable<Result<void>> pull_image(const DockerClient& client, std::string registry_host,
                                                         std::string image_name, std::string username,
                                                         std::string password);
  // Nothing to prepare yet; completes at once.
  static boost::asio::awaitable<Result<void>> prewarm_local_docker_cache();

  // Anonymous through the client, or hand-written with the credentials.
  static boost::asio::awaitable<std::expected<void, PullError>> pull_image_reference(
      const DockerClient& client, std::string reference, std::optional<RegistryCredentials> credentials);
  static boost::asio::awaitable<std::expected<void, PullError>> pull_image_reference_without_auth(
      const DockerClient& client, std::string reference);
};

// The hand-written pull on the built-in Docker socket (never DOCKER_HOST).
boost::asio::awaitable<std::expected<void, PullError>> pull_image_reference_with_registry_auth(
    std::string reference, RegistryCredentials credentials);
// As above, on another socket.
boost::asio::awaitable<std::expected<void, PullError>> pull_image_reference_with_registry_auth_on(
    std::string socket_path, std::string reference, RegistryCredentials credentials);

// The X-Registry-Auth value: compact JSON of the present members in key order, URL-safe Base64 with padding.
std::expected<std::string, PullError> registry_auth_header(const RegistryCredentials& credentials);
// Adds one member when the value is present.
void insert_string(boost::json::object& members, std::string_view key, const std::optional<std::string>& value);
// The exact request bytes of the hand-written pull.
std::string pull_request_text(std::string_view reference, std::string_view auth_header);
// Judges the daemon's whole reply to the hand-written pull.
std::expected<void, PullError> handle_pull_response(std::string_view reference, std::string_view reply);
std::expected<std::string, PullError> decode_chunked_response(std::string_view body);

}  // namespace corvane::parts::deploy::docker

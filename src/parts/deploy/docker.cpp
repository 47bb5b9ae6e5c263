#include "parts/deploy/docker.hpp"

#include "parts/cc/program_logs.hpp"
#include "platform/async/time.hpp"
#include "platform/base64.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "settings.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <charconv>

namespace corvane::parts::deploy::docker {

namespace bj = boost::json;
namespace log = platform::log;
namespace dc = platform::docker_client;
using boost::asio::awaitable;
using platform::text::lossy_utf8;
using platform::text::trim;

namespace {

constexpr std::string_view target = "corvane::parts::deploy::docker";
// The log line in remove_container spells out the 8 seconds as text, so change both together.
constexpr auto mandatory_removal_wait = std::chrono::seconds(8);

// Gives nothing when State is missing or not a string. Stop and start then still send their
// request, while program_status_map drops the entry.
std::optional<std::string> state_word(const bj::object& entry) {
  if (const auto* s = entry.if_contains("State"); s && s->is_string()) return std::string(s->get_string());
  return std::nullopt;
}

// Changes only A to Z, independent of the locale; other bytes pass through. Used where HTTP
// ignores case.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Splits at LF; a CR before the LF is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and "b":
  // a closing LF adds no empty last line.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last piece without LF keeps its CR, since only a CR directly before an LF belongs to the
    // line end.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// A number with an optional single leading "+" and nothing else.
template <class T>
std::optional<T> parse_unsigned(std::string_view s, int base) {
  // std::from_chars refuses a leading plus, so one is removed here. A second sign still fails, and
  // so does a minus, because T is unsigned.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // Both tests are needed: ec catches overflow, such as 70000 for 16 bits, and the pointer catches
  // leftovers, such as "12x", where parsing stops at the x without an error.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Accepts an empty handle and then does nothing. The guard is local to this coroutine, so the lock
// is not held while the caller goes on to wait or talk to Docker.
awaitable<void> clear_refresh(const DockerManager::RefreshProgramLogs& refresh) {
  if (!refresh) co_return;
  auto guard = co_await refresh->lock();
  *guard = false;
}

// Logs the outcome of a pull through the client in the Part's words.
void log_client_pull_failure(std::string_view image, const DockerError& e) {
  // Only the Server kind is logged with a status code; other kinds have their debug form printed
  // instead.
  if (e.kind() == DockerError::Kind::Server)
    log::error(target, "Failed to pull image: {}. Server responded with status code {}: {}", image, e.status(),
               e.message());
  else
    log::error(target, "Unexpected error while pulling image {}: {}", image, e.debug());
}

}  // namespace

// The switch has no default, so a compiler can warn when a new enumerator is left out. The last
// return covers a value outside the enumerators.
std::string_view debug(ContainerLifecycleOutcome outcome) {
  switch (outcome) {
    case ContainerLifecycleOutcome::Started:
      return "Started";
    case ContainerLifecycleOutcome::Stopped:
      return "Stopped";
    case ContainerLifecycleOutcome::AlreadyRunning:
      return "AlreadyRunning";
    case ContainerLifecycleOutcome::AlreadyStopped:
      return "AlreadyStopped";
    case ContainerLifecycleOutcome::NotFound:
      return "NotFound";
  }
  return "Unknown";
}

// Transport and Client texts stand alone; the other kinds get a prefix that says where the failure
// arose.
std::string PullError::display() const {
  switch (kind_) {
    case Kind::Transport:
      return text_;
    case Kind::Daemon:
      return fmt::format("Docker responded with status code {}: {}", status_, text_);
    case Kind::Progress:
      return fmt::format("Docker reported a pull error: {}", text_);
    case Kind::Encoding:
      return fmt::format("Cannot encode the registry credentials: {}", text_);
    case Kind::Client:
      return text_;
  }
  return text_;
}

std::string PullError::debug() const {
  static constexpr std::array<std::string_view, 5> names{"Transport", "Daemon", "Progress", "Encoding", "Client"};
  return platform::text::debug_form<Kind::Client>(kind_, names,
                                                  kind_ == Kind::Daemon ? fmt::format("{}: {}", status_, text_) : text_);
}

// Lists the states that need no stop, so an unknown or missing state still sends the request.
// "running" and "paused" give true, "exited" gives false.
bool stop_requested_for(const std::optional<std::string>& state) {
  return !(state && (*state == "created" || *state == "exited" || *state == "dead"));
}

// Only the exact word "running" prevents a start; a missing state does not.
bool start_requested_for(const std::optional<std::string>& state) { return !(state && *state == "running"); }

ProgramStatusMap program_status_map(const bj::array& containers) {
  ProgramStatusMap map;
  for (const auto& v : containers) {
    const auto* entry = v.if_object();
    if (!entry) continue;
    const auto* names = entry->if_contains("Names");
    // Checked for emptiness here because front() below needs at least one element.
    if (!names || !names->is_array() || names->get_array().empty()) continue;
    const auto state = state_word(*entry);
    if (!state) continue;
    const auto& first = names->get_array().front();
    // Only the first name counts: if it is not a string the entry is dropped, even when later
    // names would be usable.
    if (!first.is_string()) continue;
    std::string_view name = first.get_string();
    while (name.starts_with('/')) name.remove_prefix(1);
    if (map.contains(std::string(name))) continue;
    ProgramStatus status{std::nullopt, std::string(name), *state};
    // Created is optional, so an entry without a usable value stays in the map. An unsigned value
    // above INT64_MAX leaves the field empty instead of turning negative.
    if (const auto* created = entry->if_contains("Created"); created && created->is_int64())
      status.created = created->get_int64();
    else if (created && created->is_uint64() && created->get_uint64() <= INT64_MAX)
      status.created = static_cast<std::int64_t>(created->get_uint64());
    // The pair builds its key before its value, so the name is copied before the move empties the
    // status.
    map.emplace(status.name, std::move(status));
  }
  return map;
}

// Compares whole names, so "web" finds "/web" but not "/web-2". Unlike program_status_map it looks
// at every name of an entry, so it can find a container under a name the map does not use as a
// key. The result is a copy, independent of the list.
std::optional<bj::object> first_container_named(const bj::array& containers, std::string_view name) {
  const std::string wanted = fmt::format("/{}", name);
  for (const auto& v : containers) {
    const auto* entry = v.if_object();
    if (!entry) continue;
    const auto* names = entry->if_contains("Names");
    if (!names || !names->is_array()) continue;
    for (const auto& n : names->get_array())
      if (n.is_string() && n.get_string() == wanted) return *entry;
  }
  return std::nullopt;
}

// A client error is passed on without a log line; reporting it is left to the caller.
awaitable<DockerManager::Result<ProgramStatusMap>> DockerManager::list_containers(const DockerClient& client) {
  auto list = co_await client.list_containers(true);
  if (!list) co_return std::unexpected(list.error());
  co_return program_status_map(*list);
}

// The result has two layers to test in order: an error when the list could not be fetched, then an
// empty optional when no container has the name.
awaitable<DockerManager::Result<std::optional<bj::object>>> DockerManager::find_container_by_name(
    const DockerClient& client, std::string name) {
  auto list = co_await client.list_containers(true);
  if (!list) co_return std::unexpected(list.error());
  co_return first_container_named(*list, name);
}

// A container that does not exist counts as success, so removing the same name twice is no error.
// The state is not looked at, so a running container gets the request too.
awaitable<DockerManager::Result<void>> DockerManager::remove_container(const DockerClient& client, std::string name,
                                                                       RefreshProgramLogs refresh) {
  log::info(target, "Attempting to remove container {}.", name);
  auto found = co_await find_container_by_name(client, name);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) {
    log::info(target, "No container with name {} found.", name);
    co_return Result<void>{};
  }
  log::info(target, "Container with name {} exists, starting removal.", name);
  // The flag goes false before the wait, which leaves its readers those seconds to notice before
  // the removal request is sent.
  co_await clear_refresh(refresh);
  log::info(target, "Mandatory sleep of 8 seconds");
  co_await platform::async::sleep_for(mandatory_removal_wait);
  // The lookup is at least eight seconds old here, so the client's answer, not the lookup, decides
  // the result. The three flags are set by position, and the compiler would not notice two of them
  // swapped.
  auto removed = co_await client.remove_container(name, dc::RemoveOptions{false, true, false});
  if (!removed) {
    log::error(target, "Failed to remove container {}: {}", name, removed.error().display());
    co_return std::unexpected(removed.error());
  }
  log::info(target, "Successfully removed container {}.", name);
  co_return Result<void>{};
}

// NotFound and AlreadyStopped are ordinary outcomes, not errors, and both return before the
// refresh flag is touched. An error means that the list or the stop request failed.
awaitable<DockerManager::Result<ContainerLifecycleOutcome>> DockerManager::stop_container(const DockerClient& client,
                                                                                         std::string name,
                                                                                         RefreshProgramLogs refresh) {
  auto found = co_await find_container_by_name(client, name);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) {
    log::info(target, "No container with name {} found.", name);
    co_return ContainerLifecycleOutcome::NotFound;
  }
  // The first star opens the std::expected, the second the optional; both were tested above.
  if (!stop_requested_for(state_word(**found))) {
    log::info(target, "Container with name {} is already stopped.", name);
    co_return ContainerLifecycleOutcome::AlreadyStopped;
  }
  co_await clear_refresh(refresh);
  log::info(target, "Container with name {} exists, stopping.", name);
  auto stopped = co_await client.stop_container(name);
  if (!stopped) {
    log::error(target, "Failed to stop container {}: {}", name, stopped.error().display());
    co_return std::unexpected(stopped.error());
  }
  log::info(target, "Successfully stopped container {}.", name);
  co_return ContainerLifecycleOutcome::Stopped;
}

// Follows the same steps as stop_container, then moves the saved log position once Docker has
// accepted the start. A failed start returns earlier and leaves the saved positions alone.
awaitable<DockerManager::Result<ContainerLifecycleOutcome>> DockerManager::start_container(
    const DockerClient& client, std::string name, RefreshProgramLogs refresh) {
  auto found = co_await find_container_by_name(client, name);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) {
    log::info(target, "No container with name {} found.", name);
    co_return ContainerLifecycleOutcome::NotFound;
  }
  if (!start_requested_for(state_word(**found))) {
    log::info(target, "Container with name {} is already running.", name);
    co_return ContainerLifecycleOutcome::AlreadyRunning;
  }
  co_await clear_refresh(refresh);
  log::info(target, "Container with name {} exists, starting.", name);
  auto started = co_await client.start_container(name);
  if (!started) {
    log::error(target, "Failed to start container {}: {}", name, started.error().display());
    co_return std::unexpected(started.error());
  }
  // Log streaming resumes from now, not from the container's earlier output.
  namespace pl = cc::program_logs;
  // When nothing can be loaded, fresh positions are used, so a first start needs no preparation.
  auto positions = pl::LogPositions::load(name).value_or(pl::LogPositions{});
  positions.refresh_tailing = false;
  // The cast fixes the time point's type, because the tick of system_clock differs between
  // standard libraries.
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  positions.set_position(name, pl::LogPositionData{pl::microseconds_text(now)});
  // The container has already started, so a failed save is only logged and the outcome stays
  // Started.
  if (auto saved = positions.save(name); !saved)
    log::debug(target, "Error saving log positions for program {}: {}", name, saved.error());
  log::info(target, "Successfully started container {}.", name);
  co_return ContainerLifecycleOutcome::Started;
}

awaitable<DockerManager::Result<void>> DockerManager::pull_image(const DockerClient& client, std::string registry_host,
                                                                 std::string image_name, std::string username,
                                                                 std::string password) {
  // Joined without a separator, so the slash must come with one of the parts: "host/" and "app:1"
  // give "host/app:1". The log lines carry only image_name.
  const std::string image = registry_host + image_name;
  log::info(target, "Attempting to pull image: {}", image_name);
  RegistryCredentials creds;
  creds.username = std::move(username);
  creds.password = std::move(password);
  creds.serveraddress = registry_host;
  auto header = registry_auth_header(creds);
  if (!header) {
    // Result carries a DockerError, so the encoding failure is converted. Its kind is not Server,
    // so it is logged through the unexpected-error branch.
    const DockerError e(DockerError::Kind::InvalidArgument, header.error().text());
    log_client_pull_failure(image_name, e);
    co_return std::unexpected(e);
  }
  auto pulled = co_await client.create_image(image, std::move(*header));
  if (!pulled) {
    log_client_pull_failure(image_name, pulled.error());
    co_return std::unexpected(pulled.error());
  }
  log::info(target, "Successfully pulled image: {}", image_name);
  co_return Result<void>{};
}

awaitable<DockerManager::Result<void>> DockerManager::prewarm_local_docker_cache() { co_return Result<void>{}; }

// The presence of the credentials object decides, not its content: one with no members set still
// takes the hand-written route and sends "{}", which encodes to "e30=". That route does not use
// the client.
awaitable<std::expected<void, PullError>> DockerManager::pull_image_reference(
    const DockerClient& client, std::string reference, std::optional<RegistryCredentials> credentials) {
  if (!credentials) co_return co_await pull_image_reference_without_auth(client, std::move(reference));
  co_return co_await pull_image_reference_with_registry_auth(std::move(reference), std::move(*credentials));
}

awaitable<std::expected<void, PullError>> DockerManager::pull_image_reference_without_auth(const DockerClient& client,
                                                                                        std::string reference) {
  log::info(target, "Attempting to pull image: {}", reference);
  auto pulled = co_await client.create_image(reference, std::nullopt);
  if (!pulled) {
    log_client_pull_failure(reference, pulled.error());
    const auto& e = pulled.error();
    // Only a Server error has a status worth keeping. The others become Client with status 0 and
    // their display text.
    co_return std::unexpected(e.kind() == DockerError::Kind::Server
                                  ? PullError(PullError::Kind::Daemon, e.message(), e.status())
                                  : PullError(PullError::Kind::Client, e.display()));
  }
  log::info(target, "Successfully pulled image: {}", reference);
  co_return std::expected<void, PullError>{};
}

awaitable<std::expected<void, PullError>> pull_image_reference_with_registry_auth(std::string reference,
                                                                                  RegistryCredentials credentials) {
  co_return co_await pull_image_reference_with_registry_auth_on(std::string(settings::docker_socket),
                                                                std::move(reference), std::move(credentials));
}

// Encoding and transport failures return without a log line here, while a bad status or a progress
// error is logged by handle_pull_response. The reply is judged only after the exchange has ended.
awaitable<std::expected<void, PullError>> pull_image_reference_with_registry_auth_on(
    std::string socket_path, std::string reference, RegistryCredentials credentials) {
  log::info(target, "Attempting to pull image: {}", reference);
  auto header = registry_auth_header(credentials);
  // Returns before a connection is opened, so bad credentials never reach the daemon.
  if (!header) co_return std::unexpected(header.error());
  // Bounded so that a stuck daemon cannot hold a deployment for ever, loosely enough for a long pull.
  auto reply = co_await dc::raw_exchange(std::move(socket_path), pull_request_text(reference, *header), dc::RawLimits{});
  if (!reply) co_return std::unexpected(PullError(PullError::Kind::Transport, reply.error()));
  co_return handle_pull_response(reference, *reply);
}

// An absent value adds no member at all, not a null; a present but empty string is written as "".
void insert_string(bj::object& members, std::string_view key, const std::optional<std::string>& value) {
  if (value) members[key] = *value;
}

std::expected<std::string, PullError> registry_auth_header(const RegistryCredentials& c) {
  // JSON text must be UTF-8, so all seven values are checked first, including an auth that is left
  // out below. The error does not say which one failed, nor show its value.
  for (const auto* v : {&c.username, &c.password, &c.auth, &c.email, &c.serveraddress, &c.identitytoken,
                        &c.registrytoken})
    if (*v && !platform::text::is_valid_utf8(**v))
      return std::unexpected(PullError(PullError::Kind::Encoding, "a credential is not valid UTF-8"));
  // Members in ascending key order; `auth` only stands in for a missing user name or password.
  bj::object members;
  // With both user name and password set, auth is dropped; with either missing, it is written if
  // present. Boost.JSON serializes members in insertion order, so the order of these calls fixes
  // the output bytes.
  if (!c.username || !c.password) insert_string(members, "auth", c.auth);
  insert_string(members, "email", c.email);
  insert_string(members, "identitytoken", c.identitytoken);
  insert_string(members, "password", c.password);
  insert_string(members, "registrytoken", c.registrytoken);
  insert_string(members, "serveraddress", c.serveraddress);
  insert_string(members, "username", c.username);
  return platform::base64::encode(bj::serialize(members), platform::base64::Alphabet::Url);
}

// The reference is form-encoded because a raw "&" in the query would begin another parameter; it
// must carry its own tag, as none is sent separately. "Connection: close" asks the daemon to close
// afterwards, which marks the end of the reply.
std::string pull_request_text(std::string_view reference, std::string_view auth_header) {
  return fmt::format(
      "POST /v{}/images/create?fromImage={} HTTP/1.1\r\nHost: docker\r\nUser-Agent: vornalt-agent\r\n"
      "X-Registry-Auth: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      dc::api_version, platform::text::form_urlencode(reference), auth_header);
}

// Joins the chunks and stops at the zero-size one, ignoring what follows. For
// "4\r\nWiki\r\n0\r\n\r\n" the size line ends at 1, the data runs from 3 to 7, the next size line
// starts at 9, and "Wiki" is returned. A body that ends before the zero chunk is an error, not a
// short result.
std::expected<std::string, PullError> decode_chunked_response(std::string_view body) {
  const auto fail = [](std::string_view text) {
    return std::unexpected(PullError(PullError::Kind::Transport, std::string(text)));
  };
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    // pos never passes the end of the body, so this subtraction cannot wrap.
    if (body.size() - pos < 2) return fail("Docker returned an invalid chunked response");
    const auto eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) return fail("Docker returned an invalid chunked response");
    const std::string size_line = lossy_utf8(body.substr(pos, eol - pos));
    std::string_view size_text = size_line;
    // Drops a chunk extension: "1a;x=y" is read as hexadecimal 1a, which is 26. size_text points
    // into size_line, so that string must live as long as the view.
    size_text = trim(size_text.substr(0, size_text.find(';')));
    const auto size = parse_unsigned<std::uint64_t>(size_text, 16);
    if (!size) return fail("Docker returned an invalid chunk size");
    if (*size == 0) return out;
    const std::size_t data = eol + 2;
    // Compares with the bytes that remain; adding the size to the offset could overflow for a huge
    // chunk size.
    if (*size > body.size() - data) return fail("Docker chunk exceeds response length");
    out.append(body.substr(data, *size));
    pos = data + *size;
    if (body.substr(pos, 2) == "\r\n") pos += 2;
  }
}

namespace {

// The status and the body (de-chunked, read as UTF-8) of the engine's answer to a pull.
struct PullReply {
  std::uint16_t status = 0;
  std::string body;
};

// The status code of an answer's first line.
std::optional<std::uint16_t> status_of(const std::vector<std::string_view>& head_lines) {
  if (head_lines.empty()) return std::nullopt;
  const auto fields = platform::text::split_white_space(head_lines.front());
  if (fields.size() < 2) return std::nullopt;
  return parse_unsigned<std::uint16_t>(fields[1], 10);
}

// Whether the head's Transfer-Encoding (the last one given) names chunked.
bool chunked(const std::vector<std::string_view>& head_lines) {
  std::unordered_map<std::string, std::string> headers;
  for (std::size_t i = 1; i < head_lines.size(); ++i) {
    const auto colon = head_lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    headers[lower_ascii(trim(head_lines[i].substr(0, colon)))] = std::string(trim(head_lines[i].substr(colon + 1)));
  }
  const auto te = headers.find("transfer-encoding");
  return te != headers.end() && lower_ascii(te->second).find("chunked") != std::string::npos;
}

std::expected<PullReply, PullError> read_pull_reply(std::string_view reply) {
  const auto head_end = reply.find("\r\n\r\n");
  if (reply.size() < 4 || head_end == std::string_view::npos)
    return std::unexpected(PullError(PullError::Kind::Transport, "Docker returned an invalid HTTP response"));
  const std::string head = lossy_utf8(reply.substr(0, head_end));
  std::string_view body_bytes = reply.substr(head_end + 4);
  const auto head_lines = lines_of(head);
  const auto status = status_of(head_lines);
  if (!status) return std::unexpected(PullError(PullError::Kind::Transport, "Docker returned an invalid HTTP status"));
  std::string decoded;
  if (chunked(head_lines)) {
    auto d = decode_chunked_response(body_bytes);
    if (!d) return std::unexpected(d.error());
    decoded = std::move(*d);
    body_bytes = decoded;
  }
  return PullReply{*status, lossy_utf8(body_bytes)};
}

// The first error that the pull's progress lines report (its errorDetail's message, or
// else its error), if any.
std::optional<std::string> progress_error(std::string_view body) {
  for (std::string_view line : lines_of(body)) {
    if (trim(line).empty()) continue;
    boost::system::error_code ec;
    const bj::value v = bj::parse(line, ec);
    if (ec || !v.is_object()) continue;
    const auto& o = v.get_object();
    if (const auto* d = o.if_contains("errorDetail"); d && d->is_object())
      if (const auto* m = d->get_object().if_contains("message"); m && m->is_string()) return std::string(m->get_string());
    if (const auto* e = o.if_contains("error"); e && e->is_string()) return std::string(e->get_string());
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, PullError> handle_pull_response(std::string_view reference, std::string_view reply) {
  const auto read = read_pull_reply(reply);
  if (!read) return std::unexpected(read.error());
  if (read->status < 200 || read->status > 299) {
    log::error(target, "Failed to pull image: {}. Server responded with status code {}: {}", reference, read->status,
               read->body);
    return std::unexpected(PullError(PullError::Kind::Daemon, read->body, read->status));
  }
  if (const auto error = progress_error(read->body)) {
    log::error(target, "Failed to pull image: {}. {}", reference, *error);
    return std::unexpected(PullError(PullError::Kind::Progress, *error));
  }
  log::info(target, "Successfully pulled image: {}", reference);
  return {};
}

}  // namespace corvane::parts::deploy::docker

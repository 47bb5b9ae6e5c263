#include "platform/docker_client.hpp"

#include "platform/async/queue.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "settings.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdlib>

namespace corvane::platform::docker_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using asio::awaitable;
using asio::use_awaitable;
using local = asio::local::stream_protocol;
using Stream = beast::basic_stream<local, asio::any_io_executor>;
using Clock = std::chrono::steady_clock;

namespace {

// Makes an operation hand back its error code in a tuple instead of throwing, so the code below
// can turn it into a returned error.
constexpr auto tuple_awaitable = asio::as_tuple(use_awaitable);

// A container name or id goes into a path: refuse what could change the route.
std::optional<DockerError> check_name(std::string_view name) {
  // The callers put the name between slashes. An empty one would give "/containers//json", and
  // ".." could resolve "/containers/../json" to "/json", a different route. Names that go into a
  // query, as in create_container, do not need this check.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return DockerError(DockerError::Kind::InvalidArgument,
                       fmt::format("invalid container name {}", text::debug_quoted(name)));
  return std::nullopt;
}

std::string versioned(std::string_view path) { return fmt::format("/v{}{}", api_version, path); }

const char* flag(bool b) { return b ? "true" : "false"; }

// Sorts a failure by its cause. end_of_stream and partial_message belong to Beast's HTTP category
// too, but they mean that the peer closed the connection, so they count as Io; the category's
// other errors mean that the reply itself could not be parsed.
DockerError io_error(const boost::system::error_code& ec, std::string_view what) {
  if (ec == beast::error::timeout) return DockerError(DockerError::Kind::Timeout, std::string(what));
  if (ec.category() == http::make_error_code(http::error::bad_version).category() && ec != http::error::end_of_stream &&
      ec != http::error::partial_message)
    return DockerError(DockerError::Kind::MalformedResponse, fmt::format("{}: {}", what, ec.message()));
  return DockerError(DockerError::Kind::Io, fmt::format("{}: {}", what, ec.message()));
}

// The most a reply's head may take, and the most the read buffer holds at any time: the
// body is taken out of it piece by piece, so only a head, a chunk's own line or the
// trailers can fill it. Below 64 KiB no single field can outgrow what Beast stores (it
// throws for those).
constexpr std::size_t max_head_bytes = 64 * 1024;

// One request on its own connection, its head read; the body is read by the caller.
struct Connection {
  explicit Connection(const asio::any_io_executor& ex) : stream(ex) {}
  Stream stream;
  beast::flat_buffer buffer{max_head_bytes};
  http::response_parser<http::buffer_body> parser;
  std::array<char, 16384> chunk{};

  unsigned status() const { return parser.get().result_int(); }

  // Reads the next piece of the body; 0 bytes once the body is complete.
  awaitable<std::expected<std::string_view, boost::system::error_code>> read_some() {
    // The view returned below points into `chunk`, so it holds just until the next call. An empty
    // view is the end mark for the callers.
    if (parser.is_done()) co_return std::string_view{};
    for (;;) {
      auto& body = parser.get().body();
      body.data = chunk.data();
      body.size = chunk.size();
      // read_some, not read: a follow stream must yield each piece as it comes.
      auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, tuple_awaitable);
      (void)n;
      // need_buffer says that `chunk` is full while more body waits. That is normal here, as the
      // next call offers the space again.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return std::unexpected(ec);
      // The parser lowers `size` by what it wrote: if 100 bytes came, 16284 is left and `got` is
      // 100.
      const std::size_t got = chunk.size() - parser.get().body().size;
      // A read may consume framing alone, such as a chunk's size line, and yield no body bytes.
      // Returning then would look like the end of the body, so the loop reads on.
      if (got > 0 || parser.is_done()) co_return std::string_view(chunk.data(), got);
    }
  }

  // The whole remaining body, at most `limit` bytes.
  awaitable<Result<std::string>> read_body(std::size_t limit) {
    std::string body;
    for (;;) {
      auto piece = co_await read_some();
      if (!piece) co_return std::unexpected(io_error(piece.error(), "reading the reply"));
      if (piece->empty()) co_return body;
      // Tested before appending, so `body` never grows past `limit`; a body of exactly `limit`
      // bytes is accepted.
      if (body.size() + piece->size() > limit)
        co_return std::unexpected(DockerError(DockerError::Kind::MalformedResponse, "reply body too large"));
      body.append(*piece);
    }
  }
};

// Callers fill this by position, so the order of the members matters. An empty `body` sends no
// content type.
struct Request {
  http::verb method = http::verb::get;
  std::string target;
  std::string body;
  std::optional<std::string> registry_auth;
};

// Connects, writes the request and reads the reply's head. The stream's expiry
// set by the caller bounds all of it.
awaitable<Result<std::unique_ptr<Connection>>> open(const std::string& socket_path, const Request& r,
                                                    Clock::time_point deadline) {
  // Held by pointer, so the stream, buffer and parser keep their address while the connection
  // passes from one coroutine to another.
  auto c = std::make_unique<Connection>(co_await asio::this_coro::executor);
  // One absolute deadline covers connecting, writing and the head. It stays set after the return,
  // so the caller's body reads fall under it too until the caller sets another.
  c->stream.expires_at(deadline);
  auto [cec] = co_await c->stream.async_connect(local::endpoint(socket_path), tuple_awaitable);
  if (cec) {
    if (cec == beast::error::timeout) co_return std::unexpected(DockerError(DockerError::Kind::Timeout, "connecting"));
    co_return std::unexpected(DockerError(DockerError::Kind::Connect,
                                          fmt::format("cannot connect to {}: {}", socket_path, cec.message())));
  }
  // 11 is Beast's notation for HTTP/1.1. That version requires a Host field, though the socket
  // path already decides who answers.
  http::request<http::string_body> req{r.method, r.target, 11};
  req.set(http::field::host, "docker");
  req.set(http::field::user_agent, "vornalt-agent");
  if (r.registry_auth) req.set("X-Registry-Auth", *r.registry_auth);
  if (!r.body.empty()) req.set(http::field::content_type, "application/json");
  req.body() = r.body;
  // Must come after the body is set, because it derives Content-Length from it. A POST without a
  // body gets a length of 0.
  req.prepare_payload();
  auto [wec, wn] = co_await http::async_write(c->stream, req, tuple_awaitable);
  (void)wn;
  if (wec) co_return std::unexpected(io_error(wec, "writing the request"));
  // Lifts Beast's default cap on the body, which a long pull or a followed log could pass. Callers
  // that collect a body give read_body their own limit instead. Both limits have to be set before
  // the head is read.
  c->parser.body_limit(boost::none);
  c->parser.header_limit(static_cast<std::uint32_t>(max_head_bytes));
  auto [hec, hn] = co_await http::async_read_header(c->stream, c->buffer, c->parser, tuple_awaitable);
  (void)hn;
  if (hec) co_return std::unexpected(io_error(hec, "reading the reply"));
  co_return c;
}

// A status outside 2xx (other than `also_ok`) becomes a Server error with the daemon's message.
awaitable<Result<void>> check_status(Connection& c, unsigned also_ok = 0) {
  const unsigned status = c.status();
  if (status >= 200 && status < 300) co_return Result<void>{};
  if (also_ok != 0 && status == also_ok) co_return Result<void>{};
  // On success the body is left unread for the caller. On failure it is used up here for the
  // message. If it can't be read or holds no text, the status line's reason phrase stands in, so
  // the caller still learns the status.
  auto body = co_await c.read_body(max_line_bytes);
  std::string message = body ? error_message_of(*body) : std::string();
  if (message.empty()) {
    const auto reason = c.parser.get().reason();
    message.assign(reason.data(), reason.size());
  }
  co_return std::unexpected(DockerError::server(static_cast<std::uint16_t>(status), std::move(message)));
}

// A whole request with a JSON (or empty) answer, bounded by `timeout`.
awaitable<Result<std::pair<unsigned, std::string>>> exchange(const std::string& socket_path, const Request& r,
                                                             std::chrono::seconds timeout,
                                                             unsigned also_ok = 0) {
  // The timeout becomes a single deadline for the whole exchange: with 30 seconds allowed and 10
  // spent until the head arrived, 20 remain for the body.
  auto c = co_await open(socket_path, r, Clock::now() + timeout);
  if (!c) co_return std::unexpected(c.error());
  if (auto ok = co_await check_status(**c, also_ok); !ok) co_return std::unexpected(ok.error());
  auto body = co_await (*c)->read_body(max_body_bytes);
  if (!body) co_return std::unexpected(body.error());
  co_return std::pair<unsigned, std::string>{(*c)->status(), std::move(*body)};
}

// Takes the path and the request by value because open_logs spawns it on another executor: the
// coroutine frame then owns both for as long as it runs.
awaitable<Result<std::unique_ptr<Connection>>> open_checked(std::string socket_path, Request r,
                                                            Clock::time_point deadline) {
  auto c = co_await open(socket_path, r, deadline);
  if (!c) co_return std::unexpected(c.error());
  if (auto ok = co_await check_status(**c); !ok) co_return std::unexpected(ok.error());
  co_return c;
}

// Uses the error_code form of parse, so bad JSON comes back as a MalformedResponse and not as an
// exception.
Result<json::value> parse_json(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return std::unexpected(DockerError(DockerError::Kind::MalformedResponse, "invalid JSON: " + ec.message()));
  return v;
}

// The error that a progress line carries: errorDetail.message, else error.
std::optional<std::string> progress_error(std::string_view line) {
  boost::system::error_code ec;
  json::value v = json::parse(line, ec);
  // A line that is not a JSON object counts as no error, so the pull goes on past it.
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  if (auto* d = o.if_contains("errorDetail"); d && d->is_object())
    if (auto* m = d->get_object().if_contains("message"); m && m->is_string()) return std::string(m->get_string());
  if (auto* e = o.if_contains("error"); e && e->is_string()) return std::string(e->get_string());
  return std::nullopt;
}

}  // namespace

// The sentence meant for people; `debug` below gives the kind's name and the quoted text. A new
// Kind needs a case in both.
std::string DockerError::display() const {
  switch (kind_) {
    case Kind::InvalidSocket:
      return fmt::format("Invalid Docker socket: {}", text_);
    case Kind::InvalidArgument:
      return fmt::format("Invalid Docker request: {}", text_);
    case Kind::Connect:
      return fmt::format("Cannot reach the Docker daemon: {}", text_);
    case Kind::Io:
      return fmt::format("Docker connection failed: {}", text_);
    case Kind::Timeout:
      return fmt::format("Docker request timed out: {}", text_);
    case Kind::MalformedResponse:
      return fmt::format("Docker returned a malformed reply: {}", text_);
    case Kind::Server:
      return fmt::format("Docker responded with status code {}: {}", status_, text_);
    case Kind::Stream:
      return fmt::format("Docker stream error: {}", text_);
  }
  return text_;
}

std::string DockerError::debug() const {
  static constexpr std::array<std::string_view, 8> names{"InvalidSocket", "InvalidArgument", "ConnectError",
                                                         "IoError",       "RequestTimeout",  "MalformedResponse",
                                                         "ServerError",   "StreamError"};
  return text::debug_form<Kind::Stream>(kind_, names,
                                        kind_ == Kind::Server ? fmt::format("{}: {}", status_, text_) : text_);
}

Result<std::string> local_socket_path(std::optional<std::string_view> docker_host) {
  constexpr std::string_view scheme = "unix://";
  if (docker_host && docker_host->starts_with(scheme)) {
    std::string path(docker_host->substr(scheme.size()));
    if (path.empty() || path.find('\0') != std::string::npos)
      return std::unexpected(DockerError(DockerError::Kind::InvalidSocket, std::string(*docker_host)));
    return path;
  }
  return std::string(settings::docker_socket);
}

// Opens no connection: it settles the path and the timeout, so a daemon that is not running first
// shows up as a Connect error from a request. The environment is read anew on each call.
Result<DockerClient> DockerClient::connect_with_local_defaults() {
  const char* host = std::getenv("DOCKER_HOST");
  auto path = local_socket_path(host ? std::optional<std::string_view>(host) : std::nullopt);
  if (!path) return std::unexpected(path.error());
  return DockerClient(std::move(*path), request_timeout);
}

DockerClient DockerClient::connect_with_socket(std::string socket_path, std::chrono::seconds timeout) {
  return DockerClient(std::move(socket_path), timeout);
}

// The daemon's errors are usually {"message": "..."}, and that text is taken. Other bodies are
// returned trimmed, so an empty one gives an empty string, on which check_status falls back to the
// reason phrase.
std::string error_message_of(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (!ec && v.is_object())
    if (auto* m = v.get_object().if_contains("message"); m && m->is_string()) return std::string(m->get_string());
  return std::string(text::trim(body));
}

awaitable<Result<json::array>> DockerClient::list_containers(bool all) const {
  Request r{http::verb::get, versioned(fmt::format("/containers/json?all={}", flag(all)))};
  auto reply = co_await exchange(socket_path_, r, timeout_);
  if (!reply) co_return std::unexpected(reply.error());
  auto v = parse_json(reply->second);
  if (!v) co_return std::unexpected(v.error());
  if (!v->is_array())
    co_return std::unexpected(DockerError(DockerError::Kind::MalformedResponse, "container list is not an array"));
  co_return std::move(v->get_array());
}

awaitable<Result<json::object>> DockerClient::inspect_container(std::string_view name) const {
  // A coroutine of this kind starts when it is awaited, so the text behind `name` must live until
  // then. Once `r` is built, the request has its own copy.
  if (auto bad = check_name(name)) co_return std::unexpected(*bad);
  Request r{http::verb::get, versioned(fmt::format("/containers/{}/json", text::percent_encode_segment(name)))};
  auto reply = co_await exchange(socket_path_, r, timeout_);
  if (!reply) co_return std::unexpected(reply.error());
  auto v = parse_json(reply->second);
  if (!v) co_return std::unexpected(v.error());
  if (!v->is_object())
    co_return std::unexpected(DockerError(DockerError::Kind::MalformedResponse, "container is not an object"));
  co_return std::move(v->get_object());
}

awaitable<Result<ContainerCreated>> DockerClient::create_container(std::string_view name, std::string_view platform,
                                                                   const json::object& body) const {
  // The name and platform are query values here, so they are form-encoded and not treated as path
  // segments.
  Request r{http::verb::post,
            versioned(fmt::format("/containers/create?name={}&platform={}", text::form_urlencode(name),
                                  text::form_urlencode(platform))),
            json::serialize(body)};
  auto reply = co_await exchange(socket_path_, r, timeout_);
  if (!reply) co_return std::unexpected(reply.error());
  auto v = parse_json(reply->second);
  if (!v) co_return std::unexpected(v.error());
  const auto* o = v->if_object();
  const json::value* id = o ? o->if_contains("Id") : nullptr;
  // `id` can be non-null just when `o` is, so past this test `o` may be used without another
  // check.
  if (!id || !id->is_string())
    co_return std::unexpected(DockerError(DockerError::Kind::MalformedResponse, "create reply without an Id"));
  ContainerCreated created{std::string(id->get_string()), {}};
  // Warnings are optional: a missing or null field leaves the list empty, and entries that are not
  // strings are skipped.
  if (const auto* w = o->if_contains("Warnings"); w && w->is_array())
    for (const auto& item : w->get_array())
      if (item.is_string()) created.warnings.emplace_back(item.get_string());
  co_return created;
}

awaitable<Result<void>> DockerClient::start_container(std::string_view name) const {
  if (auto bad = check_name(name)) co_return std::unexpected(*bad);
  Request r{http::verb::post, versioned(fmt::format("/containers/{}/start", text::percent_encode_segment(name)))};
  // The daemon answers 304 when the container already runs. Passing it as `also_ok` makes starting
  // twice a success.
  auto reply = co_await exchange(socket_path_, r, timeout_, 304);
  if (!reply) co_return std::unexpected(reply.error());
  co_return Result<void>{};
}

awaitable<Result<void>> DockerClient::stop_container(std::string_view name) const {
  if (auto bad = check_name(name)) co_return std::unexpected(*bad);
  Request r{http::verb::post, versioned(fmt::format("/containers/{}/stop", text::percent_encode_segment(name)))};
  // 304 means that the container was already stopped, which counts as success. The daemon replies
  // once the container has stopped, so its grace period has to fit within `timeout_`.
  auto reply = co_await exchange(socket_path_, r, timeout_, 304);
  if (!reply) co_return std::unexpected(reply.error());
  co_return Result<void>{};
}

awaitable<Result<void>> DockerClient::remove_container(std::string_view name, RemoveOptions o) const {
  if (auto bad = check_name(name)) co_return std::unexpected(*bad);
  Request r{http::verb::delete_,
            versioned(fmt::format("/containers/{}?v={}&force={}&link={}", text::percent_encode_segment(name),
                                  flag(o.v), flag(o.force), flag(o.link)))};
  // No extra status is accepted here, so removing a container that does not exist returns a Server
  // error with status 404.
  auto reply = co_await exchange(socket_path_, r, timeout_);
  if (!reply) co_return std::unexpected(reply.error());
  co_return Result<void>{};
}

namespace {
// Pulls and scans the progress stream to its end.
awaitable<Result<void>> pull(std::string socket_path, std::string from_image, std::optional<std::string> registry_auth,
                             std::chrono::seconds timeout) {
  // The empty braces fill the `body` position, so that the credentials land in `registry_auth`.
  Request r{http::verb::post, versioned("/images/create?fromImage=" + text::form_urlencode(from_image)), {},
            std::move(registry_auth)};
  const auto deadline = Clock::now() + pull_total_timeout;
  // Works out the limit for one read: the idle limit counted from now, cut off at the total
  // deadline. If the idle limit were 60 seconds and the total had 20 left, the read would get 20.
  const auto idle_deadline = [&] { return std::min(deadline, Clock::now() + pull_idle_timeout); };
  // `timeout` applies to connecting and the head alone; the loop below sets a new expiry before
  // each read.
  auto c = co_await open(socket_path, r, std::min(deadline, Clock::now() + timeout));
  if (!c) co_return std::unexpected(c.error());
  if (auto ok = co_await check_status(**c); !ok) co_return std::unexpected(ok.error());
  // Scan each progress line for an error as it arrives; the rest is not kept.
  std::string line;
  for (;;) {
    (*c)->stream.expires_at(idle_deadline());
    auto piece = co_await (*c)->read_some();
    if (!piece) co_return std::unexpected(io_error(piece.error(), "reading the pull progress"));
    const bool end = piece->empty();
    std::string_view rest = *piece;
    // A piece can hold several lines or a part of one. With `{"a":1}\n{"er`, the first line is
    // checked and `{"er` stays in `line` until later pieces complete it. The second half of the
    // condition runs the body once more at the end, for a last line without a newline.
    while (!rest.empty() || (end && !line.empty())) {
      const auto nl = rest.find('\n');
      if (nl == std::string_view::npos && !end) {
        if (line.size() + rest.size() > max_line_bytes)
          co_return std::unexpected(DockerError(DockerError::Kind::MalformedResponse, "progress line too long"));
        line.append(rest);
        break;
      }
      // Without a newline `nl` is npos, so substr takes all that is left. That happens here just
      // at the end of the body, where `rest` is empty and `line` holds the unfinished text.
      line.append(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      // The daemon sends its 200 before the pull has finished, so a later failure can show up just
      // as a line in the body. Without this check such a pull would pass for a success.
      if (auto err = progress_error(line)) co_return std::unexpected(DockerError(DockerError::Kind::Stream, *err));
      line.clear();
    }
    if (end) co_return Result<void>{};
  }
}
}  // namespace

awaitable<Result<void>> DockerClient::create_image(std::string_view from_image,
                                                   std::optional<std::string> registry_auth) const {
  // Not a coroutine: the texts are copied before the caller's can go away.
  return pull(socket_path_, std::string(from_image), std::move(registry_auth), timeout_);
}

// ---- log streams ----

std::vector<LogRecord> MultiplexedDecoder::feed(std::string_view bytes) {
  std::vector<LogRecord> out;
  // An error is final: the place of the next header is no longer known, so later bytes are
  // ignored.
  if (error_) return out;
  pending_.append(bytes);
  std::size_t pos = 0;
  // A frame is an 8-byte header and its payload: the stream type, three zero bytes and a
  // big-endian length. `pos` walks over whole frames, and the used bytes are erased once after the
  // loop, so the rest is not shifted for every frame.
  while (pending_.size() - pos >= 8) {
    const auto* h = reinterpret_cast<const unsigned char*>(pending_.data() + pos);
    if (h[0] > 3 || h[1] != 0 || h[2] != 0 || h[3] != 0) {
      pending_.clear();
      error_ = "invalid log frame header";
      return out;
    }
    // Length bytes 00 00 01 02 give 258.
    const std::uint32_t size = (std::uint32_t{h[4]} << 24) | (std::uint32_t{h[5]} << 16) |
                               (std::uint32_t{h[6]} << 8) | std::uint32_t{h[7]};
    // Checked before waiting for the payload, so that a huge length cannot make `pending_` grow
    // until it is met.
    if (size > max_frame_bytes) {
      pending_.clear();
      error_ = fmt::format("log frame of {} bytes exceeds the limit", size);
      return out;
    }
    // The payload is not all here: with a size of 100 and 68 bytes pending, 60 is less than 100.
    // The header stays in `pending_` too and is parsed again on the next feed.
    if (pending_.size() - pos - 8 < size) break;
    std::string payload = pending_.substr(pos + 8, size);
    const unsigned type = h[0];
    pos += 8 + size;
    if (type == 3) {
      pending_.clear();
      // The daemon's own error, written into the stream after its 200.
      while (!payload.empty() && (payload.back() == '\n' || payload.back() == '\r')) payload.pop_back();
      error_ = std::move(payload);
      // Records decoded earlier in this call are still returned, so the caller should take them
      // before it looks at error().
      return out;
    }
    out.push_back(LogRecord{type == 0 ? LogKind::StdIn : type == 1 ? LogKind::StdOut : LogKind::StdErr,
                            std::move(payload)});
  }
  pending_.erase(0, pos);
  return out;
}

namespace {
enum class ItemKind : std::uint8_t { Record, Error, End };
// `kind` tells which member is set: `record` for Record, `error` for Error, neither for End. A
// default Item is therefore an end mark.
struct Item {
  ItemKind kind = ItemKind::End;
  std::optional<LogRecord> record;
  std::optional<DockerError> error;
};
using ItemQueue = async::Queue<Item>;
// Read-ahead: at most this many records, holding at most read_ahead_bytes in all (one
// record of any allowed size is still taken when nothing waits). When it is full the
// reader stops reading, and the daemon waits on the socket.
constexpr std::size_t read_ahead = 256;
constexpr std::size_t read_ahead_bytes = std::size_t{4} << 20;
// The queue weighs an item when it goes in and again when it comes out, so both results must agree
// or its total drifts. Error and End items add no bytes.
std::size_t item_weight(const Item& item) { return item.record ? item.record->bytes.size() : 0; }
}  // namespace

struct LogStream::State {
  State(asio::any_io_executor ex, std::unique_ptr<Connection> c)
      : strand(std::move(ex)), conn(std::move(c)), items(strand, read_ahead, item_weight, read_ahead_bytes) {}
  // Declared before `items`, whose constructor uses it; members are initialised in this order.
  asio::any_io_executor strand;
  std::unique_ptr<Connection> conn;
  ItemQueue items;
  bool ended = false;  // receiver side only
};

namespace {

// Queues one item; false once the stream has been dropped. Items are built as named
// values before any co_await: g++ 12 copies brace-initialised temporaries of a co_await
// expression bytewise, which frees their texts twice.
awaitable<bool> queue(LogStream::State& st, Item& item) {
  // A full queue suspends the reader here. The item is moved out even if the push fails, so the
  // caller must not use it afterwards.
  auto [ec] = co_await st.items.async_push(std::move(item), tuple_awaitable);
  co_return !ec;
}

Item error_item(DockerError e) {
  Item item;
  item.kind = ItemKind::Error;
  item.error.emplace(std::move(e));
  return item;
}

Item record_item(LogRecord r) {
  Item item;
  item.kind = ItemKind::Record;
  item.record.emplace(std::move(r));
  return item;
}

// Ends the stream when the reader goes away, however it goes: a reader that did not
// reach its end (it threw, or its frame was destroyed) leaves an error item, so that
// `next` never waits for a reader that is gone.
struct EndsStream {
  std::shared_ptr<LogStream::State> st;
  bool finished = false;
  ~EndsStream() {
    // Has to come before close(), since a closed queue refuses pushes. Items already queued can
    // still be popped after the close.
    if (!finished)
      st->items.try_push(error_item(DockerError(DockerError::Kind::Io, "the log reader ended unexpectedly")));
    st->items.close();
  }
};

// Reads the body, turns it into records and queues them until the stream ends or is dropped.
awaitable<void> read_logs(std::shared_ptr<LogStream::State> st, bool tty, bool follow,
                          std::chrono::seconds idle) {
  EndsStream ends{st};
  MultiplexedDecoder decoder;
  for (;;) {
    // A followed container may stay silent for hours, so silence is no failure there and the read
    // waits until data comes or the socket is closed. Otherwise `idle` limits each read
    // separately, not the whole log.
    if (follow)
      st->conn->stream.expires_never();
    else
      st->conn->stream.expires_after(idle);
    auto piece = co_await st->conn->read_some();
    if (!piece) {
      Item item = error_item(io_error(piece.error(), "reading the log stream"));
      co_await queue(*st, item);
      break;
    }
    if (piece->empty()) {
      // With a TTY there are no frames to cut short. Without one, bytes left over in the decoder
      // mean that the log was truncated, which must not look like a normal end.
      Item item = !tty && decoder.mid_frame()
                      ? error_item(DockerError(DockerError::Kind::Io, "log stream ended inside a frame"))
                      : Item{};
      co_await queue(*st, item);
      break;
    }
    // TTY output has no frame headers, so a piece goes out just as it was read; a record may hold
    // part of a line or several.
    if (tty) {
      Item item = record_item(LogRecord{LogKind::Console, std::string(*piece)});
      if (!co_await queue(*st, item)) break;
      continue;
    }
    // Turns false when the queue no longer takes items, which means that the LogStream was closed;
    // the rest of the log is then not read.
    bool open = true;
    for (auto& f : decoder.feed(*piece)) {
      Item item = record_item(std::move(f));
      if (!(open = co_await queue(*st, item))) break;
    }
    if (!open) break;
    // Looked at after the decoded records have been queued, so the receiver gets what came before
    // the bad frame and then the error.
    if (decoder.error()) {
      Item item = error_item(DockerError(DockerError::Kind::Stream, *decoder.error()));
      co_await queue(*st, item);
      break;
    }
  }
  boost::system::error_code ignored;
  st->conn->stream.socket().close(ignored);
  // Kept as the last step: an exception before this point leaves it false, and the destructor of
  // `ends` then queues the error item.
  ends.finished = true;
}

}  // namespace

LogStream::LogStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
LogStream::LogStream(LogStream&&) noexcept = default;
LogStream& LogStream::operator=(LogStream&& o) noexcept {
  if (this != &o) {
    // The stream held so far must be closed first, or its reader would go on with nobody to
    // receive. The moved-from object has no state, so its next() returns nullopt and its close()
    // does nothing.
    close();
    state_ = std::move(o.state_);
  }
  return *this;
}
LogStream::~LogStream() { close(); }

void LogStream::close() {
  if (!state_) return;
  // The reader owns the socket on its strand: close both there.
  asio::post(state_->strand, [st = state_] {
    // The reader can be waiting in either of two places. Closing the queue releases a blocked
    // push, and closing the socket ends a pending read, which for a followed log has no time
    // limit. The captured `st` keeps the state alive until this runs.
    st->items.close();
    boost::system::error_code ignored;
    st->conn->stream.socket().close(ignored);
  });
  state_.reset();
}

awaitable<std::optional<Result<LogRecord>>> LogStream::next() {
  // The end is remembered: after an End or an Error item, later calls return nullopt without
  // touching the queue.
  if (!state_ || state_->ended) co_return std::nullopt;
  // Cancelled by the caller (a timer won), this throws and takes nothing from the queue.
  auto got = co_await state_->items.pop();
  // An empty `got` means that the queue is closed and drained; it is treated like an End item.
  if (!got || got->kind == ItemKind::End) {
    state_->ended = true;
    co_return std::nullopt;
  }
  if (got->kind == ItemKind::Error) {
    state_->ended = true;
    // The outer optional says whether the log goes on, the inner Result whether this entry is a
    // record or the final error.
    co_return std::optional<Result<LogRecord>>(std::unexpected(std::move(*got->error)));
  }
  co_return std::optional<Result<LogRecord>>(std::move(*got->record));
}

namespace {
awaitable<Result<LogStream>> open_logs(DockerClient client, std::string name, LogsOptions o,
                                       std::chrono::seconds timeout) {
  if (auto bad = check_name(name)) co_return std::unexpected(*bad);
  bool tty = false;
  // The reader must know whether the body is framed, and a wrong guess would garble it. A caller
  // that knows passes `tty` and saves an inspect request; if the reply lacks Config.Tty, frames
  // are assumed.
  if (o.tty) {
    tty = *o.tty;
  } else {
    auto info = co_await client.inspect_container(name);
    if (!info) co_return std::unexpected(info.error());
    if (const auto* cfg = info->if_contains("Config"); cfg && cfg->is_object())
      if (const auto* t = cfg->get_object().if_contains("Tty"); t && t->is_bool()) tty = t->get_bool();
  }
  Request r{http::verb::get,
            versioned(fmt::format("/containers/{}/logs?follow={}&stdout={}&stderr={}&since={}&until={}&timestamps={}"
                                  "&tail={}",
                                  text::percent_encode_segment(name), flag(o.follow), flag(o.std_out), flag(o.std_err),
                                  o.since, o.until, flag(o.timestamps), o.tail ? std::to_string(*o.tail) : "all"))};
  // The connection lives on a strand of its own, shared with its reader.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // `open` builds its stream on the executor of the coroutine that runs it, so spawning it on the
  // strand ties the socket to that strand. The result comes back on the caller's executor.
  auto c = co_await asio::co_spawn(strand, open_checked(client.socket_path(), r, Clock::now() + timeout),
                                   use_awaitable);
  if (!c) co_return std::unexpected(c.error());
  auto state = std::make_shared<LogStream::State>(strand, std::move(*c));
  // An exception escaping the reader is logged; the reader's own guard has ended the stream.
  spawn_on(strand, "docker log reader", read_logs(state, tty, o.follow, timeout), [state](const std::string&) {
    // The exception skipped the close at the end of read_logs, so the socket is closed here;
    // otherwise it would stay open for as long as a LogStream holds the state.
    boost::system::error_code ignored;
    state->conn->stream.socket().close(ignored);
  });
  co_return LogStream(std::move(state));
}
}  // namespace

// Not a coroutine: the name is copied before the caller's text can go away.
awaitable<Result<LogStream>> DockerClient::logs(std::string_view name, LogsOptions options) const {
  return open_logs(*this, std::string(name), options, timeout_);
}

// ---- hand-written exchanges ----

awaitable<std::expected<std::string, std::string>> raw_exchange(std::string socket_path, std::string request,
                                                                RawLimits limits) {
  // Sends the request's bytes unchanged and collects the reply, head included, until the peer
  // closes. The request should therefore ask the server to close the connection; one kept open
  // ends in a time-out.
  Stream stream(co_await asio::this_coro::executor);
  const auto deadline = Clock::now() + limits.total;
  const auto bounded = [&](std::chrono::seconds d) { return std::min(deadline, Clock::now() + d); };
  const auto fail = [](const boost::system::error_code& ec) {
    return std::unexpected(ec == beast::error::timeout ? std::string("timed out") : ec.message());
  };
  // One expiry covers the connect and all the writes together, whereas the reads below get a fresh
  // one each time.
  stream.expires_at(bounded(limits.connect_and_write));
  auto [cec] = co_await stream.async_connect(local::endpoint(socket_path), tuple_awaitable);
  if (cec) co_return fail(cec);
  std::size_t written = 0;
  // A write may take just a part: if 300 of 1000 bytes went out, the next one starts at offset
  // 300.
  while (written < request.size()) {
    auto [wec, n] = co_await stream.async_write_some(asio::buffer(request.data() + written, request.size() - written),
                                                     tuple_awaitable);
    if (wec) co_return fail(wec);
    // Without progress this loop would spin, so a write of 0 bytes ends the exchange.
    if (n == 0) co_return std::unexpected(std::string("the socket accepted no bytes"));
    written += n;
  }
  std::string reply;
  std::array<char, 16384> buf{};
  for (;;) {
    stream.expires_at(bounded(limits.idle));
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(buf), tuple_awaitable);
    // The bytes are kept before the error code is looked at, so data that comes along with an
    // error is not dropped.
    if (n > 0) {
      if (reply.size() + n > limits.max_reply) co_return std::unexpected(std::string("reply too large"));
      reply.append(buf.data(), n);
    }
    // The peer's close is the normal end of the reply. If nothing came before it, the result is an
    // empty string and not an error.
    if (rec == asio::error::eof) break;
    if (rec) co_return fail(rec);
  }
  boost::system::error_code ignored;
  stream.socket().close(ignored);
  co_return reply;
}

}  // namespace corvane::platform::docker_client

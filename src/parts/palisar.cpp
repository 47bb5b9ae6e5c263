#include "parts/palisar.hpp"

#include "platform/base64.hpp"
#include "platform/json_reader.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/http_syntax.hpp"
#include "platform/text.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace corvane::parts::palisar {
namespace {

namespace bj = boost::json;
namespace json = platform::json;
namespace base64 = platform::base64;
namespace http_client = platform::http_client;
namespace log = platform::log;

// Both the writer and read_tag use these tags, so the two directions cannot drift apart.
constexpr std::string_view request_tag = "request";
constexpr std::string_view response_tag = "response";

// -- writing --

bj::object headers_object(const HeaderMap& headers) {
  bj::object o;
  // Assignment replaces an earlier member, so a name that occurs twice keeps its last value.
  // Repeats survive only in header_pairs.
  for (const auto& [name, value] : headers) o[name] = value;
  return o;
}

// An absent text is written as an explicit null, so the "body" key is present in every message.
bj::value optional_string(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return bj::value(bj::string(*s));
}

bj::object request_object(const TunnelRequest& r) {
  bj::object o;
  o["type"] = request_tag;
  o["request_id"] = r.request_id;
  o["guid"] = r.guid;
  o["forward_url"] = r.forward_url;
  o["method"] = r.method;
  o["path"] = r.path;
  o["headers"] = headers_object(r.headers);
  o["body"] = optional_string(r.body);
  return o;
}

void append_json_string(std::string& out, std::string_view s) {
  out += bj::serialize(bj::string_view(s.data(), s.size()));
}

// The response in the written key order; the body is `r.body` when set, otherwise
// `raw_body` encoded here (null when empty).
std::string response_json(const TunnelResponse& r, std::string_view raw_body) {
  std::size_t reserve = 96 + r.request_id.size() + base64::encoded_size(raw_body.size());
  for (const auto& [name, value] : r.headers) reserve += name.size() + value.size() + 8;
  if (r.header_pairs)
    for (const auto& [name, value] : *r.header_pairs) reserve += name.size() + value.size() + 8;
  if (r.body) reserve += r.body->size() + 2;
  std::string out;
  out.reserve(reserve);
  out += R"({"type":"response","request_id":)";
  append_json_string(out, r.request_id);
  out += R"(,"status":)";
  out += fmt::format_int(r.status).str();
  out += R"(,"headers":{)";
  bool first = true;
  for (const auto& [name, value] : r.headers) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, name);
    out += ':';
    append_json_string(out, value);
  }
  out += '}';
  if (r.header_pairs) {
    out += R"(,"header_pairs":[)";
    first = true;
    for (const auto& [name, value] : *r.header_pairs) {
      if (!first) out += ',';
      first = false;
      out += '[';
      append_json_string(out, name);
      out += ',';
      append_json_string(out, value);
      out += ']';
    }
    out += ']';
  }
  out += R"(,"body":)";
  if (r.body) {
    append_json_string(out, *r.body);
  } else if (!raw_body.empty()) {
    out += '"';
    base64::encode_append(out, raw_body);  // the Base64 alphabet needs no escaping
    out += '"';
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

// -- reading --

std::string invalid_type(const bj::value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json::type_name(v), expected);
}

// The field is required, though it may be an empty object. Names keep their case and their order.
std::expected<HeaderMap, std::string> read_headers(const bj::object& o) {
  auto member = json::get_member(o, "headers");
  if (!member) return std::unexpected(member.error());
  if (!(*member)->is_object()) return std::unexpected(invalid_type(**member, "a map for field `headers`"));
  HeaderMap out;
  for (const auto& kv : (*member)->get_object()) {
    if (!kv.value().is_string()) return std::unexpected(invalid_type(kv.value(), "a string for field `headers`"));
    out.emplace_back(std::string(kv.key()), std::string(kv.value().get_string()));
  }
  return out;
}

std::expected<std::uint16_t, std::string> read_status(const bj::object& o) {
  auto member = json::get_member(o, "status");
  if (!member) return std::unexpected(member.error());
  const bj::value& v = **member;
  if (v.is_int64()) {
    // The range is tested before the cast, which would otherwise wrap: 65736 would turn into 200.
    if (v.get_int64() < 0 || v.get_int64() > 0xFFFF)
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected u16 for field `status`", v.get_int64()));
    return static_cast<std::uint16_t>(v.get_int64());
  }
  // Boost.JSON parses an integer as uint64 only when it is too large for int64, so such a value is
  // far beyond u16.
  if (v.is_uint64())
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u16 for field `status`", v.get_uint64()));
  // A number written with a fraction or an exponent, such as 200.0, is a double and fails here.
  return std::unexpected(invalid_type(v, "u16 for field `status`"));
}

std::expected<std::optional<HeaderPairs>, std::string> read_header_pairs(const bj::object& o) {
  const auto it = o.find("header_pairs");
  // Absent and null both mean that no list was sent, which stays distinct from an empty list.
  if (it == o.end() || it->value().is_null()) return std::optional<HeaderPairs>{};
  if (!it->value().is_array())
    return std::unexpected(invalid_type(it->value(), "a sequence for field `header_pairs`"));
  HeaderPairs out;
  for (const auto& item : it->value().get_array()) {
    if (!item.is_array()) return std::unexpected(invalid_type(item, "a tuple of size 2 for field `header_pairs`"));
    const auto& pair = item.get_array();
    if (pair.size() != 2)
      return std::unexpected(
          fmt::format("invalid length {}, expected a tuple of size 2 for field `header_pairs`", pair.size()));
    // get_string requires a string value, so both elements are tested before either is read.
    for (const auto& s : pair)
      if (!s.is_string()) return std::unexpected(invalid_type(s, "a string for field `header_pairs`"));
    out.emplace_back(std::string(pair[0].get_string()), std::string(pair[1].get_string()));
  }
  return std::optional<HeaderPairs>(std::move(out));
}

std::expected<TunnelRequest, std::string> read_request(const bj::object& o) {
  TunnelRequest r;
  // The two arrays run in parallel: a new text field needs an entry at the same place in both.
  // Their order also decides which missing field is reported first.
  std::string* strings[] = {&r.request_id, &r.guid, &r.forward_url, &r.method, &r.path};
  constexpr std::string_view names[] = {"request_id", "guid", "forward_url", "method", "path"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    auto s = json::get_string(o, names[i]);
    if (!s) return std::unexpected(s.error());
    *strings[i] = std::move(*s);
  }
  auto headers = read_headers(o);
  if (!headers) return std::unexpected(headers.error());
  r.headers = std::move(*headers);
  auto body = json::get_optional_string(o, "body");
  if (!body) return std::unexpected(body.error());
  r.body = std::move(*body);
  return r;
}

std::expected<TunnelResponse, std::string> read_response(const bj::object& o) {
  TunnelResponse r;
  auto id = json::get_string(o, "request_id");
  if (!id) return std::unexpected(id.error());
  r.request_id = std::move(*id);
  auto status = read_status(o);
  if (!status) return std::unexpected(status.error());
  r.status = *status;
  auto headers = read_headers(o);
  if (!headers) return std::unexpected(headers.error());
  r.headers = std::move(*headers);
  // Optional on the wire, unlike the id, the status and the headers read before it.
  auto pairs = read_header_pairs(o);
  if (!pairs) return std::unexpected(pairs.error());
  r.header_pairs = std::move(*pairs);
  auto body = json::get_optional_string(o, "body");
  if (!body) return std::unexpected(body.error());
  r.body = std::move(*body);
  return r;
}

enum class Variant { Request, Response };

// The tag is compared exactly, so "Request" is an unknown variant.
std::expected<Variant, std::string> read_tag(const bj::value& v) {
  // This test also lets read_tunnel_message call get_object afterwards without a check of its own.
  if (!v.is_object()) return std::unexpected(invalid_type(v, "internally tagged enum TunnelMessage"));
  auto tag = json::get_member(v.get_object(), "type");
  if (!tag) return std::unexpected(tag.error());
  if (!(*tag)->is_string()) return std::unexpected(invalid_type(**tag, "variant identifier"));
  const std::string_view name = (*tag)->get_string();
  if (name == request_tag) return Variant::Request;
  if (name == response_tag) return Variant::Response;
  return std::unexpected(fmt::format("unknown variant `{}`, expected `request` or `response`", name));
}

const json::MemberPath top_level{};

// The message as a JSON value with no known key of its variant repeated. A repeat is
// looked for among the keys of both variants first, which is one pass for any message
// that repeats none; only then is the variant's own list consulted, since a key the
// variant does not know may repeat.
std::expected<bj::value, std::string> parse_message(std::string_view text) {
  auto all = json::parse_strict_detailed(text,
                                         {"type", "request_id", "guid", "forward_url", "method", "path", "headers",
                                          "body", "status", "header_pairs"},
                                         top_level);
  if (all) return std::move(*all);
  if (all.error().kind() != json::ParseError::Kind::DuplicateField) return std::unexpected(all.error().display());
  auto tagged = json::parse_strict(text, {"type"}, top_level);
  if (!tagged) return tagged;
  auto variant = read_tag(*tagged);
  if (!variant) return std::unexpected(variant.error());
  if (*variant == Variant::Request)
    return json::parse_strict(text, {"type", "request_id", "guid", "forward_url", "method", "path", "headers", "body"},
                              top_level);
  return json::parse_strict(text, {"type", "request_id", "status", "headers", "header_pairs", "body"}, top_level);
}

// Declared early because wrap_for_pulsar uses it before its definition further down.
std::string wrap_json(std::string_view json_text, std::string_view request_id);

// Keeps tab and printable ASCII only, so a single byte from 0x80 up, as in UTF-8 accented letters,
// rules the value out. An empty value is kept.
bool is_header_value_kept(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

}  // namespace

std::string write_tunnel_message(const TunnelMessage& message) {
  if (const auto* request = std::get_if<TunnelRequest>(&message)) return bj::serialize(request_object(*request));
  return response_json(std::get<TunnelResponse>(message), {});
}

std::expected<TunnelMessage, std::string> read_tunnel_message(std::string_view text) {
  auto value = parse_message(text);
  if (!value) return std::unexpected(value.error());
  // The tag is read here even if parse_message has read it, since parse_message hands back only
  // the value, and looks at the tag only when a key was repeated.
  auto variant = read_tag(*value);
  if (!variant) return std::unexpected(variant.error());
  const auto& o = value->get_object();
  if (*variant == Variant::Request) {
    auto request = read_request(o);
    if (!request) return std::unexpected(request.error());
    return TunnelMessage(std::move(*request));
  }
  auto response = read_response(o);
  if (!response) return std::unexpected(response.error());
  return TunnelMessage(std::move(*response));
}

// The payload is returned still in Base64; unwrap_from_pulsar decodes it.
std::expected<PulsarConsumerMessage, std::string> read_consumer_message(std::string_view text) {
  auto value = json::parse_strict(text, {"messageId", "payload"}, top_level);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(invalid_type(*value, "struct PulsarConsumerMessage"));
  const auto& o = value->get_object();
  auto id = json::get_string(o, "messageId");
  if (!id) return std::unexpected(id.error());
  auto payload = json::get_string(o, "payload");
  if (!payload) return std::unexpected(payload.error());
  return PulsarConsumerMessage{std::move(*id), std::move(*payload)};
}

// The id given here becomes the frame's "context"; it is not taken from the message, so the caller
// must pass the matching one.
std::string wrap_for_pulsar(const TunnelMessage& message, std::string_view request_id) {
  return wrap_json(write_tunnel_message(message), request_id);
}

namespace {

constexpr std::string_view payload_key = R"({"payload":")";
constexpr std::string_view context_key = R"(","context":)";

std::string context_json(std::string_view request_id) {
  return bj::serialize(bj::string_view(request_id.data(), request_id.size()));
}

std::size_t wrapped_size(std::size_t json_size, std::size_t context_size) {
  return payload_key.size() + base64::encoded_size(json_size) + context_key.size() + context_size + 1;
}

std::string wrap_json(std::string_view json_text, std::string_view request_id) {
  const std::string context = context_json(request_id);
  std::string out;
  out.reserve(wrapped_size(json_text.size(), context.size()));
  out += payload_key;
  base64::encode_append(out, json_text);  // the Base64 alphabet needs no escaping
  out += context_key;
  out += context;
  out += '}';
  return out;
}

}  // namespace

// Three stages, each ending the call on failure: the frame, the Base64 and the message inside. The
// frame's id comes back beside the message, in the form that acknowledgement takes.
std::expected<std::pair<std::string, TunnelMessage>, std::string> unwrap_from_pulsar(std::string_view text) {
  auto frame = read_consumer_message(text);
  if (!frame) return std::unexpected(frame.error());
  auto bytes = base64::decode(frame->payload);
  if (!bytes) return std::unexpected(bytes.error());
  auto message = read_tunnel_message(*bytes);
  if (!message) return std::unexpected(message.error());
  return std::pair<std::string, TunnelMessage>(std::move(frame->message_id), std::move(*message));
}

std::string acknowledgement(std::string_view message_id) {
  // The doubled braces are fmt's escape for single ones: the id abc gives {"messageId":"abc"}.
  return fmt::format(R"({{"messageId":{}}})", bj::serialize(bj::string_view(message_id.data(), message_id.size())));
}

// -- the forwarder --

std::string target_url(std::string_view forward_url, std::string_view path) {
  while (forward_url.ends_with('/')) forward_url.remove_suffix(1);
  // All trailing slashes are gone by now, so "base//" and "/a" give "base/a". No slash is added,
  // so the path must bring its own.
  std::string out(forward_url);
  out += path;
  return out;
}

std::optional<std::string> request_method(std::string_view method) {
  std::string upper = platform::text::ascii_upper(method);
  if (!platform::http_syntax::is_token(upper)) return std::nullopt;
  return upper;
}

http_client::Headers forwarded_request_headers(const HeaderMap& headers) {
  // The HTTP client writes Host and frames the body itself: a relayed Content-Length
  // that disagreed with the body (or came in two spellings) would have the application
  // wait for bytes that never come, or read past the body.
  static constexpr std::string_view dropped[] = {"host", "connection", "keep-alive", "transfer-encoding",
                                                 "content-length"};
  http_client::Headers out;
  std::vector<std::string> kept;  // the lower-cased names of `out`
  for (const auto& [name, value] : headers) {
    std::string key = platform::text::ascii_lower(name);
    if (std::find(std::begin(dropped), std::end(dropped), key) != std::end(dropped)) continue;
    // Names differing only in letter case are one header: the last spelling and value
    // stand where the first did, so that no header reaches the application twice.
    const auto seen = std::find(kept.begin(), kept.end(), key);
    if (seen != kept.end()) {
      out[static_cast<std::size_t>(seen - kept.begin())] = {name, value};
      continue;
    }
    kept.push_back(std::move(key));
    out.emplace_back(name, value);
  }
  return out;
}

ResponseHeaders collect_response_headers(const http_client::Headers& raw) {
  // Names in the order each first occurs, with their values in the order received.
  std::vector<std::pair<std::string, std::vector<std::string_view>>> groups;
  for (const auto& [name, value] : raw) {
    std::string key = platform::text::ascii_lower(name);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
    if (it == groups.end()) {
      groups.emplace_back(std::move(key), std::vector<std::string_view>{});
      it = std::prev(groups.end());
    }
    it->second.push_back(value);
  }
  ResponseHeaders out;
  for (const auto& [name, values] : groups) {
    for (const auto value : values) {
      if (!is_header_value_kept(value)) continue;
      auto slot = std::find_if(out.headers.begin(), out.headers.end(), [&](const auto& h) { return h.first == name; });
      if (slot == out.headers.end())
        out.headers.emplace_back(name, std::string(value));
      else
        slot->second = std::string(value);
      out.pairs.emplace_back(name, std::string(value));
    }
  }
  return out;
}

// Headers stay empty, and the body and header_pairs stay absent, so the requester gets a bare
// status under its own id.
TunnelResponse failure_response(std::string request_id, std::uint16_t status) {
  TunnelResponse r;
  r.request_id = std::move(request_id);
  r.status = status;
  return r;
}

namespace {

Publication publication_of(const std::string& json, std::string_view request_id) {
  Publication p;
  const std::string context = context_json(request_id);
  const std::size_t size = wrapped_size(json.size(), context.size());
  if (size <= max_producer_message) {
    p.text = wrap_json(json, request_id);
    return p;
  }
  p.replaced = size;
  p.text = wrap_for_pulsar(TunnelMessage(failure_response(std::string(request_id), 502)), request_id);
  return p;
}

}  // namespace

Publication prepare_publication(const TunnelResponse& response) {
  return publication_of(response_json(response, {}), response.request_id);
}

Publication prepare_publication(const TunnelResponse& response, std::string raw_body) {
  std::string json = response_json(response, raw_body);
  std::string().swap(raw_body);
  return publication_of(json, response.request_id);
}

std::size_t request_weight(const TunnelRequest& r) {
  std::size_t bytes = forwarder_floor + r.request_id.size() + r.forward_url.size() + r.method.size() + r.path.size();
  for (const auto& [name, value] : r.headers) bytes += name.size() + value.size();
  if (r.body) bytes += r.body->size() / 4 * 3;
  return bytes;
}

std::size_t answer_weight(std::size_t body_bytes) { return body_bytes / 5 * 16 + 16; }

struct ResponseSender::Group {
  explicit Group(std::shared_ptr<platform::async::Queue<std::string>> q) : queue(std::move(q)) {}
  // A copy would close the queue when it was destroyed, while other senders were still using it.
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  std::shared_ptr<platform::async::Queue<std::string>> queue;
  // The last sender gone: the writer drains what is queued, then ends.
  ~Group() { queue->close(); }
};

// Copying a sender copies only the pointer to this group, so the queue stays open as long as one
// copy lives.
ResponseSender::ResponseSender(std::shared_ptr<platform::async::Queue<std::string>> queue)
    : group_(std::make_shared<Group>(std::move(queue))) {}

boost::asio::awaitable<std::expected<void, std::string>> ResponseSender::send(std::string text) const {
  // A false result means that the queue no longer takes entries, and the text is not delivered.
  const bool queued = co_await group_->queue->push(std::move(text));
  if (!queued) co_return std::unexpected(std::string("channel closed"));
  co_return std::expected<void, std::string>{};
}

namespace {

// What the forwarder publishes: the response (its body unset) and the raw body, with
// the room the answer took, which is given back once it is queued.
struct Answer {
  TunnelResponse response;
  std::string body;
  std::optional<platform::async::Budget::Hold> room;
};

Answer failure_answer(const std::string& request_id, std::uint16_t status) {
  return Answer{failure_response(request_id, status), {}, std::nullopt};
}

// Takes room for the answer's body once it may pass small_answer: for a declared length
// that length, otherwise the most the body may grow to, at once, so that a forwarder
// holding answer room never waits for more of it.
boost::asio::awaitable<bool> take_answer_room(std::optional<platform::async::Budget::Hold>* room,
                                              std::shared_ptr<platform::async::Budget> answers, std::size_t bytes,
                                              bool whole, std::size_t body_limit,
                                              std::chrono::steady_clock::time_point deadline) {
  if (*room || bytes <= small_answer) co_return true;
  const std::size_t weight = answer_weight(whole ? bytes : body_limit);
  auto hold = co_await answers->take_for(weight, deadline - std::chrono::steady_clock::now());
  if (!hold) co_return false;
  *room = std::move(*hold);
  co_return true;
}

boost::asio::awaitable<Answer> forward(TunnelRequest& request, const ForwardingClient& client) {
  const std::string url = target_url(request.forward_url, request.path);
  log::debug(target, "Palisar tunnel: forwarding {} {} (request_id={})", request.method, url, request.request_id);
  auto method = request_method(request.method);
  if (!method) co_return failure_answer(request.request_id, 400);

  Answer answer;
  http_client::HttpRequest http;
  http.method = std::move(*method);
  // Bytes that browsers send raw but a strict URL reader refuses are percent-encoded.
  http.url = target_url(request.forward_url, platform::text::percent_encode_lenient(request.path));
  http.headers = forwarded_request_headers(request.headers);
  http.follow_redirects = false;
  http.timeout = client.timeout;
  http.body_limit = client.body_limit;
  http.keep_head_on_body_error = true;
  if (client.answers)
    http.body_room = [room = &answer.room, answers = client.answers, limit = client.body_limit,
                      deadline = std::chrono::steady_clock::now() + client.timeout](std::size_t bytes, bool whole) {
      return take_answer_room(room, answers, bytes, whole, limit, deadline);
    };
  if (request.body) {
    // Decoded into the buffer the request is sent from; the Base64 text goes at once.
    auto bytes = base64::decode(*request.body);
    request.body.reset();
    if (!bytes) {
      log::warn(target, "Palisar tunnel: bad body encoding for {}: {}", request.request_id, bytes.error());
      co_return failure_answer(request.request_id, 400);
    }
    http.body = std::move(*bytes);
  }

  auto got = co_await http_client::http_request(std::move(http));
  if (!got) {
    log::error(target, "Palisar tunnel: forward failed for {}: {}", request.request_id, got.error());
    co_return failure_answer(request.request_id, 502);
  }
  if (got->body_error) {
    log::error(target, "Palisar tunnel: failed to read response body for {}: {}", request.request_id,
               *got->body_error);
    co_return failure_answer(request.request_id, 502);
  }
  auto collected = collect_response_headers(got->headers);
  TunnelResponse& response = answer.response;
  response.request_id = request.request_id;
  response.status = static_cast<std::uint16_t>(got->status);
  response.headers = std::move(collected.headers);
  response.header_pairs = std::move(collected.pairs);
  answer.body = std::move(got->body);
  log::debug(target, "Palisar tunnel: response {} for request_id={}", response.status, response.request_id);
  co_return answer;
}

// Answers from this size up are encoded on another worker: with many in flight, their
// Base64 then spreads over the cores instead of queueing behind the worker that read
// their requests, while a small one is not worth the two hand-offs.
constexpr std::size_t encode_beside_from = 64 * 1024;

struct EncodeAnswer {
  TunnelResponse response;
  std::string body;
  Publication operator()() { return prepare_publication(response, std::move(body)); }
};

boost::asio::awaitable<Publication> encoded(Answer& answer) {
  if (answer.body.size() < encode_beside_from) co_return prepare_publication(answer.response, std::move(answer.body));
  EncodeAnswer job{std::move(answer.response), std::move(answer.body)};
  co_return co_await platform::run_beside(std::move(job));
}

boost::asio::awaitable<void> publish(Answer answer, const ResponseSender& responses) {
  const std::string request_id = answer.response.request_id;
  auto publication = co_await encoded(answer);
  if (publication.replaced) {
    log::error(target, "Palisar tunnel: response too large ({} bytes, limit {}) for {}, sending 502",
               *publication.replaced, max_producer_message, request_id);
    (void)co_await responses.send(std::move(publication.text));
    co_return;
  }
  const std::size_t length = publication.text.size();
  log::info(target, "Palisar tunnel: sending response for {} ({} bytes)", request_id, length);
  auto sent = co_await responses.send(std::move(publication.text));
  if (!sent)
    log::error(target, "Palisar tunnel: failed to send response for {}: {}", request_id, sent.error());
  else
    log::info(target, "Palisar tunnel: response sent for {} ({} bytes)", request_id, length);
}

}  // namespace

boost::asio::awaitable<void> handle_forwarded_request(TunnelRequest request, ResponseSender responses,
                                                      std::shared_ptr<const ForwardingClient> client) {
  const std::string request_id = request.request_id;
  std::optional<Answer> answer;
  std::string failure;
  // Whatever goes wrong in making the request, it is still answered once.
  try {
    answer = co_await forward(request, *client);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!answer) {
    log::error(target, "Palisar tunnel: forward failed for {}: {}", request_id, failure);
    answer = failure_answer(request_id, 502);
  }
  co_await publish(std::move(*answer), responses);
}

}  // namespace corvane::parts::palisar

#include "parts/api.hpp"

#include "parts/capabilities.hpp"
#include "parts/constants.hpp"
#include "parts/errors.hpp"
#include "parts/system_info.hpp"
#include "parts/terminal_identity.hpp"
#include "platform/crypto.hpp"
#include "platform/http_client.hpp"
#include "platform/json_reader.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "settings.hpp"

#include <boost/json/serialize.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace corvane::parts::api {
namespace {

namespace json = platform::json;
namespace bj = boost::json;
using errors::ErrorCode;
constexpr std::string_view target = "corvane::parts::api";
// The program list grows with the device's programs; the other answers are small.
constexpr std::size_t programs_body_limit = std::size_t{8} << 20;

template <class T>
using Result = std::expected<T, std::string>;

// Declares `var` with the value moved out of `expr`, or returns the error text from the enclosing
// function, which must itself return a std::expected with a string error. It expands to several
// statements, so it cannot be the unbraced body of an `if`, and it also declares `var_r`, so a
// name can be used once per scope.
#define VORNALT_TRY(var, expr)                          \
  auto var##_r = (expr);                                \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

Result<CommandAndControlChannelResponse> read_cc(const bj::value& v) {
  VORNALT_TRY(o, json::as_object(v));
  VORNALT_TRY(channel, json::get_string(*o, "channel"));
  VORNALT_TRY(token, json::get_string(*o, "token"));
  return CommandAndControlChannelResponse{channel, token};
}

Result<PalisarTunnelResponse> read_palisar(const bj::value& v) {
  VORNALT_TRY(o, json::as_object(v));
  VORNALT_TRY(consumer, json::get_string(*o, "consumerToken"));
  VORNALT_TRY(producer, json::get_string(*o, "producerToken"));
  return PalisarTunnelResponse{consumer, producer};
}

// Both tokens are required, while the channel names and URLs are read as optional strings, so a
// caller must be ready for a tunnel that has only its tokens.
Result<TerminalTunnelResponse> read_terminal(const bj::value& v) {
  VORNALT_TRY(o, json::as_object(v));
  TerminalTunnelResponse t;
  VORNALT_TRY(requests_channel, json::get_optional_string(*o, "requestsChannel"));
  VORNALT_TRY(requests_token, json::get_string(*o, "requestsToken"));
  VORNALT_TRY(responses_channel, json::get_optional_string(*o, "responsesChannel"));
  VORNALT_TRY(responses_token, json::get_string(*o, "responsesToken"));
  VORNALT_TRY(consume, json::get_optional_string(*o, "consumeWsUrl"));
  VORNALT_TRY(produce, json::get_optional_string(*o, "produceWsUrl"));
  return TerminalTunnelResponse{requests_channel, requests_token, responses_channel,
                                responses_token,  consume,        produce};
}

// Reads to the end of the stream instead of asking for the size first, because kernel files such
// as cpuinfo report a size of zero. An empty file gives an empty string; nullopt means that it
// could not be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buf.str();
}

// Labels an errno value for the error text. Callers print the number as well, so codes that share
// the default label stay distinguishable: ENOENT starts with "NotFound" and ends with "(os error
// 2)".
std::string error_kind(int err) {
  switch (err) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EISDIR: return "IsADirectory";
    case EINTR: return "Interrupted";
    default: return "Uncategorized";
  }
}

// The operating system's machine id, or the component's error text.
Result<std::string> os_machine_id() {
  // The first existing file wins, and a failed existence check counts as absent because `ec` keeps
  // exists() from throwing. The order matters: where the two files differ, swapping them would
  // change the device's fingerprint.
  const auto& paths = system_info::device_fact_paths();
  std::error_code ec;
  std::filesystem::path chosen;
  if (std::filesystem::exists(paths.dbus_machine_id, ec)) chosen = paths.dbus_machine_id;
  else if (std::filesystem::exists(paths.etc_machine_id, ec)) chosen = paths.etc_machine_id;
  else return std::unexpected(std::string("FileNotFound: Could not find the files containing the System ID"));
  const int fd = ::open(chosen.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since the formatting calls that follow may overwrite errno.
    const int err = errno;
    return std::unexpected(fmt::format("{}: {} (os error {})", error_kind(err), std::strerror(err), err));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal has transferred nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close(), which can set errno itself.
      const int err = errno;
      ::close(fd);
      return std::unexpected(fmt::format("{}: {} (os error {})", error_kind(err), std::strerror(err), err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!platform::text::is_valid_utf8(text))
    return std::unexpected(std::string("InvalidData: stream did not contain valid UTF-8"));
  // Returned exactly as read, with any trailing line feed. The text goes into the fingerprint, so
  // trimming it here would change the machine id.
  return text;
}

}  // namespace

// --- records ---------------------------------------------------------------

std::expected<AuthorizeResponse, std::string> decode_authorize_response(std::string_view body) {
  // The list holds the field names of all nesting levels together; each name read from the answer,
  // here or in the read helpers, appears in it. The pointers taken below refer into `v`, so it has
  // to outlive them.
  VORNALT_TRY(v, json::parse_strict(body, {"commandAndControlChannel", "palisarTunnel", "terminalTunnel", "channel",
                                           "token", "consumerToken", "producerToken", "requestsChannel",
                                           "requestsToken", "responsesChannel", "responsesToken", "consumeWsUrl",
                                           "produceWsUrl"}));
  VORNALT_TRY(o, json::as_object(v));
  VORNALT_TRY(cc_v, json::get_member(*o, "commandAndControlChannel"));
  VORNALT_TRY(cc, read_cc(*cc_v));
  VORNALT_TRY(pal_v, json::get_member(*o, "palisarTunnel"));
  VORNALT_TRY(pal, read_palisar(*pal_v));
  AuthorizeResponse r{cc, pal, std::nullopt};
  // An absent tunnel and a null one both leave the field empty. One that is present but malformed
  // fails the whole answer, even though the other parts were decoded.
  if (auto it = o->find("terminalTunnel"); it != o->end() && !it->value().is_null()) {
    VORNALT_TRY(t, read_terminal(it->value()));
    r.terminal_tunnel = t;
  }
  return r;
}

// All or nothing: one malformed entry rejects the complete list, while an empty array is a success
// with no programs. An entry without `hardRealtime` counts as false.
std::expected<std::vector<DeviceProgram>, std::string> decode_device_programs(std::string_view body) {
  VORNALT_TRY(v, json::parse_strict(body, {"programs", "id", "name", "hardRealtime"}));
  VORNALT_TRY(o, json::as_object(v));
  VORNALT_TRY(list, json::get_member(*o, "programs"));
  // get_array() requires the value to be an array, so the kind is checked first.
  if (!list->is_array())
    return std::unexpected(fmt::format("invalid type: {}, expected an array for field `programs`", json::type_name(*list)));
  std::vector<DeviceProgram> programs;
  for (const auto& item : list->get_array()) {
    VORNALT_TRY(p, json::as_object(item));
    VORNALT_TRY(id, json::get_string(*p, "id"));
    VORNALT_TRY(name, json::get_string(*p, "name"));
    VORNALT_TRY(hard, json::get_bool_or(*p, "hardRealtime", false));
    programs.push_back(DeviceProgram{id, name, hard});
  }
  return programs;
}

std::expected<std::string, std::string> decode_authorize_error(std::string_view body) {
  VORNALT_TRY(v, json::parse_strict(body, {"message"}));
  VORNALT_TRY(o, json::as_object(v));
  return json::get_string(*o, "message");
}

// --- device identification -------------------------------------------------

std::string get_operating_system_name() {
  auto text = read_file(system_info::device_fact_paths().ostype);
  // fatal_error must not return, as `text` is dereferenced right after it.
  if (!text) errors::fatal_error(errors::report(ErrorCode::OperatingSystemUndetected));
  std::string type = *text;
  // The last character goes whatever it is, so the file has to end in a line feed: "Linux\n"
  // becomes "Linux" and matches below.
  if (!type.empty()) type.pop_back();  // the line feed
  if (type == "Linux") return "linux";
  if (type == "Windows") return "windows";
  errors::fatal_error(fmt::format("{} - {} You had {}.", errors::code_text(ErrorCode::OperatingSystemUnsupported),
                                  errors::message(ErrorCode::OperatingSystemUnsupported), type));
}

// Counts distinct physical cores by putting one key per processor block into a set, so hardware
// threads of one core count once. Four blocks on physical id 0 with core ids 0, 0, 1 and 1 give
// the keys core:0/0 and core:0/1, hence "2". Blocks that lack either id are counted by processor
// number, and empty input gives "0".
std::string cpu_core_count(std::string_view cpuinfo) {
  std::set<std::string> items;
  std::optional<std::string> processor, core, physical;
  auto flush = [&] {
    // Both ids are needed, because core ids repeat from one package to the next. The prefixes keep
    // the two sorts of key from colliding, and a block with none of the three values adds nothing.
    if (core && physical) items.insert("core:" + *physical + "/" + *core);
    else if (processor) items.insert("processor:" + *processor);
    processor.reset();
    core.reset();
    physical.reset();
  };
  size_t pos = 0;
  while (pos < cpuinfo.size()) {
    size_t end = cpuinfo.find('\n', pos);
    if (end == std::string_view::npos) end = cpuinfo.size();
    const std::string_view line = cpuinfo.substr(pos, end - pos);
    pos = end + 1;
    if (platform::text::trim(line).empty()) {
      flush();
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = platform::text::trim(line.substr(0, colon));
    const std::string value(platform::text::trim(line.substr(colon + 1)));
    if (line.starts_with("processor")) {
      // A new processor line closes the previous block even when no blank line separates them.
      if (processor || core || physical) flush();
      if (key == "processor") processor = value;
    } else if (key == "core id") {
      core = value;
    } else if (key == "physical id") {
      physical = value;
    }
  }
  // The last block may end without a blank line; after one, this call finds nothing to add.
  flush();
  return std::to_string(items.size());
}

// Finds the vendor from the ARM-style implementer code if the text has one with a part number,
// otherwise from `vendor_id`. An unlisted or unreadable code gives an empty string, as does text
// with neither.
std::string cpu_vendor(std::string_view cpuinfo) {
  static constexpr std::pair<unsigned, std::string_view> implementers[] = {
      {0x41, "ARM"},       {0x42, "Broadcom"},  {0x43, "Cavium"},   {0x44, "DEC"},     {0x46, "FUJITSU"},
      {0x48, "HiSilicon"}, {0x49, "Infineon"},  {0x4d, "Motorola/Freescale"},          {0x4e, "NVIDIA"},
      {0x50, "APM"},       {0x51, "Qualcomm"},  {0x53, "Samsung"},  {0x56, "Marvell"}, {0x61, "Apple"},
      {0x66, "Faraday"},   {0x69, "Intel"},     {0x70, "Phytium"},  {0xc0, "Ampere"},
  };
  std::optional<std::string> vendor_id, model_name, implementer, part;
  size_t pos = 0;
  // Stops once either pair is complete, so the first processor that completes one decides.
  // `model_name` and `part` only help to make that choice; their values are not returned.
  while (pos < cpuinfo.size() && !((vendor_id && model_name) || (implementer && part))) {
    size_t end = cpuinfo.find('\n', pos);
    if (end == std::string_view::npos) end = cpuinfo.size();
    const std::string_view line = cpuinfo.substr(pos, end - pos);
    pos = end + 1;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string value(platform::text::trim(line.substr(colon + 1)));
    // The tab after the key makes the match exact: a line for "model name" is not taken for a
    // shorter or longer key. The first occurrence of each key is kept.
    auto is_key = [&](std::string_view key) { return line.starts_with(key) && line.substr(key.size()).starts_with('\t'); };
    if (is_key("vendor_id") && !vendor_id) vendor_id = value;
    else if (is_key("model name") && !model_name) model_name = value;
    else if (is_key("CPU implementer") && !implementer) implementer = value;
    else if (is_key("CPU part") && !part) part = value;
  }
  if (implementer && part) {
    std::string_view code = *implementer;
    // from_chars does not accept a 0x prefix even in base 16, so it is cut off: "0x41" is parsed
    // as "41", giving 0x41 and "ARM".
    if (code.starts_with("0x") || code.starts_with("0X")) code.remove_prefix(2);
    unsigned value = 0;
    auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), value, 16);
    // The whole remainder has to be hexadecimal; "0x4g" stops at the g and gives no vendor.
    if (ec != std::errc{} || p != code.data() + code.size() || code.empty()) return {};
    for (const auto& [c, name] : implementers)
      if (c == value) return std::string(name);
    return {};
  }
  return vendor_id.value_or("");
}

// HMAC-SHA256 yields 32 bytes, so the result is 64 hexadecimal digits. The key comes first and the
// hashed text second; both are string views, so a swap would compile.
std::string fingerprint(std::string_view key, std::string_view material) {
  return platform::text::to_hex(platform::crypto::hmac_sha256(key, material));
}

// The same inputs must always give the same id, so the order of the parts, the lack of separators
// and the fallbacks "2" and "" for an unreadable cpuinfo are all part of its definition. A count
// of "4", vendor "ARM" and id "ab\n" are hashed as "4ARMab\n".
std::string get_machine_id() {
  const auto cpuinfo = read_file(system_info::device_fact_paths().cpuinfo);
  const std::string count = cpuinfo ? cpu_core_count(*cpuinfo) : "2";
  const std::string vendor = cpuinfo ? cpu_vendor(*cpuinfo) : "";
  auto id = os_machine_id();
  if (!id)
    errors::fatal_error(fmt::format("{} - {} {}", errors::code_text(ErrorCode::FingerprintFailed),
                                    errors::message(ErrorCode::FingerprintFailed), id.error()));
  return fingerprint(settings::fingerprint_key, count + vendor + *id);
}

// --- the REST client ------------------------------------------------------

AgentApi::AgentApi(config::AgentConfig cfg) : AgentApi(std::move(cfg), std::string(settings::api_base_url)) {}
// The request paths begin with a slash and are appended directly, so `base` needs none at its end.
AgentApi::AgentApi(config::AgentConfig cfg, std::string base) : config(std::move(cfg)), base_url(std::move(base)) {}

// Collects everything for the authorisation request and blocks while doing so. It can also end the
// process, through the operating system check or the machine id.
std::string AgentApi::authorize_body() const {
  const std::string os = get_operating_system_name();
  const std::string machine_id = get_machine_id();
  std::string device_info, kernel_config;
  // The kernel configuration is looked up with the second uname value, so a uname failure leaves
  // both fields empty. Neither failure stops the authorisation.
  if (auto uname = system_info::get_uname_info(); !uname) {
    platform::log::debug(target, "Error fetching uname info: {}", uname.error());
  } else {
    device_info = uname->first;
    if (auto kc = system_info::get_kernel_config(uname->second); !kc) platform::log::debug(target, "{}", kc.error());
    else kernel_config = std::move(*kc);
  }
  // The agent id and secret first (missing ones are fatal), the Noise key last.
  std::string agent_id = config.get_agent_id();
  std::string agent_secret = config.get_agent_secret();
  const std::optional<std::string> noise_public_key = terminal_identity::ensure_public_key_hex(config);
  // Boost.JSON keeps insertion order, so the members are sent in the alphabetical order used here.
  bj::object body;
  body["agentId"] = std::move(agent_id);
  body["agentSecret"] = std::move(agent_secret);
  body["agentVersion"] = constants::agent_version;
  body["architecture"] = constants::architecture;
  bj::array caps;
  for (auto c : capabilities::capability_list()) caps.emplace_back(c);
  body["capabilities"] = std::move(caps);
  body["deviceInfo"] = device_info;
  body["kernelConfig"] = kernel_config;
  body["machineId"] = machine_id;
  // Without a key the member is left out, not sent as null.
  if (noise_public_key) body["noisePublicKey"] = *noise_public_key;
  body["operatingSystem"] = os;
  body["variant"] = capabilities::variant_label();
  return bj::serialize(body);
}

boost::asio::awaitable<std::expected<AuthorizeResponse, Failure>> AgentApi::authorize() const {
  namespace http = platform::http_client;
  // Device facts read files and start processes: keep them off the runtime's workers.
  auto gather = [this] { return authorize_body(); };
  std::string body = co_await platform::run_blocking(std::move(gather));
  http::HttpRequest req;
  req.method = "POST";
  req.url = base_url + "/agent/authenticate";
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.body = std::move(body);
  req.body_holds_credentials = true;  // the agent's secret: never re-sent to another origin
  req.timeout = request_timeout;
  auto res = co_await http::http_request(std::move(req));
  if (!res) co_return std::unexpected(Failure{});
  if (res->status == 200) {
    auto decoded = decode_authorize_response(res->body);
    if (decoded) co_return std::move(*decoded);
    platform::log::error(target, "{} - {}. Could not decode authenticate response body: {}",
                         errors::code_text(ErrorCode::AuthUnknown), errors::message(ErrorCode::AuthUnknown),
                         decoded.error());
    co_return std::unexpected(Failure{});
  }
  if (res->status == 401) {
    if (auto message = decode_authorize_error(res->body)) platform::log::debug(target, "Error: {}", *message);
    else platform::log::debug(target, "Error: 401 with an undecodable body: {}", message.error());
    co_return std::unexpected(Failure{});
  }
  platform::log::debug(target, "Error: {:03}, {}. Dest: {}", res->status, errors::report(ErrorCode::AuthUnknown),
                       base_url);
  co_return std::unexpected(Failure{});
}

// Handles answers as authorize() does, but logs each failure at error level. The method is not
// set, so the request type's default applies.
boost::asio::awaitable<std::expected<std::vector<DeviceProgram>, Failure>> AgentApi::get_device_programs() const {
  namespace http = platform::http_client;
  http::HttpRequest req;
  req.url = base_url + "/agent/authenticated/programs";
  // Raised to 8 << 20, or 8,388,608 bytes; authorize() keeps the client's default limit.
  req.body_limit = programs_body_limit;
  req.headers = {{"Content-Type", "application/json"},
                 {"Accept", "application/json"},
                 {"Agent-Id", config.get_agent_id()},
                 {"Agent-Secret", config.get_agent_secret()}};
  req.timeout = request_timeout;
  auto res = co_await http::http_request(std::move(req));
  if (!res) {
    platform::log::error(target, "Error: {}", errors::report(ErrorCode::AuthUnknown));
    co_return std::unexpected(Failure{});
  }
  if (res->status == 200) {
    auto decoded = decode_device_programs(res->body);
    if (decoded) co_return std::move(*decoded);
    platform::log::error(target, "{} - {}. Could not decode programs response body: {}",
                         errors::code_text(ErrorCode::AuthUnknown), errors::message(ErrorCode::AuthUnknown),
                         decoded.error());
    co_return std::unexpected(Failure{});
  }
  if (res->status == 401) {
    if (auto message = decode_authorize_error(res->body)) platform::log::error(target, "Error: {}", *message);
    else platform::log::error(target, "Error: 401 with an undecodable body: {}", message.error());
    co_return std::unexpected(Failure{});
  }
  platform::log::error(target, "Error: {}", errors::report(ErrorCode::AuthUnknown));
  co_return std::unexpected(Failure{});
}

}  // namespace corvane::parts::api

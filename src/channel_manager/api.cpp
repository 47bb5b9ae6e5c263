#include "channel_manager/api.hpp"

#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "settings.hpp"

#include <boost/beast/http/status.hpp>

#include <algorithm>

namespace corvane::channel_manager::api {
namespace {

using platform::text::append_utf8;

constexpr std::string_view target = "corvane::channel_manager::api";
constexpr auto request_timeout = std::chrono::seconds(30);

// The value of the charset parameter, lower-case and unquoted.
std::optional<std::string> charset_of(std::string_view content_type) {
  const std::string ct = platform::text::ascii_lower(content_type);
  auto pos = ct.find("charset=");
  while (pos != std::string::npos && pos > 0 && ct[pos - 1] != ';' && ct[pos - 1] != ' ' && ct[pos - 1] != '\t')
    pos = ct.find("charset=", pos + 1);
  if (pos == std::string::npos) return std::nullopt;
  std::string value = ct.substr(pos + 8);
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

constexpr char32_t replacement = 0xFFFD;

// Joins surrogate pairs: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate
// without its partner becomes one U+FFFD, and the unit after it is still read on its own.
std::string utf16(std::string_view in, bool big_endian) {
  std::string out;
  std::size_t i = 0;
  auto unit = [&](std::size_t at) -> char32_t {
    const auto a = static_cast<unsigned char>(in[at]), b = static_cast<unsigned char>(in[at + 1]);
    return big_endian ? (a << 8) | b : (b << 8) | a;
  };
  while (i + 1 < in.size()) {
    char32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < in.size()) {
      const char32_t low = unit(i);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 2;
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        continue;
      }
    }
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? replacement : u);
  }
  // An odd byte count leaves half a unit at the end.
  if (i < in.size()) append_utf8(out, replacement);
  return out;
}

std::string latin1(std::string_view in) {
  std::string out;
  // Latin-1 byte values are the code points themselves; unsigned char keeps 0xE9 from turning into
  // a negative number.
  for (unsigned char c : in) append_utf8(out, c);
  return out;
}

}  // namespace

std::string status_text(unsigned status) {
  const auto phrase = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // Beast names an unknown code with a placeholder phrase rather than an empty one, so both are
  // tested.
  if (phrase.empty() || phrase == "<unknown-status>") return std::to_string(status);
  return fmt::format("{} {}", status, std::string_view(phrase.data(), phrase.size()));
}

std::string body_text(std::string_view body, std::optional<std::string_view> content_type) {
  // A mark outranks the declared charset and is cut off before decoding.
  if (body.starts_with("\xEF\xBB\xBF")) return platform::text::lossy_utf8(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return utf16(body.substr(2), false);
  if (body.starts_with("\xFE\xFF")) return utf16(body.substr(2), true);
  const auto charset = content_type ? charset_of(*content_type) : std::nullopt;
  if (charset) {
    // Without a mark, plain utf-16 is read as little-endian.
    if (*charset == "utf-16le" || *charset == "utf-16") return utf16(body, false);
    if (*charset == "utf-16be") return utf16(body, true);
    // A byte above 0x7F in a us-ascii body thus becomes a Latin-1 character, not U+FFFD.
    if (*charset == "iso-8859-1" || *charset == "latin1" || *charset == "us-ascii")
      return latin1(body);
  }
  return platform::text::lossy_utf8(body);
}

ChannelApiClient::ChannelApiClient(const parts::config::AgentConfig& config)
    : ChannelApiClient(config, std::string(settings::api_base_url)) {}

ChannelApiClient::ChannelApiClient(const parts::config::AgentConfig& config, std::string base_url)
    : base_url_(std::move(base_url)), agent_id_(config.get_agent_id()), agent_secret_(config.get_agent_secret()) {}

boost::asio::awaitable<std::optional<std::vector<ChannelGrant>>> ChannelApiClient::get_channel_grants() {
  platform::http_client::HttpRequest req;
  req.method = "GET";
  req.url = fmt::format("{}/agent/authenticated/web-socket-channels", base_url_);
  req.headers = {{"Accept", "application/json"}, {"Agent-ID", agent_id_}, {"Agent-Secret", agent_secret_}};
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(request_timeout);
  auto res = co_await platform::http_client::http_request(std::move(req));
  if (!res) {
    platform::log::error(target, "Failed to send request: {}", res.error());
    co_return std::nullopt;
  }
  if (res->status >= 200 && res->status <= 299) {
    auto grants = api_response::read_channel_grants(res->body);
    if (!grants) {
      platform::log::error(target, "Failed to deserialize response: {}", grants.error());
      co_return std::nullopt;
    }
    co_return std::move(*grants);
  }
  platform::log::error(target, "Get channel grants API call failed with status {}: Response body: {}",
                       status_text(res->status), body_text(res->body, res->header("Content-Type")));
  co_return std::nullopt;
}

}  // namespace corvane::channel_manager::api

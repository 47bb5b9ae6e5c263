/*
 * Trades static AWS keys for a registry user name and password: one signed POST to ECR brings back
 * a base64 token, which is then split in two. The manifest's fields are checked first, then the
 * request is built, signed and sent, and the answer is read and decoded. Errors travel upward as
 * text in std::expected, and the prefix in call_failed is added at the level where the text still
 * lacks it. No token is kept here, so each call for credentials asks ECR again.
 */
#include "parts/deploy/registry/ecr.hpp"

#include "platform/base64.hpp"
#include "platform/json_reader.hpp"
#include "platform/text.hpp"
#include "settings.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace corvane::parts::deploy::registry::ecr {
namespace {

namespace bj = boost::json;
namespace http = platform::http_client;

constexpr std::string_view call_failed = "Could not authenticate with Amazon ECR: ";
// A token is a few kilobytes; an answer larger than this is not an ECR answer.
constexpr std::size_t answer_body_limit = std::size_t{1} << 20;

// Region names are lower-case letters, digits and "-"; anything else could change the host.
bool plausible_region(std::string_view region) {
  // "eu-west-1" passes, while "EU-west-1", "eu.west" and an empty name fail. The result is pasted
  // into the URL's host and into the signing scope, so both see the same checked text.
  return !region.empty() && region.size() <= 64 && std::ranges::all_of(region, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Works from left to right and resumes behind the inserted text, so a replacement that itself
// contains `from` is not replaced again and the loop ends. An empty `from` returns the text
// unchanged; without that test, find would match at every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The Host header as the HTTP client writes it.
std::string host_of(const boost::urls::url_view& u) {
  std::string host(u.encoded_host_and_port());
  // The host is part of the signature, so the signed value has to equal the one sent: port 443
  // under https is dropped, while 8443 stays in the name.
  const bool default_port = (u.scheme() == "https" && u.port() == "443") || (u.scheme() == "http" && u.port() == "80");
  if (default_port) host = std::string(u.encoded_host_address());
  return host;
}

// The error code of an awsJson1.1 answer: the x-amzn-ErrorType header, else `__type`, else `code`,
// without a "namespace#" prefix or a ":" suffix.
std::string error_code_of(const http::HttpResponse& answer, const bj::object* body) {
  std::string code;
  // The body is looked at only when the header is absent.
  if (auto h = answer.header("x-amzn-ErrorType")) code = std::string(*h);
  else if (body) {
    // A key whose value is not a string is passed over, so a numeric `__type` still lets `code` be
    // used.
    for (auto key : {"__type", "code"})
      if (auto* v = body->if_contains(key); v && v->is_string()) {
        code = std::string(v->get_string());
        break;
      }
  }
  // "ns#SomeError:detail" becomes "SomeError:detail" here and "SomeError" after the next step.
  if (auto hash = code.find('#'); hash != std::string::npos) code.erase(0, hash + 1);
  if (auto colon = code.find(':'); colon != std::string::npos) code.erase(colon);
  return code;
}

std::string error_message_of(const bj::object* body) {
  if (!body) return {};
  for (auto key : {"message", "Message"})
    if (auto* v = body->if_contains(key); v && v->is_string()) return std::string(v->get_string());
  return {};
}

std::string refusal_text(const http::HttpResponse& answer) {
  auto parsed = platform::json::parse_strict(answer.body);
  // The pointer looks into `parsed`, which has to outlive both calls below. A body that is not a
  // JSON object gives null, and then only the header can supply a code.
  const bj::object* body = parsed && parsed->is_object() ? &parsed->get_object() : nullptr;
  const std::string code = error_code_of(answer, body);
  const std::string message = error_message_of(body);
  // The status number is used only when neither a code nor a message was found. With both present
  // the text reads like "SomeError: some message"; with one, it stands alone.
  if (code.empty() && message.empty()) return fmt::format("the service answered with status {}", answer.status);
  if (code.empty()) return message;
  if (message.empty()) return code;
  return fmt::format("{}: {}", code, message);
}

}  // namespace

Endpoint Endpoint::built_in() { return Endpoint{std::string(settings::ecr_endpoint)}; }

std::expected<http::HttpRequest, std::string> get_authorization_token_request(const std::string& region,
                                                                             const std::string& registry_id,
                                                                             const StaticCredentials& keys,
                                                                             const Endpoint& endpoint) {
  // Must come before the template is filled in, since the region ends up in the URL. The errors
  // returned from this function carry no prefix; get_authorization_token puts it in front.
  if (!plausible_region(region)) return std::unexpected(std::string("the region is not a valid region name"));
  const std::string url = replace_all(endpoint.url_template, "{region}", region);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::unexpected(fmt::format("invalid endpoint {}", url));

  bj::object body;
  body["registryIds"] = bj::array{bj::value(registry_id)};
  // This one Request supplies both the signed bytes and the sent body, so the JSON is serialized
  // once and cannot differ between the two.
  sigv4::Request request{"POST", std::string(parsed->encoded_path()), {}, bj::serialize(body)};
  // A URL that ends after its host has an empty path, but an HTTP request line needs at least "/".
  if (request.path.empty()) request.path = "/";
  request.headers = {{"Host", host_of(*parsed)},
                     {"Content-Type", std::string(content_type)},
                     {"X-Amz-Target", std::string(target_header)}};
  // The empty third member means no session token, so sign adds no token header. The time comes
  // through endpoint.now, so a fixed clock gives a repeatable signature.
  const auto signed_request = sigv4::sign(request, sigv4::Credentials{keys.access_key_id, keys.secret_access_key, {}},
                                          region, std::string(signing_name), endpoint.now());

  http::HttpRequest out;
  out.method = "POST";
  out.url = url;
  // The client writes Host itself, first.
  for (const auto& h : signed_request.headers)
    if (h.first != "Host") out.headers.push_back(h);
  // Moved only after signing, because sign hashes the body; the service rejects a body that does
  // not match the signed hash.
  out.body = std::move(request.body);
  out.timeout = request_timeout;
  out.follow_redirects = false;  // a signed request goes to its endpoint or nowhere
  out.body_limit = answer_body_limit;
  return out;
}

std::expected<std::string, std::string> read_token_answer(const http::HttpResponse& answer) {
  // Status comes first because a refusal has another body shape, which refusal_text reads.
  if (answer.status != 200) return std::unexpected(std::string(call_failed) + refusal_text(answer));
  auto parsed = platform::json::parse_strict(answer.body);
  if (!parsed) return std::unexpected(fmt::format("{}the answer could not be read: {}", call_failed, parsed.error()));
  if (!parsed->is_object())
    return std::unexpected(fmt::format("{}the answer could not be read: not an object", call_failed));
  const auto* data = parsed->get_object().if_contains("authorizationData");
  // Missing, null and empty all mean that no data came, and share one fixed text without the
  // prefix. A value of another type gets past this test and is caught by the next one.
  if (!data || data->is_null() || (data->is_array() && data->get_array().empty()))
    return std::unexpected(std::string("Amazon ECR did not return authorization data."));
  if (!data->is_array())
    return std::unexpected(fmt::format("{}the answer could not be read: authorizationData is not a list", call_failed));
  // The two tests above guarantee a list with at least one entry, which front needs. The request
  // names a single registry id, so the first entry is the one used.
  const auto& first = data->get_array().front();
  if (!first.is_object())
    return std::unexpected(fmt::format("{}the answer could not be read: an authorization entry is not an object",
                                       call_failed));
  const auto* token = first.get_object().if_contains("authorizationToken");
  if (!token || token->is_null()) return std::unexpected(std::string("Amazon ECR authorization data did not include a token."));
  if (!token->is_string())
    return std::unexpected(fmt::format("{}the answer could not be read: authorizationToken is not a string", call_failed));
  return std::string(token->get_string());
}

// The parameters are taken by value so that they live in the coroutine frame across the wait; the
// secret key is needed again after the answer arrives, to redact it from an error text.
boost::asio::awaitable<std::expected<std::string, std::string>> get_authorization_token(std::string region,
                                                                                       std::string registry_id,
                                                                                       StaticCredentials keys,
                                                                                       Endpoint endpoint) {
  auto request = get_authorization_token_request(region, registry_id, keys, endpoint);
  // Reasons from building the request and from the HTTP client arrive bare and get the prefix
  // here. Texts from read_token_answer are already complete, so they get none.
  if (!request) co_return std::unexpected(std::string(call_failed) + request.error());
  auto answer = co_await http::http_request(std::move(*request));
  if (!answer) co_return std::unexpected(std::string(call_failed) + answer.error());
  auto token = read_token_answer(*answer);
  // The service's own words end up in a log line and a build log: keep the secret out of them.
  if (!token) co_return std::unexpected(replace_all(std::move(token.error()), keys.secret_access_key, "[redacted]"));
  co_return token;
}

// Checks run from the outside in: base64, then UTF-8, then the colon, then both halves. The first
// failure decides the error text, and none of these texts repeats any part of the token.
std::expected<std::pair<std::string, std::string>, std::string> decode_authorization_token(std::string_view token) {
  const auto bytes = platform::base64::decode(token);
  if (!bytes) return std::unexpected(std::string("Amazon ECR returned an invalid authorization token."));
  if (!platform::text::is_valid_utf8(*bytes))
    return std::unexpected(std::string("Amazon ECR authorization token was not valid UTF-8."));
  const auto colon = bytes->find(':');
  if (colon == std::string::npos)
    return std::unexpected(std::string("Amazon ECR authorization token was not in username:password format."));
  // Only the first colon separates, so a password may contain more: "AWS:ab:cd" gives "AWS" and
  // "ab:cd".
  std::string user = bytes->substr(0, colon), password = bytes->substr(colon + 1);
  // ":x" and "x:" do hold a colon, so they pass the test above and are stopped here.
  if (user.empty() || password.empty())
    return std::unexpected(std::string("Amazon ECR authorization token included an empty username or password."));
  return std::pair{std::move(user), std::move(password)};
}

// The built-in endpoint is made here, outside any coroutine frame, and handed over by value.
boost::asio::awaitable<std::expected<RegistryCredentials, std::string>> credentials(ExternalContainerImageSource source) {
  return credentials(std::move(source), Endpoint::built_in());
}

boost::asio::awaitable<std::expected<RegistryCredentials, std::string>> credentials(ExternalContainerImageSource source,
                                                                                   Endpoint endpoint) {
  if (!source.credentials)
    co_return std::unexpected(std::string("imageSource.credentials is required for Amazon ECR."));
  // A reference into `source`, which the coroutine frame owns until the end.
  const auto& given = *source.credentials;
  // The four fields are checked in turn and the first bad one is reported by its manifest path.
  // Nothing goes over the network until all have passed.
  auto account = require_string(given.aws_account_id, "imageSource.credentials.awsAccountId");
  if (!account) co_return std::unexpected(account.error());
  auto region = require_string(given.region, "imageSource.credentials.region");
  if (!region) co_return std::unexpected(region.error());
  auto key_id = require_string(given.aws_access_key_id, "imageSource.credentials.awsAccessKeyId");
  if (!key_id) co_return std::unexpected(key_id.error());
  auto secret = require_string(given.aws_secret_access_key, "imageSource.credentials.awsSecretAccessKey");
  if (!secret) co_return std::unexpected(secret.error());

  StaticCredentials keys{std::move(*key_id), std::move(*secret)};
  auto token = co_await get_authorization_token(std::move(*region), std::move(*account), std::move(keys),
                                                std::move(endpoint));
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto decoded = decode_authorization_token(*token);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  RegistryCredentials out;
  // Has to precede the moves below, which take both strings out of `decoded`.
  out.auth = docker_auth_value(decoded->first, decoded->second);
  out.username = std::move(decoded->first);
  out.password = std::move(decoded->second);
  out.serveraddress = source.registry_host;
  co_return out;
}

}  // namespace corvane::parts::deploy::registry::ecr

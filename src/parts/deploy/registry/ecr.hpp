#pragma once
// Amazon ECR: the registry password comes from the ECR API's GetAuthorizationToken,
// called with the manifest's static keys and signed with Signature Version 4.
#include "parts/deploy/registry.hpp"
#include "parts/deploy/registry/sigv4.hpp"
#include "platform/http_client.hpp"

#include <chrono>
#include <string>
#include <utility>

namespace corvane::parts::deploy::registry::ecr {

inline constexpr std::string_view target_header = "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken";
inline constexpr std::string_view content_type = "application/x-amz-json-1.1";
inline constexpr std::string_view signing_name = "ecr";
inline constexpr std::string_view provider_name = "vornalt-external-container-image";
inline constexpr std::chrono::seconds request_timeout{30};

// Static keys: no session token, no expiry.
struct StaticCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string_view provider = provider_name;
};

// Where the call goes: a URL template holding "{region}", and the signing clock.
struct Endpoint {
  std::string url_template;
  std::chrono::system_clock::time_point (*now)() = &std::chrono::system_clock::now;
  static Endpoint built_in();
};

// The signed GetAuthorizationToken request for one registry id, or the reason it cannot be made.
std::expected<platform::http_client::HttpRequest, std::string> get_authorization_token_request(
    const std::string& region, const std::string& registry_id, const StaticCredentials& keys,
    const Endpoint& endpoint);

// The call: the token of the first authorization entry, or the text after
// "Could not authenticate with Amazon ECR: " (or one of the fixed answer errors, whole).
boost::asio::awaitable<std::expected<std::string, std::string>> get_authorization_token(std::string region,
                                                                                       std::string registry_id,
                                                                                       StaticCredentials keys,
                                                                                       Endpoint endpoint);

// Reads an ECR answer (status, headers, body) into the token or the full error text.
std::expected<std::string, std::string> read_token_answer(const platform::http_client::HttpResponse& answer);

// (user name, password) from a token, or its error text.
std::expected<std::pair<std::string, std::string>, std::string> decode_authorization_token(std::string_view token);

// At the built-in endpoint, or at another (tests).
boost::asio::awaitable<std::expected<RegistryCredentials, std::string>> credentials(ExternalContainerImageSource source);
boost::asio::awaitable<std::expected<RegistryCredentials, std::string>> credentials(ExternalContainerImageSource source,
                                                                                   Endpoint endpoint);

}  // namespace corvane::parts::deploy::registry::ecr

#pragma once
// Registry credentials for an external container image: none (an anonymous pull),
// the credentials of an authenticated pull, or an error text that ends the
// deployment. Nothing here logs; credentials never reach a log line.
#include "parts/deploy/docker.hpp"
#include "parts/manifest.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::parts::deploy::registry {

using docker::RegistryCredentials;
using manifest::ExternalContainerImageSource;

// None, credentials, or the complete error text.
using CredentialsResult = std::expected<std::optional<RegistryCredentials>, std::string>;

// Chooses the provider by its exact name.
boost::asio::awaitable<CredentialsResult> external_image_credentials(ExternalContainerImageSource source);

// The value when present and not empty, otherwise "{label} is required.".
std::expected<std::string, std::string> require_string(const std::optional<std::string>& value,
                                                       std::string_view label);
// Standard Base64 of "{user}:{secret}".
std::string docker_auth_value(std::string_view user, std::string_view secret);

}  // namespace corvane::parts::deploy::registry

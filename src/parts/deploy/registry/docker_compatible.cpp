/*
 * Builds registry credentials from a manifest's user name and access token, passing both on
 * unchanged; the first field that require_string rejects ends the work with its error.
 */
#include "parts/deploy/registry/docker_compatible.hpp"

#include "settings.hpp"

namespace corvane::parts::deploy::registry::docker_compatible {

CredentialsResult credentials(const ExternalContainerImageSource& source) {
  if (!source.credentials) return std::optional<RegistryCredentials>{};
  const auto& given = *source.credentials;
  auto username = require_string(given.username, "imageSource.credentials.username");
  if (!username) return std::unexpected(username.error());
  auto password = require_string(given.access_token, "imageSource.credentials.accessToken");
  if (!password) return std::unexpected(password.error());
  RegistryCredentials out;
  // The auth value must be made before the moves below, which empty both strings out.
  out.auth = docker_auth_value(*username, *password);
  out.username = std::move(*username);
  out.password = std::move(*password);
  out.serveraddress =
      source.provider == "docker-hub" ? std::string(settings::docker_hub_index) : source.registry_host;
  return out;
}

}  // namespace corvane::parts::deploy::registry::docker_compatible

/*
 * Builds registry credentials from an image source, checking the credentials block, then the
 * client id, then the secret, so the error names the first one missing.
 */
#include "parts/deploy/registry/azure.hpp"

namespace corvane::parts::deploy::registry::azure {

std::expected<RegistryCredentials, std::string> credentials(const ExternalContainerImageSource& source) {
  if (!source.credentials)
    return std::unexpected(std::string("imageSource.credentials is required for Azure Container Registry."));
  auto username = require_string(source.credentials->client_id, "imageSource.credentials.clientId");
  if (!username) return std::unexpected(username.error());
  auto password = require_string(source.credentials->client_secret, "imageSource.credentials.clientSecret");
  if (!password) return std::unexpected(password.error());
  // User name and password are both set, so registry_auth_header writes no auth member for them.
  RegistryCredentials out;
  out.username = std::move(*username);
  out.password = std::move(*password);
  out.serveraddress = source.registry_host;
  return out;
}

}  // namespace corvane::parts::deploy::registry::azure

#pragma once
// Azure Container Registry: a service principal's client id and secret as user name and password.
#include "parts/deploy/registry.hpp"

namespace corvane::parts::deploy::registry::azure {

std::expected<RegistryCredentials, std::string> credentials(const ExternalContainerImageSource& source);

}  // namespace corvane::parts::deploy::registry::azure

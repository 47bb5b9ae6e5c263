#pragma once
// Registries that take a user name and an access token as they are ("custom", "docker-hub").
#include "parts/deploy/registry.hpp"

namespace corvane::parts::deploy::registry::docker_compatible {

// None without a credentials object: the image is pulled anonymously.
CredentialsResult credentials(const ExternalContainerImageSource& source);

}  // namespace corvane::parts::deploy::registry::docker_compatible

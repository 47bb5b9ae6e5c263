/*
 * Uses the source's provider string to choose the code that builds its credentials, and brings the
 * answers into one result type. Amazon ECR and Azure answer with plain credentials, which are
 * wrapped in an optional here; the Docker-compatible answer is returned directly. The match is
 * case-sensitive, and an unknown provider becomes an error text.
 */
#include "parts/deploy/registry.hpp"

#include "parts/deploy/registry/azure.hpp"
#include "parts/deploy/registry/docker_compatible.hpp"
#include "parts/deploy/registry/ecr.hpp"
#include "platform/base64.hpp"

#include <fmt/format.h>

namespace corvane::parts::deploy::registry {

boost::asio::awaitable<CredentialsResult> external_image_credentials(ExternalContainerImageSource source) {
  if (source.provider == "custom" || source.provider == "docker-hub") co_return docker_compatible::credentials(source);
  if (source.provider == "amazon-ecr") {
    auto ecr_answer = co_await ecr::credentials(std::move(source));
    if (!ecr_answer) co_return std::unexpected(std::move(ecr_answer.error()));
    co_return std::optional<RegistryCredentials>(std::move(*ecr_answer));
  }
  if (source.provider == "azure-container-registry") {
    auto azure_answer = azure::credentials(source);
    if (!azure_answer) co_return std::unexpected(std::move(azure_answer.error()));
    co_return std::optional<RegistryCredentials>(std::move(*azure_answer));
  }
  co_return std::unexpected(fmt::format("Unsupported external container image provider '{}'.", source.provider));
}

// Treats an empty string like a missing one, but a value of blanks passes.
std::expected<std::string, std::string> require_string(const std::optional<std::string>& value,
                                                       std::string_view label) {
  if (!value || value->empty()) return std::unexpected(fmt::format("{} is required.", label));
  return *value;
}

// Nothing is escaped: "u" and "p" are encoded as "u:p".
std::string docker_auth_value(std::string_view user, std::string_view secret) {
  return platform::base64::encode(fmt::format("{}:{}", user, secret));
}

}  // namespace corvane::parts::deploy::registry

#pragma once
// The deployment manifest that a "deploy:advise" command carries, and its readers.
// Each record reads from a JSON object (by key) or a JSON array (by position, in
// field order); the records are read only and never written back.
#include <boost/json/value.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::parts::manifest {

inline constexpr std::string_view external_container_image = "external-container-image";

struct DeploymentManifestRegistry {
  std::string host;
  std::string username;
  std::string password;
  bool operator==(const DeploymentManifestRegistry&) const = default;
};

struct DeploymentManifestProgram {
  std::string id;
  std::string name;
  std::optional<std::string> bundle_url;
  std::string image_name;
  std::map<std::string, std::string> environment_variables;  // absent: empty
  bool operator==(const DeploymentManifestProgram&) const = default;
};

struct DeploymentManifestAccessibility {
  bool is_visible_on_device_app_screen = false;
  std::optional<std::string> device_screen_app_url;
  std::optional<std::string> app_icon;
  bool operator==(const DeploymentManifestAccessibility&) const = default;
};

// Every value optional; which ones a provider needs is the credential builders' concern.
struct ExternalContainerImageCredentials {
  std::optional<std::string> username;
  std::optional<std::string> access_token;
  std::optional<std::string> aws_account_id;
  std::optional<std::string> region;
  std::optional<std::string> aws_access_key_id;
  std::optional<std::string> aws_secret_access_key;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  bool operator==(const ExternalContainerImageCredentials&) const = default;
};

struct ExternalContainerImageSource {
  std::string provider;
  std::string registry_host;
  std::string repository_path;
  std::string image_tag;
  std::string image_reference;  // what is pulled and run
  std::optional<ExternalContainerImageCredentials> credentials;
  bool operator==(const ExternalContainerImageSource&) const = default;
};

struct DeploymentManifest {
  std::optional<std::string> deployment_type;
  std::string device_name;
  std::string build_id;
  std::optional<DeploymentManifestRegistry> registry;
  DeploymentManifestProgram program;
  std::optional<ExternalContainerImageSource> image_source;
  DeploymentManifestAccessibility accessibility;
  bool operator==(const DeploymentManifest&) const = default;

  // Exactly "external-container-image"; anything else is the registry-and-bundle deployment.
  bool is_external_container_image() const { return deployment_type == external_container_image; }
};

// Readers: the record, or the first failure's detail (for the device's debugging only).
// A repeated key in the message text has already been reduced to its last value by the parser.
template <class T>
using ReadResult = std::expected<T, std::string>;

// The folder of the programs directory that holds the log positions (a file a program):
// no program's bundle may be unpacked there.
inline constexpr std::string_view log_positions_folder = "log_positions";
// Whether a program id is one path component, as its folder and its log position file
// name it: not empty, not "." or "..", without "/", "\" or NUL.
bool is_safe_program_id(std::string_view id);

ReadResult<DeploymentManifest> read_deployment_manifest(const boost::json::value& v);
ReadResult<DeploymentManifestProgram> read_program(const boost::json::value& v);
ReadResult<DeploymentManifestRegistry> read_registry(const boost::json::value& v);
ReadResult<DeploymentManifestAccessibility> read_accessibility(const boost::json::value& v);
ReadResult<ExternalContainerImageSource> read_image_source(const boost::json::value& v);
ReadResult<ExternalContainerImageCredentials> read_credentials(const boost::json::value& v);

}  // namespace corvane::parts::manifest

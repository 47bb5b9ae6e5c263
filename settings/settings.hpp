#pragma once
// Built-in settings of this build. The values come from CMake cache variables
// rendered into one translation unit; an executable links exactly one such unit.
#include <string_view>

namespace corvane::settings {

extern const std::string_view api_base_url;
extern const std::string_view broker_consumer_url;
extern const std::string_view broker_producer_url;
extern const std::string_view update_check_url;
extern const std::string_view docker_hub_index;
extern const std::string_view ecr_endpoint;  // holds "{region}"
extern const std::string_view docker_socket;
extern const std::string_view programs_dir;
extern const std::string_view default_assets_dir;
extern const std::string_view update_script;
extern const std::string_view agent_path;
extern const std::string_view updater_lock;
extern const std::string_view update_public_key;  // Base64 DER SubjectPublicKeyInfo (Ed25519)
extern const std::string_view fingerprint_key;
extern const std::string_view cap_hkdf_label;
// The environment variable that may set the runtime's worker count; empty: none may.
extern const std::string_view worker_threads_env;

}  // namespace corvane::settings

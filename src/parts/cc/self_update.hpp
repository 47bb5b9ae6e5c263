#pragma once
// Self-update on request from the cloud: the agent writes its built-in update script and
// starts it as a transient system unit, which checks for, downloads, verifies and installs
// the replacement and restarts the service after the agent has handed it the work.
#include "platform/process.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::parts::cc::program_control {

// The update script as carried inside the agent (src/parts/cc/update_script.sh), with its
// placeholders "{{UPGRADE_CHECK_HOST}}", "{{UPDATE_PUBLIC_KEY}}", "{{AGENT_PATH}}" and "{{UPDATER_LOCK}}".
extern const std::string_view built_in_update_script;

// What the handler writes and where: the built-in settings, or a test's own.
struct SelfUpdateSettings {
  std::filesystem::path script_path;
  std::string check_url;   // update-check base URL
  std::string public_key;  // Base64 DER SubjectPublicKeyInfo of the release signing key
  std::string agent_path;  // the installed executable
  std::string updater_lock;
};
SelfUpdateSettings built_in_self_update_settings();

// "vornalt-auto-update-{pid}-{milliseconds since the Unix epoch}".
std::string update_unit_name(std::int64_t pid, std::int64_t unix_millis);
// The unit name for this process now (0 milliseconds for a clock before the epoch).
std::string update_unit_name();

// The script with every placeholder replaced by its setting.
std::string render_update_script(std::string_view script, const SelfUpdateSettings& settings);

// Creates `path` anew with `text`: whatever is there (a file or a symbolic link) is removed
// first and never followed, and the file is created exclusively (mode 0666 before the umask).
// Fails with "{system error} (os error {code})".
std::expected<void, std::string> write_update_script(const std::filesystem::path& path, std::string_view text);

// "{context}. status={status} stdout='{out}' stderr='{err}'", each stream read as UTF-8 with
// invalid bytes replaced and trimmed of surrounding white space.
std::string command_failure_line(std::string_view context, const platform::process::Output& output);
// Logs a command that ran but failed, at error level.
void log_command_failure(std::string_view context, const platform::process::Output& output);

// Writes the script, makes it executable and starts it with systemd-run; returns once
// systemd-run has returned or a step has failed. Blocking: the dispatcher runs it on the
// blocking pool.
void handle_self_update_message();
void handle_self_update_message(const SelfUpdateSettings& settings);

}  // namespace corvane::parts::cc::program_control

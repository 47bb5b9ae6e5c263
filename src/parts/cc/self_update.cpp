/*
 * Turns a script template built into the agent into a file on disk and has systemd run it outside
 * the agent's own process. The handler goes strictly in order: fill in the placeholders, write the
 * file, set its execute bit, start a transient unit. Each step depends on the one before, so the
 * first failure is logged and ends the request, leaving nothing started. The built-in settings
 * enter only through the overload without arguments; everything below it works on the settings
 * passed in.
 */
#include "parts/cc/self_update.hpp"

#include "parts/cc/program_control.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace corvane::parts::cc::program_control {

namespace log = platform::log;
namespace process = platform::process;

namespace {

// chmod and systemd-run return at once on a healthy system; this only bounds a stuck one.
constexpr process::Limits command_limits{std::chrono::seconds(60), 64 * 1024};

// For example, code 2 gives "No such file or directory (os error 2)".
std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string shown(std::string_view bytes) {
  return std::string(platform::text::trim(platform::text::lossy_utf8(bytes)));
}

}  // namespace

SelfUpdateSettings built_in_self_update_settings() {
  return {
      .script_path = std::filesystem::path(settings::update_script),
      .check_url = std::string(settings::update_check_url),
      .public_key = std::string(settings::update_public_key),
      .agent_path = std::string(settings::agent_path),
      .updater_lock = std::string(settings::updater_lock),
  };
}

std::string update_unit_name(std::int64_t pid, std::int64_t unix_millis) {
  return fmt::format("vornalt-auto-update-{}-{}", pid, unix_millis);
}

std::string update_unit_name() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which is clamped to 0. Pid and milliseconds
  // together keep the names of successive requests apart, as systemd refuses a transient unit
  // whose name is still loaded.
  return update_unit_name(::getpid(), millis < 0 ? 0 : millis);
}

std::string render_update_script(std::string_view script, const SelfUpdateSettings& s) {
  const std::array<std::pair<std::string_view, std::string_view>, 4> values{{
      {"{{UPGRADE_CHECK_HOST}}", s.check_url},
      {"{{UPDATE_PUBLIC_KEY}}", s.public_key},
      {"{{AGENT_PATH}}", s.agent_path},
      {"{{UPDATER_LOCK}}", s.updater_lock},
  }};
  // One pass: a value is never searched for placeholders itself.
  std::string text;
  text.reserve(script.size());
  for (std::size_t at = 0; at < script.size();) {
    const auto found = script.find("{{", at);
    // Without a further "{{", found is npos and the length is huge; substr cuts it at the end, so
    // the whole tail is copied before the loop breaks.
    text.append(script.substr(at, found - at));
    if (found == std::string_view::npos) break;
    at = found;
    const auto* match = std::ranges::find_if(values, [&](const auto& v) { return script.substr(at).starts_with(v.first); });
    // An unknown "{{" stays as text, but only one brace is consumed, so a placeholder starting at
    // the second brace is still found: with agent path "/a", "{{{AGENT_PATH}}" becomes "{/a".
    if (match == values.end()) {
      text.push_back('{');
      at += 1;
    } else {
      text.append(match->second);
      at += match->first.size();
    }
  }
  return text;
}

std::expected<void, std::string> write_update_script(const std::filesystem::path& path, std::string_view text) {
  // unlink removes a link itself, and O_EXCL with O_NOFOLLOW refuses whatever appears meanwhile.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error(errno));
  int err = platform::fs::write_all(fd, text);
  // Closing can report a late write error, so it counts too, but an earlier error from the write
  // is kept. The descriptor must be closed before the script is started, since Linux refuses to
  // execute a file still open for writing.
  if (::close(fd) != 0 && err == 0) err = errno;
  // A partly written script is removed. The code was saved in err because unlink may change errno.
  if (err != 0) {
    ::unlink(path.c_str());
    return std::unexpected(os_error(err));
  }
  return {};
}

std::string command_failure_line(std::string_view context, const process::Output& output) {
  return fmt::format("{}. status={} stdout='{}' stderr='{}'", context, output.status_text(),
                     shown(output.stdout_bytes), shown(output.stderr_bytes));
}

void log_command_failure(std::string_view context, const process::Output& output) {
  log::error(target, "{}", command_failure_line(context, output));
}

void handle_self_update_message() { handle_self_update_message(built_in_self_update_settings()); }

void handle_self_update_message(const SelfUpdateSettings& settings) {
  log::info(target, "Received self-update request. Writing update script and spawning systemd unit.");
  const std::string script = render_update_script(built_in_update_script, settings);
  const std::string path = settings.script_path.string();
  if (auto written = write_update_script(settings.script_path, script); !written) {
    log::error(target, "Could not write auto-update script to {}: {}", path, written.error());
    return;
  }

  const auto chmod = process::run("chmod", {"+x", path}, command_limits);
  // An empty result means the command gave no outcome to inspect; a command that ran but failed is
  // handled separately below, with its output.
  if (!chmod) {
    log::error(target, "Failed to run chmod for auto-update script: {}", chmod.error());
    return;
  }
  if (!chmod->success()) {
    log_command_failure("Failed to make auto-update script executable", *chmod);
    return;
  }

  const std::string unit = update_unit_name();
  // The service manager runs the unit in its own control group, so restarting the agent's service
  // does not kill the updater. With --collect a failed unit is unloaded as well.
  const auto started = process::run(
      "systemd-run", {"--unit=" + unit, "--collect", "--description=Vornalt agent auto update", path}, command_limits);
  if (!started) {
    log::error(target, "Failed to run systemd-run for auto-update: {}", started.error());
    return;
  }
  if (!started->success()) {
    log_command_failure("Failed to start auto-update systemd unit", *started);
    return;
  }
  // This confirms only the start: without --wait, systemd-run does not report how the script ends.
  log::info(target, "Auto-update systemd unit '{}' started successfully.", unit);
}

}  // namespace corvane::parts::cc::program_control

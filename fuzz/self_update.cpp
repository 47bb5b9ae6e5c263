// What the agent reads in a self-update: the output of the commands it runs (a failure
// line of valid UTF-8 in its fixed form, whatever the bytes and wait status) and the script
// text it fills in (every placeholder replaced, other text unchanged). The check answer
// itself is read by the update script, not by the agent.
#include "fuzz_support.hpp"
#include "parts/cc/self_update.hpp"
#include "platform/text.hpp"

#include <cstring>

namespace pc = corvane::parts::cc::program_control;
namespace text = corvane::platform::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  // Four bytes of wait status, then standard output NUL standard error NUL script text.
  if (size < 4) return 0;
  corvane::platform::process::Output output;
  std::memcpy(&output.wait_status, data, 4);
  const auto [out, rest] = fuzz::split_nul(fuzz::text_of(data + 4, size - 4));
  const auto [err, script] = fuzz::split_nul(rest);
  output.stdout_bytes = out;
  output.stderr_bytes = err;

  const auto line = pc::command_failure_line("Failed to start auto-update systemd unit", output);
  fuzz::check(text::is_valid_utf8(line));
  fuzz::check(line.starts_with("Failed to start auto-update systemd unit. status=" + output.status_text() + " stdout='"));
  fuzz::check(line.ends_with("'"));
  fuzz::check(line.find(" stderr='") != std::string::npos);

  const pc::SelfUpdateSettings settings{
      .script_path = "/tmp/unused",
      .check_url = "https://updates.example",
      .public_key = "KEY",
      .agent_path = "/opt/agent",
      .updater_lock = "/run/lock",
  };
  const auto rendered = pc::render_update_script(script, settings);
  for (const std::string_view placeholder :
       {"{{UPGRADE_CHECK_HOST}}", "{{UPDATE_PUBLIC_KEY}}", "{{AGENT_PATH}}", "{{UPDATER_LOCK}}"})
    fuzz::check(rendered.find(placeholder) == std::string::npos);
  if (script.find("{{") == std::string_view::npos) fuzz::check(rendered == script);
  return 0;
}

/*
 * Covers the self-update path piece by piece: naming the unit, filling in the script template,
 * writing the script to disk and reporting a failed command. The rendering tests share one
 * settings helper, and the reporting test builds its outputs with exited(), so expected strings
 * can be spelled out in full. Nothing here starts a unit or runs the script; the only side effects
 * are files in temporary directories, a brief umask change and a log sink that is put back.
 */
#include "parts/cc/self_update.hpp"

#include "platform/log.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace pc = corvane::parts::cc::program_control;
namespace process = corvane::platform::process;
namespace stdfs = std::filesystem;
using test_support::TempDir;

namespace {

pc::SelfUpdateSettings test_settings(const stdfs::path& script) {
  return {.script_path = script,
          .check_url = "https://updates.example:8443",
          .public_key = "MCowBQYDK2VwAyEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
          .agent_path = "/opt/test/agent/agent",
          .updater_lock = "/run/test-updater.lock"};
}

// Builds a raw wait status, where the exit code sits in the second byte: code 1 becomes 256. A
// bare small number would instead mean death by that signal, as the 9 in the signal case below
// does.
process::Output exited(int code, std::string out, std::string err) { return {code << 8, std::move(out), std::move(err)}; }

}  // namespace

TEST(SelfUpdateUnitName, PidAndMillisecondsSinceTheEpoch) {
  EXPECT_EQ(pc::update_unit_name(4242, 1766750000123), "vornalt-auto-update-4242-1766750000123");
  EXPECT_EQ(pc::update_unit_name(1, 0), "vornalt-auto-update-1-0");

  // Read before the name is made, so the name's time cannot be earlier; equality is allowed
  // because both may fall in the same millisecond.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string name = pc::update_unit_name();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(vornalt-auto-update-(\d+)-(\d+))"))) << name;
  EXPECT_EQ(std::stol(m[1]), ::getpid());
  EXPECT_GE(std::stoll(m[2]), before);
}

// The embedded script is the source file byte for byte, and only its placeholders change.
TEST(SelfUpdateScript, EmbeddedTextWithPlaceholdersReplaced) {
  const std::string source = TempDir::read(stdfs::path(VORNALT_SOURCE_DIR) / "src/parts/cc/update_script.sh");
  // Without this, an empty read would match an empty constant and the comparison would prove
  // nothing.
  ASSERT_FALSE(source.empty());
  EXPECT_EQ(pc::built_in_update_script, source);

  const auto settings = test_settings("/tmp/x.sh");
  const std::string text = pc::render_update_script(pc::built_in_update_script, settings);
  // This holds only because none of the settings values contains a double brace itself.
  EXPECT_EQ(text.find("{{"), std::string::npos);
  // The first four end in a newline, so nothing may follow the value on its line. The last is only
  // the start of a line: its $UPDATE_CHECK_HOST is a shell variable, which rendering must leave
  // for bash to expand.
  for (const char* line : {"UPDATE_CHECK_HOST=\"https://updates.example:8443\"\n",
                           "UPDATE_PUBLIC_KEY=\"MCowBQYDK2VwAyEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\"\n",
                           "AGENT_PATH=\"/opt/test/agent/agent\"\n", "LOCK_PATH=\"/run/test-updater.lock\"\n",
                           "CHECK_URL=\"$UPDATE_CHECK_HOST/api/agents/upgrade-agent/check?currentVersion="}) {
    SCOPED_TRACE(line);
    EXPECT_NE(text.find(line), std::string::npos);
  }
  EXPECT_TRUE(text.starts_with("#!/bin/bash\n"));

  // Apart from the four assignments, the text is the built-in one.
  auto without_values = [](const std::string& t) {
    std::string out;
    for (std::size_t at = 0; at < t.size();) {
      // On a last line without a newline find gives npos, which min turns into the text's size; at
      // then passes the end and the loop stops.
      const auto end = std::min(t.find('\n', at), t.size());
      std::string line = t.substr(at, end - at);
      for (const char* name : {"UPDATE_CHECK_HOST=", "UPDATE_PUBLIC_KEY=", "AGENT_PATH=", "LOCK_PATH="})
        if (line.starts_with(name)) line = name;
      out += line + "\n";
      at = end + 1;
    }
    return out;
  };
  EXPECT_EQ(without_values(text), without_values(source));
}

TEST(SelfUpdateScript, EveryPlaceholderReplacedInOnePass) {
  struct Case {
    const char* name;
    std::string script;
    std::string expected;
  };
  auto s = test_settings("/tmp/x.sh");
  s.check_url = "https://h/{{AGENT_PATH}}";  // a value is not searched again
  // In the braces case "{{{AGENT_PATH}}" keeps its first brace and the placeholder starts at the
  // second, giving "{" and then the path. An unknown name or an opening without a close is copied
  // as it stands.
  const std::vector<Case> cases{
      {"twice", "a={{UPGRADE_CHECK_HOST}} b={{UPGRADE_CHECK_HOST}}",
       "a=https://h/{{AGENT_PATH}} b=https://h/{{AGENT_PATH}}"},
      {"all four", "{{AGENT_PATH}}|{{UPDATER_LOCK}}|{{UPGRADE_CHECK_HOST}}|{{UPDATE_PUBLIC_KEY}}",
       "/opt/test/agent/agent|/run/test-updater.lock|https://h/{{AGENT_PATH}}|" + s.public_key},
      {"unknown and unclosed braces stay", "{{OTHER}} {{{AGENT_PATH}} {{", "{{OTHER}} {/opt/test/agent/agent {{"},
      {"none", "plain text", "plain text"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pc::render_update_script(c.script, s), c.expected);
  }
}

TEST(SelfUpdateScript, WrittenAnewNeverThroughALink) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;  // what is at d/"script" beforehand
  };
  // The old script is longer than the new text, so leftover bytes would show up if the file were
  // overwritten without being cut. The two links tell apart writing into an existing target and
  // creating a missing one.
  const std::vector<Case> cases{
      {"nothing there", [](const TempDir&) {}},
      {"an old script", [](const TempDir& d) { d.write("script", "old text that is longer than the new one\n"); }},
      {"a link to another file", [](const TempDir& d) { stdfs::create_symlink(d / "victim", d / "script"); }},
      {"a dangling link", [](const TempDir& d) { stdfs::create_symlink(d / "absent", d / "script"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    d.write("victim", "keep me");
    c.setup(d);
    // The umask belongs to the whole process and decides the final mode, so it is pinned for the
    // 0644 check below. It is restored before the first ASSERT, which could leave the test early.
    const auto old_mask = ::umask(022);
    const auto written = pc::write_update_script(d / "script", "#!/bin/bash\necho new\n");
    ::umask(old_mask);
    ASSERT_TRUE(written.has_value()) << written.error();
    // is_symlink looks at the entry itself, whereas the stat call below follows links, so this
    // check must hold for the mode to be the script's own.
    EXPECT_FALSE(stdfs::is_symlink(d / "script"));
    EXPECT_EQ(TempDir::read(d / "script"), "#!/bin/bash\necho new\n");
    EXPECT_EQ(TempDir::read(d / "victim"), "keep me");
    EXPECT_FALSE(stdfs::exists(d / "absent"));
    struct stat st{};
    ASSERT_EQ(::stat((d / "script").c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
    // clear too.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

TEST(SelfUpdateScript, WriteFailuresCarryTheSystemError) {
  TempDir d;
  stdfs::create_directory(d / "a-directory");
  struct Case {
    stdfs::path path;
    std::string error;
  };
  // A missing parent is reported, not created, and a directory in the script's place is refused;
  // the check after the loop confirms that it is still there.
  const std::vector<Case> cases{
      {d / "missing" / "script", "No such file or directory (os error 2)"},
      {d / "a-directory", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto written = pc::write_update_script(c.path, "text");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), c.error);
  }
  EXPECT_TRUE(stdfs::is_directory(d / "a-directory"));
}

TEST(SelfUpdateCommandFailure, LineShowsStatusAndTrimmedLossyOutput) {
  struct Case {
    const char* name;
    process::Output output;
    std::string line;
  };
  // Only the ends of each stream are trimmed. The cut-off sequence E2 82 becomes one replacement
  // character, not two. The literals are split before "b" because a hex escape would otherwise
  // take that letter as another digit.
  const std::vector<Case> cases{
      {"exit status", exited(1, "  done\n", "\tFailed to start unit\r\n"),
       "Ctx. status=exit status: 1 stdout='done' stderr='Failed to start unit'"},
      {"invalid UTF-8 replaced", exited(4, "a\xff" "b", "\xe2\x82 x"),
       "Ctx. status=exit status: 4 stdout='a\xEF\xBF\xBD" "b' stderr='\xEF\xBF\xBD x'"},
      {"nothing written", exited(2, "", " \n "), "Ctx. status=exit status: 2 stdout='' stderr=''"},
      {"inner white space kept", exited(1, "two  words\nnext line\n", ""),
       "Ctx. status=exit status: 1 stdout='two  words\nnext line' stderr=''"},
      {"killed by a signal", {9, "", "late"}, "Ctx. status=signal: 9 (SIGKILL) stdout='' stderr='late'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pc::command_failure_line("Ctx", c.output), c.line);
  }

  std::vector<std::string> lines;
  // The sink holds a reference to lines, so it is removed right after the call, before a failing
  // ASSERT could end the test and destroy the vector.
  corvane::platform::log::set_sink([&](std::string_view l) { lines.emplace_back(l); });
  pc::log_command_failure("Failed to start auto-update systemd unit", exited(1, "", "no bus\n"));
  corvane::platform::log::set_sink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(
      " [Vornalt Agent] ERROR: Failed to start auto-update systemd unit. status=exit status: 1 stdout='' stderr='no bus'\n"))
      << lines[0];
}

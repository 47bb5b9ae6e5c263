#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace process = corvane::platform::process;
using namespace std::chrono_literals;

namespace {

process::Output sh(const std::string& script, process::Limits limits = {}) {
  auto out = process::run("sh", {"-c", script}, limits);
  EXPECT_TRUE(out.has_value()) << out.error();
  return out.value_or(process::Output{});
}

}  // namespace

TEST(ProcessRun, StatusAndBothStreams) {
  struct Case {
    const char* name;
    std::string script;
    bool success;
    std::string status, out, err;
  };
  const std::vector<Case> cases{
      {"success", "printf 'out\\n'; printf err >&2", true, "exit status: 0", "out\n", "err"},
      {"exit status", "printf partial; exit 3", false, "exit status: 3", "partial", ""},
      {"signal", "printf before >&2; kill -KILL $$", false, "signal: 9 (SIGKILL)", "", "before"},
      {"standard input is empty", "cat; echo done", true, "exit status: 0", "done\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = sh(c.script);
    EXPECT_EQ(out.success(), c.success);
    EXPECT_EQ(out.status_text(), c.status);
    EXPECT_EQ(out.stdout_bytes, c.out);
    EXPECT_EQ(out.stderr_bytes, c.err);
  }
}

TEST(ProcessRun, ProgramThatCannotStart) {
  const auto out = process::run("vornalt-no-such-program", {"x"});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "No such file or directory (os error 2)");
}

// A child that outlives the limit is killed and reaped, and the run fails.
TEST(ProcessRun, KilledAtTheTimeLimit) {
  const auto out = process::run("sleep", {"30"}, {.time_limit = 300ms});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "did not finish within 0.3 seconds and was killed");
}

// Output beyond the bound is read and dropped, so a chatty child neither blocks nor fills memory.
TEST(ProcessRun, OutputIsBounded) {
  const auto out = sh("head -c 1000000 /dev/zero; head -c 300000 /dev/zero >&2; echo end", {.max_output = 1000});
  EXPECT_TRUE(out.success()) << out.status_text();
  EXPECT_EQ(out.stdout_bytes, std::string(1000, '\0'));
  EXPECT_EQ(out.stderr_bytes, std::string(1000, '\0'));
}

// A descendant that keeps the pipes open does not hold the run past its child's exit.
TEST(ProcessRun, EndsWithTheChildNotWithItsPipes) {
  const auto out = sh("sleep 30 & echo started", {.time_limit = 10s});
  EXPECT_TRUE(out.success()) << out.status_text();
  EXPECT_EQ(out.stdout_bytes, "started\n");
}

// The child gets no descriptor of ours beyond its three streams, and SIGPIPE at its default.
TEST(ProcessRun, ChildStartsClean) {
  const int fd = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(fd, 3);
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  const auto out = sh("ls /proc/$$/fd; grep '^SigIgn' /proc/$$/status");
  ::signal(SIGPIPE, previous);
  ::close(fd);
  const auto at = out.stdout_bytes.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << out.stdout_bytes;
  EXPECT_EQ(out.stdout_bytes.substr(0, at), "0\n1\n2\n");
  const auto ignored = std::stoull(out.stdout_bytes.substr(at + 8), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << out.stdout_bytes;
}

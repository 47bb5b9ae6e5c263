/*
 * Runs a command to its end and collects its exit status and both output streams, or an error
 * text. The child is started with its output on two pipes; one loop then alternates a non-blocking
 * check for the exit with a short wait on the read ends, which are emptied as data arrives. The
 * exit, not the end of the streams, finishes a run, since a descendant may hold the pipes open. At
 * the deadline the child is killed and reaped, and the output gathered so far is dropped.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace corvane::platform::process {

// The exit code has meaning only after a normal exit: a child killed by signal 9 also reads as
// exit code 0, so WIFEXITED must be tested first.
bool Output::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::string Output::status_text() const {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    // Gives the name without its "SIG" prefix, or null for a signal it has no name for; the text
    // then carries the number alone.
    const char* name = ::sigabbrev_np(sig);
    std::string text = name ? fmt::format("signal: {} (SIG{})", sig, name) : fmt::format("signal: {}", sig);
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognised wait status: {} {:#x}", wait_status, wait_status);
}

namespace {

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// The read ends of the child's two output pipes; closed on every path.
struct Pipes {
  std::array<int, 2> out{-1, -1};
  std::array<int, 2> err{-1, -1};
  ~Pipes() {
    for (int fd : {out[0], out[1], err[0], err[1]})
      if (fd >= 0) ::close(fd);
  }
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Starts the child with its output on the write ends of `pipes`; the pid, or the errno.
std::expected<pid_t, int> spawn(const std::string& program, const std::vector<std::string>& args, Pipes& pipes) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipes.out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipes.err[1], STDERR_FILENO);
  // Must come after the two dup2 actions, as it closes the pipe descriptors they copy from.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // The agent ignores SIGPIPE and its threads may block signals; the child starts clean.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // The pointers borrow from `program` and `args`, which outlive the call; the null entry ends the
  // list.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error code instead of setting errno.
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

// Reads what is there from `fd` into `into` (up to `max` bytes kept); false at end of stream.
bool drain(int fd, std::string& into, std::size_t max) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // Room left under `max`, never below zero: with 65000 of 65536 bytes held, a read of 4096
      // keeps 536. Reading goes on once full, so the child does not block on a full pipe.
      const std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(n), max - std::min(max, into.size()));
      into.append(buf, keep);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

}  // namespace

std::expected<Output, std::string> run(const std::string& program, const std::vector<std::string>& args,
                                       const Limits& limits) {
  Pipes pipes;
  if (::pipe2(pipes.out.data(), O_CLOEXEC) != 0 || ::pipe2(pipes.err.data(), O_CLOEXEC) != 0)
    return std::unexpected(os_error(errno));
  const auto pid = spawn(program, args, pipes);
  // While this process held a write end, the reads would never see the end of the stream.
  Pipes::close_fd(pipes.out[1]);
  Pipes::close_fd(pipes.err[1]);
  if (!pid) return std::unexpected(os_error(pid.error()));
  // drain reads until EAGAIN, so a blocking descriptor would hang it while the child is quiet.
  for (int fd : {pipes.out[0], pipes.err[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  Output output;
  const auto deadline = std::chrono::steady_clock::now() + limits.time_limit;
  for (;;) {
    // Checked before the deadline, so a command that has already ended counts as finished even
    // when its time is up.
    const pid_t done = ::waitpid(*pid, &output.wait_status, WNOHANG);
    if (done < 0 && errno != EINTR) return std::unexpected(os_error(errno));
    if (done == *pid) {
      // Take what the pipes hold and stop: a descendant may keep them open.
      if (pipes.out[0] >= 0) drain(pipes.out[0], output.stdout_bytes, limits.max_output);
      if (pipes.err[0] >= 0) drain(pipes.err[0], output.stderr_bytes, limits.max_output);
      return output;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // poll does not wake for the child's exit, so a wait of at most 50 ms bounds how late it is
    // noticed.
    const int wait_ms = static_cast<int>(std::min<long>(left.count(), 50));
    if (pipes.out[0] < 0 && pipes.err[0] < 0) {
      ::usleep(static_cast<useconds_t>(std::min(wait_ms, 20)) * 1000);  // both streams ended: wait for the exit
      continue;
    }
    // A closed stream is -1 here, which poll skips, leaving its revents 0.
    std::array<pollfd, 2> fds{{{pipes.out[0], POLLIN, 0}, {pipes.err[0], POLLIN, 0}}};
    const int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready <= 0) continue;
    if (fds[0].revents && !drain(pipes.out[0], output.stdout_bytes, limits.max_output)) Pipes::close_fd(pipes.out[0]);
    if (fds[1].revents && !drain(pipes.err[0], output.stderr_bytes, limits.max_output)) Pipes::close_fd(pipes.err[0]);
  }
  ::kill(*pid, SIGKILL);
  // Reaps the killed child, so that no zombie stays behind.
  while (::waitpid(*pid, &output.wait_status, 0) < 0 && errno == EINTR) {
  }
  const auto secs = std::chrono::duration<double>(limits.time_limit).count();
  return std::unexpected(fmt::format("did not finish within {} seconds and was killed", secs));
}

}  // namespace corvane::platform::process

#include "support/leftovers.hpp"

#include "settings.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {
namespace {

namespace fs = std::filesystem;

// Records on the pipe: a kind letter, the path, a NUL. One write each (shorter than
// PIPE_BUF), so records from several threads never mix.
constexpr char remove_tree = 'R';
constexpr char device_folders = 'D';

fs::path programs_folder() { return fs::path(std::string(corvane::settings::programs_dir)); }

// The shared folders below the programs folder's parent, deepest first, removed when
// empty and while no process uses them (it holds a lock on that parent).
void remove_unused_device_folders() {
  const fs::path programs = programs_folder();
  const int fd = ::open(programs.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    for (const fs::path& dir : {programs / "log_positions", programs}) ::rmdir(dir.c_str());
  }
  ::close(fd);
}

[[noreturn]] void remove_when_the_end_comes(int from) {
  std::string records;
  char buf[4096];
  for (;;) {
    const ssize_t got = ::read(from, buf, sizeof buf);
    if (got > 0) records.append(buf, static_cast<std::size_t>(got));
    else if (got == 0 || errno != EINTR) break;
  }
  bool devices = false;
  for (std::size_t at = 0; at < records.size();) {
    const std::size_t end = records.find('\0', at);
    if (end == std::string::npos) break;
    const std::string path = records.substr(at + 1, end - at - 1);
    if (records[at] == remove_tree) {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
    devices = devices || records[at] == device_folders;
    at = end + 1;
  }
  if (devices) remove_unused_device_folders();
  ::_exit(0);
}

int start() {
  int ends[2];
  // Close-on-exec: the programs the tests start do not hold the process up.
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // A session of its own, out of the reach of signals meant for the tests' process
    // group, holding none of their descriptors (a runner waits for the end of their output).
    if (::setsid() >= 0 && ::fork() == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
      if (ends[0] > 3) ::close_range(3, ends[0] - 1, 0);
      ::close_range(ends[0] + 1, ~0U, 0);
      remove_when_the_end_comes(ends[0]);
    }
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
  ::close(ends[0]);
  return ends[1];  // open for the life of the process
}

int pipe_to_remover() {
  static const int fd = start();
  return fd;
}

void send(char kind, const fs::path& path) {
  std::string record(1, kind);
  record += path.string();
  record += '\0';
  if (::write(pipe_to_remover(), record.data(), record.size()) != static_cast<ssize_t>(record.size()))
    throw std::runtime_error("could not name a leftover to its remover");
}

}  // namespace

void start_leftover_removal() { (void)pipe_to_remover(); }

void remove_at_end(const fs::path& path) { send(remove_tree, path); }

DeviceFolderUse::DeviceFolderUse() {
  const fs::path root = programs_folder().parent_path();
  std::error_code ec;
  fs::create_directories(root, ec);  // the e2e runs' mount point: it stays
  fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0 || ::flock(fd_, LOCK_SH) != 0) throw std::runtime_error("could not lock " + root.string());
  send(device_folders, root);
}

DeviceFolderUse::~DeviceFolderUse() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace test_support

#include "platform/fs.hpp"

#include "platform/random.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace corvane::platform::fs {
namespace {

namespace stdfs = std::filesystem;

// Takes the errno by value, so it is read before the path is copied; that copy may allocate and
// disturb errno.
std::unexpected<FsError> failure(FsError::Step step, const stdfs::path& path, int err) {
  return std::unexpected(FsError{step, path, err});
}

// Closes a descriptor when dropped.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now; 0 or the errno.
  int close() {
    // The descriptor is given up even when close reports an error, so the destructor cannot close
    // the same number again after it has been reused.
    const int r = ::close(fd);
    fd = -1;
    return r == 0 ? 0 : errno;
  }
};

// For /etc/app.conf, process 812 and a random 0x1f this gives /etc/.app.conf.tmp.812.1f. Staying
// in the same directory keeps the rename within one file system.
stdfs::path unique_temp_beside(const stdfs::path& file) {
  return file.parent_path() / fmt::format(".{}.tmp.{}.{:x}", file.filename().string(), ::getpid(), random::u64());
}

std::expected<void, FsError> check_writable(const stdfs::path& file, const struct stat& st) {
  // The superuser passes every permission check, so a mode without any write bit is
  // what marks its file read-only.
  if (::geteuid() == 0 && (st.st_mode & 0222) == 0) return failure(FsError::Step::Access, file, EACCES);
  // AT_EACCESS tests the effective user and group, as open does, where a plain check would use the
  // real ones.
  if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0) return failure(FsError::Step::Access, file, errno);
  return {};
}

// Writes, owns and syncs the open temporary file; the caller renames it.
std::expected<void, FsError> fill_temp(int fd, const stdfs::path& tmp, std::string_view content,
                                       const struct stat* existing, unsigned mode, bool durable) {
  if (existing) {
    struct stat own{};
    if (::fstat(fd, &own) != 0) return failure(FsError::Step::Stat, tmp, errno);
    // Skipping a chown that would change nothing lets an ordinary user replace their own file.
    if ((own.st_uid != existing->st_uid || own.st_gid != existing->st_gid) &&
        ::fchown(fd, existing->st_uid, existing->st_gid) != 0)
      return failure(FsError::Step::Chown, tmp, errno);
  }
  // After the chown, which clears set-id bits.
  if (::fchmod(fd, mode) != 0) return failure(FsError::Step::Chmod, tmp, errno);
  if (const int err = write_all(fd, content)) return failure(FsError::Step::Write, tmp, err);
  // Must come before the caller's rename, or a crash could leave the file's name on content that
  // never reached the disk.
  if (durable && ::fsync(fd) != 0) return failure(FsError::Step::Fsync, tmp, errno);
  return {};
}

}  // namespace

std::string_view FsError::step_name() const {
  switch (step) {
    case Step::Open: return "open";
    case Step::Read: return "read";
    case Step::Resolve: return "resolve";
    case Step::Stat: return "stat";
    case Step::Access: return "access";
    case Step::Create: return "create";
    case Step::Write: return "write";
    case Step::Chown: return "chown";
    case Step::Chmod: return "chmod";
    case Step::Fsync: return "fsync";
    case Step::Close: return "close";
    case Step::Rename: return "rename";
    case Step::SyncDir: return "fsync directory";
  }
  return "?";
}

std::string FsError::display() const { return fmt::format("{} {}: {}", step_name(), path.string(), std::strerror(err)); }

std::expected<std::string, FsError> read_file(const stdfs::path& path, std::size_t max_bytes) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (f.fd < 0) return failure(FsError::Step::Open, path, errno);
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return failure(FsError::Step::Stat, path, errno);
  if (S_ISDIR(st.st_mode)) return failure(FsError::Step::Read, path, EISDIR);
  if (!S_ISREG(st.st_mode)) return failure(FsError::Step::Read, path, EINVAL);
  return read_open_file(f.fd, path, max_bytes, static_cast<std::size_t>(st.st_size));
}

std::expected<std::string, FsError> read_open_file(int fd, const stdfs::path& path, std::size_t max_bytes,
                                                   std::size_t size_hint) {
  // Straight into the result, sized from the file's length and grown while more comes
  // (/proc files report 0), so no large buffer sits on the caller's stack.
  const std::size_t cap = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  std::string out(std::clamp<std::size_t>(size_hint == SIZE_MAX ? size_hint : size_hint + 1,
                                          std::min<std::size_t>(512, cap), cap),
                  '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(std::min(cap, out.size() * 2));
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(FsError::Step::Read, path, errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > max_bytes) return failure(FsError::Step::Read, path, EFBIG);
  }
  out.resize(used);
  return out;
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Without this, a descriptor that keeps accepting nothing would loop forever.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::expected<stdfs::path, FsError> resolve_links(const stdfs::path& path) {
  stdfs::path current = path;
  // Passes 0 to 40 allow 40 links plus the lstat of the file they end at; a 41st link uses up the
  // last pass and gives ELOOP.
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st{};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;
      return failure(FsError::Step::Resolve, current, errno);
    }
    if (!S_ISLNK(st.st_mode)) return current;
    // Links under /proc can report length 0, hence the fallback of 255. The extra byte exposes
    // truncation: when readlink fills the whole buffer, the text may have been cut.
    std::string text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(current.c_str(), text.data(), text.size());
    if (n < 0) return failure(FsError::Step::Resolve, current, errno);
    if (static_cast<std::size_t>(n) >= text.size()) return failure(FsError::Step::Resolve, current, ENAMETOOLONG);
    text.resize(static_cast<std::size_t>(n));
    const stdfs::path link_text(text);
    // /srv/app/current pointing to ../v2 becomes /srv/app/../v2; the kernel resolves the dots.
    current = link_text.is_absolute() ? link_text : current.parent_path() / link_text;
  }
  return failure(FsError::Step::Resolve, path, ELOOP);
}

std::expected<void, FsError> replace_file(const stdfs::path& path, std::string_view content,
                                          const ReplaceOptions& options) {
  auto resolved = resolve_links(path);
  if (!resolved) return std::unexpected(resolved.error());
  const stdfs::path file = *resolved;

  struct stat st{};
  bool exists = false;
  if (::stat(file.c_str(), &st) == 0) {
    exists = true;
    if (!S_ISREG(st.st_mode)) return failure(FsError::Step::Stat, file, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    if (options.require_writable)
      if (auto ok = check_writable(file, st); !ok) return ok;
  } else if (errno != ENOENT) {
    return failure(FsError::Step::Stat, file, errno);
  }
  // The mask drops the file type bits and keeps permission, set-id and sticky bits: 0100644
  // becomes 0644.
  const unsigned mode = exists && options.keep_mode ? (st.st_mode & 07777) : options.mode;

  stdfs::path tmp = file;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  if (options.temp_extension) {
    tmp.replace_extension(*options.temp_extension);
    flags |= O_TRUNC;
  } else {
    tmp = unique_temp_beside(file);
    // The name must be new, so the unlink after a failure removes only a file this call created.
    flags |= O_EXCL;
  }
  // Private until the content is complete; fill_temp sets the final mode.
  Fd f(::open(tmp.c_str(), flags, 0600));
  if (f.fd < 0) return failure(FsError::Step::Create, tmp, errno);
  const bool keep_temp = options.temp_extension.has_value();
  auto fail = [&](FsError e) -> std::expected<void, FsError> {
    if (!keep_temp) ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };

  if (auto ok = fill_temp(f.fd, tmp, content, exists ? &st : nullptr, mode, options.durable); !ok) return fail(ok.error());
  // Some file systems report a failed write only at close, so this is checked before the rename.
  if (const int err = f.close()) return fail({FsError::Step::Close, tmp, err});
  if (::rename(tmp.c_str(), file.c_str()) != 0) return fail({FsError::Step::Rename, tmp, errno});
  if (!options.durable) return {};

  // The rename is durable only once the directory entry is.
  const stdfs::path dir = file.parent_path().empty() ? stdfs::path(".") : file.parent_path();
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // From here on an error does not mean the old content is still there: the rename is done, and
  // only its survival of a crash is unconfirmed.
  if (d.fd < 0) return failure(FsError::Step::SyncDir, dir, errno);
  if (::fsync(d.fd) != 0) return failure(FsError::Step::SyncDir, dir, errno);
  return {};
}

}  // namespace corvane::platform::fs

#pragma once
// File helpers: a bounded read of a regular file, and an atomic replace of a file's
// content that keeps a symbolic link, the file's owner, group and mode.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform::fs {

// The step that failed, the path it acted on and the system error.
struct FsError {
  enum class Step { Open, Read, Resolve, Stat, Access, Create, Write, Chown, Chmod, Fsync, Close, Rename, SyncDir };
  Step step;
  std::filesystem::path path;
  int err = 0;

  // The step as a short verb: "open", "read", ..., "fsync", "rename".
  std::string_view step_name() const;
  // "{step} {path}: {system error}".
  std::string display() const;
};

// Reads a whole regular file of at most `max_bytes`. A directory, FIFO or device is refused
// (EISDIR or EINVAL) without blocking, and a longer file with EFBIG.
std::expected<std::string, FsError> read_file(const std::filesystem::path& path, std::size_t max_bytes);
// Reads the rest of an open file, at most `max_bytes` (EFBIG for more); `size_hint` (its
// length when known) sizes the first buffer, and `path` names it in errors.
std::expected<std::string, FsError> read_open_file(int fd, const std::filesystem::path& path, std::size_t max_bytes,
                                                   std::size_t size_hint);

// Writes all of `data` to `fd`, retrying short writes; 0 or the errno. A write that
// accepts nothing counts as EIO.
int write_all(int fd, std::string_view data);

// Follows symbolic links from `path` to the file they name (which need not exist).
// Relative link texts are taken relative to the link's directory; more than 40 links: ELOOP.
std::expected<std::filesystem::path, FsError> resolve_links(const std::filesystem::path& path);

struct ReplaceOptions {
  // The mode of the new content: that of the existing file when keep_mode is set (and `mode`
  // for a file that does not exist yet), else always `mode`.
  unsigned mode = 0600;
  bool keep_mode = true;
  // Refuse a file this process may not write, even where the replace would bypass that:
  // access(2) for an ordinary user, any write bit in the mode for the superuser.
  bool require_writable = false;
  // A fixed temporary name: the file's own with its extension replaced by this one, created
  // or truncated, and left in place when a step fails. Without it: a fresh unique name
  // beside the file, removed when a step fails.
  std::optional<std::string> temp_extension;
  // Sync the new content before the rename and the directory after it. Without it the
  // replace is still atomic for readers, but after a crash the file may hold its old
  // content or none: for files rewritten very often whose loss costs little.
  bool durable = true;
};

// Replaces the content of `path` atomically: a temporary file in the same directory as the
// file it names (a symbolic link's target, so the link stays), given the owner, group and
// mode of the existing file, written, synced and renamed over it; then the directory is
// synced (both syncs only when durable). A reader sees the old or the new content and never half of it. An existing
// target that is not a regular file is refused (EISDIR or EINVAL).
std::expected<void, FsError> replace_file(const std::filesystem::path& path, std::string_view content,
                                          const ReplaceOptions& options = {});

}  // namespace corvane::platform::fs

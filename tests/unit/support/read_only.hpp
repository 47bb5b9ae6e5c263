#pragma once
// Makes a directory read-only for the calling process: a read-only bind mount in a
// private mount namespace when running as root (root ignores permission bits), else
// permission bits. Call it in a child process (see child.hpp).
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>

namespace test_support {

inline bool make_read_only(const std::filesystem::path& dir) {
  if (::geteuid() != 0) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    return true;
  }
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

}  // namespace test_support

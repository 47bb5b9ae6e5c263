#pragma once
// What a test process makes outside its own temporary folders goes once the process has
// ended, however it ends: a failed test, a fatal error's exit, a crash or a kill by the
// test runner. A detached process of its own, started first thing in main, removes what
// was named to it when the test process and every process forked from it have ended.
#include <filesystem>

namespace test_support {

// Starts that process; call before any thread starts (main does).
void start_leftover_removal();

// `path`, with everything in it, is removed at the end.
void remove_at_end(const std::filesystem::path& path);

// For a test whose code writes below the built-in programs folder, which every test process
// on the machine shares (the e2e runs mount their own folders over its parent). While a
// use lasts no test process removes the shared folders; the last process to end removes
// those that are empty. Files the test writes there it names to `remove_at_end`.
class DeviceFolderUse {
 public:
  DeviceFolderUse();
  ~DeviceFolderUse();
  DeviceFolderUse(const DeviceFolderUse&) = delete;
  DeviceFolderUse& operator=(const DeviceFolderUse&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace test_support

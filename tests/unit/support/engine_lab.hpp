#pragma once
// A real podman engine (and optionally a registry) for the tests of this process,
// started on first use by tests/e2e/engine_lab.py and torn down when the tests end.
#include "support/child.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace test_support {

struct EngineFacts {
  std::string dir;
  std::string socket;
  std::string registry;  // "127.0.0.1:PORT", empty without a registry
  std::string user;
  std::string password;
};

inline bool engine_available() {
  return std::filesystem::exists("/usr/bin/podman") && std::filesystem::exists("/usr/sbin/runc");
}

inline std::string engine_lab_script() { return std::string(VORNALT_SOURCE_DIR) + "/tests/e2e/engine_lab.py"; }

class EngineLab : public testing::Environment {
 public:
  // The lab of this process; starts it (with the registry) on first use. nullopt when it failed.
  static const EngineFacts* get() {
    static EngineLab* env = [] {
      auto* e = new EngineLab;
      testing::AddGlobalTestEnvironment(e);  // owned by GoogleTest; its TearDown stops the lab
      return e;
    }();
    if (!env->tried_) {
      env->tried_ = true;
      env->start();
    }
    return env->facts_ ? &*env->facts_ : nullptr;
  }

  // Runs a podman command against the lab's state; returns its exit status and output.
  // The output goes through a file: a started container's conmon keeps podman's
  // descriptors open for as long as the container runs.
  static ChildResult podman(const std::vector<std::string>& args) {
    const auto* f = get();
    std::string cmd = "out=$(mktemp) && CONTAINERS_CONF=\"$0/containers.conf\" HOME=\"$0/home\" /usr/bin/podman"
                      " --root \"$0/root\" --runroot \"$0/runroot\" --tmpdir \"$0/tmp\""
                      " --network-config-dir \"$0/netconf\" \"$@\" </dev/null >\"$out\" 2>&1;"
                      " s=$?; cat \"$out\"; rm -f \"$out\"; exit $s";
    std::vector<std::string> argv{"/bin/sh", "-c", cmd, f->dir};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
  }

  void TearDown() override {
    if (facts_) run_program({"/usr/bin/python3", engine_lab_script(), "down", facts_->dir});
    facts_.reset();
  }

 private:
  void start() {
    char tmpl[] = "/tmp/vornalt-unit-engine.XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    auto r = run_program({"/usr/bin/python3", engine_lab_script(), "up", tmpl, "--registry", "--owner-pid",
                          std::to_string(::getpid())});
    if (r.exit_status != 0) {
      std::fprintf(stderr, "engine lab failed: %s\n", r.err.c_str());
      run_program({"/usr/bin/python3", engine_lab_script(), "down", tmpl});
      return;
    }
    std::map<std::string, std::string> kv;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
      if (auto eq = line.find('='); eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    facts_ = EngineFacts{tmpl, kv["socket"], kv["registry"], kv["user"], kv["password"]};
  }

  bool tried_ = false;
  std::optional<EngineFacts> facts_;
};

}  // namespace test_support

/*
 * Checks the deploy service's small text and lookup helpers by comparing their return values with
 * fixed expectations. The two helpers with branches are driven by tables, where SCOPED_TRACE puts
 * the row's name into a failure message.
 */
#include "parts/deploy/service.hpp"

#include <gtest/gtest.h>

namespace sv = corvane::parts::deploy::service;
using corvane::parts::api::DeviceProgram;

TEST(DeploymentService, ImageTextJoinsHostAndImageWithOneSlash) {
  struct Case {
    const char* name;
    const char* host;
    const char* image;
    const char* text;
  };
  // A separator is added only when the host is not empty and does not already end in one, so an
  // empty host must not yield "/busybox:latest".
  const Case cases[] = {
      {"name and port", "127.0.0.1:5000", "apps/counter:1.2", "127.0.0.1:5000/apps/counter:1.2"},
      {"host ending in a slash", "registry.example/", "counter:1", "registry.example/counter:1"},
      {"host ending in a backslash", "registry\\", "counter:1", "registry\\counter:1"},
      {"empty host", "", "busybox:latest", "busybox:latest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sv::user_image_text(c.host, c.image), c.text);
  }
}

TEST(DeploymentService, BindMountsTheProgramDirectoryReadWrite) {
  // The unit tests carry the loopback settings, whose programs directory is under /tmp.
  EXPECT_EQ(sv::program_bind_text("p1"), "/tmp/vornalt-e2e/programs/p1:/usr/src/app:rw");
}

TEST(DeploymentService, HardRealtimeFlagComesFromTheProgramList) {
  struct Case {
    const char* name;
    std::vector<DeviceProgram> programs;
    bool flag;
  };
  // Both rows with a repeated id are needed: combining the flags with "or" would fail the first,
  // and combining them with "and" would fail the second.
  const Case cases[] = {
      {"empty list", {}, false},
      {"program not listed", {{"other", "Other", true}}, false},
      {"listed, hard real time", {{"other", "Other", false}, {"p1", "P", true}}, true},
      {"listed, not hard real time", {{"p1", "P", false}}, false},
      {"listed twice: the last entry decides", {{"p1", "P", true}, {"p1", "P", false}}, false},
      {"listed twice, last one hard real time", {{"p1", "P", false}, {"p1", "P", true}}, true},
      {"ids compared exactly", {{"P1", "P", true}, {"p1 ", "P", true}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sv::hard_realtime_for(c.programs, "p1"), c.flag);
  }
  // Round-robin scheduling at 99, the highest real-time priority on Linux; -u keeps Python's
  // output unbuffered.
  EXPECT_EQ(sv::hard_realtime_command(), (std::vector<std::string>{"chrt", "-r", "99", "python", "-u", "./init.py"}));
}

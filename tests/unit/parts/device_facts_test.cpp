/*
 * Tests how a machine identifies itself: CPU core count and vendor, the keyed fingerprint, the
 * operating system name, the kernel config and uname output. The CPU parsers take text directly,
 * while the other device tests go through the paths held in device_fact_paths(), which is state
 * shared by the whole process. The fixture therefore points those paths at files in a temporary
 * directory and puts the old ones back afterwards. Faults that end the process are run in a child,
 * so that its exit status and error text can be checked.
 */
#include "parts/api.hpp"
#include "parts/system_info.hpp"

#include "settings.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <csignal>
#include <fstream>
#include <future>

namespace api = corvane::parts::api;
namespace si = corvane::parts::system_info;
using test_support::TempDir;

namespace {

// Builds n processor blocks, each closed by a blank line. The default implementer is the one the
// tests expect to read as "ARM", so arm_cpuinfo(4) stands for count "4" and vendor "ARM".
std::string arm_cpuinfo(int n, const char* implementer = "0x41") {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += fmt::format("processor\t: {}\nBogoMIPS\t: 108.00\nCPU implementer\t: {}\nCPU architecture: 8\n"
                     "CPU part\t: 0xd08\n\n",
                     i, implementer);
  return s;
}

// Points the device facts at fixture files for one test.
class DeviceFacts : public testing::Test {
 protected:
  // The old paths must be saved before the reference is written through. dbus_machine_id names a
  // file that is not created here, so tests start out on the etc file and its content "m\n".
  void SetUp() override {
    saved_ = si::device_fact_paths();
    auto& p = si::device_fact_paths();
    p.ostype = dir_.write("ostype", "Linux\n");
    p.cpuinfo = dir_.write("cpuinfo", arm_cpuinfo(4));
    p.dbus_machine_id = dir_ / "dbus-machine-id";
    p.etc_machine_id = dir_.write("etc-machine-id", "m\n");
    p.boot_dir = dir_ / "boot";
  }
  // Runs before dir_ is destroyed, so the shared paths no longer name the fixture's files once the
  // directory object goes away.
  void TearDown() override { si::device_fact_paths() = saved_; }
  TempDir dir_;
  si::DeviceFactPaths saved_;
};

}  // namespace

TEST(CpuInfo, CoreCountAndVendor) {
  // Three logical processors on physical id 0 with core ids 0, 1 and 1. The last two share a core,
  // so the expected count is 2 and not 3.
  const std::string x86 =
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R)\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 1\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R)\nphysical id\t: 0\ncore id\t\t: 1\n\n"
      "processor\t: 2\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R)\nphysical id\t: 0\ncore id\t\t: 1\n";
  // Blocks that run into each other without a blank line still split at "processor".
  const std::string unseparated = "processor\t: 0\nCPU implementer\t: 0x51\nCPU part\t: 0x800\nprocessor\t: 1\n";
  struct Case {
    const char* name;
    std::string cpuinfo;
    std::string count;
    std::string vendor;
  };
  // Rows without a "processor" line count "0". An implementer line decides the vendor even when
  // its code is unknown: 0x07 next to vendor_id Foo gives an empty vendor, not "Foo".
  for (const auto& c : std::vector<Case>{
           {"arm four cores", arm_cpuinfo(4), "4", "ARM"},
           {"x86 hyperthreads", x86, "2", "GenuineIntel"},
           {"unknown implementer", arm_cpuinfo(2, "0x99"), "2", ""},
           {"implementer beats vendor_id", "vendor_id\t: Foo\nCPU implementer\t: 0xc0\nCPU part\t: 0x1\n", "0", "Ampere"},
           {"unknown implementer beats vendor_id", "vendor_id\t: Foo\nCPU implementer\t: 0x07\nCPU part\t: 0x1\n", "0", ""},
           {"unseparated blocks", unseparated, "2", "Qualcomm"},
           {"key needs a tab", "vendor_id : Foo\nmodel name\t: x\n", "0", ""},
           {"empty", "", "0", ""},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(api::cpu_core_count(c.cpuinfo), c.count);
    EXPECT_EQ(api::cpu_vendor(c.cpuinfo), c.vendor);
  }
}

TEST_F(DeviceFacts, FingerprintOfTheWorkedExample) {
  // The fingerprinted text is core count, vendor and machine id joined without separators: "4",
  // "ARM" and "m\n". The id file's line feed is part of it, so trimming the id would change the
  // fingerprint.
  const std::string expected = api::fingerprint(corvane::settings::fingerprint_key, "4ARMm\n");
  // A SHA-256 digest has 32 bytes, which makes 64 hex digits.
  EXPECT_EQ(expected.size(), 64u);
  EXPECT_EQ(api::get_machine_id(), expected);
  EXPECT_EQ(api::get_machine_id(), expected);
  // The dbus file wins when it exists; a change of the id changes the fingerprint.
  dir_.write("dbus-machine-id", "other\n");
  // The id is read again on this call; a result remembered from the two calls above would fail
  // here.
  EXPECT_EQ(api::get_machine_id(), api::fingerprint(corvane::settings::fingerprint_key, "4ARMother\n"));
}

TEST(Fingerprint, KnownHmacValue) {
  // HMAC-SHA256 with key "key" of "The quick brown fox jumps over the lazy dog".
  EXPECT_EQ(api::fingerprint("key", "The quick brown fox jumps over the lazy dog"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

TEST_F(DeviceFacts, UnreadableCpuinfoCountsTwoCores) {
  si::device_fact_paths().cpuinfo = dir_ / "missing";
  // With no cpuinfo to read, the count falls back to "2" and the vendor is empty, which leaves "2"
  // followed by the id "m\n".
  EXPECT_EQ(api::get_machine_id(), api::fingerprint(corvane::settings::fingerprint_key, "2m\n"));
}

TEST_F(DeviceFacts, FatalIdentificationFaults) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> call;
    // Compared with the end of the error output, so whatever precedes the message on its line is
    // left open.
    std::string line_end;
  };
  // The last case writes the fixture's ostype file and relies on the path still pointing there, so
  // the path changed by the case before it must not outlive that case's child.
  const std::vector<Case> cases{
      {"no machine-id file", [&] { std::filesystem::remove(dir_ / "etc-machine-id"); }, [] { api::get_machine_id(); },
       "ERROR: Error: KVT-E10006 - Could not compute the machine fingerprint due to WMI or otherwise. FileNotFound: "
       "Could not find the files containing the System ID\n"},
      {"unreadable ostype", [&] { si::device_fact_paths().ostype = dir_ / "nope"; },
       [] { api::get_operating_system_name(); },
       "ERROR: Error: KVT-E10005 - Could not detect the operating system.\n"},
      {"other ostype", [&] { dir_.write("ostype", "Darwin\n"); }, [] { api::get_operating_system_name(); },
       "ERROR: Error: KVT-E10004 - The operating system is compatible to run the binary but not compatible to "
       "proceed with Vornalt. You had Darwin.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The arranging happens inside the child too, next to the call that is expected to end the
    // process with status 1.
    auto r = test_support::run_in_child([&] {
      c.arrange();
      c.call();
    });
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(r.err.ends_with(c.line_end)) << r.err;
  }
}

TEST_F(DeviceFacts, OperatingSystemName) {
  // The fixture holds "Linux\n", so the name comes back lower-cased and without its line feed.
  EXPECT_EQ(api::get_operating_system_name(), "linux");
  dir_.write("ostype", "Windows\n");
  EXPECT_EQ(api::get_operating_system_name(), "windows");
}

TEST_F(DeviceFacts, KernelConfigAndUname) {
  dir_.write("boot/config-6.1.0-rpi7", "CONFIG_X=y\n");
  // The release is passed with a trailing line feed, as uname prints it, and must still find
  // config-6.1.0-rpi7.
  EXPECT_EQ(si::get_kernel_config("6.1.0-rpi7\n"), "CONFIG_X=y\n");
  EXPECT_EQ(si::get_kernel_config("5.0").error(), "Kernel config not found");
  // These two bytes are not valid UTF-8, so the file is found but its content is refused.
  dir_.write("boot/config-bad", "\xff\xfe");
  EXPECT_FALSE(si::get_kernel_config("bad"));

  // A stand-in uname that prints its argument and invalid UTF-8.
  const auto fake = dir_.write("uname", "#!/bin/sh\nprintf 'out %s \\377\\n' \"$1\"\nexit 3\n");
  // The script can only be started as a program once its execute bit is set.
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  si::device_fact_paths().uname_program = fake.string();
  auto info = si::get_uname_info();
  ASSERT_TRUE(info);
  // Byte 0xFF becomes U+FFFD, written EF BF BD in UTF-8. The script's exit status of 3 does not
  // turn the output into an error.
  EXPECT_EQ(info->first, "out -a \xEF\xBF\xBD\n");
  EXPECT_EQ(info->second, "out -r \xEF\xBF\xBD\n");
  si::device_fact_paths().uname_program = (dir_ / "no-such-uname").string();
  EXPECT_FALSE(si::get_uname_info());
}

// A uname that leaves a descendant holding its output open, or that writes far more than a line,
// costs a bounded wait and a bounded amount of memory.
TEST_F(DeviceFacts, UnameIsBoundedInWaitAndOutput) {
  // The script appends with ">>" because it is run once for -a and once for -r, and both sleepers
  // must be found later.
  const auto pid_file = dir_ / "sleeper.pid";
  // The background sleep inherits the script's standard output, so a reader waiting for end of
  // file would stay blocked for 600 seconds after the script itself has ended.
  const auto lingering = dir_.write("uname-lingering", fmt::format("#!/bin/sh\necho up\nsleep 600 &\necho $! >> {}\n",
                                                                    pid_file.string()));
  const auto chatty = dir_.write("uname-chatty", "#!/bin/sh\nhead -c 1048576 /dev/zero | tr '\\000' a\n");
  for (const auto& p : {lingering, chatty}) std::filesystem::permissions(p, std::filesystem::perms::owner_all);

  // Before the script has written the pid file, the stream fails to open and the loop body is not
  // entered.
  const auto end_sleepers = [&] {
    std::ifstream in(pid_file);
    pid_t pid = 0;
    while (in >> pid) ::kill(pid, SIGKILL);
  };
  si::device_fact_paths().uname_program = lingering.string();
  auto pending = std::async(std::launch::async, [] { return si::get_uname_info(); });
  // A hang guard: the answer comes as soon as uname itself has ended.
  const bool answered = pending.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Ending the sleepers ends a read that still waits on them, run by run.
  for (int i = 0; i < 100 && pending.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i)
    end_sleepers();
  // Runs even after a prompt answer, when the loop above did nothing and the sleepers would
  // otherwise live on. It also has to precede the assertion: leaving the test destroys the future,
  // which waits for its task.
  end_sleepers();
  ASSERT_TRUE(answered);
  auto info = pending.get();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->first, "up\n");

  si::device_fact_paths().uname_program = chatty.string();
  info = si::get_uname_info();
  ASSERT_TRUE(info) << info.error();
  // The script writes 1048576 bytes, of which the first 65536 are kept; the excess is dropped
  // without an error.
  EXPECT_EQ(info->first, std::string(64 * 1024, 'a'));
}

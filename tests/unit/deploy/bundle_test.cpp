#include "parts/deploy/bundle.hpp"

#include "platform/log.hpp"
#include "support/log_capture.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

namespace bundle = corvane::parts::deploy::bundle;
namespace vlog = corvane::platform::log;
namespace fs = std::filesystem;
using bundle::ZipManager;
using test_support::run_async;
using test_support::TempDir;
using test_support::TestServer;

TEST(BundleNames, EnsureTrailingSlash) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"/opt/x", "/opt/x/"},
                                         {"/opt/x/", "/opt/x/"},
                                         {"C:\\x\\", "C:\\x\\"},
                                         {"caf\u00e9", "caf\u00e9/"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ZipManager::ensure_trailing_slash(c.in), c.out);
  }
  EXPECT_EQ(ZipManager::get_program_base_path(), "/tmp/vornalt-e2e/programs/");  // the loopback settings unit
}

TEST(BundleNames, EnclosedNameAndItsPath) {
  struct Case {
    std::string name;
    std::optional<std::string> path;  // nullopt: no enclosed name
  };
  const std::vector<Case> cases{
      {"main.py", "main.py"},
      {"app/../main.py", "main.py"},
      {"a/b/../../c", "c"},
      {"./x/./y", "x/y"},
      {"dir/", "dir"},
      {"a//b", "a/b"},
      {"back\\..\\slash", "back\\..\\slash"},  // "\" is an ordinary character
      {"..\\x", "..\\x"},
      {"...", "..."},
      {"a/..", ""},
      {"", ""},
      {"../escape.txt", std::nullopt},
      {"..", std::nullopt},
      {"a/../../b", std::nullopt},
      {"./../x", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"/", std::nullopt},
      {std::string("nul\0name", 8), std::nullopt},
      {std::string("\0", 1), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = bundle::enclosed_name(c.name);
    ASSERT_EQ(got.has_value(), c.path.has_value());
    if (got) {
      EXPECT_EQ(*got, c.name);
      EXPECT_EQ(bundle::resolved_relative_path(*got), *c.path);
    }
  }
}

TEST(BundleNames, EntryNamesDecodeAsFlagged) {
  EXPECT_EQ(bundle::decode_entry_name({"caf\xc3\xa9", true}), "caf\u00e9");
  EXPECT_EQ(bundle::decode_entry_name({"caf\xc3\xa9", false}), "caf\u251c\u2310");  // the same bytes as code page 437
  EXPECT_EQ(bundle::decode_entry_name({"\x81\xe1\xff", false}), "\u00fc\u00df\u00a0");
  EXPECT_EQ(bundle::decode_entry_name({std::string("a\0b", 3), false}), std::string("a\0b", 3));
}

TEST(BundleNames, CentralDirectoryOfBrokenArchives) {
  EXPECT_FALSE(bundle::read_central_directory(""));
  EXPECT_FALSE(bundle::read_central_directory("PK\x05\x06"));
  // An end record that points past the archive.
  std::string end("PK\x05\x06\0\0\0\0\1\0\1\0\xff\0\0\0\0\0\0\0\0\0", 22);
  EXPECT_FALSE(bundle::read_central_directory(end));
  // The empty archive.
  std::string empty("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22);
  ASSERT_TRUE(bundle::read_central_directory(empty));
  EXPECT_TRUE(bundle::read_central_directory(empty)->empty());
}

namespace {

// The ZIP fixtures, written once by the generator beside this test.
const fs::path& fixtures() {
  static TempDir dir;
  static const bool made = [] {
    const std::string command = fmt::format("/usr/bin/python3 {}/tests/unit/deploy/make_bundles.py {}",
                                            VORNALT_SOURCE_DIR, dir.path().string());
    return std::system(command.c_str()) == 0;
  }();
  if (!made) throw std::runtime_error("the bundle fixtures could not be written (make_bundles.py, zip, zstd)");
  return dir.path();
}

mode_t current_umask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// A programs directory holding a program "p" from an earlier deployment, a server
// for the fixtures, and the log lines without their time stamps.
class BundleTest : public testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_ / "programs";
    dir_.write("programs/p/old.txt", "from the last bundle\n");
    dir_.write("programs/p/state/run.db", "written by the program\n");
  }

  bool deploy(const std::string& file, const std::string& program_id = "p") {
    TestServer server(TestServer::Tls::On, [](const test_support::RecordedRequest& r) -> std::optional<std::string> {
      const fs::path p = fixtures() / r.target.substr(1);
      if (r.target == "/cut-short.zip")
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\nPK\x03\x04");
      if (r.target.find("..") != std::string::npos || !fs::is_regular_file(p)) return TestServer::reply(404, "");
      return TestServer::reply(200, TempDir::read(p), "Content-Type: application/zip\r\n");
    });
    url_ = server.base_url() + "/" + file;
    return run_async(ZipManager::download_and_extract_zip_into(base_.string(), program_id, url_)).has_value();
  }

  std::vector<std::string> take() { return log_.take(); }
  bool logged(std::string_view line) const { return log_.contains("] " + std::string(line) + "\n"); }
  // The program directory as the earlier deployment left it, and nothing beside it.
  void expect_untouched() {
    EXPECT_EQ(TempDir::read(base_ / "p/old.txt"), "from the last bundle\n");
    EXPECT_EQ(TempDir::read(base_ / "p/state/run.db"), "written by the program\n");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(base_)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"p"});
  }
  std::string shown(const std::string& rel) const { return (base_ / "p" / rel).string(); }

  TempDir dir_;
  fs::path base_;
  std::string url_;
  test_support::LogCapture log_{vlog::Level::Info};
};

}  // namespace

TEST_F(BundleTest, EveryCompressionMethodAndNameEncoding) {
  ASSERT_TRUE(deploy("methods.zip"));
  const fs::path p = base_ / "p";
  std::string hello;
  for (int i = 0; i < 200; ++i) hello += "print('hello')\n";
  EXPECT_EQ(TempDir::read(p / "stored.txt"), "stored data\n");
  EXPECT_EQ(TempDir::read(p / "deflate.txt"), hello);
  EXPECT_EQ(TempDir::read(p / "bzip2.txt"), hello + "bz");
  EXPECT_EQ(TempDir::read(p / "zstd.txt"), hello + "zs");
  EXPECT_EQ(TempDir::read(p / "lib/util.py"), "x = 1\n");
  EXPECT_EQ(TempDir::read(p / "deep/er/file.txt"), "parents made\n");
  EXPECT_EQ(TempDir::read(p / "caf\u00e9/men\u00fc.txt"), "utf-8 name\n");
  EXPECT_EQ(TempDir::read(p / "cp437-\u00fc.txt"), "cp437 name\n");
  // Modes come from the agent, not the archive: 0666 and 0777 less the umask.
  const mode_t mask = current_umask();
  EXPECT_EQ(mode_of(p / "run.sh") & 07777, 0666 & ~mask);
  EXPECT_EQ(mode_of(p / "stored.txt") & 07777, 0666 & ~mask);
  EXPECT_EQ(mode_of(p / "lib") & 07777, 0777 & ~mask);
  EXPECT_EQ(mode_of(p / "deep/er") & 07777, 0777 & ~mask);
  // The earlier bundle's files and what the program wrote are gone; nothing is left beside it.
  EXPECT_FALSE(fs::exists(p / "old.txt"));
  EXPECT_FALSE(fs::exists(p / "state"));
  EXPECT_EQ(std::distance(fs::directory_iterator(base_), {}), 1);
  const auto lines = take();
  const std::vector<std::string> first{
      "INFO: About to process bundle file for program p\n",
      "INFO: Bundle downloaded successfully for program p\n",
      fmt::format("INFO: Preparing bundle directory at '{}'\n", (base_ / "p").string()),
      fmt::format("INFO: Starting file extraction to '{}' for program p\n", (base_ / "p").string()),
      fmt::format("INFO: Extracting file: '{}' for program p\n", shown("stored.txt")),
  };
  ASSERT_GE(lines.size(), first.size());
  EXPECT_EQ(std::vector(lines.begin(), lines.begin() + 5), first);
  EXPECT_NE(std::ranges::find(lines, fmt::format("INFO: Creating directory: '{}' for program p\n", shown("lib"))),
            lines.end());
  EXPECT_EQ(lines.back(), "INFO: File extraction complete for program p\n");
}

TEST_F(BundleTest, ArchiveWrittenByInfoZip) {
  ASSERT_TRUE(deploy("tool.zip"));
  std::string data;
  for (int i = 0; i < 40; ++i)
    for (int b = 0; b < 256; ++b) data += static_cast<char>(b);
  EXPECT_EQ(TempDir::read(base_ / "p/pkg/sub/data.bin"), data);
  EXPECT_EQ(TempDir::read(base_ / "p/pkg/main.py").size(), std::string("import sub\n").size() * 100);
}

TEST_F(BundleTest, HostileNamesStayInsideAndNoLinkIsMade) {
  const fs::path outside = dir_ / "escape.txt";
  ASSERT_TRUE(deploy("hostile.zip"));
  const fs::path p = base_ / "p";
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(dir_ / "up.txt"));
  EXPECT_FALSE(fs::exists(base_ / "up.txt"));
  EXPECT_FALSE(fs::exists("/etc/passwd-vornalt-test"));
  EXPECT_EQ(TempDir::read(p / "b.txt"), "lands on b\n");
  EXPECT_EQ(TempDir::read(p / "dot/kept.txt"), "dots\n");
  EXPECT_EQ(TempDir::read(p / "back\\slash.txt"), "backslash is a character\n");
  EXPECT_EQ(TempDir::read(p / "after.txt"), "after the hostile ones\n");
  // A symbolic link entry is a regular file holding the link's text; a directory entry is a directory.
  EXPECT_TRUE(S_ISREG(mode_of(p / "link")));
  EXPECT_EQ(TempDir::read(p / "link"), "/etc/passwd");
  EXPECT_TRUE(S_ISDIR(mode_of(p / "dirlink")));
  for (const auto& e : fs::recursive_directory_iterator(p)) EXPECT_FALSE(e.is_symlink()) << e.path();
  // Names as stored, the NUL written as an escape.
  for (const std::string_view stored : {"../escape.txt", "/etc/passwd-vornalt-test", "app/../../up.txt", "nul\\0name.txt"}) {
    SCOPED_TRACE(stored);
    EXPECT_TRUE(logged(fmt::format("INFO: Skipping potentially unsafe or invalid path in zip: '{}' for program p", stored)));
  }
}

TEST_F(BundleTest, FailedBundlesLeaveTheProgramDirectoryAsItWas) {
  struct Case {
    std::string file;
    std::function<std::string(const std::string& url)> line;
  };
  const std::vector<Case> cases{
      {"missing.zip", [](const std::string& url) { return fmt::format("ERROR: Failed to download ZIP: {} returned status 404 Not Found\n", url); }},
      {"cut-short.zip",
       [](const std::string&) { return std::string("ERROR: Failed to read bytes from HTTP response: "); }},
      {"not-a-zip.zip",
       [](const std::string&) { return std::string("ERROR: Failed to open ZIP archive for program p: invalid Zip archive: no end of central directory\n"); }},
      {"damaged.zip", [this](const std::string&) {
         return fmt::format("ERROR: Failed to copy content to file '{}': ", shown("second.txt"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    take();
    EXPECT_FALSE(deploy(c.file));
    expect_untouched();
    const auto lines = take();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with(c.line(url_))) << lines.back();  // the reader's own words may follow
    EXPECT_EQ(std::ranges::count_if(lines, [](const auto& l) { return l.starts_with("ERROR"); }), 1);
  }
}

TEST_F(BundleTest, DamagedEntryStopsAfterTheEntriesBeforeIt) {
  EXPECT_FALSE(deploy("damaged.zip"));
  const auto lines = take();
  EXPECT_NE(std::ranges::find(lines, fmt::format("INFO: Extracting file: '{}' for program p\n", shown("first.txt"))), lines.end());
  EXPECT_EQ(std::ranges::find(lines, fmt::format("INFO: Extracting file: '{}' for program p\n", shown("third.txt"))), lines.end());
}

TEST_F(BundleTest, EmptyArchiveGivesAnEmptyDirectory) {
  ASSERT_TRUE(deploy("empty.zip"));
  EXPECT_TRUE(fs::is_directory(base_ / "p"));
  EXPECT_TRUE(fs::is_empty(base_ / "p"));
}

TEST_F(BundleTest, FirstDeploymentAndAMissingProgramsDirectory) {
  fs::remove_all(base_ / "p");
  ASSERT_TRUE(deploy("tool.zip"));
  EXPECT_TRUE(fs::exists(base_ / "p/pkg/main.py"));

  fs::remove_all(base_);
  EXPECT_FALSE(deploy("tool.zip"));
  EXPECT_FALSE(fs::exists(base_));
  EXPECT_EQ(take().back(), fmt::format("ERROR: Failed to recreate directory '{}': No such file or directory (os error 2)\n",
                                       (base_ / ".p\\unpacking").string()));
}

TEST_F(BundleTest, AnotherProgramsDirectoryIsNeverWhereABundleIsUnpacked) {
  dir_.write("programs/.p.unpacking/own.txt", "another program\n");
  for (const std::string file : {"tool.zip", "damaged.zip", "tool.zip"}) {
    SCOPED_TRACE(file);
    deploy(file);
    EXPECT_EQ(TempDir::read(base_ / ".p.unpacking/own.txt"), "another program\n");
  }
  EXPECT_TRUE(fs::exists(base_ / "p/pkg/main.py"));
}

TEST_F(BundleTest, WhatAnUnfinishedUnpackLeftIsRemovedByTheNextOne) {
  dir_.write("programs/.q\\unpacking/lib/half.bin", std::string(4096, 'x'));
  EXPECT_FALSE(deploy("damaged.zip"));
  expect_untouched();
  dir_.write("programs/.q\\unpacking/lib/half.bin", std::string(4096, 'x'));
  ASSERT_TRUE(deploy("tool.zip"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(base_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"p"});
}

TEST_F(BundleTest, TheLogPositionsFolderIsNoProgramsDirectory) {
  dir_.write("programs/log_positions/p.json", "{\"last_position\":\"x\"}");
  EXPECT_FALSE(deploy("tool.zip", "log_positions"));
  EXPECT_EQ(TempDir::read(base_ / "log_positions/p.json"), "{\"last_position\":\"x\"}");
  EXPECT_EQ(take().back(),
            "ERROR: Program id 'log_positions' names the folder of the log positions; its bundle is not unpacked\n");
}

TEST_F(BundleTest, UnreachableServer) {
  std::string base;
  {
    TestServer gone(TestServer::Tls::On, [](const auto&) { return std::nullopt; });
    base = gone.base_url();
  }
  EXPECT_FALSE(run_async(ZipManager::download_and_extract_zip_into(base_.string(), "p", base + "/b.zip")).has_value());
  const auto lines = take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with(fmt::format("ERROR: Failed to download ZIP from {}/b.zip: ", base))) << lines[1];
  expect_untouched();
}

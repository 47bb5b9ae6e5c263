#include "parts/deploy/bundle.hpp"

#include "platform/log.hpp"
#include "support/log_capture.hpp"
#include "support/run.hpp"
#include "support/scripted_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include <boost/asio/write.hpp>

namespace bundle = corvane::parts::deploy::bundle;
namespace vlog = corvane::platform::log;
namespace fs = std::filesystem;
using bundle::ZipManager;
using test_support::run_async;
using test_support::ScriptedPeer;
using test_support::TempDir;
using test_support::TestServer;

TEST(BundleNames, EnsureTrailingSlash) {
  struct Case {
    std::string in, out;
  };
  // An empty path stays empty, since adding a slash would turn it into the root. A final backslash
  // already counts as a separator and is kept as it is.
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
  // A name is accepted while its components never climb above the starting point. For a/b/../../c
  // the depth runs 1, 2, 1, 0, 1 and the result is c; for a/../../b it runs 1, 0, -1, so there is
  // no enclosed name even though the path ends below the start again. Absolute names and names
  // with a NUL are refused too.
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
      // An accepted name comes back exactly as stored; dots, doubled slashes and the final slash
      // are removed by resolved_relative_path() alone.
      EXPECT_EQ(*got, c.name);
      EXPECT_EQ(bundle::resolved_relative_path(*got), *c.path);
    }
  }
}

TEST(BundleNames, EntryNamesDecodeAsFlagged) {
  EXPECT_EQ(bundle::decode_entry_name({"caf\xc3\xa9", true}), "caf\u00e9");
  EXPECT_EQ(bundle::decode_entry_name({"caf\xc3\xa9", false}), "caf\u251c\u2310");  // the same bytes as code page 437
  // Without the UTF-8 flag each byte is one character of code page 437, so three bytes become
  // three characters. ASCII and a NUL pass through, as the next check shows.
  EXPECT_EQ(bundle::decode_entry_name({"\x81\xe1\xff", false}), "\u00fc\u00df\u00a0");
  EXPECT_EQ(bundle::decode_entry_name({std::string("a\0b", 3), false}), std::string("a\0b", 3));
}

TEST(BundleNames, CentralDirectoryOfBrokenArchives) {
  EXPECT_FALSE(bundle::read_central_directory(""));
  // The signature alone is not enough: an end record cut off after its first four bytes is
  // refused.
  EXPECT_FALSE(bundle::read_central_directory("PK\x05\x06"));
  // An end record that points past the archive.
  std::string end("PK\x05\x06\0\0\0\0\1\0\1\0\xff\0\0\0\0\0\0\0\0\0", 22);
  // The record claims a directory of 0xff bytes while the whole archive has 22, so the stated size
  // has to be checked before anything is read from it.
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
  // As a function-local static, the generator runs once per process. If it fails, the false result
  // is kept, and later calls throw at once without running it again.
  static const bool made = [] {
    const std::string command = fmt::format("/usr/bin/python3 {}/tests/unit/deploy/make_bundles.py {}",
                                            VORNALT_SOURCE_DIR, dir.path().string());
    return std::system(command.c_str()) == 0;
  }();
  if (!made) throw std::runtime_error("the bundle fixtures could not be written (make_bundles.py, zip, zstd)");
  return dir.path();
}

mode_t current_umask() {
  // The umask can be read only by setting it, so it is 0 for a moment and then put back. A file
  // created by another thread in between would get wider permissions.
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  // lstat() does not follow links, so a symbolic link would show as one. A missing path gives 0,
  // which is neither a regular file nor a directory to the S_IS checks.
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

  // Serves the fixtures for the length of one deployment and returns whether it succeeded. The
  // server is a local that outlives the blocking run, and url_ keeps the address for tests that
  // expect it in a log line.
  bool deploy(const std::string& file, const std::string& program_id = "p") {
    TestServer server(TestServer::Tls::On, [](const test_support::RecordedRequest& r) -> std::optional<std::string> {
      // The leading slash is dropped because appending an absolute path with operator/ would
      // discard the fixtures directory.
      const fs::path p = fixtures() / r.target.substr(1);
      // This reply promises 100000 bytes, sends four and closes, which makes the client fail in
      // the middle of the body.
      if (r.target == "/cut-short.zip")
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\nPK\x03\x04");
      if (r.target.find("..") != std::string::npos || !fs::is_regular_file(p)) return TestServer::reply(404, "");
      return TestServer::reply(200, TempDir::read(p), "Content-Type: application/zip\r\n");
    });
    url_ = server.base_url() + "/" + file;
    return run_async(ZipManager::download_and_extract_zip_into(base_.string(), program_id, url_)).has_value();
  }

  std::vector<std::string> take() { return log_.take(); }
  // The closing bracket before the text and the newline after it tie the match to a whole message,
  // not to a part of a longer one.
  bool logged(std::string_view line) const { return log_.contains("] " + std::string(line) + "\n"); }
  // The program directory as the earlier deployment left it, and nothing beside it.
  void expect_untouched() {
    EXPECT_EQ(TempDir::read(base_ / "p/old.txt"), "from the last bundle\n");
    EXPECT_EQ(TempDir::read(base_ / "p/state/run.db"), "written by the program\n");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(base_)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"p"});
  }
  // The path under the final program directory, which is what the extraction log lines name
  // although the files are first written to a separate unpacking directory.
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
  EXPECT_NE(std::ranges::find(lines, fmt::format("INFO: Creating directory: '{}' for program p\n", shown("lib/"))),
            lines.end());
  EXPECT_EQ(lines.back(), "INFO: File extraction complete for program p\n");
}

TEST_F(BundleTest, ArchiveWrittenByInfoZip) {
  ASSERT_TRUE(deploy("tool.zip"));
  std::string data;
  // 40 rounds of 256 values make 10240 bytes that include each byte value, so a change to newlines
  // or NULs on the way would show.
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
  // Each case pairs a broken download with the start of its last log line. The text is built by a
  // function because the URL is known only once deploy() has run.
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
    // Empties the capture, so that the error count below covers this case alone.
    take();
    EXPECT_FALSE(deploy(c.file));
    // Holds for damaged.zip too, although an entry before the broken one was already extracted:
    // nothing reaches the program directory until the whole archive is unpacked.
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
  // Extraction ends at the broken second entry, so the third is never announced.
  EXPECT_EQ(std::ranges::find(lines, fmt::format("INFO: Extracting file: '{}' for program p\n", shown("third.txt"))), lines.end());
}

TEST_F(BundleTest, EmptyArchiveGivesAnEmptyDirectory) {
  // An empty archive is a valid bundle: it replaces the old content with nothing and is not
  // treated as an error.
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
                                       (base_ / "p").string()));
}

TEST_F(BundleTest, AnotherProgramsDirectoryIsNeverWhereABundleIsUnpacked) {
  // This name could be the directory of a program called ".p.unpacking". The unpacking directory
  // has a backslash in its name and so stays apart from it, after successful and failed
  // deployments alike.
  dir_.write("programs/.p.unpacking/own.txt", "another program\n");
  for (const std::string file : {"tool.zip", "damaged.zip", "tool.zip"}) {
    SCOPED_TRACE(file);
    deploy(file);
    EXPECT_EQ(TempDir::read(base_ / ".p.unpacking/own.txt"), "another program\n");
  }
  EXPECT_TRUE(fs::exists(base_ / "p/pkg/main.py"));
}

TEST_F(BundleTest, WhatAnUnfinishedUnpackLeftIsRemovedByTheNextOne) {
  // The leftover carries the name of another program, q, yet a deployment of p removes it. Both
  // outcomes are tried, so it is planted again after the failing one.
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
  // This program id would make the swap replace the folder that holds the log positions of the
  // programs, so it is refused and the stored file stays as it was.
  EXPECT_FALSE(deploy("tool.zip", "log_positions"));
  EXPECT_EQ(TempDir::read(base_ / "log_positions/p.json"), "{\"last_position\":\"x\"}");
  EXPECT_EQ(take().back(),
            "ERROR: Program id 'log_positions' names the folder of the log positions; its bundle is not unpacked\n");
}

TEST_F(BundleTest, UnreachableServer) {
  std::string base;
  {
    // Starting the server and letting it go out of scope leaves an address at which nothing
    // answers.
    TestServer gone(TestServer::Tls::On, [](const auto&) { return std::nullopt; });
    base = gone.base_url();
  }
  EXPECT_FALSE(run_async(ZipManager::download_and_extract_zip_into(base_.string(), "p", base + "/b.zip")).has_value());
  const auto lines = take();
  // The opening line and one error make two: after a failed connection there is no preparing or
  // extracting step.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with(fmt::format("ERROR: Failed to download ZIP from {}/b.zip: ", base))) << lines[1];
  expect_untouched();
}

// Entries are unpacked in the order of the central directory, whatever the order of their
// data: the directory's last entry of a name is the one that stays, and the index of an
// entry that cannot be read is its place in the directory.
TEST_F(BundleTest, EntriesInTheOrderOfTheCentralDirectory) {
  ASSERT_TRUE(deploy("reordered.zip"));
  EXPECT_EQ(TempDir::read(base_ / "p/same.txt"), "first in the data\n");
  EXPECT_EQ(TempDir::read(base_ / "p/a.txt"), "a\n");
  std::vector<std::string> extracted;
  for (const auto& l : take())
    if (l.starts_with("INFO: Extracting file: ")) extracted.push_back(l);
  const auto line = [this](const char* rel) {
    return fmt::format("INFO: Extracting file: '{}' for program p\n", shown(rel));
  };
  EXPECT_EQ(extracted, (std::vector<std::string>{line("same.txt"), line("a.txt"), line("same.txt")}));

  EXPECT_FALSE(deploy("reordered-unreadable.zip"));
  EXPECT_FALSE(fs::exists(base_ / "p/readable.txt"));
  EXPECT_EQ(TempDir::read(base_ / "p/same.txt"), "first in the data\n") << "the last good bundle stays";
  const auto lines = take();
  EXPECT_EQ(lines.back(), "ERROR: Failed to get file at index 0 from zip for program p: encrypted entries are not supported\n");
  EXPECT_EQ(std::ranges::count_if(lines, [](const auto& l) { return l.starts_with("INFO: Extracting file: "); }), 0);
}

// Paths are logged as the program directory joined with the name the archive holds, one
// line each whatever the name holds; the files land where the names lead.
TEST_F(BundleTest, LoggedPathsAreTheNamesAsTheArchiveHoldsThem) {
  ASSERT_TRUE(deploy("names.zip"));
  const std::string forged = "x\n2026-01-01T00:00:00Z [Vornalt Agent] ERROR: forged line.txt";
  EXPECT_TRUE(fs::is_directory(base_ / "p/dir"));
  EXPECT_EQ(TempDir::read(base_ / "p/main.py"), "main\n");
  EXPECT_FALSE(fs::exists(base_ / "p/app"));
  EXPECT_EQ(TempDir::read(base_ / "p" / forged), "forged\n");
  const std::vector<std::string> expected{
      fmt::format("INFO: Creating directory: '{}/p/dir/' for program p\n", base_.string()),
      fmt::format("INFO: Extracting file: '{}/p/app/../main.py' for program p\n", base_.string()),
      fmt::format("INFO: Extracting file: '{}/p/x\\n2026-01-01T00:00:00Z [Vornalt Agent] ERROR: forged line.txt' for "
                  "program p\n",
                  base_.string()),
      "INFO: Skipping potentially unsafe or invalid path in zip: 'nul\\0\\r\\nname.txt' for program p\n",
  };
  const auto lines = log_.lines();
  for (const auto& l : lines) EXPECT_EQ(l.find('\n'), l.size() - 1) << "one line per record: " << l;
  auto messages = take();
  std::erase_if(messages, [](const auto& l) { return !l.starts_with("INFO: Creating") && !l.starts_with("INFO: Extracting") && !l.starts_with("INFO: Skipping"); });
  EXPECT_EQ(messages, expected);
}

// Program ids up to the longest file name the file system takes are deployed.
TEST_F(BundleTest, LongProgramIds) {
  for (const std::size_t length : {250u, 255u}) {
    SCOPED_TRACE(length);
    const std::string id(length, 'i');
    ASSERT_TRUE(deploy("tool.zip", id)) << take().back();
    EXPECT_TRUE(fs::exists(base_ / id / "pkg/main.py"));
    ASSERT_TRUE(deploy("methods.zip", id)) << take().back();
    EXPECT_FALSE(fs::exists(base_ / id / "pkg"));
    EXPECT_EQ(TempDir::read(base_ / id / "stored.txt"), "stored data\n");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(base_), {}), 3) << "p and the two long ones, nothing beside";
}

TEST_F(BundleTest, NoRedirectFromHttpsToHttp) {
  TestServer plain(TestServer::Tls::Off, [](const auto&) { return TestServer::reply(200, TempDir::read(fixtures() / "tool.zip")); });
  TestServer tls(TestServer::Tls::On, [&](const auto&) -> std::optional<std::string> {
    return TestServer::reply(302, "", "Location: " + plain.base_url() + "/tool.zip\r\n");
  });
  const std::string url = tls.base_url() + "/b.zip";
  EXPECT_FALSE(run_async(ZipManager::download_and_extract_zip_into(base_.string(), "p", url)).has_value());
  EXPECT_TRUE(plain.requests().empty());
  expect_untouched();
  EXPECT_EQ(take().back(), fmt::format("ERROR: Failed to download ZIP from {0}: error following redirect for url ({0}): "
                                       "a redirect from https to http is refused\n",
                                       url));
}

// The download is bounded by its progress: a server that keeps sending, however slowly
// and for however long past the bound of the answer's head, brings the bundle in; one that
// stops sending fails it once nothing has come for the idle bound.
TEST_F(BundleTest, DownloadIsBoundedByProgress) {
  const std::string zip = TempDir::read(fixtures() / "tool.zip");
  // Bounds well above what a loaded machine takes for one step; the sending takes longer than the head's.
  const bundle::DownloadBounds bounds{.head = std::chrono::seconds(4), .idle = std::chrono::seconds(8)};
  constexpr std::size_t pieces = 25;  // one each 200 ms: at least 5 s
  struct Case {
    const char* name;
    bool stops;
  };
  for (const auto& c : {Case{"keeps sending", false}, Case{"stops half way", true}}) {
    SCOPED_TRACE(c.name);
    take();
    ScriptedPeer peer([&](ScriptedPeer::tcp::socket& s) {
      ScriptedPeer::read_request(s);
      boost::system::error_code ec;
      boost::asio::write(s, boost::asio::buffer(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", zip.size())), ec);
      const std::size_t step = (zip.size() + pieces - 1) / pieces;
      for (std::size_t at = 0; at < zip.size() && !ec; at += step) {
        if (c.stops && at >= zip.size() / 2) return ScriptedPeer::drain(s);
        boost::asio::write(s, boost::asio::buffer(zip.data() + at, std::min(step, zip.size() - at)), ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    const std::string url = fmt::format("http://127.0.0.1:{}/b.zip", peer.port());
    const bool done = run_async(ZipManager::download_and_extract_zip_into(base_.string(), "p", url, bounds)).has_value();
    const auto lines = take();
    if (!c.stops) {
      EXPECT_TRUE(done) << lines.back();
      EXPECT_TRUE(fs::exists(base_ / "p/pkg/main.py"));
      continue;
    }
    EXPECT_FALSE(done);
    EXPECT_EQ(lines.back(), "ERROR: Failed to read bytes from HTTP response: read response body: operation timed out\n");
    EXPECT_TRUE(fs::exists(base_ / "p/pkg/main.py")) << "the last good bundle stays";
  }
}

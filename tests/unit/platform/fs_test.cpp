/*
 * Checks replacing, reading and writing files against the real file system, inside temporary
 * directories. The replace and read tests are mostly tables: a setup function or a prepared
 * directory makes the starting state, the call runs with the row's arguments, and the outcome is
 * compared with the row. Replacements that succeed are judged by content, permission bits and the
 * number of directory entries, failures by the step and errno they carry. The helpers at the top
 * take the readings that these checks share.
 */
#include "platform/fs.hpp"

#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace fs = corvane::platform::fs;
namespace stdfs = std::filesystem;
using test_support::TempDir;

namespace {

// lstat does not follow links, so a link in the file's place would show its own bits. A failed
// call is recorded without ending the test, and the zeroed struct it returns has mode 0, which
// none of the tests expects. The word struct is needed in the return type because the function
// stat hides the type's name.
struct stat stat_of(const stdfs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Counts direct entries, hidden ones included but not . and .., without descending. The empty
// braces become a default-constructed iterator, which marks the end of a listing. Throws if dir
// does not exist.
std::size_t entries_in(const stdfs::path& dir) {
  return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(dir), {}));
}

}  // namespace

TEST(FsReplace, WritesThroughLinksAndKeepsMode) {
  struct Case {
    std::string name;
    // Prepares the directory; returns the path handed to replace_file and the file that must hold the content.
    std::function<std::pair<stdfs::path, stdfs::path>(const TempDir&)> setup;
    fs::ReplaceOptions options;
    unsigned mode;
  };
  // The numbers in a row differ so that the mode rules can be told apart: a file at 0604 stays
  // 0604 although 0600 is passed, and becomes 0640 only with keep_mode = false.
  const std::vector<Case> cases{
      {"new file gets the given mode, not the umask's",
       [](const TempDir& d) { return std::pair{d / "f", d / "f"}; },
       {.mode = 0640},
       0640},
      {"existing file keeps its mode",
       [](const TempDir& d) {
         const auto p = d.write("f", "old");
         ::chmod(p.c_str(), 0604);
         return std::pair{p, p};
       },
       {.mode = 0600},
       0604},
      {"existing file takes the mode when asked",
       [](const TempDir& d) {
         const auto p = d.write("f", "old");
         ::chmod(p.c_str(), 0604);
         return std::pair{p, p};
       },
       {.mode = 0640, .keep_mode = false},
       0640},
      {"relative link: the target is replaced and the link stays",
       [](const TempDir& d) {
         const auto target = d.write("real/target.yml", "old");
         ::chmod(target.c_str(), 0640);
         // A link's text is resolved from the directory holding the link, here d, not from the
         // working directory.
         stdfs::create_symlink("real/target.yml", d / "link");
         return std::pair{d / "link", target};
       },
       {},
       0640},
      {"chain of an absolute and a relative link",
       [](const TempDir& d) {
         const auto target = d.write("real/target.yml", "old");
         ::chmod(target.c_str(), 0600);
         // Lying in real, this link means real/target.yml; resolving its text from the directory
         // of first would look in the wrong place.
         stdfs::create_symlink("target.yml", d / "real" / "second");
         stdfs::create_symlink(d / "real" / "second", d / "first");
         return std::pair{d / "first", target};
       },
       {},
       0600},
      {"dangling link: its target is created",
       [](const TempDir& d) {
         // Only the directory is made, so real starts with 0 entries and must end with 1.
         stdfs::create_directories(d / "real");
         stdfs::create_symlink("real/new.yml", d / "link");
         return std::pair{d / "link", d / "real" / "new.yml"};
       },
       {.mode = 0600},
       0600},
      {"fixed temporary name",
       [](const TempDir& d) { return std::pair{d / "assets.json", d / "assets.json"}; },
       {.mode = 0644, .temp_extension = "tmp"},
       0644},
      {"not durable: replaced all the same",
       [](const TempDir& d) {
         const auto p = d.write("f", "old");
         return std::pair{p, p};
       },
       {.mode = 0640, .keep_mode = false, .durable = false},
       0640},
  };
  // Under 077 a plain creation with 0640 would yield 0600, so the new-file row passes only if the
  // mode is set in spite of the umask. It also applies to the files the setups write, which is why
  // they call chmod.
  const mode_t old_umask = ::umask(077);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto [path, file] = c.setup(dir);
    // The state has to be read before the call changes it. Entries are counted beside the target,
    // not beside the link: in the chain row real holds target.yml and second, so 2 before and 2
    // after.
    const bool was_link = stdfs::is_symlink(path);
    const auto before = entries_in(file.parent_path());
    const bool existed = stdfs::exists(file);
    ASSERT_TRUE(fs::replace_file(path, "new content", c.options));
    EXPECT_EQ(TempDir::read(file), "new content");
    EXPECT_EQ(stat_of(file).st_mode & 07777, c.mode);
    EXPECT_EQ(stdfs::is_symlink(path), was_link);
    // Nothing but the file itself is left in its directory.
    EXPECT_EQ(entries_in(file.parent_path()), before + (existed ? 0 : 1));
  }
  ::umask(old_umask);
}

TEST(FsReplace, KeepsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  TempDir dir;
  const auto p = dir.write("f", "old");
  // Owner and group get different numbers so that swapping them would show.
  ASSERT_EQ(::chown(p.c_str(), 4321, 4322), 0);
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  ASSERT_TRUE(fs::replace_file(p, "new"));
  const auto st = stat_of(p);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(TempDir::read(p), "new");
}

TEST(FsReplace, Refusals) {
  struct Case {
    std::string name;
    std::function<stdfs::path(const TempDir&)> setup;
    fs::ReplaceOptions options;
    fs::FsError::Step step;
    int err;
  };
  const std::vector<Case> cases{
      {"read-only file when writability is required",
       [](const TempDir& d) {
         const auto p = d.write("f", "old");
         ::chmod(p.c_str(), 0444);
         return p;
       },
       {.require_writable = true}, fs::FsError::Step::Access, EACCES},
      {"a directory", [](const TempDir& d) {
         stdfs::create_directories(d / "f");
         return d / "f";
       },
       {}, fs::FsError::Step::Stat, EISDIR},
      {"a link to itself", [](const TempDir& d) {
         // The link names itself, so following it never reaches a file.
         stdfs::create_symlink("f", d / "f");
         return d / "f";
       },
       {}, fs::FsError::Step::Resolve, ELOOP},
      {"a directory that does not exist", [](const TempDir& d) { return d / "none" / "f"; }, {},
       fs::FsError::Step::Create, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = c.setup(dir);
    // Counted in the top directory, because the parent of none/f does not exist and could not be
    // listed.
    const auto before = entries_in(dir.path());
    auto r = fs::replace_file(path, "new", c.options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, c.step) << r.error().display();
    EXPECT_EQ(r.error().err, c.err) << r.error().display();
    EXPECT_EQ(entries_in(dir.path()), before) << "no temporary file is left";
    // With an error_code the looping link gives false instead of an exception. Only the read-only
    // row has a regular file here, and its old content must have survived.
    std::error_code ec;
    if (stdfs::is_regular_file(path, ec)) {
      EXPECT_EQ(TempDir::read(path), "old");
    }
  }
}

TEST(FsReplace, ReadOnlyFileIsReplacedWhenWritabilityIsNotRequired) {
  // Putting a new file in another's place needs write permission on the directory, not on the
  // file, so 0444 need not stop it.
  TempDir dir;
  const auto p = dir.write("f", "old");
  ::chmod(p.c_str(), 0444);
  ASSERT_TRUE(fs::replace_file(p, "new"));
  EXPECT_EQ(TempDir::read(p), "new");
  EXPECT_EQ(stat_of(p).st_mode & 07777, 0444u);
}

TEST(FsRead, BoundedRegularFilesOnly) {
  TempDir dir;
  dir.write("small", "12345");
  dir.write("empty", "");
  std::string big(100'000, 'x');
  // A different last byte reveals a lost or misplaced tail, which a run of equal bytes could hide.
  big[big.size() - 1] = 'y';
  dir.write("big", big);
  stdfs::create_directories(dir / "dir");
  // Opening a FIFO for reading normally waits for a writer, and there is none here; a blocking
  // open would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    stdfs::path path;
    std::size_t max;
    // A value means the read must succeed with exactly this content, and step and err are then not
    // looked at; nullopt means it must fail with them.
    std::optional<std::string> content;
    fs::FsError::Step step = fs::FsError::Step::Read;
    int err = 0;
  };
  const std::vector<Case> cases{
      {"regular file", dir / "small", 100, "12345"},
      {"exactly the limit", dir / "small", 5, "12345"},
      {"over the limit", dir / "small", 4, std::nullopt, fs::FsError::Step::Read, EFBIG},
      {"empty file", dir / "empty", 100, ""},
      {"empty file with no room", dir / "empty", 0, ""},
      {"longer than one read", dir / "big", 1 << 20, big},
      {"longer than one read, exactly the limit", dir / "big", big.size(), big},
      {"longer than one read, over the limit", dir / "big", big.size() - 1, std::nullopt, fs::FsError::Step::Read,
       EFBIG},
      {"missing", dir / "none", 100, std::nullopt, fs::FsError::Step::Open, ENOENT},
      {"directory", dir / "dir", 100, std::nullopt, fs::FsError::Step::Read, EISDIR},
      {"fifo without a writer does not block", dir / "fifo", 100, std::nullopt, fs::FsError::Step::Read, EINVAL},
      {"character device", "/dev/zero", 100, std::nullopt, fs::FsError::Step::Read, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fs::read_file(c.path, c.max);
    if (c.content) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, *c.content);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().step, c.step);
      EXPECT_EQ(r.error().err, c.err) << r.error().display();
    }
  }
  // A /proc file reports a size of 0 and still has more than the first read takes.
  const auto maps = fs::read_file("/proc/self/maps", 1 << 24);
  ASSERT_TRUE(maps) << maps.error().display();
  // Going past 4096 bytes shows that reading went on, and the final newline that the text was not
  // cut within a line.
  EXPECT_GT(maps->size(), 4096u);
  EXPECT_EQ(maps->back(), '\n');
}

TEST(FsWriteAll, WritesEverythingOrReportsTheError) {
  TempDir dir;
  const auto p = dir / "out";
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // A single write call may take only part of its data, so 1 MiB gives the function a reason to
  // loop.
  const std::string big(1 << 20, 'x');
  EXPECT_EQ(fs::write_all(fd, big), 0);
  ::close(fd);
  EXPECT_EQ(TempDir::read(p).size(), big.size());
  // The result is the errno value itself, not -1. No open file may have taken over the closed
  // number by now, or the byte would go there.
  EXPECT_EQ(fs::write_all(fd, "x"), EBADF);
}

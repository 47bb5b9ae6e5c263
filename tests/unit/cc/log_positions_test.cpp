/*
 * Checks how the last forwarded log time of each program is kept on disk and turned back into a
 * resume point. The pure tests cover id checks, time arithmetic and the JSON form without touching
 * files. The file tests work in a temporary tree made for each test and capture log lines through
 * the sink. Updating a position loads the record, changes it and saves it again, so the tests also
 * cover what happens when one of those steps fails.
 */
#include "parts/cc/program_logs.hpp"

#include "platform/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace pl = corvane::parts::cc::program_logs;
namespace vlog = corvane::platform::log;
namespace fs = std::filesystem;

namespace {

// Microseconds of 2024-01-01T00:00:00Z.
constexpr std::int64_t midnight_2024_us = 1704067200LL * 1'000'000;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so results
  // compare directly with values such as 0640.
  return st.st_mode & 07777;
}

// A fresh programs directory; the positions live in its "log_positions" folder, not yet created.
class LogPositionsFiles : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vornalt-log-positions.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    dir_ = root_ / "programs" / "log_positions";
    // Failures in updating are logged at debug level, so the default level set again in TearDown
    // would hide the lines some tests expect.
    vlog::install(vlog::Level::Debug);
    vlog::set_sink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    vlog::set_sink({});
    vlog::install(vlog::Level::Info);
    fs::remove_all(root_);
  }
  fs::path root_, dir_;
  std::vector<std::string> lines_;
};

}  // namespace

TEST(LogPositionsPure, SafeProgramIds) {
  struct Case {
    std::string_view id;
    bool safe;
  };
  // Only the exact names "." and ".." are refused, so "..a" passes. The explicit length of 3 keeps
  // the NUL byte inside the id; without it the view would end at "a".
  const Case cases[] = {
      {"web", true},       {"prog-1.2_x", true}, {"..a", true},       {"", false},
      {".", false},        {"..", false},        {"a/b", false},      {"a\\b", false},
      {std::string_view("a\0b", 3), false},      {"/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id));
    EXPECT_EQ(pl::is_safe_program_id(c.id), c.safe);
  }
}

TEST(LogPositionsPure, PositionForLineTime) {
  struct Case {
    std::string_view line_time;
    std::optional<std::string> position;
  };
  // A position is the line time less 60 seconds, in whole microseconds since 1970. So 00:01:00Z
  // gives midnight, and 00:00:30Z on the first day of 1970 gives 30 - 60 = -30 seconds, or
  // -30000000. Digits below a microsecond are dropped: .000001999 adds 1. A blank may stand in for
  // the T, but an offset is required and needs its colon.
  const Case cases[] = {
      {"2024-01-01T00:01:00Z", std::to_string(midnight_2024_us)},
      {"2024-01-01T00:01:00.000001999Z", std::to_string(midnight_2024_us + 1)},
      {"2024-01-01T02:01:00+02:00", std::to_string(midnight_2024_us)},
      {"2023-12-31T23:01:00-01:00", std::to_string(midnight_2024_us)},
      {"2024-01-01t00:01:00.5z", std::to_string(midnight_2024_us + 500000)},
      {"1970-01-01T00:00:30Z", "-30000000"},
      {"1970-01-01T00:00:59.5Z", "-500000"},
      {"2024-01-01T00:01:00", std::nullopt},
      {"2024-01-01 00:01:00Z", std::to_string(midnight_2024_us)},
      {"2024-02-30T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01T00:00:00Z ", std::nullopt},
      {"2024-01-01T00:00:00+0200", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line_time));
    EXPECT_EQ(pl::position_for_line_time(c.line_time), c.position);
  }
}

TEST(LogPositionsPure, JsonRecords) {
  pl::LogPositions r;
  EXPECT_EQ(r.to_json(), R"({"last_position":{},"refresh_tailing":false})");
  r.set_position("web", {"17"});
  // A second position for the same id replaces the first, so only "42" is left in the JSON.
  r.set_position("web", {"42"});
  r.refresh_tailing = true;
  EXPECT_EQ(r.to_json(), R"({"last_position":{"web":{"timestamp":"42"}},"refresh_tailing":true})");
  EXPECT_EQ(r.get_timestamp("web"), "42");
  EXPECT_EQ(r.get_timestamp("other"), std::nullopt);

  struct Case {
    std::string name, text;
    bool ok;
  };
  // Both top-level keys are required, and repeating a known key makes the record invalid even
  // though a plain JSON parser would accept it. Unknown keys are skipped.
  const Case cases[] = {
      {"round trip", r.to_json(), true},
      {"unknown keys ignored", R"({"x":1,"last_position":{"a":{"timestamp":"1","y":2}},"refresh_tailing":false})",
       true},
      {"white space after", "{\"last_position\":{},\"refresh_tailing\":false}\n ", true},
      {"repeated refresh_tailing", R"({"last_position":{},"refresh_tailing":false,"refresh_tailing":true})", false},
      {"repeated timestamp", R"({"last_position":{"a":{"timestamp":"1","timestamp":"2"}},"refresh_tailing":true})",
       false},
      {"missing refresh_tailing", R"({"last_position":{}})", false},
      {"missing last_position", R"({"refresh_tailing":false})", false},
      {"timestamp not a string", R"({"last_position":{"a":{"timestamp":1}},"refresh_tailing":false})", false},
      {"trailing garbage", R"({"last_position":{},"refresh_tailing":false}x)", false},
      {"not JSON", "garbage", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pl::LogPositions::from_json(c.text).has_value(), c.ok);
  }
}

// The umask is pinned so the modes are predictable. With 022 the usual defaults would give 0755
// and 0644, so 0750 and 0640 show that the modes are set explicitly.
TEST_F(LogPositionsFiles, LoadOfAMissingFileCreatesItEmpty) {
  ::umask(022);
  auto r = pl::LogPositions::load_in(dir_, "web");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->last_position.empty());
  EXPECT_FALSE(r->refresh_tailing);
  EXPECT_EQ(read_file(dir_ / "web.json"), R"({"last_position":{},"refresh_tailing":false})");
  EXPECT_EQ(mode_of(dir_), 0750u);
  EXPECT_EQ(mode_of(dir_ / "web.json"), 0640u);
}

TEST_F(LogPositionsFiles, SaveSetsTheModeWhateverItWas) {
  pl::LogPositions r;
  r.set_position("web", {"5"});
  ASSERT_TRUE(r.save_in(dir_, "web"));
  // Opens the file to everyone, so the second save has to narrow an existing file and not just
  // create a new one correctly.
  fs::permissions(dir_ / "web.json", fs::perms::all);
  ASSERT_TRUE(r.save_in(dir_, "web"));
  EXPECT_EQ(mode_of(dir_ / "web.json"), 0640u);
  auto back = pl::LogPositions::load_in(dir_, "web");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get_timestamp("web"), "5");
}

TEST_F(LogPositionsFiles, UnsafeIdsTouchNothing) {
  // The id becomes part of the file name, so "../escape" would land in the parent folder. Loading
  // normally creates what is missing, which is why an absent directory afterwards shows that the
  // id was refused first.
  for (std::string_view id : std::vector<std::string_view>{"..", ".", "", "../escape", "a\\b"}) {
    SCOPED_TRACE(std::string(id));
    EXPECT_FALSE(pl::LogPositions::load_in(dir_, id).has_value());
    EXPECT_FALSE(pl::LogPositions{}.save_in(dir_, id).has_value());
  }
  pl::update_log_position_in(dir_, "..", "2024-01-01T00:01:00Z");
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_FALSE(fs::exists(root_ / "programs" / "escape.json"));
}

TEST_F(LogPositionsFiles, InvalidFileFailsLoadAndIsLeftAlone) {
  fs::create_directories(dir_);
  { std::ofstream(dir_ / "web.json") << "{not json"; }
  EXPECT_FALSE(pl::LogPositions::load_in(dir_, "web").has_value());
  EXPECT_EQ(read_file(dir_ / "web.json"), "{not json");
  // A forwarded line then writes a fresh record holding only its position.
  pl::update_log_position_in(dir_, "web", "2024-01-01T00:01:00Z");
  // Doubled braces are format escapes for single ones; only the lone pair takes the number.
  EXPECT_EQ(read_file(dir_ / "web.json"),
            fmt::format(R"({{"last_position":{{"web":{{"timestamp":"{}"}}}},"refresh_tailing":false}})",
                        midnight_2024_us));
}

TEST_F(LogPositionsFiles, UpdateClearsRefreshAndKeepsOtherIds) {
  pl::LogPositions r;
  r.refresh_tailing = true;
  r.set_position("other", {"9"});
  ASSERT_TRUE(r.save_in(dir_, "web"));
  // 02:01:00+02:00 is 00:01:00Z, and less the 60 seconds that is midnight. The update touches the
  // entry named after the program and the flag, and leaves "other" as it was.
  pl::update_log_position_in(dir_, "web", "2024-01-01T02:01:00+02:00");
  auto back = pl::LogPositions::load_in(dir_, "web");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->refresh_tailing);
  EXPECT_EQ(back->get_timestamp("web"), std::to_string(midnight_2024_us));
  EXPECT_EQ(back->get_timestamp("other"), "9");
}

TEST_F(LogPositionsFiles, UnparsableLineTimeLogsAndWritesNothing) {
  pl::LogPositions r;
  r.set_position("web", {"1"});
  ASSERT_TRUE(r.save_in(dir_, "web"));
  const auto before = read_file(dir_ / "web.json");
  // The time is parsed before anything is saved, so a bad one leaves the stored position in place.
  pl::update_log_position_in(dir_, "web", "not-a-time");
  EXPECT_EQ(read_file(dir_ / "web.json"), before);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].ends_with("DEBUG: Failed to parse log timestamp: not-a-time\n")) << lines_[0];
}

TEST_F(LogPositionsFiles, UnwritableDirectoryIsReportedAtDebugLevel) {
  fs::create_directories(root_ / "programs");
  { std::ofstream(root_ / "programs" / "log_positions") << "a file where the directory should be"; }
  pl::update_log_position_in(dir_, "web", "2024-01-01T00:01:00Z");
  // Exactly one line: the failed save is reported, and nothing else on the way there is.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("DEBUG: Error saving log positions for program web: "), std::string::npos) << lines_[0];
}

TEST_F(LogPositionsFiles, OverlappingLoadsNeverSeeHalfAFile) {
  pl::LogPositions big;
  // Two thousand entries make the file long enough for a half-written state to be noticed, either
  // as a parse failure or as a smaller count.
  for (int i = 0; i < 2000; ++i) big.set_position(fmt::format("id-{}", i), {std::to_string(i)});
  // The file has to exist before the reader starts, or the first load would create an empty
  // record.
  ASSERT_TRUE(big.save_in(dir_, "web"));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int round = 0; round < 200; ++round) {
      big.refresh_tailing = round % 2 == 0;
      ASSERT_TRUE(big.save_in(dir_, "web"));
    }
    done = true;
  });
  int loads = 0;
  // The cap ends the loop even if a save fails, because the assertion then leaves the writer's
  // lambda before done is set.
  while (!done && loads < 100000) {
    auto r = pl::LogPositions::load_in(dir_, "web");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->last_position.size(), 2000u);
    ++loads;
  }
  writer.join();
}

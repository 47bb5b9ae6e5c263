#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace vlog = corvane::platform::log;
using vlog::Level;

TEST(LogLine, FormatHasUtcSecondsLevelAndMessage) {
  // 2026-12-21T10:11:12Z
  const std::time_t when = 1797847872;
  EXPECT_EQ(vlog::format_line(when, Level::Info, "Agent version 1.0.26"),
            "2026-12-21T10:11:12Z [Vornalt Agent] INFO: Agent version 1.0.26\n");
  EXPECT_EQ(vlog::format_line(0, Level::Warn, "x"), "1970-01-01T00:00:00Z [Vornalt Agent] WARN: x\n");
}

TEST(LogFilterLevel, TableOfValues) {
  struct Case {
    std::optional<std::string_view> value;
    Level expected;
  };
  // Matching is exact, so other case or a surrounding space falls back to Info. So does "off",
  // which therefore does not silence the log.
  const std::vector<Case> cases{
      {"error", Level::Error}, {"warn", Level::Warn},   {"info", Level::Info},   {"debug", Level::Debug},
      {"trace", Level::Trace}, {std::nullopt, Level::Info}, {"DEBUG", Level::Info}, {" debug", Level::Info},
      {"debug ", Level::Info}, {"off", Level::Info},    {"", Level::Info},       {"verbose", Level::Info},
      {"\xff\xfe", Level::Info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? std::string(*c.value) : "<unset>");
    EXPECT_EQ(vlog::level_from_filter(c.value), c.expected);
  }
}

class LogCapture : public testing::Test {
 protected:
  void SetUp() override {
    vlog::set_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture, so it must be replaced before the fixture and its
    // vector are destroyed.
    vlog::set_sink({});
    vlog::install(Level::Info);
  }
  std::vector<std::string> lines;
};

TEST_F(LogCapture, GlobalLevelFiltersAndClientTargetsAreAlwaysOff) {
  vlog::install(Level::Debug);
  vlog::debug("corvane::parts::api", "shown {}", 1);
  vlog::trace("corvane::parts::api", "hidden");
  // Error passes the level filter, so it is the target that hides these two. The match covers the
  // module and what is nested below it with `::`, but not `http_clientele`, which merely starts
  // with the same letters.
  vlog::error("corvane::platform::http_client", "hidden");
  vlog::error("corvane::platform::docker_client::stream", "hidden");
  vlog::error("corvane::platform::http_clientele", "shown");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("DEBUG: shown 1\n"));
  EXPECT_TRUE(lines[1].ends_with("ERROR: shown\n"));
}

TEST_F(LogCapture, ConcurrentRecordsStayWholeLines) {
  constexpr int threads = 8, per_thread = 200;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i) vlog::info("corvane", "thread {} record {} {}", t, i, std::string(100, 'x'));
    });
  for (auto& th : pool) th.join();
  // The sink appends to a plain vector without a lock, so all 1600 lines arrive intact only if the
  // logger calls it for one record at a time.
  ASSERT_EQ(lines.size(), static_cast<size_t>(threads * per_thread));
  for (const auto& l : lines) {
    // The first newline is also the last character, so no two records were joined in one line.
    EXPECT_EQ(l.find('\n'), l.size() - 1);
    EXPECT_NE(l.find("[Vornalt Agent] INFO: thread "), std::string::npos);
  }
}

TEST(LogEscape, ControlCharactersAndBytesThatAreNotUtf8) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases{
      {"plain text, 'quotes' and a back\\slash", "plain text, 'quotes' and a back\\slash"},
      {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {std::string("nul\0end", 7), "nul\\0end"},
      {"bell\x07 esc\x1b[31m del\x7f us\x1f", "bell\\u{7} esc\\u{1b}[31m del\\u{7f} us\\u{1f}"},
      {"nel\xC2\x85 csi\xC2\x9B nbsp\xC2\xA0", "nel\\u{85} csi\\u{9b} nbsp\xC2\xA0"},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u{2028}ps\\u{2029}"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"bad\xff\xfe", "bad\\xff\\xfe"},
      {"cut\xE2\x80", "cut\\xe2\\x80"},
      {"overlong\xC0\xAF surrogate\xED\xA0\x80", "overlong\\xc0\\xaf surrogate\\xed\\xa0\\x80"},
      {"lone continuation\x85", "lone continuation\\x85"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(vlog::escape(c.in), c.out);
  }
}

TEST_F(LogCapture, OutsideTextCannotBreakARecordIntoLines) {
  const std::string forged = "x\n2026-01-01T00:00:00Z [Vornalt Agent] ERROR: forged line.txt";
  vlog::info("corvane", "Extracting file: '{}' for program {}", forged, "p");
  vlog::info("corvane", "Skipping '{}' for {}", std::string("nul\0name", 8), std::string_view("p\r"));
  vlog::info("corvane", "char {} number {:03} padded [{:>4}]", '\n', 7, "\t");
  vlog::error("corvane", "{}", std::runtime_error("first\nsecond").what());
  // The record's own text stays as it is; so does text of several lines the agent composed itself.
  vlog::info("corvane", "\n{}", vlog::Lines{"+--+\n|ab|\n+--+"});
  ASSERT_EQ(lines.size(), 5u);
  const std::vector<std::string> messages{
      "INFO: Extracting file: 'x\\n2026-01-01T00:00:00Z [Vornalt Agent] ERROR: forged line.txt' for program p\n",
      "INFO: Skipping 'nul\\0name' for p\\r\n",
      "INFO: char \\n number 007 padded [   \\t]\n",
      "ERROR: first\\nsecond\n",
      "INFO: \n+--+\n|ab|\n+--+\n",
  };
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_TRUE(lines[i].ends_with("[Vornalt Agent] " + messages[i])) << lines[i];
    if (i < 4) {
      EXPECT_EQ(lines[i].find('\n'), lines[i].size() - 1) << lines[i];
    }
  }
}

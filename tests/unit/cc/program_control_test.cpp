/*
 * Checks how a control message yields its program id, and how a container result becomes a log
 * line. Reading uses both the parsed data and the raw message, since a repeated key is visible
 * only in the text. The line tables pass every result through the start and the stop wording,
 * because an outcome that is normal for one is an error for the other.
 */
#include "parts/cc/program_control.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace cc = corvane::parts::cc;
namespace pc = corvane::parts::cc::program_control;

TEST(ReadProgramMessage, TableOfData) {
  struct Case {
    const char* name;
    std::string data;  // the text of `data` inside a message
    std::optional<std::string> program_id;
  };
  // A repeated programId is refused even when both values agree, but only directly inside data:
  // repeats in nested objects, or of other keys, do no harm. An empty id is still read, so judging
  // it is left to later steps.
  const std::vector<Case> cases{
      {"plain", R"({"programId":"p1"})", "p1"},
      {"extra keys", R"({"programId":"p1","extra":1,"name":{"programId":2}})", "p1"},
      {"empty id is read", R"({"programId":""})", ""},
      {"repeated programId", R"({"programId":"p1","programId":"p2"})", std::nullopt},
      {"repeated with same value", R"({"programId":"p1","programId":"p1"})", std::nullopt},
      {"repeated other key", R"({"programId":"p1","x":1,"x":2})", "p1"},
      {"repeated inside a nested member", R"({"programId":"p1","x":{"programId":1,"programId":2}})", "p1"},
      {"repeated around a nested member", R"({"programId":"p1","x":{"programId":1},"programId":"p2"})", std::nullopt},
      {"null", "null", std::nullopt},
      {"number", "7", std::nullopt},
      {"text", R"("p1")", std::nullopt},
      {"array", R"(["p1"])", std::nullopt},
      {"empty object", "{}", std::nullopt},
      {"numeric id", R"({"programId":1})", std::nullopt},
      {"null id", R"({"programId":null})", std::nullopt},
      {"other case", R"({"programid":"p1"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same text is embedded in the message and parsed on its own, so both halves of the
    // command data agree.
    const std::string message = R"({"type":"request:start-program","data":)" + c.data + "}";
    const cc::CommandData data{boost::json::parse(c.data), message};
    const auto read = pc::read_program_message(data);
    // An assertion and not an expectation, because the value of the expected id is read below
    // whenever the result has one.
    ASSERT_EQ(read.has_value(), c.program_id.has_value());
    if (read) {
      EXPECT_EQ(read->program_id, *c.program_id);
    }
  }
}

TEST(ProgramResultLines, StartAndStopTables) {
  using O = pc::ContainerLifecycleOutcome;
  using L = corvane::platform::log::Level;
  struct Case {
    std::expected<O, std::string> result;
    L start_level;
    std::string start;
    L stop_level;
    std::string stop;
  };
  // Started is Info for a start but Error for a stop, where the line names the unexpected outcome.
  // NotFound and a failure text are errors for both.
  const std::vector<Case> cases{
      {O::Started, L::Info, "Started program 'p1'.", L::Error, "Unexpected stop outcome for program 'p1': Started"},
      {O::AlreadyRunning, L::Info, "Program 'p1' is already running.", L::Error,
       "Unexpected stop outcome for program 'p1': AlreadyRunning"},
      {O::Stopped, L::Error, "Unexpected start outcome for program 'p1': Stopped", L::Info, "Stopped program 'p1'."},
      {O::AlreadyStopped, L::Error, "Unexpected start outcome for program 'p1': AlreadyStopped", L::Info,
       "Program 'p1' is already stopped."},
      {O::NotFound, L::Error, "Cannot start program 'p1': container not found.", L::Error,
       "Cannot stop program 'p1': container not found."},
      {std::unexpected(std::string("daemon down")), L::Error, "Failed to start program 'p1': daemon down", L::Error,
       "Failed to stop program 'p1': daemon down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    const auto start = pc::start_result_line("p1", c.result);
    EXPECT_EQ(start.level, c.start_level);
    EXPECT_EQ(start.text, c.start);
    const auto stop = pc::stop_result_line("p1", c.result);
    EXPECT_EQ(stop.level, c.stop_level);
    EXPECT_EQ(stop.text, c.stop);
  }
}

/*
 * Checks how program state becomes the JSON report, and how a refused report becomes a log line.
 * build_overviews joins an ordered program list with a map of statuses keyed by program id, and
 * overview_body serializes the result, so the tests compare final text. The builder is handed
 * types declared here, so it works from their field names alone.
 */
#include "parts/cc/program_state.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ps = corvane::parts::cc::program_state;

namespace {
struct Program {
  std::string id;
  std::string name;
};
struct Status {
  std::optional<std::int64_t> created;
  std::string name;
  std::string state;
};
}  // namespace

TEST(ProgramStateReport, PairsTheCloudListWithContainersInListOrder) {
  // List order differs from the map's sorted keys, so the output shows which one is followed.
  // "gone" has no status and becomes not-deployed, while "stranger" has no program and is dropped.
  const std::vector<Program> programs{{"zeta", "Zeta app"}, {"alpha", "Alpha"}, {"gone", "Gone"}, {"dead", "D"}};
  const std::map<std::string, Status> containers{
      {"alpha", {1700000000, "alpha", "exited"}},
      {"zeta", {1700000123, "zeta", "running"}},
      {"dead", {std::nullopt, "dead", "dead"}},
      {"stranger", {1, "stranger", "running"}},
  };
  const auto overviews = ps::build_overviews(programs, containers);
  EXPECT_EQ(ps::overview_body(overviews),
            R"({"programs":[)"
            R"({"id":"zeta","name":"Zeta app","state":"running","createdAt":1700000123},)"
            R"({"id":"alpha","name":"Alpha","state":"exited","createdAt":1700000000},)"
            R"({"id":"gone","name":"Gone","state":"not-deployed","createdAt":null},)"
            R"({"id":"dead","name":"D","state":"dead","createdAt":null}]})");
}

TEST(ProgramStateReport, EmptyListsAndEscaping) {
  const std::map<std::string, Status> containers{{"a", {5, "a", "running"}}};
  EXPECT_TRUE(ps::build_overviews(std::vector<Program>{}, containers).empty());
  const auto one = ps::build_overviews(std::vector<Program>{{"a", "Say \"hi\""}}, std::map<std::string, Status>{});
  EXPECT_EQ(ps::overview_body(one),
            R"({"programs":[{"id":"a","name":"Say \"hi\"","state":"not-deployed","createdAt":null}]})");
  // No programs still gives an empty array, not null or a missing key.
  EXPECT_EQ(ps::overview_body({}), R"({"programs":[]})");
}

TEST(ProgramStateReport, RejectionLine) {
  EXPECT_EQ(ps::rejection_line("nope"),
            "KVT-E10011 - Cannot notify the server of the local system state.. nope");
  EXPECT_EQ(ps::rejection_line(""), "KVT-E10011 - Cannot notify the server of the local system state.. ");
}

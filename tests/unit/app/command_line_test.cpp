/*
 * Runs the built agent binary as a child process and judges it by exit status, standard output and
 * standard error. A missing configuration file serves as the probe: its numbered error shows that
 * the agent really started, and its absence shows that it did not.
 */
#include "support/child.hpp"

#include <gtest/gtest.h>

using test_support::run_program;

TEST(CommandLine, VersionPrintsThreeLinesAndExitsZero) {
  // Words after the command are ignored, so all three forms print the same text.
  for (std::vector<std::string> args : {std::vector<std::string>{"version"}, {"v"}, {"version", "extra", "words"}}) {
    SCOPED_TRACE(args[0] + " +" + std::to_string(args.size() - 1));
    // Done after the trace is set, so that args[0] there is still the command word.
    args.insert(args.begin(), VORNALT_AGENT_BIN);
    auto r = run_program(args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "1.0.26\nvariant: base+terminal\ncapabilities: terminal\n");
  }
}

TEST(CommandLine, HelpPrintsAndDoesNotRun) {
  const std::string tmp = testing::TempDir();  // no config here: running the agent would fail
  struct Case {
    std::vector<std::string> args;
    std::string expect_in_out;
  };
  for (const auto& c : std::vector<Case>{{{"--help"}, "Remote management agent for the Vornalt service"},
                                         {{"-h"}, "version"},
                                         {{"start", "-h"}, "Starts the agent"},
                                         {{"version", "--help"}, "Returns the current version"}}) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv{VORNALT_AGENT_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_program(argv, tmp);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.out.find(c.expect_in_out), std::string::npos) << r.out;
    // Starting the agent in this directory would have printed such an error number.
    EXPECT_EQ(r.err.find("KVT-E"), std::string::npos);
  }
}

TEST(CommandLine, RunWordsStartTheAgent) {
  // Without a configuration file the agent ends with the numbered fatal error: proof that it ran.
  const std::string tmp = testing::TempDir();
  // No argument at all and the unknown word "stat" both start the agent, just as "start" and "s"
  // do.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"start"}, {"s"}, {"stat"}}) {
    SCOPED_TRACE(args.empty() ? "<none>" : args[0]);
    args.insert(args.begin(), VORNALT_AGENT_BIN);
    auto r = run_program(args, tmp);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("ERROR: Error: KVT-E10007 - The configuration YAML file is malformed or missing.\n"),
              std::string::npos)
        << r.err;
  }
}

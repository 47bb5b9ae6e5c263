#include "support/leftovers.hpp"
#include "support/test_tls.hpp"

#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  // Before any thread exists: it forks the process that removes what the tests leave.
  test_support::start_leftover_removal();
  // Before any TLS client context exists: every client in the tests trusts the test CA.
  test_support::test_ca();
  return RUN_ALL_TESTS();
}

// The program-logs supervisor's reaction to the connection mode and the refresh flag:
// which lines it writes, in which order, and when it starts a new program-logs task.
// The Docker daemon is unreachable, so every program-logs task ends on its own at once
// (after its two lines), which shows that an ended task is kept in its slot.
#include "parts/cc/cc_handler.hpp"

#include "support/log_capture.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cc = corvane::parts::cc;
namespace asio = boost::asio;
using cc::cc_global::ConnectionMode;
using corvane::platform::async::Locked;
using namespace std::chrono_literals;

namespace {

const std::string started = "INFO: Starting fetching and sending program logs for any active program channels.";
const std::string no_list = "ERROR: Could not list the containers, so didn't start program logging";
const std::string restarted = "DEBUG: Program logs task stopped gracefully and will be restarted.";
const std::string stopped = "DEBUG: Program logs task stopped gracefully.";

class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DOCKER_HOST", ("unix://" + (dir.path() / "no.sock").string()).c_str(), 1);
    strand = corvane::platform::new_strand();
    asio::co_spawn(strand, cc::cc_handler::send_program_logs(mode, nullptr, refresh),
                   asio::bind_cancellation_slot(cancel.slot(), [this](std::exception_ptr) { ended.set_value(); }));
  }
  void TearDown() override {
    asio::post(strand, [this] { cancel.emit(asio::cancellation_type::terminal); });
    EXPECT_EQ(ended.get_future().wait_for(20s), std::future_status::ready) << "the supervisor did not end";
    ::unsetenv("DOCKER_HOST");
  }

  // The messages written once `last` has appeared and a quiet spell has passed, without
  // their line feeds; the containers' error is cut to its first words.
  std::vector<std::string> after(const std::string& last) {
    EXPECT_TRUE(logs.wait_for(last, 20s)) << "no line " << last;
    return quiet();
  }
  std::vector<std::string> quiet() {
    std::this_thread::sleep_for(300ms);
    auto lines = logs.take();
    for (auto& l : lines) {
      if (l.ends_with('\n')) l.pop_back();
      if (l.starts_with(no_list)) l = no_list;
    }
    return lines;
  }

  test_support::LogCapture logs;
  test_support::TempDir dir;
  std::shared_ptr<Locked<ConnectionMode>> mode =
      std::make_shared<Locked<ConnectionMode>>(corvane::platform::io().get_executor(), ConnectionMode::Online);
  std::shared_ptr<Locked<bool>> refresh =
      std::make_shared<Locked<bool>>(corvane::platform::io().get_executor(), true);
  asio::any_io_executor strand;
  asio::cancellation_signal cancel;
  std::promise<void> ended;
};

}  // namespace

// Online: one task, kept after it ended; each clearing of the flag replaces it at once and
// sets the flag again; with no receiver left, no shutdown signal is sent or logged.
TEST_F(Supervisor, EachClearingReplacesTheTaskAndAnEndedTaskStaysInItsSlot) {
  EXPECT_EQ(after(no_list), (std::vector<std::string>{started, no_list}));
  EXPECT_TRUE(quiet().empty());
  for (int round = 0; round < 3; ++round) {
    test_support::run_async(refresh->set(false));
    EXPECT_EQ(after(no_list), (std::vector<std::string>{restarted, started, no_list})) << "round " << round;
    EXPECT_TRUE(test_support::run_async(refresh->get()));
    EXPECT_TRUE(quiet().empty()) << "round " << round;
  }
}

// Autonomous stops the set and nothing starts while autonomous, however the flag moves;
// the first online pass afterwards starts a new task.
TEST_F(Supervisor, AutonomousModeStopsTheSetAndOnlineStartsItAgain) {
  EXPECT_EQ(after(no_list), (std::vector<std::string>{started, no_list}));
  test_support::run_async(mode->set(ConnectionMode::Autonomous));
  EXPECT_EQ(after(stopped), (std::vector<std::string>{stopped}));
  test_support::run_async(refresh->set(false));
  EXPECT_TRUE(quiet().empty());
  EXPECT_FALSE(test_support::run_async(refresh->get()));
  test_support::run_async(mode->set(ConnectionMode::Online));
  EXPECT_EQ(after(no_list), (std::vector<std::string>{started, no_list}));
  EXPECT_TRUE(test_support::run_async(refresh->get()));
}

// While another task holds the mode, a clearing of the flag waits for it; the restart
// follows its release. A mode written and put back under one hold changes nothing.
TEST_F(Supervisor, AHeldModeHoldsTheRestartBack) {
  EXPECT_EQ(after(no_list), (std::vector<std::string>{started, no_list}));
  using Guard = Locked<ConnectionMode>::Guard;
  auto held = test_support::run_async(
      [](std::shared_ptr<Locked<ConnectionMode>> m) -> asio::awaitable<std::optional<Guard>> {
        co_return co_await m->lock();
      }(mode));
  **held = ConnectionMode::Autonomous;
  test_support::run_async(refresh->set(false));
  **held = ConnectionMode::Online;
  EXPECT_TRUE(quiet().empty());
  held->unlock();
  EXPECT_EQ(after(no_list), (std::vector<std::string>{restarted, started, no_list}));
  EXPECT_TRUE(quiet().empty());
}

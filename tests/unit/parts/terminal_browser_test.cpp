// A remote shell session end to end below the broker: the browser side written apart
// in Python (envelopes, app frames, dissononce as Noise initiator, tokens signed as
// the cloud signs them) against run_tunnel with the agent's token verifier.
#include "parts/terminal_cap.hpp"
#include "parts/terminal_identity.hpp"
#include "platform/text.hpp"
#include "terminal/async_support.hpp"
#include "terminal/manager.hpp"

#include "settings.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using corvane::parts::terminal_identity::from_hex;
using corvane::platform::text::to_hex;

// Each envelope crosses the pipes as one line of hex text, and a line reading done from the script
// ends the exchange. The test passes only if that line arrives, the tunnel ends without an error
// and the script exits with 0.
TEST(TerminalBrowser, PythonBrowserRunsAShellSessionThroughRunTunnel) {
  const std::string secret = "agent-secret-for-the-browser-test";
  auto keys = terminal::generate_keypair();
  ASSERT_TRUE(keys);
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  const std::string script = std::string(VORNALT_SOURCE_DIR) + "/tests/tools/terminal_browser.py";
  const std::string pub = to_hex(keys->public_key);
  const std::string label(corvane::settings::cap_hkdf_label);
  const pid_t pid = ::fork();
  // The strings are built before the fork, so the child only calls dup2, execl and _exit. dup2
  // leaves close-on-exec off on descriptors 0 and 1, while the original pipe ends close at exec.
  // If the script kept a copy of the write end of its own stdin, it would never see end of file
  // there.
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::execl("/usr/bin/python3", "python3", script.c_str(), pub.c_str(), secret.c_str(), label.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);

  bool done = false;
  terminal_test::run_coroutine([&](asio::io_context& io) -> asio::awaitable<void> {
    auto inbound = std::make_shared<terminal::EnvelopeChannel>(io.get_executor(), terminal::envelope_channel_capacity);
    auto outbound = std::make_shared<terminal::EnvelopeChannel>(io.get_executor(), terminal::envelope_channel_capacity);
    terminal::TerminalConfig config;
    config.shell = {"/bin/sh"};
    config.cwd = "/";
    // Stays empty while the tunnel runs, which tells a tunnel that is still running from one that
    // ended with an error.
    std::optional<std::expected<void, terminal::TunnelError>> result;
    asio::co_spawn(io,
                   terminal::run_tunnel(config, keys->private_key,
                                        corvane::parts::terminal_cap::HmacCapVerifier::from_agent_secret(secret),
                                        inbound, outbound),
                   [&](std::exception_ptr, std::expected<void, terminal::TunnelError> r) { result = std::move(r); });
    asio::posix::stream_descriptor child_out(io, from_child[0]), child_in(io, to_child[1]);

    auto from_browser = [&]() -> asio::awaitable<void> {
      std::string buf;
      for (;;) {
        auto [ec, n] = co_await asio::async_read_until(child_out, asio::dynamic_buffer(buf), '\n',
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        const std::string line = buf.substr(0, n - 1);
        // async_read_until may read past the newline, and n counts up to and including it. With
        // ab12, a newline and do in buf, n is 5, line is ab12 and do stays for the next round.
        buf.erase(0, n);
        if (line == "done") {
          done = true;
          co_return;
        }
        auto bytes = from_hex(line);
        EXPECT_TRUE(bytes) << line;
        if (!bytes) co_return;
        co_await inbound->push(std::move(*bytes));
      }
    };
    auto to_browser = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto received = co_await outbound->pop();
        if (!received) co_return;
        std::string line = to_hex(*received) + "\n";
        auto [ec, n] = co_await asio::async_write(child_in, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
      }
    };
    asio::steady_timer limit(io, std::chrono::seconds(60));
    // The first of the three to finish cancels the others, so a script that hangs holds the test
    // here for 60 seconds at most.
    co_await (from_browser() || to_browser() || limit.async_wait(asio::use_awaitable));
    terminal::close_channel(*inbound);
    // With inbound closed, the tunnel gets up to 2000 waits of 10 ms, about 20 seconds, to finish
    // and fill result.
    for (int i = 0; i < 2000 && !result; ++i) {
      asio::steady_timer t(io, std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(result && *result);
  });
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(done);
  // If python3 cannot be started the child exits with 127, which the message shows as the raw wait
  // status 32512.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "browser exit status " << status;
}

#include "terminal/pty.hpp"

#include "terminal/async_support.hpp"
#include "terminal/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <mutex>

using namespace terminal;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using ServeResult = std::expected<void, TerminalServeError>;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The manager's side of one session stream, as the tunnel manager drives it.
struct ManagerSide {
  SessionStream& s;
  std::string output;
  std::vector<std::size_t> frame_sizes;
  bool ended = false;

  asio::awaitable<void> open() {
    const std::array<std::uint8_t, 2> opening{0, 1};
    co_await asio::async_write(s, asio::buffer(opening), asio::use_awaitable);
  }
  asio::awaitable<void> send(std::string_view input) {
    EXPECT_TRUE(co_await write_frame(s, TerminalFrame::make_data(text(input))));
  }
  // Collects shell output until it holds `needle` or the stream ends; bounded in time.
  asio::awaitable<bool> read_until(std::string_view needle, std::size_t from = 0) {
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(30));
    auto reading = [&]() -> asio::awaitable<bool> {
      while (output.find(needle, from) == std::string::npos) {
        auto f = co_await read_frame(s);
        if (!f) {
          ended = true;
          co_return false;
        }
        EXPECT_EQ(f->kind, TerminalFrame::Kind::Data);
        output.append(f->data.begin(), f->data.end());
        frame_sizes.push_back(f->data.size());
      }
      co_return true;
    };
    auto r = co_await (reading() || limit.async_wait(asio::use_awaitable));
    co_return r.index() == 0 && std::get<0>(r);
  }
  // Reads until the stream ends; false if it does not end in time.
  asio::awaitable<bool> read_to_end() {
    co_await read_until(std::string(1, '\0') + "never");
    co_return ended;
  }
};

// Runs a session against `argv` with `script` as the manager's side.
template <class Script>
ServeResult serve_with(std::vector<std::string> argv, std::string cwd, Script script) {
  std::optional<ServeResult> result;
  terminal_test::run_coroutine([&](asio::io_context& io) -> asio::awaitable<void> {
    SessionStream mgr(io), pty(io);
    connect_pair(mgr, pty);
    ManagerSide side{mgr};
    auto serving = [&]() -> asio::awaitable<void> {
      result = co_await serve_terminal_connection_with(pty, pty, argv, cwd);
      pty.close();
    };
    co_await (serving() && script(side));
  });
  return result ? std::move(*result) : std::unexpected(TerminalServeError::io(std::make_error_code(std::errc::timed_out)));
}

}  // namespace

TEST(PtyServer, EchoResizeEnvironmentAndExitEndWithSuccessAfterTheLastOutput) {
  // A descriptor the agent holds without close-on-exec must not reach the shell.
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);
  const std::string leak_fd = std::to_string(leak[0]);
  std::string tail;
  auto r = serve_with({"/bin/sh"}, "/tmp", [&](ManagerSide& m) -> asio::awaitable<void> {
    co_await m.open();
    // The arguments are columns, then rows, whereas stty size prints rows first, hence the "40
    // 100" awaited below.
    EXPECT_TRUE(co_await write_frame(m.s, TerminalFrame::make_resize(100, 40)));
    co_await m.send("echo mark$((40+2))\n");
    EXPECT_TRUE(co_await m.read_until("mark42"));
    co_await m.send("stty size; echo T=$TERM H=$HOME; pwd\n");
    EXPECT_TRUE(co_await m.read_until("40 100"));
    EXPECT_TRUE(co_await m.read_until("T=xterm-256color H=/root"));
    // Looks for the descriptor's number under the shell's own /proc entry. The $((0)) keeps the
    // echoed command from containing LEAKED0 or CLEAN0 itself.
    co_await m.send("[ -e /proc/$$/fd/" + leak_fd + " ] && echo LEAKED$((0)) || echo CLEAN$((0))\n");
    EXPECT_TRUE(co_await m.read_until("CLEAN0"));
    // Exits right after printing, so the check on the tail shows that final output is delivered
    // before the stream ends. The echoed command holds last%s, not last-line.
    co_await m.send("printf 'last%s\\n' -line; exit\n");
    EXPECT_TRUE(co_await m.read_to_end());
    tail = m.output;
  });
  ::close(leak[0]);
  ::close(leak[1]);
  EXPECT_TRUE(r) << r.error().display();
  EXPECT_NE(tail.find("/tmp"), std::string::npos);
  EXPECT_NE(tail.find("last-line"), std::string::npos);
  EXPECT_EQ(tail.find("LEAKED0"), std::string::npos);
}

// The shell-bound direction is read through a buffer: frames packed into one write, a
// frame split over several writes and a frame larger than one read all reach the shell
// whole and in order.
TEST(PtyServer, InputFramesPackedSplitOrLargerThanAReadArriveInOrder) {
  const auto wire = [](const TerminalFrame& f) { return *encode_terminal_frame(f); };
  const auto write_bytes = [](SessionStream& s, const Bytes& b) -> asio::awaitable<void> {
    co_await asio::async_write(s, asio::buffer(b), asio::use_awaitable);
  };
  auto r = serve_with({"/bin/sh"}, "/", [&](ManagerSide& m) -> asio::awaitable<void> {
    co_await m.open();
    // Non-canonical, so that the terminal passes a line longer than its own buffer; the
    // frame goes once head reads, as the shell would otherwise take bytes of it.
    co_await m.send("stty -icanon -echo; echo GO$((1)); head -c 150000 | wc -c; echo END$((1+1))\n");
    EXPECT_TRUE(co_await m.read_until("GO1"));
    // One frame of 150,000 bytes, more than one read's room, written in three pieces.
    const Bytes big = wire(TerminalFrame::make_data(Bytes(150000, 'k')));
    const std::size_t third = big.size() / 3;
    co_await write_bytes(m.s, Bytes(big.begin(), big.begin() + 3));  // inside the length
    co_await write_bytes(m.s, Bytes(big.begin() + 3, big.begin() + third));
    co_await write_bytes(m.s, Bytes(big.begin() + third, big.end()));
    EXPECT_TRUE(co_await m.read_until("150000"));
    EXPECT_TRUE(co_await m.read_until("END2"));
    // Three frames in one write: a resize between two pieces of one command line.
    Bytes packed = wire(TerminalFrame::make_data(text("echo A$((1)); st")));
    const Bytes resize = wire(TerminalFrame::make_resize(120, 50));
    const Bytes rest = wire(TerminalFrame::make_data(text("ty size; echo Z$((9))\n")));
    packed.insert(packed.end(), resize.begin(), resize.end());
    packed.insert(packed.end(), rest.begin(), rest.end());
    co_await write_bytes(m.s, packed);
    EXPECT_TRUE(co_await m.read_until("A1"));
    EXPECT_TRUE(co_await m.read_until("50 120"));
    EXPECT_TRUE(co_await m.read_until("Z9"));
    co_await m.send("exit\n");
    EXPECT_TRUE(co_await m.read_to_end());
  });
  EXPECT_TRUE(r) << r.error().display();
}

// Output that piles up while the manager does not read leaves in bursts of reads: each
// read is still one frame of at most 8,192 bytes, and every byte arrives in order, also
// the last ones before the shell's exit.
TEST(PtyServer, PiledUpOutputArrivesWholeInOrderInFramesOfOneRead) {
  constexpr std::size_t total = 300000;
  std::string output;
  std::vector<std::size_t> frame_sizes;
  auto r = serve_with({"/bin/sh"}, "/", [&](ManagerSide& m) -> asio::awaitable<void> {
    co_await m.open();
    co_await m.send("echo S$((1)); head -c " + std::to_string(total) + " /dev/zero | tr '\\0' x; echo E$((2)); exit\n");
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_TRUE(co_await m.read_to_end());
    output = m.output;
    frame_sizes = m.frame_sizes;
  });
  EXPECT_TRUE(r) << r.error().display();
  const auto start = output.find("S1");
  const auto end = output.find("E2");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  // The line's end before it, as the terminal sends it.
  EXPECT_EQ(output.substr(start + 2, end - start - 2), "\r\n" + std::string(total, 'x'));
  for (const std::size_t n : frame_sizes) {
    EXPECT_GE(n, 1U);
    EXPECT_LE(n, shell_output_chunk);
  }
}

TEST(PtyServer, LoginBashRunsAndEndsOnExit) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no /bin/bash";
  // Without the profiles: what the machine's login scripts do is no part of the PTY server,
  // and they can stall a shell (pyenv's rehash waits 60 s on a lock a killed shell leaves).
  auto r = serve_with({"/bin/bash", "--noprofile", "-l"}, "/", [&](ManagerSide& m) -> asio::awaitable<void> {
    co_await m.open();
    co_await m.send("shopt -q login_shell && echo LOGIN-$((6*7))\n");
    EXPECT_TRUE(co_await m.read_until("LOGIN-42"));
    co_await m.send("exit\n");
    EXPECT_TRUE(co_await m.read_to_end());
  });
  EXPECT_TRUE(r) << r.error().display();
}

TEST(PtyServer, ClosingTheManagerDirectionEndsTheShell) {
  pid_t shell_pid = 0;
  auto r = serve_with({"/bin/sh"}, "/", [&](ManagerSide& m) -> asio::awaitable<void> {
    co_await m.open();
    co_await m.send("echo P$((1))ID=$$.\n");
    EXPECT_TRUE(co_await m.read_until("P1ID="));
    const auto at = m.output.find("P1ID=");
    // The digits may arrive in a later frame than the marker, so this waits for the closing dot,
    // starting at the marker to skip dots in earlier output.
    EXPECT_TRUE(co_await m.read_until(".", at));
    shell_pid = std::atoi(m.output.c_str() + at + 5);
    // Shuts down the sending direction alone; the receiving one stays open so the remaining output
    // and the end of the stream can still be read.
    m.s.shutdown(SessionStream::shutdown_send);
    EXPECT_TRUE(co_await m.read_to_end());
  });
  EXPECT_TRUE(r) << r.error().display();
  // Needed before the kill below: pid 0 would address the test's own process group, and the call
  // would succeed.
  ASSERT_GT(shell_pid, 0);
  // Serving ended only after the shell was reaped: the process is gone.
  EXPECT_NE(::kill(shell_pid, 0), 0);
}

// End of input between frames is a normal close, even when no frame was sent. Ending inside the
// opening value is an error, as the failure cases below show.
TEST(PtyServer, ClosedRightAfterTheOpeningValueEndsWithSuccess) {
  auto r = serve_with({"/bin/sh"}, "/", [&](ManagerSide& m) -> asio::awaitable<void> {
    co_await m.open();
    m.s.shutdown(SessionStream::shutdown_send);
    EXPECT_TRUE(co_await m.read_to_end());
  });
  EXPECT_TRUE(r) << r.error().display();
}

TEST(PtyServer, FailuresAreReportedAsTheirVariants) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string cwd;
    std::vector<std::uint8_t> first_bytes;  // sent before the manager closes its direction
    std::string error;
  };
  const std::vector<Case> cases{
      {"missing program", {"/nonexistent/shell"}, "/", {0, 1}, "failed to spawn shell: No such file or directory"},
      {"missing working directory", {"/bin/sh"}, "/nonexistent-dir", {0, 1},
       "failed to spawn shell: No such file or directory"},
      {"empty command line", {}, "/", {0, 1}, "failed to spawn shell: Invalid argument"},
      {"one byte of the opening value", {"/bin/sh"}, "/", {0}, "terminal frame: i/o error: End of file"},
      {"bad frame kind", {"/bin/sh"}, "/", {0, 1, 0, 0, 0, 1, 7}, "terminal frame: unknown terminal frame kind 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = serve_with(c.argv, c.cwd, [&](ManagerSide& m) -> asio::awaitable<void> {
      // Writes raw bytes instead of using the frame helpers, so that a cut-off opening value and
      // an unknown frame kind can be sent.
      co_await asio::async_write(m.s, asio::buffer(c.first_bytes), asio::use_awaitable);
      m.s.shutdown(SessionStream::shutdown_send);
      co_await m.read_to_end();
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
  }
}

TEST(PtyServer, TaskLogsAFailureWithSessionIdAndProgram) {
  std::mutex m;
  std::vector<std::string> lines;
  log::set_sink([&](log::Level level, std::string_view target, std::string_view msg) {
    std::lock_guard lock(m);
    lines.push_back(fmt::format("{}|{}|{}", static_cast<int>(level), target, msg));
  });
  terminal_test::run_coroutine([&](asio::io_context& io) -> asio::awaitable<void> {
    SessionStream mgr(io), pty(io);
    connect_pair(mgr, pty);
    const std::array<std::uint8_t, 2> opening{0, 1};
    co_await asio::async_write(mgr, asio::buffer(opening), asio::use_awaitable);
    Bytes sid1{0x73, 0xff, 0x31};
    std::vector<std::string> missing;
    missing.emplace_back("/nonexistent/shell");
    co_await run_pty_server(sid1, missing, std::string("/"), std::move(pty));
    // The server closed its end: the manager sees the end of the stream.
    auto f = co_await read_frame(mgr);
    EXPECT_TRUE(!f && f.error().is_eof());
    Bytes sid2{0x73, 0x32};
    co_await run_pty_server(sid2, std::vector<std::string>{}, std::string("/"), SessionStream(io));
  });
  log::set_sink({});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "1|terminal::manager|terminal session s\xEF\xBF\xBD" "1: shell '/nonexistent/shell' failed: failed to spawn "
            "shell: No such file or directory");
  EXPECT_TRUE(lines[1].starts_with("1|terminal::manager|terminal session s2: shell '<none>' failed: terminal frame: "))
      << lines[1];
}

TEST(PtyOps, OpenPtyAndWindowSize) {
  auto p = open_pty(132, 50);
  ASSERT_TRUE(p);
  winsize ws{};
  ASSERT_EQ(::ioctl(p->slave, TIOCGWINSZ, &ws), 0);
  EXPECT_EQ(ws.ws_col, 132);
  EXPECT_EQ(ws.ws_row, 50);
  // Set through the master and read back through the slave, which shows that both descriptors
  // belong to the same terminal.
  EXPECT_EQ(set_winsize(p->master, 90, 30), 0);
  ASSERT_EQ(::ioctl(p->slave, TIOCGWINSZ, &ws), 0);
  EXPECT_EQ(ws.ws_col, 90);
  EXPECT_EQ(ws.ws_row, 30);
  // Close-on-exec keeps the master from being inherited by a program that is started later.
  EXPECT_NE(::fcntl(p->master, F_GETFD) & FD_CLOEXEC, 0);
  ::close(p->master);
  ::close(p->slave);
  EXPECT_NE(set_winsize(-1, 1, 1), 0);
}

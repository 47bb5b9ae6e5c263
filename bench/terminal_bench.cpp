// Throughput of the terminal library: Noise transport (16 KiB messages) and shell
// output through run_tunnel against the same output through a bare PTY; keystroke
// round trips (a key to its echo) through both.
//   terminal_bench noise [SECONDS]
//   terminal_bench shell FILE
//   terminal_bench keys [COUNT]
#include "terminal/manager.hpp"
#include "terminal/noise.hpp"
#include "terminal/pty.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

using namespace terminal;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::pair<NoiseSession, NoiseSession> pair() {
  auto kp = *generate_keypair();
  auto resp = *ResponderHandshake::create(kp.private_key);
  auto init = *InitiatorHandshake::create(kp.public_key);
  (void)resp.read_initiator_msg(*init.write_first_msg());
  (void)init.read_response_msg(*resp.write_response_msg());
  return {*std::move(resp).into_transport(), *std::move(init).into_transport()};
}

// Seal and open as the tunnel does them: each into a buffer reused from message to message.
int bench_noise(double secs) {
  auto [agent, browser] = pair();
  const Bytes msg(16384, 0x5a);
  Bytes sealed(msg.size() + noise_tag_len);
  std::size_t n = 0;
  auto t0 = Clock::now();
  while (seconds_since(t0) < secs) {
    for (int i = 0; i < 256; ++i) (void)agent.seal_to(msg, sealed);
    n += 256;
  }
  const double seal_mbs = n * msg.size() / seconds_since(t0) / 1e6;
  // Open needs ciphertexts in order: seal a batch on the browser side first, as fresh
  // in the cache as a message just read from the socket.
  std::vector<Bytes> batch(16, Bytes(msg.size() + noise_tag_len));
  Bytes opened_msg(msg.size());
  std::size_t opened = 0;
  double spent = 0;
  while (spent < secs) {
    for (auto& c : batch) (void)browser.seal_to(msg, c);
    const auto start = Clock::now();
    for (const auto& c : batch) (void)agent.open_to(c, opened_msg);
    spent += seconds_since(start);
    opened += batch.size();
  }
  const double open_mbs = opened * msg.size() / spent / 1e6;
  fmt::print("noise seal 16KiB: {:.1f} MB/s\nnoise open 16KiB: {:.1f} MB/s\n", seal_mbs, open_mbs);
  return 0;
}

struct AcceptAll : CapVerifier {
  bool verify(BytesView, BytesView) override { return true; }
  std::optional<std::string> identity_of(BytesView) override { return std::nullopt; }
};

// The file through a bare PTY: `cat FILE` on a PTY, read until the end.
double bare_pty(const std::string& file, std::size_t& bytes) {
  asio::io_context io;
  auto t0 = Clock::now();
  auto run = [&]() -> asio::awaitable<void> {
    auto p = *open_pty(80, 24);
    std::vector<std::string> argv;
    argv.emplace_back("/bin/cat");
    argv.push_back(file);
    auto shell = spawn_shell(argv, "/", p.slave, p.master);
    ::close(p.slave);
    auto master = *PtyMaster::create(co_await asio::this_coro::executor, p.master);
    std::vector<std::uint8_t> buf(8192);
    for (;;) {
      auto n = co_await master.read(buf);
      if (!n || *n == 0) break;
      bytes += *n;
    }
    master.close();
    co_await shell->wait(std::chrono::seconds(5));
  };
  auto f = asio::co_spawn(io, run(), asio::use_future);
  io.run();
  f.get();
  return seconds_since(t0);
}

// run_tunnel on four threads, and the browser's side of one tunnel into it.
class TunnelRig {
 public:
  TunnelRig()
      : inbound_(std::make_shared<EnvelopeChannel>(io_.get_executor(), envelope_channel_capacity)),
        outbound_(std::make_shared<EnvelopeChannel>(io_.get_executor(), envelope_channel_capacity)),
        keys_(*generate_keypair()) {
    TerminalConfig config;
    config.shell = {"/bin/sh"};
    config.cwd = "/";
    auto tunnel = run_tunnel(config, keys_.private_key, std::make_shared<AcceptAll>(), inbound_, outbound_);
    asio::co_spawn(asio::make_strand(io_), std::move(tunnel), asio::detached);
  }

  // Runs the browser's side until it ends.
  void run(asio::awaitable<void> browser) {
    auto f = asio::co_spawn(asio::make_strand(io_), std::move(browser), asio::use_future);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io_.run_for(std::chrono::minutes(5)); });
    f.get();
    io_.stop();
    for (auto& t : threads) t.join();
  }

  // The handshake, then a session `sid` opened at 80x24.
  asio::awaitable<void> open(std::uint8_t sid) {
    auto init = *InitiatorHandshake::create(keys_.public_key);
    co_await inbound_->push(encode_envelope(EnvelopeKind::Handshake, id_, 1, *init.write_first_msg()));
    auto answer = *co_await outbound_->pop();
    (void)init.read_response_msg(decode_envelope(answer)->payload);
    session_.emplace(*std::move(init).into_transport());
    sid_ = sid;
    Bytes size(6, 0);
    size[1] = 80;
    size[3] = 24;
    co_await send(AppFrameKind::Open, std::move(size));
  }

  asio::awaitable<void> send(AppFrameKind kind, Bytes payload) {
    AppFrame f;
    f.kind = kind;
    f.session_id = {sid_};
    f.payload = std::move(payload);
    Bytes env = encode_envelope(EnvelopeKind::Transport, id_, 1, *session_->seal(*AppFrame::encode(f)));
    co_await inbound_->push(std::move(env));
  }

  // The next Data frame's payload within `limit`, or nullopt.
  asio::awaitable<std::optional<Bytes>> data(std::chrono::milliseconds limit) {
    for (;;) {
      auto env = co_await outbound_->pop_for(limit);
      if (!env || !*env) co_return std::nullopt;
      auto f = AppFrame::decode(*session_->open(decode_envelope(**env)->payload));
      if (f->kind == AppFrameKind::Data) co_return std::move(f->payload);
    }
  }

  void close() { close_channel(*inbound_); }

 private:
  asio::io_context io_;
  std::shared_ptr<EnvelopeChannel> inbound_, outbound_;
  AgentKeypair keys_;
  TunnelId id_{};
  std::uint8_t sid_ = 0;
  std::optional<NoiseSession> session_;
};

// `cat FILE` in the tunnel's shell, read until the marker printed after it.
asio::awaitable<void> cat_through(TunnelRig& rig, const std::string& file, std::size_t& bytes, double& elapsed) {
  co_await rig.open('b');
  const std::string cmd = "stty -echo; cat " + file + "; printf 'Z%sZ' END\n";
  const std::string marker = "ZENDZ";
  std::string tail;
  auto t0 = Clock::now();
  co_await rig.send(AppFrameKind::Data, Bytes(cmd.begin(), cmd.end()));
  for (;;) {
    auto got = co_await rig.data(std::chrono::minutes(1));
    if (!got) break;
    bytes += got->size();
    tail.append(got->begin(), got->end());
    if (tail.find(marker) != std::string::npos) break;
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
  }
  elapsed = seconds_since(t0);
  rig.close();
}

// The same file as shell output through run_tunnel and a browser-side initiator.
double through_tunnel(const std::string& file, std::size_t& bytes) {
  TunnelRig rig;
  double elapsed = 0;
  rig.run(cat_through(rig, file, bytes, elapsed));
  return elapsed;
}

int bench_shell(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    std::fprintf(stderr, "no file %s\n", file.c_str());
    return 2;
  }
  std::size_t bare_bytes = 0, tunnel_bytes = 0;
  const double bare = bare_pty(file, bare_bytes);
  const double tunnel = through_tunnel(file, tunnel_bytes);
  fmt::print("bare pty: {} bytes in {:.2f} s = {:.1f} MB/s\n", bare_bytes, bare, bare_bytes / bare / 1e6);
  fmt::print("run_tunnel: {} bytes in {:.2f} s = {:.1f} MB/s\n", tunnel_bytes, tunnel, tunnel_bytes / tunnel / 1e6);
  fmt::print("run_tunnel / bare pty: {:.2f}\n", (tunnel_bytes / tunnel) / (bare_bytes / bare));
  return 0;
}

// Median and 99th percentile in milliseconds.
std::pair<double, double> percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))]; };
  return {at(0.5) * 1000, at(0.99) * 1000};
}

// Reads whatever the PTY master has until it stays quiet for `quiet`; true when `key` came.
bool read_master(int fd, std::chrono::milliseconds quiet, char key = 0) {
  char buf[4096];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(quiet.count())) != 1) return false;
    const auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    if (key && std::find(buf, buf + n, key) != buf + n) return true;
  }
}

// A key written to the master of a PTY whose shell waits for input comes back as the
// line discipline's echo.
std::vector<double> bare_pty_keys(int count) {
  auto p = *open_pty(80, 24);
  std::vector<std::string> argv{"/bin/sh"};
  auto shell = spawn_shell(argv, "/", p.slave, p.master);
  ::close(p.slave);
  read_master(p.master, std::chrono::milliseconds(300));  // the prompt
  std::vector<double> rtts;
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    if (::write(p.master, "x", 1) != 1 || !read_master(p.master, std::chrono::milliseconds(5000), 'x')) break;
    rtts.push_back(seconds_since(t0));
  }
  ::close(p.master);
  return rtts;
}

// Each key as a Data frame, timed to the frame carrying its echo.
asio::awaitable<void> keys_through(TunnelRig& rig, int count, std::vector<double>& rtts) {
  co_await rig.open('k');
  while (co_await rig.data(std::chrono::milliseconds(300))) {
  }
  for (int i = 0; i < count; ++i) {
    Bytes key{'x'};
    const auto t0 = Clock::now();
    co_await rig.send(AppFrameKind::Data, std::move(key));
    bool echoed = false;
    while (!echoed) {
      auto got = co_await rig.data(std::chrono::milliseconds(5000));
      if (!got) co_return;
      echoed = std::find(got->begin(), got->end(), 'x') != got->end();
    }
    rtts.push_back(seconds_since(t0));
  }
  rig.close();
}

// The same keys through run_tunnel.
std::vector<double> tunnel_keys(int count) {
  TunnelRig rig;
  std::vector<double> rtts;
  rig.run(keys_through(rig, count, rtts));
  return rtts;
}

int bench_keys(int count) {
  const auto bare = percentiles(bare_pty_keys(count));
  const auto tunnel = percentiles(tunnel_keys(count));
  fmt::print("bare pty keys: median {:.3f} ms, p99 {:.3f} ms\n", bare.first, bare.second);
  fmt::print("run_tunnel keys: median {:.3f} ms, p99 {:.3f} ms\n", tunnel.first, tunnel.second);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "noise") return bench_noise(argc > 2 ? std::atof(argv[2]) : 3.0);
  if (what == "shell" && argc > 2) return bench_shell(argv[2]);
  if (what == "keys") return bench_keys(argc > 2 ? std::atoi(argv[2]) : 500);
  std::fprintf(stderr, "usage: %s noise [SECONDS] | shell FILE | keys [COUNT]\n", argv[0]);
  return 2;
}

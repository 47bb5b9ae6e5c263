// The local web server as a client meets it: the real server and router in one process
// for the whole run, a stand-in Docker daemon behind /apps, and each input sent as raw
// bytes over loopback connections. Every connection must be answered and closed soon after
// its client has sent everything and shut down its side; one that the server holds open
// without an end is a stall, reported as a crash with the input kept.
//
// Input: the stand-in daemon's reply (up to the first NUL), then up to six client
// streams separated by NUL, each sent over a connection of its own, all at once.
// The router reads the device's configuration from "config/default.yml" in the working
// directory, so the target works in a scratch folder of its own: give it absolute paths
// for its corpus and findings (fuzz/run.sh does). Each closed client leaves a local port
// in TIME_WAIT: a long run belongs in a network namespace of its own (bench/fuzz.sh).
#include "fuzz_support.hpp"
#include "parts/cc/cc_global.hpp"
#include "platform/http_server.hpp"
#include "platform/runtime.hpp"
#include "web_server/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace hs = corvane::platform::http_server;
using Clock = std::chrono::steady_clock;

namespace {

// Longest an exchange may take once the client has sent everything: the server's own
// bounds for a client that has shut down its side are far below it (a linger of 2 s).
constexpr auto stall_limit = std::chrono::seconds(8);
constexpr std::size_t max_streams = 6;

// The stand-in daemon: reads a request head, writes the reply of the current input, closes.
class Daemon {
 public:
  explicit Daemon(const std::filesystem::path& dir) : path_((dir / "docker.sock").string()) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
      std::abort();
    std::thread([this] { loop(); }).detach();
  }
  const std::string& path() const { return path_; }
  void set_reply(std::string_view reply) {
    std::lock_guard g(m_);
    reply_ = reply;
  }

 private:
  void loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string reply;
      {
        std::lock_guard g(m_);
        reply = reply_;
      }
      std::thread([fd, reply = std::move(reply)] { serve(fd, reply); }).detach();
    }
  }
  static void serve(int fd, std::string_view reply) {
    std::string in;
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (in.find("\r\n\r\n") == std::string::npos && Clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    while (!reply.empty()) {
      const ssize_t n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      reply.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  }

  std::string path_;
  int listen_fd_ = -1;
  std::mutex m_;
  std::string reply_;
};

struct World {
  Daemon* daemon = nullptr;
  std::uint16_t port = 0;
};

World& world() {
  static World w = [] {
    fuzz::quiet_logs();
    const auto dir = fuzz::make_scratch_dir("web-server");
    std::filesystem::create_directories(dir / "config");
    if (FILE* f = std::fopen((dir / "config" / "default.yml").c_str(), "w")) {
      std::fputs("agent_id: fuzz\nagent_secret: fuzz\ndevice_name: Fuzz\n", f);
      std::fclose(f);
    }
    std::filesystem::current_path(dir);
    ::setenv("VORNALT_ASSETS_DIR", (dir / "assets").c_str(), 1);
    std::filesystem::create_directories(dir / "assets");
    World out;
    out.daemon = new Daemon(dir);
    ::setenv("DOCKER_HOST", ("unix://" + out.daemon->path()).c_str(), 1);
    auto mode = std::make_shared<corvane::platform::async::Locked<corvane::parts::cc::cc_global::ConnectionMode>>(
        corvane::platform::new_strand(), corvane::parts::cc::cc_global::ConnectionMode::Online);
    auto handler = [mode](hs::Request req) { return corvane::web_server::WebServer::handle_request(std::move(req), mode); };
    auto bound = std::make_shared<std::promise<std::uint16_t>>();
    hs::Options o;
    // A small table, so that the inputs also reach a full one.
    o.max_connections = 4;
    o.on_listening = [bound](std::uint16_t p) { bound->set_value(p); };
    asio::co_spawn(corvane::platform::new_strand(), hs::serve("127.0.0.1", 0, handler, std::move(o)),
                   [](std::exception_ptr, hs::ServeError e) {
                     std::fprintf(stderr, "web server ended: %s\n", e.text.c_str());
                     std::abort();
                   });
    auto f = bound->get_future();
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) std::abort();
    out.port = f.get();
    return out;
  }();
  return w;
}

// One client connection: everything sent, its side shut down, then read to the end.
struct Conn {
  int fd = -1;
  std::string_view out;
  bool done = false;
};

// A non-blocking connection; the connect is waited for here, so that no signal (the
// fuzzer's own timer) interrupts it halfway.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    std::perror("connecting to the web server");
    std::abort();
  }
  pollfd p{fd, POLLOUT, 0};
  const auto until = Clock::now() + stall_limit;
  while (::poll(&p, 1, 100) <= 0)
    if (Clock::now() > until) {
      std::fprintf(stderr, "the web server took no connection in %lld s\n", static_cast<long long>(stall_limit.count()));
      std::abort();
    }
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0) {
    errno = error;
    std::perror("connecting to the web server");
    std::abort();
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& w = world();
  auto [reply, rest] = fuzz::split_nul(fuzz::text_of(data, size));
  w.daemon->set_reply(reply);
  std::vector<Conn> conns;
  while (!rest.empty() && conns.size() < max_streams) {
    auto [stream, after] = fuzz::split_nul(rest);
    rest = after;
    // A client that sends nothing is taken only after the listener's accept deferral.
    if (!stream.empty()) conns.push_back(Conn{connect_to(w.port), stream});
  }
  const auto until = Clock::now() + stall_limit;
  std::vector<pollfd> polls;
  for (;;) {
    polls.clear();
    for (auto& c : conns)
      if (!c.done) polls.push_back(pollfd{c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
    if (polls.empty()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) {
      std::fprintf(stderr, "the web server held %zu connection(s) open past %lld s\n", polls.size(),
                   static_cast<long long>(stall_limit.count()));
      std::abort();
    }
    ::poll(polls.data(), polls.size(), static_cast<int>(left));
    for (auto& c : conns) {
      if (c.done) continue;
      if (!c.out.empty()) {
        const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n > 0) c.out.remove_prefix(static_cast<std::size_t>(n));
        if (n < 0 && errno != EAGAIN && errno != EINTR) c.out = {};
        if (c.out.empty()) ::shutdown(c.fd, SHUT_WR);
      }
      char buf[65536];
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) c.done = true;
    }
  }
  for (auto& c : conns) ::close(c.fd);
  return 0;
}

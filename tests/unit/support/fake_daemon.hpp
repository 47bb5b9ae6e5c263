#pragma once
// A stand-in daemon on a Unix socket in a temporary folder: it records each request
// and answers it with whatever the test's serve function writes. Only for feeding a
// client replies that a real daemon never sends.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

// One frame of a multiplexed container log: the stream type, three zero bytes, the
// payload's length as a 32-bit big-endian number, then the payload.
inline std::string log_frame(unsigned char type, std::string_view payload) {
  std::string f(8, '\0');
  f[0] = static_cast<char>(type);
  const auto n = static_cast<std::uint32_t>(payload.size());
  f[4] = static_cast<char>(n >> 24);
  f[5] = static_cast<char>(n >> 16);
  f[6] = static_cast<char>(n >> 8);
  f[7] = static_cast<char>(n);
  return f + std::string(payload);
}

class FakeDaemon {
 public:
  // serve(fd, request) writes the reply; the connection is closed when it returns.
  // `stopping()` tells a long-running serve function to give up.
  using Serve = std::function<void(int fd, const std::string& request, const FakeDaemon& self)>;

  explicit FakeDaemon(Serve serve) : serve_(std::move(serve)) {
    char tmpl[] = "/tmp/vornalt-fake-daemon.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/docker.sock";
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeDaemon() {
    stop_ = true;
    thread_.join();
    for (auto& t : workers_) t.join();
    ::close(listen_fd_);
    std::filesystem::remove_all(dir_);
  }

  const std::string& path() const { return path_; }
  bool stopping() const { return stop_; }
  std::vector<std::string> requests() const {
    std::lock_guard l(m_);
    return requests_;
  }

  // Writes all of `bytes`; false once the peer has gone.
  static bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      workers_.emplace_back([this, fd] {
        std::string req = read_request(fd);
        {
          std::lock_guard l(m_);
          requests_.push_back(req);
        }
        serve_(fd, req, *this);
        ::close(fd);
      });
    }
  }

  std::string read_request(int fd) {
    std::string req;
    char buf[4096];
    std::size_t want = std::string::npos;
    for (int rounds = 0; rounds < 1000 && !stop_; ++rounds) {
      if (want != std::string::npos && req.size() >= want) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
      if (want == std::string::npos)
        if (auto end = req.find("\r\n\r\n"); end != std::string::npos) {
          std::size_t length = 0;
          if (auto cl = req.find("Content-Length: "); cl != std::string::npos && cl < end)
            length = std::strtoul(req.c_str() + cl + 16, nullptr, 10);
          want = end + 4 + length;
        }
    }
    return req;
  }

  Serve serve_;
  std::string dir_, path_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
  mutable std::mutex m_;
  std::vector<std::string> requests_;
};

}  // namespace test_support

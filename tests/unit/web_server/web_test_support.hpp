#pragma once
// Helpers for the web server and assets tests: running a coroutine to completion,
// scripted request bodies, image headers, and a scratch assets directory.
#include "platform/http_server.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace web_test {

namespace asio = boost::asio;
namespace hs = corvane::platform::http_server;

// How long `run` waits: well above every bound the operations run here wait through
// (an upload's 30 s chunk limit, the tests' own 20 s reads), on a loaded machine.
inline constexpr auto run_limit = std::chrono::minutes(3);

// The result of a future that `run` waits on, or a failure of the test when it is not
// ready within the limit (the operation is left running: it cannot be taken back).
template <class T>
T ready_within_limit(std::future<T> f) {
  if (f.wait_for(run_limit) != std::future_status::ready)
    throw std::runtime_error("web_test::run: the operation did not end within 3 minutes");
  return f.get();
}

// Runs an awaitable on a strand of the runtime and waits for its result.
template <class T>
T run(asio::awaitable<T> op) {
  return ready_within_limit(asio::co_spawn(corvane::platform::new_strand(), std::move(op), asio::use_future));
}
inline void run(asio::awaitable<void> op) {
  ready_within_limit(asio::co_spawn(corvane::platform::new_strand(), std::move(op), asio::use_future));
}

// A request body that hands out prepared events, then the end.
class ScriptedBody : public hs::BodyReader {
 public:
  explicit ScriptedBody(std::vector<hs::BodyChunk> events = {}) : events_(events.begin(), events.end()) {}
  static std::shared_ptr<ScriptedBody> of(std::vector<std::string> pieces) {
    std::vector<hs::BodyChunk> ev;
    for (auto& p : pieces) ev.push_back({hs::BodyChunk::Kind::Data, std::move(p), {}});
    return std::make_shared<ScriptedBody>(std::move(ev));
  }
  asio::awaitable<hs::BodyChunk> next(std::chrono::steady_clock::duration) override {
    ++reads;
    if (events_.empty()) co_return hs::BodyChunk{hs::BodyChunk::Kind::End, {}, {}};
    auto e = std::move(events_.front());
    events_.pop_front();
    co_return e;
  }
  int reads = 0;

 private:
  std::deque<hs::BodyChunk> events_;
};

inline hs::Request request(std::string method, std::string target, std::vector<hs::Header> headers = {},
                           std::shared_ptr<hs::BodyReader> body = nullptr) {
  hs::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.body = body ? std::move(body) : std::make_shared<ScriptedBody>();
  return r;
}

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The first 33 octets of a PNG with the given sides, padded to `size` octets.
inline std::string png(std::uint32_t w, std::uint32_t h, size_t size = 33) {
  std::string b = std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) +
                  std::string("\x08\x06\x00\x00\x00", 5) + "CRC!";
  if (b.size() < size) b.append(size - b.size(), '\0');
  return b;
}

// A JPEG start followed by an APP0 segment and a baseline start-of-frame.
inline std::string jpeg(std::uint16_t w, std::uint16_t h) {
  std::string b = "\xff\xd8";
  b += std::string("\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
  b += std::string("\xff\xc0\x00\x11\x08", 5);
  b += static_cast<char>(h >> 8);
  b += static_cast<char>(h);
  b += static_cast<char>(w >> 8);
  b += static_cast<char>(w);
  b += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  b += "\xff\xd9";
  return b;
}

// A scratch assets directory named by VORNALT_ASSETS_DIR, and captured log lines.
class AssetsDirTest : public testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("vornalt-assets-test-" + std::to_string(::getpid()) + "-" +
           testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ::setenv("VORNALT_ASSETS_DIR", dir.c_str(), 1);
    corvane::platform::log::install(corvane::platform::log::Level::Info);
    corvane::platform::log::set_sink([this](std::string_view line) {
      std::lock_guard g(m);
      lines.emplace_back(line);
    });
  }
  void TearDown() override {
    corvane::platform::log::set_sink({});
    ::unsetenv("VORNALT_ASSETS_DIR");
    std::filesystem::remove_all(dir);
  }
  std::vector<std::string> log_lines() {
    std::lock_guard g(m);
    return lines;
  }
  bool logged(std::string_view part) {
    for (const auto& l : log_lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> upload_files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().starts_with(".upload.")) out.push_back(e.path().filename().string());
    return out;
  }

  std::filesystem::path dir;
  std::mutex m;
  std::vector<std::string> lines;
};

}  // namespace web_test

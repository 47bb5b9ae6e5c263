#pragma once
// The agent's log lines written while a test runs, from any thread; the logger's sink
// and level are put back at the end.
#include "platform/log.hpp"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

class LogCapture {
 public:
  explicit LogCapture(corvane::platform::log::Level level = corvane::platform::log::Level::Debug)
      : saved_(corvane::platform::log::global_level()) {
    corvane::platform::log::install(level);
    corvane::platform::log::set_sink([this](std::string_view line) {
      std::lock_guard lock(m_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    corvane::platform::log::set_sink({});
    corvane::platform::log::install(saved_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // A line from its level on ("INFO: text\n"), without the time stamp and the agent's name.
  static std::string message_of(std::string_view line) {
    const auto at = line.find("] ");
    return std::string(at == std::string_view::npos ? line : line.substr(at + 2));
  }

  // Whole lines as written, time stamp and line feed included.
  std::vector<std::string> lines() const {
    std::lock_guard lock(m_);
    return lines_;
  }
  // The messages written since the last take.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    std::lock_guard lock(m_);
    for (std::size_t i = taken_; i < lines_.size(); ++i) out.push_back(message_of(lines_[i]));
    taken_ = lines_.size();
    return out;
  }
  // How many lines hold `text`.
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  bool contains(std::string_view text) const { return count(text) > 0; }
  // The index of the first line holding `text`, waiting at most `limit` for it.
  std::optional<std::size_t> wait_for(std::string_view text,
                                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto all = lines();
      for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].find(text) != std::string::npos) return i;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  corvane::platform::log::Level saved_;
  mutable std::mutex m_;
  std::vector<std::string> lines_;
  std::size_t taken_ = 0;
};

}  // namespace test_support

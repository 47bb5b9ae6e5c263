#pragma once
// A stop signal: a watch value holding one boolean, with one sending side and any
// number of receivers. Dropping the sending side wakes every receiver.
#include "platform/async/channel.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace corvane::platform::async {

class StopReceiver;
class StopSender {
 public:
  // A signal whose receivers wake on the calling worker's executor (the next worker's
  // from another thread).
  StopSender();
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&&) noexcept;
  ~StopSender();

  void send(bool value);
  // Whether a receiver of this signal still exists.
  bool has_receivers() const;
  StopReceiver subscribe() const;

  struct State;

 private:
  void drop();
  std::shared_ptr<State> state_;
};

class StopReceiver {
 public:
  explicit StopReceiver(std::shared_ptr<StopSender::State> state);
  StopReceiver(const StopReceiver&);
  StopReceiver& operator=(const StopReceiver&) = delete;
  ~StopReceiver();

  // Waits for the next change: the new value, or nullopt once the sending side is gone.
  boost::asio::awaitable<std::optional<bool>> changed();
  bool value() const;

 private:
  std::shared_ptr<StopSender::State> state_;
  std::uint64_t seen_ = 0;
};

}  // namespace corvane::platform::async

/*
 * Sender and receivers share one State: a send writes its Watch, and changed() waits for a version
 * newer than the receiver last saw. The sender's end travels the same way, as a flag plus a
 * rewrite of the current value.
 */
#include "platform/async/stop.hpp"

#include "platform/runtime.hpp"

#include <atomic>

namespace corvane::platform::async {

struct StopSender::State {
  State() : value(platform::io().get_executor(), false) {}
  Watch<bool> value;
  std::atomic<bool> sender_gone{false};
  std::atomic<int> receivers{0};
};

StopSender::StopSender() : state_(std::make_shared<State>()) {}

StopSender& StopSender::operator=(StopSender&& o) noexcept {
  if (this != &o) {
    drop();
    state_ = std::move(o.state_);
  }
  return *this;
}

StopSender::~StopSender() { drop(); }

void StopSender::drop() {
  if (!state_) return;
  // Set before the write below, so a receiver woken by it finds the flag and returns nullopt, not
  // the repeated value.
  state_->sender_gone = true;
  state_->value.set(state_->value.get().first);  // wakes every receiver
  state_.reset();
}

void StopSender::send(bool value) { state_->value.set(value); }

bool StopSender::has_receivers() const { return state_ && state_->receivers.load() > 0; }

StopReceiver StopSender::subscribe() const { return StopReceiver(state_); }

// Sends made before subscribing are not reported by changed(), only by value().
StopReceiver::StopReceiver(std::shared_ptr<StopSender::State> state)
    : state_(std::move(state)), seen_(state_->value.get().second) {
  ++state_->receivers;
}

// Copying seen_ lets the copy still report a change its source has not yet consumed.
StopReceiver::StopReceiver(const StopReceiver& o) : state_(o.state_), seen_(o.seen_) { ++state_->receivers; }

StopReceiver::~StopReceiver() { --state_->receivers; }

boost::asio::awaitable<std::optional<bool>> StopReceiver::changed() {
  if (state_->sender_gone) co_return std::nullopt;
  const auto [value, version] = co_await state_->value.changed(seen_);
  seen_ = version;
  if (state_->sender_gone) co_return std::nullopt;
  co_return value;
}

bool StopReceiver::value() const { return state_->value.get().first; }

}  // namespace corvane::platform::async

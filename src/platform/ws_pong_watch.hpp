#pragma once
// Part of the web-socket client: a stream layer under Beast's web socket that tells
// when each pong frame has been written. Beast answers every ping by itself while it
// reads and says nothing of that answer's fate; this layer follows the frames in the
// bytes written through it (after the upgrade, every byte belongs to a frame) and
// calls back once the last byte of a pong has gone out.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace corvane::platform::ws_client::detail {

// Follows frames through the bytes written, in any split.
class FrameFollower {
 public:
  // Feeds the next written bytes; returns how many pong frames they completed.
  std::size_t feed(const unsigned char* p, std::size_t n) {
    std::size_t pongs = 0;
    while (n > 0) {
      if (payload_left_ > 0) {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, n));
        payload_left_ -= take;
        p += take;
        n -= take;
        if (payload_left_ == 0 && pong_) pongs += 1;
        continue;
      }
      header_[have_++] = *p++;
      --n;
      if (have_ < header_size()) continue;
      pong_ = (header_[0] & 0x0F) == 0x0A;
      payload_left_ = payload_length();
      have_ = 0;
      if (payload_left_ == 0 && pong_) pongs += 1;
    }
    return pongs;
  }

 private:
  // Bytes of the header read so far tell how long it is: 2, plus 2 or 8 of extended
  // length, plus 4 of mask.
  std::size_t header_size() const {
    if (have_ < 2) return 2;
    const unsigned len7 = header_[1] & 0x7F;
    const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    return 2 + ext + ((header_[1] & 0x80) ? 4 : 0);
  }
  std::uint64_t payload_length() const {
    const unsigned len7 = header_[1] & 0x7F;
    if (len7 < 126) return len7;
    const std::size_t ext = len7 == 126 ? 2 : 8;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < ext; ++i) v = (v << 8) | header_[2 + i];
    return v;
  }

  unsigned char header_[14] = {};
  std::size_t have_ = 0;
  std::uint64_t payload_left_ = 0;
  bool pong_ = false;
};

template <class NextLayer>
class PongWatch {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;

  template <class... Args>
  explicit PongWatch(Args&&... args) : next_(std::forward<Args>(args)...) {}

  NextLayer& next_layer() { return next_; }
  const NextLayer& next_layer() const { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  // From now on every byte written is a frame's; `on_pongs(n)` runs, on the writer's
  // completion, for each write that finished n pong frames.
  void watch(std::function<void(std::size_t)> on_pongs) {
    on_pongs_ = std::move(on_pongs);
    watching_ = true;
  }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& bufs) {
          auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
          next_.async_write_some(
              bufs, boost::asio::bind_executor(ex, [this, bufs, h = std::move(handler)](
                                                       boost::system::error_code ec, std::size_t n) mutable {
                if (watching_ && n > 0) written(bufs, n);
                std::move(h)(ec, n);
              }));
        },
        token, buffers);
  }

 private:
  template <class ConstBufferSequence>
  void written(const ConstBufferSequence& bufs, std::size_t n) {
    std::size_t pongs = 0;
    const auto prefix = boost::beast::buffers_prefix(n, bufs);
    for (auto it = boost::asio::buffer_sequence_begin(prefix); it != boost::asio::buffer_sequence_end(prefix); ++it) {
      const boost::asio::const_buffer cb(*it);
      pongs += follower_.feed(static_cast<const unsigned char*>(cb.data()), cb.size());
    }
    if (pongs > 0 && on_pongs_) on_pongs_(pongs);
  }

  NextLayer next_;
  bool watching_ = false;
  FrameFollower follower_;
  std::function<void(std::size_t)> on_pongs_;
};

// The closing handshake's end is the next layer's.
template <class NextLayer>
void teardown(boost::beast::role_type role, PongWatch<NextLayer>& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, PongWatch<NextLayer>& s, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace corvane::platform::ws_client::detail

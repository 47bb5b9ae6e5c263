#pragma once
// A client connection that is plain TCP or TLS over TCP, chosen while it runs (TLS may
// start after a proxy's CONNECT): the HTTP client's one stream, so that it writes no read
// or write twice. Beast's internals: include only from platform sources.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <optional>
#include <utility>

namespace corvane::platform {

class FlexStream {
 public:
  using Tcp = boost::beast::tcp_stream;
  using Tls = boost::beast::ssl_stream<Tcp&>;
  using executor_type = Tcp::executor_type;
  // The TCP stream beneath, also under TLS: its timer bounds every read and write.
  using next_layer_type = Tcp;

  explicit FlexStream(const boost::asio::any_io_executor& ex) : tcp_(ex) {}
  // The TLS layer holds a reference to the TCP stream.
  FlexStream(const FlexStream&) = delete;
  FlexStream& operator=(const FlexStream&) = delete;

  executor_type get_executor() noexcept { return tcp_.get_executor(); }
  Tcp& next_layer() noexcept { return tcp_; }
  const Tcp& next_layer() const noexcept { return tcp_; }

  // Every read and write from now on goes through TLS; the handshake is the caller's.
  Tls& start_tls(boost::asio::ssl::context& context) { return tls_.emplace(tcp_, context); }
  // The TLS layer, or null on a plain connection.
  Tls* tls() noexcept { return tls_ ? &*tls_ : nullptr; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (tls_)
            tls_->async_read_some(b, std::move(handler));
          else
            tcp_.async_read_some(b, std::move(handler));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (tls_)
            tls_->async_write_some(b, std::move(handler));
          else
            tcp_.async_write_some(b, std::move(handler));
        },
        token, buffers);
  }

  // A web socket's closing handshake ends with the TLS shutdown, when there is TLS.
  friend void teardown(boost::beast::role_type role, FlexStream& s, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    if (s.tls_)
      teardown(role, *s.tls_, ec);
    else
      teardown(role, s.tcp_, ec);
  }

  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, FlexStream& s, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    if (s.tls_)
      async_teardown(role, *s.tls_, std::forward<Handler>(handler));
    else
      async_teardown(role, s.tcp_, std::forward<Handler>(handler));
  }

 private:
  Tcp tcp_;
  std::optional<Tls> tls_;
};

}  // namespace corvane::platform

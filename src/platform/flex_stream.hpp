#pragma once
// A client connection that is plain TCP or TLS over TCP, chosen while it runs (TLS may
// start after a proxy's CONNECT): the one stream of the HTTP and web-socket clients, so
// that they write no read or write twice. Beast's internals: include only from platform
// sources.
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

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return on_layer(std::forward<Token>(token),
                    [buffers](auto& layer, auto handler) { layer.async_read_some(buffers, std::move(handler)); });
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return on_layer(std::forward<Token>(token),
                    [buffers](auto& layer, auto handler) { layer.async_write_some(buffers, std::move(handler)); });
  }

  // A web socket's closing handshake ends as on the layer in use: the TLS shutdown under
  // TLS, else the TCP stream's own teardown.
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
  // Starts `start(layer, handler)` on the layer in use: TLS once started, else TCP.
  template <class Token, class Start>
  auto on_layer(Token&& token, Start start) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, start](auto handler) {
          if (tls_)
            start(*tls_, std::move(handler));
          else
            start(tcp_, std::move(handler));
        },
        token);
  }

  Tcp tcp_;
  std::optional<Tls> tls_;
};

}  // namespace corvane::platform

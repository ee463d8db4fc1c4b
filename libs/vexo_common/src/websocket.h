// Connections to the rendezvous and relay servers over WebSocket, for
// networks that pass only web traffic ("allow-websocket" = "Y"): the mapping
// of a server address to its WebSocket URL, and `WebSocketStream`, a
// `Transport` that carries one message per binary WebSocket message, sealed
// with the session key like a framed TCP stream.
//
//   std::string where = websocket::check_ws("relay.example:21117");
//   if (websocket::is_ws_url(where))
//     stream = co_await websocket::connect(where, std::nullopt, timeout_ms);
//
// The connection runs directly or through the configured proxy (HTTP, HTTPS,
// SOCKS5); "wss://" runs TLS in the mode remembered for the server, else
// the built-in mode first, with the fallbacks of the TLS layer (tls.h).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexo_common/async_fwd.h"
#include "vexo_common/result.h"
#include "vexo_common/socket_addr.h"
#include "vexo_common/stream.h"
#include "vexo_common/tcp.h"

namespace vexo_common::websocket {

// The rendezvous port assumed when the server address carries none.
inline constexpr std::int32_t kRendezvousPort = 21116;

// "host:port" split into host and port (a port above 0); "[v6]:port" keeps
// the brackets; a bare IPv6 address, or anything else, gives nothing.
std::optional<std::pair<std::string, std::int32_t>> parse_host_port(std::string_view s);
// The WebSocket URL for a server address when "allow-websocket" is "Y",
// else the address unchanged. Literal addresses map to ws:// on the TCP
// port + 2 (+ 3 for the port below the rendezvous port); host names to the
// standard web port (or "websocket-port" for the configured servers) with
// "/ws/id" or "/ws/relay", over wss:// when "api-server" is https.
std::string check_ws(std::string_view addr);
// "allow-websocket" is exactly "Y".
bool allow_websocket();
bool is_ws_url(std::string_view s);
// A WebSocket stream opened over TLS ("wss://" end to end, not a plain ws://
// through a TLS proxy).
bool is_wss_stream(stream::Stream& s);

// Opens a WebSocket stream to a "ws://" or "wss://" URL within `timeout_ms`
// per attempt (see the file comment for the TLS attempts).
Task<Result<stream::Stream>> connect(std::string url, std::optional<SocketAddr> local, std::uint64_t timeout_ms);

// A stream to a rendezvous or relay server at "host:port": over WebSocket
// when check_ws maps the address to a URL, else framed TCP (both through the
// configured proxy when one is set).
Task<Result<stream::Stream>> connect_server(std::string addr, std::optional<SocketAddr> local,
                                            std::uint64_t timeout_ms);

// The server's end: reads the upgrade request from `io` (TLS already done
// when the server is wss://), accepts it and wraps the connection into a
// Stream that carries the same messages as the client's. `target` receives
// the request target ("/ws/id"). For servers of the tests and benchmarks.
Task<Result<stream::Stream>> accept(std::unique_ptr<tcp::ByteStream> io, SocketAddr local, bool over_tls,
                                    std::string* target = nullptr);

// A connected tcp::ByteStream as the lower layer of a Beast WebSocket (both
// ends: the client here, the test servers). Each write hands the whole
// buffer sequence to one gathered write of the byte stream, in place (the
// buffers stay valid until the handler runs), so a frame header and its
// payload leave together and uncopied. Closing the byte stream ends any read
// or write in progress.
class ByteLayer {
 public:
  using executor_type = boost::asio::any_io_executor;
  ByteLayer(std::unique_ptr<tcp::ByteStream> io, executor_type ex) : io_(std::move(io)), ex_(std::move(ex)) {}

  executor_type get_executor() const noexcept { return ex_; }
  tcp::ByteStream& io() { return *io_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& bufs) {
          boost::asio::mutable_buffer first;
          for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
            const boost::asio::mutable_buffer b = *it;
            if (b.size() > 0) {
              first = b;
              break;
            }
          }
          // Bytes already there are handed over without a round through a
          // new coroutine.
          if (first.size() > 0) {
            if (auto got = io_->try_read_some(std::span(static_cast<std::uint8_t*>(first.data()), first.size()))) {
              boost::system::error_code ec;
              std::size_t n = 0;
              if (!*got) ec = boost::asio::error::connection_reset;
              else if (**got == 0) ec = boost::asio::error::eof;
              else n = **got;
              auto hex = boost::asio::get_associated_executor(handler, ex_);
              boost::asio::post(hex, boost::asio::append(std::move(handler), ec, n));
              return;
            }
          }
          start(read_op(first), std::move(handler));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& bufs) {
          // Beast keeps one write in flight, so one list of parts serves.
          parts_.clear();
          for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
            const boost::asio::const_buffer b = *it;
            if (b.size() > 0) parts_.emplace_back(static_cast<const std::uint8_t*>(b.data()), b.size());
          }
          start(write_op(), std::move(handler));
        },
        token, buffers);
  }

 private:
  using Outcome = std::pair<boost::system::error_code, std::size_t>;
  Task<Outcome> read_op(boost::asio::mutable_buffer b);
  Task<Outcome> write_op();

  template <class Handler>
  void start(Task<Outcome> op, Handler handler) {
    boost::asio::co_spawn(ex_, std::move(op), [h = std::move(handler)](std::exception_ptr e, Outcome r) mutable {
      if (e) r = {boost::asio::error::connection_aborted, 0};
      auto hex = boost::asio::get_associated_executor(h);
      boost::asio::dispatch(hex, boost::asio::append(std::move(h), r.first, r.second));
    });
  }

  std::unique_ptr<tcp::ByteStream> io_;
  executor_type ex_;
  std::vector<std::span<const std::uint8_t>> parts_;
};

// Closing the layer, as Beast asks when it gives up on a connection.
inline void beast_close_socket(ByteLayer& layer) { layer.io().close(); }
// The closing handshake's end of the connection, as Beast asks of a lower layer.
void teardown(boost::beast::role_type, ByteLayer& layer, boost::system::error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type, ByteLayer& layer, Handler&& handler) {
  layer.io().close();
  boost::asio::post(layer.get_executor(), boost::asio::append(std::forward<Handler>(handler),
                                                              boost::system::error_code{}));
}

}  // namespace vexo_common::websocket

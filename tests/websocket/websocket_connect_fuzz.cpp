// libFuzzer target over what a server sends to the client's end of a
// WebSocket: the upgrade answer, then the server's frames. The client
// connects over loopback to a listener of the target's own, which reads the
// upgrade request and answers with the input: after a one-byte prelude, the
// first record (a 16-bit big-endian length and its bytes) is the answer's
// head, in which every "@@" becomes the Sec-WebSocket-Accept value the
// request asks for when the prelude's bit 4 is set; the bytes after it
// follow as they are, and then the listener closes. Messages are taken as
// the rendezvous and relay links take them, plain or (prelude's top bit)
// after a session key is set, until the stream ends or fails. Besides
// crashes and sanitizer reports it stops when a message comes out above the
// stream's size limit or more messages come out than the bytes could carry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>

#include "fuzz_setup.h"
#include "vexo_common/secure.h"
#include "vexo_common/websocket.h"

namespace vc = vexo_common;
namespace asio = boost::asio;

namespace {

struct Listener {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

Listener& listener() {
  static auto* l = new Listener;
  return *l;
}

std::string accept_value(const std::string& request) {
  const std::string name = "Sec-WebSocket-Key: ";
  const auto at = request.find(name);
  if (at == std::string::npos) return {};
  const auto end = request.find("\r\n", at);
  boost::beast::websocket::detail::sec_ws_accept_type accept;
  boost::beast::websocket::detail::make_sec_ws_accept(accept,
                                                      request.substr(at + name.size(), end - at - name.size()));
  return std::string(accept.data(), accept.size());
}

vc::Task<void> answer(std::string head, std::string rest, bool fill_accept) {
  auto [ec, sock] = co_await listener().acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    auto [e, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (e) co_return;
    request.append(buf, n);
  }
  if (fill_accept) {
    const std::string accept = accept_value(request);
    for (auto at = head.find("@@"); at != std::string::npos; at = head.find("@@", at + accept.size()))
      head.replace(at, 2, accept);
  }
  head += rest;
  (void)co_await asio::async_write(sock, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  sock.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  // The client reads to the end and closes; its close ends this read.
  (void)co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
}

vc::Task<void> take(std::size_t total, bool keyed) {
  const std::string url = "ws://127.0.0.1:" + std::to_string(listener().acceptor.local_endpoint().port()) + "/ws/id";
  auto stream = co_await vc::websocket::connect(url, std::nullopt, 10000);
  if (!stream) co_return;
  if (keyed) {
    std::uint8_t k[vc::secure::kKeyBytes];
    std::fill(std::begin(k), std::end(k), 0x11);
    if (!stream->set_key(vc::secure::SecretKey(std::span<const std::uint8_t, vc::secure::kKeyBytes>(k)), false, {}))
      std::abort();
  }
  const std::size_t limit = stream->max_frame_size();
  // Each message takes a frame header of at least two bytes.
  for (std::size_t count = 0;; ++count) {
    if (count > total / 2) std::abort();
    auto m = co_await stream->next();
    if (!m || !*m) break;
    if ((*m)->size() > limit) std::abort();
  }
  stream->close();
}

}  // namespace

// No proxy or TLS choice of the user's: a configuration of the fuzzer's own.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  norvalis_test::own_home("websocket_connect_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool fill_accept = data[0] & 0x10;
  const bool keyed = data[0] & 0x80;
  std::size_t head_len = size >= 3 ? std::min<std::size_t>(std::size_t(data[1]) << 8 | data[2], size - 3) : 0;
  const std::uint8_t* head = data + std::min<std::size_t>(size, 3);
  std::string h(reinterpret_cast<const char*>(head), head_len);
  std::string rest(reinterpret_cast<const char*>(head + head_len), data + size - (head + head_len));
  auto& l = listener();
  asio::co_spawn(l.io, answer(std::move(h), std::move(rest), fill_accept), asio::detached);
  asio::co_spawn(l.io, take(size, keyed), asio::detached);
  l.io.restart();
  l.io.run();
  return 0;
}

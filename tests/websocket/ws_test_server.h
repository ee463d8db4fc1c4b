// A WebSocket server on loopback for the WebSocket tests and benchmark
// (Beast on the io_context it is given): ws://, or wss:// with a given
// certificate (and optionally only some TLS 1.2 suites). It echoes every
// message with its type, and answers a few scripted words: "!ping" (a ping,
// then the binary message "after-ping"), "!text" (the text "hello"),
// "!close" (a close message), "!start N" (the first N bytes of a binary
// message, left unfinished) and "!finish N" (its last N bytes); `greeting`
// messages go first. With `http_answer` set it answers the upgrade request
// with those bytes instead.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <memory>
#include <string>
#include <vector>

#include "vexo_common/tcp.h"
#include "vexo_common/tls.h"
#include "vexo_common/websocket.h"

namespace wstest {

namespace asio = boost::asio;
namespace bws = boost::beast::websocket;

class WsServer {
 public:
  struct Options {
    std::string cert, key, tls12_ciphers;  // cert empty: ws://
    std::string http_answer;
    // Binary messages sent as soon as the upgrade is accepted (a server's
    // first word, such as a rendezvous key exchange).
    std::vector<std::string> greeting;
    // After the upgrade (and greeting) read nothing more: a peer that stops
    // reading, whose connection stays open.
    bool stop_reading = false;
  };
  WsServer(asio::io_context& io, Options opts)
      : io_(io), opts_(std::move(opts)),
        acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        port_(acceptor_.local_endpoint().port()) {
    asio::co_spawn(io_, serve(), asio::detached);
  }
  std::uint16_t port() const { return port_; }
  // TCP connections accepted so far.
  int connections() const { return connections_; }
  // The request targets of the upgrades accepted ("/ws/id").
  const std::vector<std::string>& targets() const { return targets_; }
  std::string url(const std::string& path = "/ws/id") const {
    return std::string(opts_.cert.empty() ? "ws" : "wss") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Every message received, in order, over all connections.
  const std::vector<std::string>& received() const { return received_; }
  void stop() { acceptor_.close(); }

 private:
  asio::awaitable<void> serve() {
    while (true) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++connections_;
      asio::co_spawn(io_, one(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> one(asio::ip::tcp::socket sock) {
    boost::system::error_code ec;
    sock.set_option(asio::ip::tcp::no_delay(true), ec);
    std::unique_ptr<vexo_common::tcp::ByteStream> io = std::make_unique<vexo_common::tcp::TcpByteStream>(std::move(sock));
    if (!opts_.cert.empty()) {
      auto s = co_await vexo_common::tls::server_handshake(std::move(io), opts_.cert, opts_.key, opts_.tls12_ciphers);
      if (!s) co_return;
      io = std::move(*s);
    }
    if (!opts_.http_answer.empty()) {
      std::string head;
      std::uint8_t buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = co_await io->read_some(buf);
        if (!n || *n == 0) co_return;
        head.append(reinterpret_cast<char*>(buf), *n);
      }
      const auto& a = opts_.http_answer;
      (void)co_await io->write_all(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()));
      io->close();
      co_return;
    }
    auto ws = std::make_shared<bws::stream<vexo_common::websocket::ByteLayer>>(std::move(io), io_.get_executor());
    ws->read_message_max(64u << 20);
    ws->auto_fragment(false);
    boost::beast::http::request<boost::beast::http::empty_body> req;
    {
      boost::beast::flat_buffer hb;
      auto [rec, rn] = co_await boost::beast::http::async_read(ws->next_layer(), hb, req, asio::as_tuple(asio::use_awaitable));
      (void)rn;
      if (rec) co_return;
      auto [aec] = co_await ws->async_accept(req, asio::as_tuple(asio::use_awaitable));
      if (aec) co_return;
    }
    targets_.push_back(std::string(req.target()));
    ws->binary(true);
    for (const auto& g : opts_.greeting) {
      auto [gec, gn] = co_await ws->async_write(asio::buffer(g), asio::as_tuple(asio::use_awaitable));
      (void)gn;
      if (gec) co_return;
    }
    if (opts_.stop_reading) {
      stalled_.push_back(ws);
      co_return;
    }
    boost::beast::flat_buffer buf;
    buf.reserve(128 * 1024);
    while (true) {
      buf.consume(buf.size());
      auto [rec, n] = co_await ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (rec) co_return;
      const std::string text = boost::beast::buffers_to_string(buf.cdata());
      received_.push_back(text);
      const bool was_text = ws->got_text();
      boost::system::error_code wec;
      if (text == "!ping") {
        std::tie(wec) = co_await ws->async_ping({}, asio::as_tuple(asio::use_awaitable));
        ws->binary(true);
        std::tie(wec, n) = co_await ws->async_write(asio::buffer(std::string("after-ping")),
                                                    asio::as_tuple(asio::use_awaitable));
      } else if (text == "!text") {
        ws->text(true);
        std::tie(wec, n) = co_await ws->async_write(asio::buffer(std::string("hello")),
                                                    asio::as_tuple(asio::use_awaitable));
      } else if (text.rfind("!start ", 0) == 0 || text.rfind("!finish ", 0) == 0) {
        // The first frame of a message that stays unfinished, or the last
        // frame that finishes it, of that many bytes.
        const bool finish = text[1] == 'f';
        const std::string part(std::stoul(text.substr(finish ? 8 : 7)), 'w');
        ws->binary(true);
        std::tie(wec, n) = co_await ws->async_write_some(finish, asio::buffer(part), asio::as_tuple(asio::use_awaitable));
      } else if (text == "!close") {
        std::tie(wec) = co_await ws->async_close(bws::close_code::normal, asio::as_tuple(asio::use_awaitable));
        co_return;
      } else {
        ws->text(was_text);
        std::tie(wec, n) = co_await ws->async_write(buf.cdata(), asio::as_tuple(asio::use_awaitable));
      }
      if (wec) co_return;
    }
  }

  asio::io_context& io_;
  Options opts_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
  int connections_ = 0;
  std::vector<std::string> targets_;
  std::vector<std::string> received_;
  std::vector<std::shared_ptr<bws::stream<vexo_common::websocket::ByteLayer>>> stalled_;
};

}  // namespace wstest

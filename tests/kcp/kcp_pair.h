// Two KCP endpoints on real loopback UDP sockets, the client's traffic
// passing through a lossy relay; one io_context drives both.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <optional>

#include "kcp/endpoint.h"
#include "kcp/socket_loop.h"
#include "kcp/stream.h"
#include "lossy_udp_relay.h"
#include "vexo_common/async_util.h"

namespace kcptest {

namespace asio = boost::asio;
using asio::ip::udp;

inline std::shared_ptr<udp::socket> loopback_socket(asio::io_context& io) {
  auto s = std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  s->set_option(asio::socket_base::receive_buffer_size(8 << 20));
  s->set_option(asio::socket_base::send_buffer_size(8 << 20));
  return s;
}

struct KcpPair {
  asio::io_context io;
  std::shared_ptr<udp::socket> server_socket = loopback_socket(io);
  std::shared_ptr<udp::socket> client_socket = loopback_socket(io);
  testsupport::LossyUdpRelay relay;
  kcp::KcpEndpoint server;
  kcp::KcpEndpoint client;
  std::unique_ptr<kcp::KcpStream> server_stream;
  std::unique_ptr<kcp::KcpStream> client_stream;

  KcpPair(double loss, std::uint32_t seed)
      : relay(server_socket->local_endpoint().port(), {loss, loss, loss}, seed) {
    const udp::endpoint relay_ep(asio::ip::address_v4::loopback(), relay.port());
    server.run(io.get_executor());
    client.run(io.get_executor());
    asio::co_spawn(io, kcp::run_socket_loop(server_socket, relay_ep, server.input_sender(), server.take_output_receiver()),
                   asio::detached);
    asio::co_spawn(io, kcp::run_socket_loop(client_socket, relay_ep, client.input_sender(), client.take_output_receiver()),
                   asio::detached);
  }

  // Connects and accepts; false when either failed.
  bool open(kcp::Bytes payload = {}) {
    std::optional<kcp::ConnectResult> accepted, connected;
    asio::co_spawn(io, store(server.accept(), accepted), asio::detached);
    asio::co_spawn(io, store(client.connect(std::chrono::seconds(10), std::move(payload)), connected), asio::detached);
    while ((!accepted || !connected) && io.run_one() > 0) {
    }
    if (!accepted || !*accepted || !connected || !*connected) return false;
    server_stream = kcp::KcpStream::open(server, *accepted->id);
    client_stream = kcp::KcpStream::open(client, *connected->id);
    return server_stream && client_stream;
  }

  // Runs the loop until `done` holds (a guard ends a hang after `limit`).
  template <class Pred>
  bool run_until(Pred done, std::chrono::seconds limit = std::chrono::seconds(240)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < give_up) io.run_for(std::chrono::milliseconds(50));
    return done();
  }

  static vexo_common::Task<void> store(vexo_common::Task<kcp::ConnectResult> op,
                                       std::optional<kcp::ConnectResult>& out) {
    out = co_await std::move(op);
  }
};

// The byte at `offset` of a seeded stream: data that shows a lost, doubled or
// misplaced piece at once.
inline std::uint8_t pattern(std::uint32_t seed, std::uint64_t offset) {
  std::uint64_t x = (offset >> 3) * 0x9E3779B97F4A7C15ull ^ seed;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  return static_cast<std::uint8_t>(x >> (8 * (offset & 7)));
}

}  // namespace kcptest

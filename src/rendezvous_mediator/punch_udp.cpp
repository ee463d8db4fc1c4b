#include "rendezvous_mediator/punch_udp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <random>

#include "common/public_ipv6.h"
#include "kcp_stream/kcp_stream.h"
#include "rendezvous_mediator/guards.h"
#include "rendezvous_mediator/relay.h"
#include "server/connection/handshake.h"
#include "vexo_common/async_util.h"
#include "vexo_common/cloexec_socket.h"
#include "vexo_common/log.h"

namespace rendezvous_mediator {

namespace asio = boost::asio;
using asio::ip::udp;
using vexo_common::Err;
using vexo_common::Task;

namespace {

// A pause of 10 to 29 ms. A function of its own: a coroutine may resume on
// another thread, and must not keep a thread-local object across that.
[[gnu::noinline]] std::chrono::milliseconds resend_pause() {
  thread_local std::mt19937 rng(std::random_device{}());
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(10, 29)(rng));
}

// The same datagram twice more, each after a pause of 10 to 29 ms.
Task<void> send_udp_twice(std::shared_ptr<udp::socket> socket, udp::endpoint to, std::vector<std::uint8_t> bytes) {
  for (int i = 0; i < 2; ++i) {
    asio::steady_timer t(co_await asio::this_coro::executor, resend_pause());
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ec;
    socket->send_to(asio::buffer(bytes), to, 0, ec);
  }
}

// The host's session on a stream the KCP listener accepted.
kcp_stream::AcceptSession host_session(server::ServerPtr server, std::optional<jqb::ControlPermissions> permissions,
                                       std::optional<jqb::ControlledContext> context) {
  return [server = std::move(server), permissions = std::move(permissions), context = std::move(context)](
             vexo_common::stream::Stream stream, vexo_common::SocketAddr peer) mutable {
    return server::accept_peer_connection(std::move(server), std::move(stream), peer, true, std::move(permissions),
                                          std::move(context));
  };
}

}  // namespace

Task<vexo_common::Status> udp_way(const RendezvousMediator& m, jqb::RendezvousMessage sent, vexo_common::SocketAddr peer,
                                  server::ServerPtr server, std::optional<jqb::ControlPermissions> permissions,
                                  std::optional<jqb::ControlledContext> context) {
  auto ex = co_await asio::this_coro::executor;
  // The rendezvous server's address, and a socket of its family.
  const auto colon = m.host.rfind(':');
  if (colon == std::string::npos) co_return Err("could not resolve to any address");
  udp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(m.host.substr(0, colon), m.host.substr(colon + 1),
                                                         asio::as_tuple(asio::use_awaitable));
  if (rec || results.empty()) co_return Err("could not resolve to any address");
  const udp::endpoint server_ep = *results.begin();
  auto socket = std::make_shared<udp::socket>(ex);
  boost::system::error_code ec;
  ec = vexo_common::cloexec::open(*socket, server_ep.protocol());
  if (!ec) socket->bind(udp::endpoint(server_ep.protocol(), 0), ec);
  if (ec) co_return Err(ec.message());
  const auto bytes = encode_rendezvous(sent);
  socket->send_to(asio::buffer(bytes), server_ep, 0, ec);
  if (ec) co_return Err(ec.message());
  auto slot = try_take_slot(UDP_PUNCH_SLOTS());
  if (!slot) {
    log_punch_decline(DeclineKind::Udp);
    co_return vexo_common::Ok();
  }
  asio::co_spawn(ex, send_udp_twice(socket, server_ep, bytes), asio::detached);
  co_return co_await kcp_stream::run_kcp_listener(
      host_session(std::move(server), std::move(permissions), std::move(context)), socket, peer);
}

Task<std::vector<std::uint8_t>> punch_ipv6(vexo_common::SocketAddr peer6, server::ServerPtr server,
                                           std::optional<jqb::ControlPermissions> permissions,
                                           std::optional<jqb::ControlledContext> context) {
  auto slot = try_take_slot(UDP_PUNCH_SLOTS());
  if (!slot) {
    log_punch_decline(DeclineKind::Ipv6);
    co_return std::vector<std::uint8_t>{};
  }
  // The STUN query it may start runs on by itself; nothing waits for it.
  (void)co_await common::discover_public_ipv6();
  auto bound = co_await common::bind_public_ipv6_udp();
  if (!bound) co_return std::vector<std::uint8_t>{};
  auto listen = [](PunchSlot slot, server::ServerPtr server, std::shared_ptr<udp::socket> socket,
                   vexo_common::SocketAddr peer, std::optional<jqb::ControlPermissions> permissions,
                   std::optional<jqb::ControlledContext> context) -> Task<void> {
    auto st = co_await kcp_stream::run_kcp_listener(
        host_session(std::move(server), std::move(permissions), std::move(context)), std::move(socket), peer);
    if (!st) NV_DEBUG(LOG_TARGET, "{}, {}:{}:{}", st.error(), LOG_TARGET, __FILE__, __LINE__);
    (void)slot;  // released when the listener ends
  };
  asio::co_spawn(co_await asio::this_coro::executor,
                 listen(std::move(*slot), std::move(server), bound->socket, peer6, std::move(permissions),
                        std::move(context)),
                 asio::detached);
  co_return std::move(bound->encoded_addr);
}

}  // namespace rendezvous_mediator

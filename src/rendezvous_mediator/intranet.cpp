#include "rendezvous_mediator/intranet.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/server_address.h"
#include "rendezvous_mediator/guards.h"
#include "rendezvous_mediator/punch_udp.h"
#include "rendezvous_mediator/relay.h"
#include "server/services/uuid.h"
#include "server/connection/handshake.h"
#include "vexo_common/async_util.h"
#include "vexo_common/cloexec_socket.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/config.h"
#include "vexo_common/connect_direct.h"
#include "vexo_common/log.h"
#include "vexo_common/tcp.h"
#include "vexo_common/version.h"

namespace rendezvous_mediator {

namespace asio = boost::asio;
namespace cfg = vexo_common::config;
namespace tcp = vexo_common::tcp;
using vexo_common::Err;
using vexo_common::ErrorKind;
using vexo_common::Instant;
using vexo_common::Ok;
using vexo_common::Result;
using vexo_common::SocketAddr;
using vexo_common::Status;
using vexo_common::Task;
using vexo_common::stream::Bytes;
using vexo_common::stream::Stream;

namespace {

constexpr const char* INTRANET_SERVER_LOG_TARGET = "libnorvalis::server";

struct IntranetContext {
  SocketAddr peer;
  std::string relay_server;
  std::optional<jqb::ControlPermissions> permissions;
  std::optional<jqb::ControlledContext> context;
  server::ServerPtr server;
  // The address of this machine's IPv6 punch listener, in wire form (empty
  // without one): the client may reach it beside the LAN or the relay way.
  std::vector<std::uint8_t> v6;
};

std::string wire(const SocketAddr& a) {
  const auto b = vexo_common::encode_socket_addr(a);
  return std::string(b.begin(), b.end());
}

Task<Result<asio::ip::tcp::socket>> accept_socket(asio::ip::tcp::acceptor& acceptor) {
  auto [ec, sock] = co_await vexo_common::cloexec::accept(acceptor);
  if (ec) co_return Err(ec.message());
  co_return std::move(sock);
}

// The direct way: a connection to the rendezvous server tells it the local
// address of that connection, and a listener on the same address waits for
// the client. The listener is bound before the address goes out, so that a
// client dialling as soon as it hears of it finds it listening.
Task<Status> intranet_attempt(const RendezvousMediator& m, IntranetContext& ctx) {
  using namespace vexo_common::async_util::operators;
  NV_DEBUG(LOG_TARGET, "Handle intranet from {}", ctx.peer.to_string());
  std::optional<PunchSlot> slot = try_take_slot(TCP_PUNCH_SLOTS());
  if (!slot) {
    log_punch_decline(DeclineKind::LanListen);
    co_return Err("no place among the punches in flight");
  }
  auto conn = co_await tcp::connect_direct(m.host, std::nullopt, CONNECT_TIMEOUT_MS);
  if (!conn) co_return conn.err();
  auto local = conn->local_addr();
  if (!local) co_return local.err();
  auto listener = co_await tcp::new_listener(*local, true);
  if (!listener) co_return listener.err();
  const auto clock = mediator_clock();
  const Instant deadline = clock->now() + INTRANET_ACCEPT_TIME;
  NV_INFO(LOG_TARGET, "Server listening on: {}", local->to_string());

  jqb::RendezvousMessage msg;
  auto* la = msg.mutable_local_addr();
  la->set_socket_addr(wire(ctx.peer));
  la->set_local_addr(wire(*local));
  la->set_relay_server(ctx.relay_server);
  la->set_id(cfg::Config::get_id());
  la->set_version(vexo_common::VERSION);
  la->set_socket_addr_v6(std::string(ctx.v6.begin(), ctx.v6.end()));
  if (Status st = co_await conn->send_bytes(encode_rendezvous(msg)); !st) co_return st;

  auto which = co_await (accept_socket(*listener) || vexo_common::sleep_until(clock, deadline));
  listener->close();
  conn->close();
  if (which.index() == 1) co_return Err(ErrorKind::Timeout, std::string(vexo_common::async_util::kDeadlineElapsed));
  auto& accepted = std::get<0>(which);
  if (!accepted) co_return accepted.err();
  slot->release();
  boost::system::error_code ec;
  accepted->set_option(asio::ip::tcp::no_delay(true), ec);  // best effort
  co_await accept_connection(ctx.server, tcp::wrap(std::move(*accepted)), ctx.peer, true, ctx.permissions,
                             ctx.context);
  co_return Ok();
}

}  // namespace

Task<void> accept_connection(server::ServerPtr server, Stream stream, SocketAddr peer, bool secure,
                             std::optional<jqb::ControlPermissions> control_permissions,
                             std::optional<jqb::ControlledContext> controlled_context) {
  Status st = co_await server::accept_peer_connection(std::move(server), std::move(stream), peer, secure,
                                                      std::move(control_permissions),
                                                      std::move(controlled_context));
  if (!st) NV_WARN(INTRANET_SERVER_LOG_TARGET, "Failed to accept connection from {}: {}", peer.to_string(), st.error());
}

Task<Status> handle_intranet(RendezvousMediator m, jqb::FetchLocalAddr req, server::ServerPtr server) {
  IntranetContext ctx;
  ctx.peer = vexo_common::decode_socket_addr(Bytes(req.socket_addr().begin(), req.socket_addr().end()));
  if (is_repeated_request(ctx.peer)) co_return Ok();
  ctx.relay_server = common::get_relay_server(m.host, req.relay_server());
  remember_relay_server(ctx.relay_server, mediator_clock()->now());
  const bool relay_only = cfg::Config::get_option("allow-websocket") == "Y" || cfg::Config::is_proxy_set();
  if (req.has_control_permissions()) ctx.permissions = req.control_permissions();
  if (req.has_controlled_context()) ctx.context = req.controlled_context();
  ctx.server = server;
  // The IPv6 punch goes first, whichever way follows: its listener waits for
  // the client on this machine's public IPv6 address (it takes its own UDP
  // punch slot, or declines without one).
  if (const SocketAddr peer6 = vexo_common::decode_socket_addr(Bytes(req.socket_addr_v6().begin(), req.socket_addr_v6().end()));
      peer6.port() != 0) {
    ctx.v6 = co_await punch_ipv6(peer6, server, ctx.permissions, ctx.context);
  }

  if (!relay_only && cfg::get_hard_option("disable-tcp-listen") != "Y" && !m.intranet_relay_only) {
    Status st = co_await intranet_attempt(m, ctx);
    if (st) co_return Ok();
    NV_DEBUG(LOG_TARGET, "Failed to handle intranet: {}, will try relay", st.error());
  }
  RelayParams p;
  p.socket_addr = req.socket_addr();
  p.relay_server = ctx.relay_server;
  p.socket_addr_v6.assign(ctx.v6.begin(), ctx.v6.end());
  p.uuid = server::uuid_v4();
  p.initiated = true;
  p.control_permissions = ctx.permissions;
  p.controlled_context = ctx.context;
  co_return co_await create_relay(m, std::move(p), std::move(server));
}

}  // namespace rendezvous_mediator

#include "rendezvous_mediator/punch.h"
#include "rendezvous_mediator/punch_udp.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "common/server_address.h"
#include "common/secure_tcp.h"
#include "rendezvous_mediator/guards.h"
#include "rendezvous_mediator/relay.h"
#include "rendezvous_mediator/webrtc_answer.h"
#include "server/services/uuid.h"
#include "server/connection/handshake.h"
#include "vexo_common/async_util.h"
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
using vexo_common::Instant;
using vexo_common::Ok;
using vexo_common::Result;
using vexo_common::SocketAddr;
using vexo_common::Status;
using vexo_common::Task;
using vexo_common::stream::Bytes;
using vexo_common::stream::Stream;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t FIRST_PUNCH_TIMEOUT_MS = 30;
constexpr std::uint64_t PUNCH_GRACE_MS = 3000;

std::vector<std::uint8_t> to_bytes(const std::string& s) { return {s.begin(), s.end()}; }

struct PunchContext {
  SocketAddr peer;
  std::optional<jqb::ControlPermissions> permissions;
  std::optional<jqb::ControlledContext> context;
  server::ServerPtr server;
};

// Repeated punches towards the peer from `local` until `deadline`.
Task<Result<Stream>> punch_tcp_repeatedly(SocketAddr peer, SocketAddr local, Instant deadline) {
  const auto clock = mediator_clock();
  for (int count = 0;; ++count) {
    const auto remaining = vexo_common::ms_until(*clock, deadline);
    if (remaining.count() == 0) {
      NV_DEBUG(LOG_TARGET, "None of {} punches to {} was met", count, peer.to_string());
      co_return Err("no punch was met");
    }
    co_await vexo_common::sleep(clock, std::min(punch_pause(count), remaining));
    const auto left = vexo_common::ms_until(*clock, deadline).count();
    const std::uint64_t timeout = left > 0 ? static_cast<std::uint64_t>(left) + PUNCH_GRACE_MS : PUNCH_GRACE_MS;
    auto s = co_await tcp::connect_direct(peer, local, timeout);
    if (s) co_return std::move(*s);
  }
}

// Accepts on the punched port until `deadline`; after giving up it waits out
// the last repeated punch, so that the race ends only when both sides gave up.
Task<Result<Stream>> accept_punched(asio::ip::tcp::acceptor& acceptor, SocketAddr local, Instant deadline) {
  using namespace vexo_common::async_util::operators;
  const auto clock = mediator_clock();
  while (clock->now() < deadline) {
    auto which = co_await (tcp::accept(acceptor) || vexo_common::sleep_until(clock, deadline));
    if (which.index() == 1) break;
    auto& got = std::get<0>(which);
    if (got) co_return std::move(*got);
    NV_WARN(LOG_TARGET, "Failed to accept from {}: {}", local.to_string(), got.error());
    co_await vexo_common::sleep(clock, 1s);
  }
  NV_INFO(LOG_TARGET, "Nothing connected to the hole punched to {}", local.to_string());
  co_await vexo_common::sleep_until(clock, deadline + std::chrono::milliseconds(PUNCH_GRACE_MS + 500));
  co_return Err("nothing accepted");
}

Task<void> serve_punched_tcp(Stream stream, PunchContext ctx) {
  NV_INFO(LOG_TARGET, "Punched tcp hole to {}, connected on the punch itself", ctx.peer.to_string());
  Status st = co_await server::accept_peer_connection(ctx.server, std::move(stream), ctx.peer, true,
                                                      ctx.permissions, ctx.context);
  if (!st) NV_WARN(LOG_TARGET, "Failed to serve the connection punched to {}: {}", ctx.peer.to_string(), st.error());
}

Task<void> serve_accepted(Stream stream, const SocketAddr& local, PunchContext ctx) {
  auto peer = stream.peer_addr();
  if (!peer) {
    NV_WARN(LOG_TARGET, "Failed to read the address accepted from {}: {}", local.to_string(), peer.error());
    co_return;
  }
  Status st = co_await server::accept_peer_connection(ctx.server, std::move(stream), *peer, true, ctx.permissions,
                                                      ctx.context);
  if (!st) NV_WARN(LOG_TARGET, "Failed to serve the connection from {}: {}", peer->to_string(), st.error());
}

// The TCP way: tell the server (and so the client) which port this machine
// punches from, punch once, then listen on that port and keep punching.
Task<Status> tcp_way(const RendezvousMediator& m, jqb::RendezvousMessage sent, std::optional<PunchSlot> slot,
                     PunchContext ctx) {
  using namespace vexo_common::async_util::operators;
  const auto clock = mediator_clock();
  NV_DEBUG(LOG_TARGET, "Punch tcp hole to {}", ctx.peer.to_string());
  auto s = co_await tcp::connect_direct(m.host, std::nullopt, CONNECT_TIMEOUT_MS);
  if (!s) co_return s.err();
  auto local = s->local_addr();
  if (!local) co_return local.err();
  const SocketAddr l = *local;
  {
    auto first = co_await tcp::connect_direct(ctx.peer, l, FIRST_PUNCH_TIMEOUT_MS);
    if (first) {
      first->close();
    } else {
      NV_DEBUG(LOG_TARGET, "ignored: {}", first.error());
    }
  }
  if (Status st = co_await s->send_bytes(encode_rendezvous(sent)); !st) co_return st;
  s->close();
  if (!slot) {
    log_punch_decline(DeclineKind::Tcp);
    co_return Ok();
  }
  auto listener = co_await tcp::new_listener(l, true);
  const Instant deadline = clock->now() + PUNCH_LISTEN_TIME;
  if (!listener) {
    NV_WARN(LOG_TARGET, "Failed to listen on {} after punching: {}", l.to_string(), listener.error());
    auto punched = co_await punch_tcp_repeatedly(ctx.peer, l, deadline);
    if (punched) co_await serve_punched_tcp(std::move(*punched), std::move(ctx));
    co_return Ok();
  }
  NV_INFO(LOG_TARGET, "Server listening on: {}", l.to_string());
  auto which = co_await (punch_tcp_repeatedly(ctx.peer, l, deadline) || accept_punched(*listener, l, deadline));
  listener->close();
  if (which.index() == 0) {
    auto& punched = std::get<0>(which);
    if (punched) co_await serve_punched_tcp(std::move(*punched), std::move(ctx));
  } else {
    auto& accepted = std::get<1>(which);
    if (accepted) co_await serve_accepted(std::move(*accepted), l, std::move(ctx));
  }
  co_return Ok();
}

// The answer alone, over a secured connection to the rendezvous server.
Task<Status> answer_only_way(const RendezvousMediator& m, const jqb::RendezvousMessage& sent) {
  auto s = co_await tcp::connect_direct(m.host, std::nullopt, CONNECT_TIMEOUT_MS);
  if (!s) co_return s.err();
  const std::string key = co_await common::get_key(true);
  if (Status st = co_await common::secure_tcp_required(*s, key); !st) co_return st;
  Status st = co_await s->send_bytes(encode_rendezvous(sent));
  s->close();
  co_return st;
}

}  // namespace

std::chrono::milliseconds punch_pause(int n) {
  float pause = 0.15f;
  for (int i = 0; i < n; ++i) pause = std::min(pause * 1.5f, 2.0f);
  return std::chrono::milliseconds(static_cast<std::int64_t>(pause * 1000.0f + 0.5f));
}

jqb::NatType own_nat_type() {
  switch (cfg::Config::get_nat_type()) {
    case 2:
      return jqb::SYMMETRIC;
    case 1:
      return jqb::ASYMMETRIC;
    default:
      return jqb::UNKNOWN_NAT;
  }
}

Task<Status> handle_punch_hole(RendezvousMediator m, jqb::PunchHole req, server::ServerPtr server) {
  const SocketAddr peer = vexo_common::decode_socket_addr(to_bytes(req.socket_addr()));
  if (is_repeated_request(peer)) co_return Ok();
  const bool relay_forced =
      cfg::Config::get_option("allow-websocket") == "Y" || cfg::Config::is_proxy_set() || req.force_relay();
  PunchContext ctx{peer, std::nullopt, std::nullopt, server};
  if (req.has_control_permissions()) ctx.permissions = req.control_permissions();
  if (req.has_controlled_context()) ctx.context = req.controlled_context();
  const bool has_offer = !req.webrtc_sdp_offer().empty();

  const std::string answer = co_await answer_webrtc_offer(m.host, req, peer, server);
  bool relay = false;
  bool tcp_punch = false;
  const bool udp_punch = req.udp_port() > 0;
  if (req.nat_type() == jqb::SYMMETRIC || cfg::Config::get_nat_type() == 2 || relay_forced) {
    relay = true;
  } else if (cfg::get_hard_option("disable-tcp-listen") == "Y") {
    relay = !udp_punch;
  } else {
    tcp_punch = !udp_punch && !has_offer;
  }
  std::optional<PunchSlot> tcp_slot;
  if (tcp_punch) tcp_slot = try_take_slot(TCP_PUNCH_SLOTS());

  // The IPv6 punch, independent of the way that follows (the
  // relay way included); its listener's address goes into the answer.
  std::string v6_addr;
  if (const SocketAddr peer6 = vexo_common::decode_socket_addr(to_bytes(req.socket_addr_v6()));
      peer6.port() != 0 && !relay_forced) {
    const auto v6 = co_await punch_ipv6(peer6, server, ctx.permissions, ctx.context);
    v6_addr.assign(v6.begin(), v6.end());
  }

  const std::string relay_server = common::get_relay_server(m.host, req.relay_server());
  remember_relay_server(relay_server, mediator_clock()->now());

  if (relay) {
    RelayParams p;
    p.socket_addr = req.socket_addr();
    p.relay_server = relay_server;
    p.uuid = server::uuid_v4();
    p.initiated = true;
    p.socket_addr_v6 = v6_addr;
    p.webrtc_answer = answer;
    p.control_permissions = ctx.permissions;
    p.controlled_context = ctx.context;
    co_return co_await create_relay(m, std::move(p), server);
  }

  jqb::RendezvousMessage sent;
  auto* ps = sent.mutable_punch_hole_sent();
  ps->set_socket_addr(req.socket_addr());
  ps->set_id(cfg::Config::get_id());
  ps->set_relay_server(relay_server);
  ps->set_nat_type(own_nat_type());
  ps->set_version(vexo_common::VERSION);
  ps->set_upnp_port(0);
  ps->set_webrtc_sdp_answer(answer);

  ps->set_socket_addr_v6(v6_addr);
  if (udp_punch) {
    SocketAddr client = peer;
    client.set_port(static_cast<std::uint16_t>(req.udp_port()));
    co_return co_await udp_way(m, std::move(sent), client, server, ctx.permissions, ctx.context);
  }
  if (tcp_punch) co_return co_await tcp_way(m, std::move(sent), std::move(tcp_slot), std::move(ctx));
  co_return co_await answer_only_way(m, sent);
}

}  // namespace rendezvous_mediator

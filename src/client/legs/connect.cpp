#include "client/legs/connect.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <charconv>
#include <cmath>
#include <shared_mutex>

#include "client/core/address.h"
#include "ipc/client_requests.h"
#include "client/legs/health_check.h"
#include "client/legs/leg_race.h"
#include "client/core/login.h"
#include "client/legs/rendezvous.h"
#include "client/legs/udp_nat_test.h"
#include "client/legs/webrtc_leg.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/connect_direct.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"
#include "vexo_common/tcp.h"
#include "vexo_common/trim.h"

namespace client {

namespace asio = vexo_common::asio;
namespace cfg = vexo_common::config;
namespace ps = vexo_common::password_security;
using vexo_common::Err;
using vexo_common::Result;
using vexo_common::Task;

namespace {

// The rendezvous server's addresses, asked of the resolver once before
// anything else of the connect: a name it does not know ends the connect at
// its first answer, where the NAT test and each lookup would otherwise ask
// again one after another (the resolver answers them in turn), each waiting
// as long for the same answer. Nothing when a proxy resolves the name.
Task<Result<std::optional<vexo_common::SocketAddr>>> resolve_server_name(const std::string& server) {
  if (cfg::Config::get_socks()) co_return std::optional<vexo_common::SocketAddr>{};
  auto addrs = co_await vexo_common::tcp::resolve(server);
  if (!addrs) co_return addrs.err();
  if (addrs->empty()) co_return std::optional<vexo_common::SocketAddr>{};
  co_return std::optional<vexo_common::SocketAddr>(addrs->front());
}

// Resolves the rendezvous server (within 1000 ms) unless its address is
// `known`, binds a UDP socket of its family and starts the NAT test on this
// runtime; the port slot it fills.
Task<Result<std::pair<std::shared_ptr<UdpPortSlot>, std::shared_ptr<vexo_common::udp::FramedSocket>>>>
start_udp_nat_test(std::string server, std::optional<vexo_common::SocketAddr> known,
                   std::shared_ptr<vexo_common::Channel<int>> stop, std::shared_ptr<vexo_common::Clock> clock) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::resolver resolver(ex);
  const auto colon = server.rfind(':');
  if (colon == std::string::npos) co_return Err("no port in " + server);
  std::string host = server.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  Result<vexo_common::SocketAddr> resolved = Err("");
  if (known) {
    resolved = *known;
  } else {
    resolved = co_await vexo_common::async_util::run_with_timeout(
        1000, [](asio::ip::udp::resolver& r, std::string h, std::string p) -> Task<Result<vexo_common::SocketAddr>> {
          auto [ec, results] = co_await r.async_resolve(h, p, asio::as_tuple(asio::use_awaitable));
          if (ec) co_return Err(vexo_common::tcp::unresolved_host_text(h, ec));
          if (results.empty()) co_return Err("could not resolve to any address");
          co_return vexo_common::address_of(results.begin()->endpoint());
        }(resolver, host, server.substr(colon + 1)));
  }
  if (!resolved) co_return resolved.err();
  const vexo_common::SocketAddr target = *resolved;
  auto bound = co_await vexo_common::udp::FramedSocket::bind(target.unspecified_of_family());
  if (!bound) co_return bound.err();
  auto socket = std::make_shared<vexo_common::udp::FramedSocket>(std::move(*bound));
  auto slot = std::make_shared<UdpPortSlot>(std::uint16_t{0});
  asio::co_spawn(
      ex,
      [](auto test) -> Task<void> {
        if (auto st = co_await std::move(test); !st) NV_DEBUG(LOG_TARGET, "UDP NAT test: {}", st.error());
      }(udp_nat_test(socket, target, slot, std::move(stop), std::move(clock))),
      asio::detached);
  co_return std::make_pair(slot, socket);
}

// A leg of race_lookups: its success, or its failure once the other leg has
// failed too. A first failure waits (until the race cancels it) so that the
// race ends with the other leg's outcome.
Task<Result<ConnectOutcome>> until_decided(Task<Result<ConnectOutcome>> leg, std::shared_ptr<int> failures,
                                           const char* name) {
  auto r = co_await std::move(leg);
  if (r || ++*failures == 2) co_return std::move(r);
  NV_DEBUG(LOG_TARGET, "{} lookup failed, waiting for the other: {}", name, r.error());
  asio::steady_timer parked(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  (void)co_await parked.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::move(r);
}

}  // namespace

Task<Result<ConnectOutcome>> race_lookups(Task<Result<ConnectOutcome>> primary, Task<Result<ConnectOutcome>> plain) {
  using namespace vexo_common::async_util::operators;
  auto failures = std::make_shared<int>(0);
  auto which = co_await (until_decided(std::move(primary), failures, "NAT-test") ||
                         until_decided(std::move(plain), failures, "TCP"));
  if (which.index() == 0) co_return std::move(std::get<0>(which));
  co_return std::move(std::get<1>(which));
}

Task<Result<ConnectOutcome>> connect_by_id_or_address(std::string target, std::string key, std::string token,
                                                      Session session, ConnType conn_type, ConnectTimings timings) {
  const SharedLoginContext& lc = session.login_context();
  // 1. A machine restricted to incoming connections only dials back as the
  //    return connection of a switch of sides.
  if (is_incoming_only()) {
    std::optional<std::string> uuid_text_in;
    std::string peer_id;
    {
      std::shared_lock lk(lc->lock);
      uuid_text_in = lc->value.switch_uuid;
      peer_id = lc->value.id;
    }
    auto uuid = uuid_text_in ? parse_uuid(*uuid_text_in) : std::nullopt;
    bool allowed = conn_type == ConnType::DEFAULT_CONN && uuid &&
                   co_await ipc::verify_switch_sides_uuid(peer_id, uuid_text(*uuid), ipc::SwitchUuidAction::Check);
    if (allowed) {
      std::shared_lock lk(lc->lock);
      allowed = lc->value.id == peer_id && lc->value.switch_uuid == uuid_text_in;
    }
    if (!allowed) co_return Err("Incoming only mode");
  }
  // 2. A direct address: TCP, then the host's signed key exchange.
  if (const auto addr = direct_dial_address(target)) {
    auto stream = co_await vexo_common::tcp::connect_direct(*addr, std::nullopt, DIRECT_CONNECT_TIMEOUT_MS);
    if (!stream) co_return stream.err();
    Bytes pinned;
    {
      std::shared_lock lk(lc->lock);
      if (auto k = ps::base64_decode(lc->value.get_option(HOST_KEY_OPTION)); k && k->size() == 32) pinned = *k;
    }
    auto secured = co_await secure_connection(target, {}, key, *stream, pinned, timings.handshake_step_ms);
    if (!secured) co_return secured.err();
    ConnectOutcome out{std::move(*stream), true, "TCP", std::move(*secured), 0, std::nullopt, false, {}};
    co_return std::move(out);
  }
  // 3. A peer ID: the rendezvous server to ask, with the peer's own server
  //    when the ID named one.
  LookupRequest req;
  req.conn_type = conn_type;
  std::optional<OtherServer> other;
  {
    std::shared_lock lk(lc->lock);
    other = lc->value.other_server;
  }
  if (other) {
    req.peer_id = other->id;
    req.key = other->key;
  } else {
    req.peer_id = target;
    req.key = key;
    req.token = token;
  }
  if (other && !other->server.empty()) {
    const std::string server = other->server == "public" ? std::string(cfg::RENDEZVOUS_SERVERS[0]) : other->server;
    req.servers = ServerChoice{add_default_port(server, RENDEZVOUS_PORT), {}, true};
  } else {
    req.servers = co_await choose_rendezvous_server(1000);
  }
  auto server_addr = co_await resolve_server_name(req.servers.server);
  if (!server_addr && req.servers.others.empty())
    co_return unreachable_server_error(server_addr.err(), req.peer_id, req.servers.server);
  std::optional<vexo_common::SocketAddr> known_addr = server_addr ? *server_addr : std::nullopt;
  // 4. The UDP NAT test beside the lookup, which reads the port it learns.
  req.nat_test_stop = std::make_shared<vexo_common::Channel<int>>();
  if (local_option_on("enable-udp-punch") && !is_tcp_only(lc)) {
    auto started =
        co_await start_udp_nat_test(req.servers.server, known_addr, req.nat_test_stop, timings.rendezvous.clock);
    if (started) {
      req.udp_port = std::move(started->first);
      req.udp_socket = std::move(started->second);
    } else {
      NV_DEBUG(LOG_TARGET, "no UDP NAT test: {}", started.error());
    }
  }
  // The IPv6 probe (left running) and the IPv6 punch socket.
  if (local_option_on("enable-ipv6-punch") && !is_tcp_only(lc) &&
      cfg::Config::get_option("allow-websocket") != "Y") {
    (void)co_await common::discover_public_ipv6();
    req.ipv6 = co_await common::bind_public_ipv6_udp();
  }
  // The WebRTC offerer, whose offer the primary lookup carries.
  req.webrtc = co_await create_webrtc_offerer(lc, local_option_on("enable-webrtc"));
  // 5. One lookup, or two racing: the one beside the NAT test and the WebRTC
  //    offer (which punches with the port it learned) and a plain one that
  //    asks at once.
  if (is_tcp_only(lc) || (!req.udp_port && !req.webrtc) || !tcp_leg_enabled())
    co_return co_await connect_via_rendezvous(std::move(req), std::move(session), std::move(timings));
  const bool offers_webrtc = req.webrtc.has_value();
  LookupRequest plain;
  plain.peer_id = req.peer_id;
  plain.key = req.key;
  plain.token = req.token;
  plain.conn_type = req.conn_type;
  plain.servers = req.servers;
  if (offers_webrtc) {
    // A relayed outcome of the plain lookup waits a little for the WebRTC
    // one, which may still find a direct path.
    auto clock = timings.rendezvous.clock;
    co_return co_await race_legs<ConnectOutcome>(connect_via_rendezvous(std::move(req), session, timings),
                                                 connect_via_rendezvous(std::move(plain), session, timings),
                                                 relay_fallback_delay(), std::move(clock));
  }
  co_return co_await race_lookups(connect_via_rendezvous(std::move(req), session, timings),
                                  connect_via_rendezvous(std::move(plain), session, timings));
}

Task<std::optional<StopSender>> spawn_client_task(std::optional<std::string> keepalive_target, std::string token,
                                                  std::uint32_t keepalive_enabled, RendezvousTimings timings) {
  if (keepalive_enabled == 0 || !keepalive_target || keepalive_target->empty() || token.empty())
    co_return std::nullopt;
  StopSender stop;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, run_health_check(*keepalive_target, stop.channel(), token, std::move(timings)), asio::detached);
  co_return std::optional<StopSender>(std::move(stop));
}

Task<Result<ConnectOutcome>> connect_peer(std::string target, std::string key, std::string token, Session session,
                                          ConnType conn_type, ConnectTimings timings) {
  const SharedLoginContext lc = session.login_context();
  set_direct(lc, Direct::Unknown);
  set_received(lc, false);
  auto r = co_await connect_by_id_or_address(std::move(target), std::move(key), std::move(token), session, conn_type,
                                             std::move(timings));
  if (!r) {
    const std::string& e = r.error();
    if (e.rfind("Failed", 0) == 0) co_return Err(e + ": Please try later");
    co_return r.err();
  }
  if (r->record_direct_failures) {
    bool tcp_only = false;
    std::int32_t stored = 0;
    {
      std::shared_lock lk(lc->lock);
      tcp_only = lc->value.tcp_only;
      stored = lc->value.config.direct_failures;
    }
    const bool agrees = r->direct ? stored == 0 : stored != 0;
    if (!tcp_only && !agrees) {
      const std::int32_t value = r->direct ? 0 : 1;
      NV_INFO(LOG_TARGET, "direct_failures updated to {}", value);
      std::unique_lock lk(lc->lock);
      cfg::PeerConfig fresh = cfg::PeerConfig::load(lc->value.id);
      fresh.direct_failures = value;
      fresh.store(lc->value.id);
      lc->value.config = std::move(fresh);
    }
  }
  co_return std::move(r);
}

}  // namespace client

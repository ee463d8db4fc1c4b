#include "client/legs/rendezvous.h"

#include "client/core/client_context.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>

#include <cerrno>
#include <cstring>
#include <deque>

#include <shared_mutex>
#include <thread>

#include "base/protos/log_text.h"
#include "base/stream_messages.h"
#include "client/core/address.h"
#include "client/legs/handshake.h"
#include "client/core/login.h"
#include "client/legs/leg_race.h"
#include "client/legs/relay.h"
#include "client/legs/webrtc_leg.h"
#include "kcp_stream/kcp_stream.h"
#include "vexo_common/async_util.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/config.h"
#include "vexo_common/connect_direct.h"
#include "vexo_common/log.h"
#include "vexo_common/tcp.h"
#include "vexo_common/thread.h"
#include "vexo_common/websocket.h"
#include "vexo_common/webrtc/signalling.h"
#include "vexo_common/clock.h"

namespace client {

namespace asio = boost::asio;
namespace cfg = vexo_common::config;
using vexo_common::Err;
using vexo_common::Instant;
using vexo_common::Result;
using vexo_common::SocketAddr;
using vexo_common::Task;
using vexo_common::stream::Stream;
using vexo_common::webrtc::WebRtcStream;
using namespace std::chrono_literals;

std::string punch_failure_text(const jqb::PunchHoleResponse& answer) {
  if (!answer.other_failure().empty()) return answer.other_failure();
  switch (static_cast<int>(answer.failure())) {
    case 0: return "ID does not exist";
    case 2: return "Remote desktop is offline";
    case 3: return "Key mismatch";
    case 4: return "Key overuse";
    default: return "other punch hole failure";
  }
}

std::uint64_t direct_connect_timeout(const DirectTimeoutInput& in) {
  std::optional<std::uint64_t> t;
  if (in.is_local || in.peer_nat == jqb::SYMMETRIC) {
    t = 1000;
  } else if (!in.has_relay_server) {
    t = 18000;
  } else if (in.peer_nat == jqb::ASYMMETRIC) {
    if (in.own_nat == jqb::ASYMMETRIC) t = in.direct_failures > 0 ? 6 * in.punch_time_used_ms : 18000;
    else if (in.own_nat == jqb::SYMMETRIC) t = 1000;
  }
  if (!t || *t == 0) t = in.punch_time_used_ms * (in.direct_failures > 0 ? 3 : 6);
  return std::max<std::uint64_t>(*t, 1000);
}

std::string punch_kind(std::uint16_t udp_port, bool tcp, bool ipv6, bool webrtc) {
  std::string out;
  auto add = [&](const char* item) {
    if (!out.empty()) out += "+";
    out += item;
  };
  if (udp_port != 0) add("UDP");
  if (tcp) add("TCP");
  if (ipv6) add("IPv6");
  if (webrtc) add("WebRTC");
  return out.empty() ? "Relay" : out;
}

namespace {

const char* nat_name(std::int32_t nat) {
  switch (nat) {
    case jqb::ASYMMETRIC: return "ASYMMETRIC";
    case jqb::SYMMETRIC: return "SYMMETRIC";
    default: return "UNKNOWN_NAT";
  }
}

std::int32_t known_nat(std::int32_t nat) { return nat == 1 || nat == 2 ? nat : 0; }

std::uint64_t elapsed_ms(const vexo_common::Clock& clock, Instant since) {
  const auto d = clock.now() - since;
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Asks the host server process, on a thread of its own, to test its
// rendezvous servers again; nothing waits for it.
void test_rendezvous_servers_in_background(const Session& session) {
  if (auto installed = session.client().services)
    vexo_common::run_in_background("rendezvous-test", [installed] { installed->test_rendezvous_server(); });
}

// What the legs after a punched answer work with.
struct PunchedPeer {
  SocketAddr local_addr;
  SocketAddr peer_addr;
  Bytes signed_id;
  std::string relay_server;
  std::string punch_kind;
  std::uint64_t punch_time_used = 0;
  std::int32_t own_nat = 0;
  std::int32_t peer_nat = 0;
  bool is_local = false;
  bool tcp = true;
  // The NAT test's socket when the peer answered over UDP.
  std::shared_ptr<vexo_common::udp::FramedSocket> udp;
  // The IPv6 punch socket, connected to the peer's IPv6 address.
  std::shared_ptr<asio::ip::udp::socket> ipv6;
  // The offerer once the peer's answer is applied, and the stop of its
  // candidate exchange.
  std::optional<WebRtcStream> webrtc;
  std::optional<StopSender> ice_stop;
};

struct Leg {
  Stream stream;
  const char* label;
  bool direct;
  // The WebRTC stream behind `stream` of a WebRTC leg.
  std::optional<WebRtcStream> webrtc;
  // A KCP leg: when it last heard from the peer.
  kcp_stream::LastHeard kcp_last_heard;
};

// At most this many of the peer's candidates wait for its answer.
constexpr std::size_t PENDING_ICE_LIMIT = 64;


// The WebRTC leg: the channel open, direct unless its candidate pair runs
// through a relay (or none is known).
Task<Result<Leg>> webrtc_leg(WebRtcStream stream, std::uint64_t timeout_ms) {
  auto up = co_await stream.wait_connected(timeout_ms);
  if (!up) co_return up.err();
  const auto relayed = stream.is_relayed();
  Leg leg{Stream(stream.into_transport()), "WebRTC", relayed.has_value() && !*relayed, stream, {}};
  co_return std::move(leg);
}

// Applies the peer's answer to the offerer, then the candidates that came
// before it, and hands the rendezvous connection to the candidate exchange.
// The offerer is dropped when there is no answer or it cannot be set.
Task<std::optional<StopSender>> apply_webrtc_answer(std::optional<WebRtcStream>& offerer, const std::string& answer,
                                                    std::deque<std::string>& pending, Result<Stream>& conn,
                                                    const std::string& peer_id, const std::string& session_key,
                                                    std::shared_ptr<vexo_common::Clock> clock,
                                                    const char* set_failed) {
  if (!offerer) co_return std::nullopt;
  if (answer.empty()) {
    offerer.reset();
    co_return std::nullopt;
  }
  if (auto st = co_await offerer->set_remote_endpoint(answer); !st) {
    NV_WARN(LOG_TARGET, "{}{}", set_failed, st.error());
    offerer.reset();
    co_return std::nullopt;
  }
  for (auto& c : pending)
    if (auto st = co_await offerer->add_remote_ice_candidate(c); !st)
      NV_WARN(LOG_TARGET, "failed to add buffered WebRTC ICE candidate: {}", st.error());
  pending.clear();
  auto stop = co_await spawn_ice_candidate_sender(std::move(*conn), *offerer, peer_id, session_key, std::move(clock));
  co_return std::optional<StopSender>(std::move(stop));
}

Task<Result<ConnectOutcome>> secured_outcome(Leg leg, const LookupRequest& req, Bytes signed_id,
                                             const ConnectTimings& timings, const SharedLoginContext& lc) {
  auto secured = co_await secure_connection(req.peer_id, std::move(signed_id), req.key, leg.stream, {},
                                            timings.handshake_step_ms);
  if (!secured) {
    set_direct(lc, leg.direct ? Direct::Yes : Direct::No);
    co_return secured.err();
  }
  ConnectOutcome out{std::move(leg.stream), leg.direct, leg.label, std::move(*secured), 0, std::nullopt, false,
                     std::move(leg.kcp_last_heard)};
  co_return std::move(out);
}

// The UDP leg: the NAT test's socket, connected to the
// peer's punched UDP address, confirms the punch and carries a KCP stream.
Task<Result<kcp_stream::KcpLeg>> connect_udp_leg(std::shared_ptr<vexo_common::udp::FramedSocket> nat_socket, SocketAddr peer,
                                     std::uint64_t timeout_ms) {
  boost::system::error_code ec;
  const auto local = nat_socket->socket().local_endpoint(ec);
  if (ec) co_return Err(ec.message());
  // A second descriptor of the same socket: the port the server saw is the
  // one the peer punches towards.
  const int fd = ::fcntl(nat_socket->socket().native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) co_return Err(std::string("dup: ") + std::strerror(errno));
  auto socket = std::make_shared<asio::ip::udp::socket>(co_await asio::this_coro::executor);
  socket->assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return Err(ec.message());
  }
  socket->connect(vexo_common::endpoint_of<asio::ip::udp::endpoint>(peer), ec);
  if (ec) co_return Err(ec.message());
  auto leg = co_await kcp_stream::connect_kcp_leg("UDP", std::move(socket), timeout_ms);
  if (!leg) co_return leg.err();
  co_return std::move(leg->leg);
}

// The IPv6 punch socket connected to the peer's IPv6 address
// from an answer; none when the answer has no usable address or the connect
// fails. The lookup's share of the socket goes either way.
std::shared_ptr<asio::ip::udp::socket> connect_ipv6_socket(std::optional<common::Ipv6Udp>& ipv6,
                                                          const std::string& peer_v6) {
  if (!ipv6) return nullptr;
  auto socket = std::move(ipv6->socket);
  ipv6.reset();
  const SocketAddr peer6 = vexo_common::decode_socket_addr(Bytes(peer_v6.begin(), peer_v6.end()));
  if (peer6.port() == 0) return nullptr;
  boost::system::error_code ec;
  socket->connect(vexo_common::endpoint_of<asio::ip::udp::endpoint>(peer6), ec);
  if (ec) {
    NV_DEBUG(LOG_TARGET, "IPv6 connect to {}: {}", peer6.to_string(), ec.message());
    return nullptr;
  }
  return socket;
}

Task<Result<Leg>> ipv6_kcp_leg(std::shared_ptr<asio::ip::udp::socket> socket, std::uint64_t timeout_ms) {
  auto kcp = co_await kcp_stream::connect_kcp_leg("IPv6", std::move(socket), timeout_ms);
  if (!kcp) co_return kcp.err();
  Leg leg{std::move(kcp->leg.stream), "IPv6", true, std::nullopt, std::move(kcp->leg.last_heard)};
  co_return std::move(leg);
}

Task<Result<Leg>> tcp_leg(SocketAddr peer, SocketAddr local, std::uint64_t timeout_ms) {
  auto tcp = co_await vexo_common::tcp::connect_direct(peer, local, timeout_ms);
  if (!tcp) co_return tcp.err();
  co_return Leg{std::move(*tcp), "TCP", true, std::nullopt, {}};
}

Task<Result<Leg>> udp_leg(std::shared_ptr<vexo_common::udp::FramedSocket> nat_socket, SocketAddr peer,
                          std::uint64_t timeout_ms) {
  auto udp = co_await connect_udp_leg(std::move(nat_socket), peer, timeout_ms);
  if (!udp) co_return udp.err();
  co_return Leg{std::move(udp->stream), "UDP", true, std::nullopt, std::move(udp->last_heard)};
}

// The direct legs after a punched answer, all at once: a TCP connection to
// the peer from the address the server saw, the punched UDP socket, the IPv6
// socket; the first that connects, or the error of the last to fail.
Task<Result<Leg>> direct_legs(const PunchedPeer& p, std::uint64_t connect_timeout) {
  std::vector<Task<Result<Leg>>> legs;
  if (p.tcp) legs.push_back(tcp_leg(p.peer_addr, p.local_addr, connect_timeout));
  if (p.udp) legs.push_back(udp_leg(p.udp, p.peer_addr, connect_timeout));
  if (p.ipv6) legs.push_back(ipv6_kcp_leg(p.ipv6, connect_timeout));
  return first_success<Leg>(std::move(legs));
}

// A WebRTC winner that fails the handshake: the session goes on over a relay
// when the peer named one.
Task<Result<ConnectOutcome>> relay_after_webrtc(std::string handshake_error, RelayRequest rr, const LookupRequest& req,
                                                Bytes signed_id, const ConnectTimings& timings,
                                                const SharedLoginContext& lc, bool webrtc_direct, const char* label) {
  auto relayed = co_await request_relay(std::move(rr), timings.rendezvous);
  if (!relayed) {
    set_direct(lc, webrtc_direct ? Direct::Yes : Direct::No);
    co_return Err("WebRTC secure failed (" + handshake_error + "); relay fallback also failed: " + relayed.error());
  }
  co_return co_await secured_outcome(Leg{std::move(*relayed), label, false, std::nullopt, {}}, req, std::move(signed_id),
                                     timings, lc);
}

// The legs after a punched answer: the direct legs and the WebRTC leg race,
// a relay when neither works or the session must go through one.
Task<Result<ConnectOutcome>> connect_peer_legs(PunchedPeer p, const LookupRequest& req, const Session& session,
                                               const ConnectTimings& timings, const std::string& rendezvous_server) {
  const SharedLoginContext lc = session.login_context();
  std::uint32_t direct_failures = 0;
  {
    std::shared_lock lk(lc->lock);
    direct_failures = static_cast<std::uint32_t>(std::max(0, lc->value.config.direct_failures));
  }
  std::int32_t own_nat = p.own_nat;
  if (p.peer_nat == jqb::ASYMMETRIC && own_nat == 0) own_nat = co_await own_nat_type(100);
  const std::uint64_t connect_timeout =
      direct_connect_timeout({p.is_local, p.peer_nat, own_nat, !p.relay_server.empty(), direct_failures,
                              p.punch_time_used});
  NV_INFO(LOG_TARGET, "peer address: {}, timeout: {}", p.peer_addr.to_string(), connect_timeout);
  const Instant start = timings.rendezvous.clock->now();
  const std::uint64_t grace = relay_fallback_delay();

  const bool any_direct = p.tcp || p.udp || p.ipv6;
  Result<Leg> won = Err("No direct transport available");
  if (p.webrtc && any_direct) {
    won = co_await race_legs<Leg>(webrtc_leg(*p.webrtc, std::max(grace, connect_timeout)),
                                  direct_legs(p, connect_timeout), grace, timings.rendezvous.clock);
  } else if (p.webrtc) {
    won = co_await webrtc_leg(*p.webrtc, std::max(grace, connect_timeout));
  } else if (any_direct) {
    won = co_await direct_legs(p, connect_timeout);
  }
  p.ice_stop.reset();  // the candidate exchange has done its part
  p.webrtc.reset();

  std::optional<Leg> winner;
  if (won && (!is_tcp_only(lc) || std::string_view(won->label) == "WebRTC")) winner = std::move(*won);
  const RelayRequest rr{rendezvous_server, req.peer_id, req.key, req.token, switch_code(lc), p.relay_server,
                        !p.signed_id.empty(), req.conn_type};
  if (!winner) {
    if (won) NV_INFO(LOG_TARGET, "the session goes through a relay: the direct {} connection is dropped", won->label);
    else NV_DEBUG(LOG_TARGET, "direct connection failed: {}", won.error());
    won = Err("");
    if (p.relay_server.empty()) co_return Err("Failed to make direct connection to remote desktop");
    auto relayed = co_await request_relay(rr, timings.rendezvous);
    if (!relayed) {
      set_direct(lc, Direct::No);
      co_return Err("Failed to connect via relay server: " + relayed.error());
    }
    winner = Leg{std::move(*relayed), "Relay", false, std::nullopt, {}};
  }
  NV_INFO(LOG_TARGET, "{}ms used to establish {} connection with {} punch", elapsed_ms(*timings.rendezvous.clock, start),
          winner->label, p.punch_kind);
  std::optional<WebRtcStream> webrtc = std::move(winner->webrtc);
  if (webrtc) {
    const bool was_direct = winner->direct;
    auto secured = co_await secure_connection(req.peer_id, p.signed_id, req.key, winner->stream, {},
                                              timings.handshake_step_ms);
    if (!secured) {
      if (p.relay_server.empty()) {
        set_direct(lc, was_direct ? Direct::Yes : Direct::No);
        co_return secured.err();
      }
      NV_WARN(LOG_TARGET, "WebRTC secure handshake failed ({}), falling back to relay", secured.error());
      winner->stream.close();
      co_return co_await relay_after_webrtc(secured.error(), rr, req, std::move(p.signed_id), timings, lc, was_direct,
                                            "Relay");
    }
    const auto relayed = webrtc->is_relayed();
    ConnectOutcome out{std::move(winner->stream), relayed.has_value() && !*relayed, "WebRTC", std::move(*secured), 0,
                       std::nullopt, false, {}};
    NV_DEBUG(LOG_TARGET, "{} punch secure_connection ok", p.punch_kind);
    co_return std::move(out);
  }
  auto out = co_await secured_outcome(std::move(*winner), req, std::move(p.signed_id), timings, lc);
  if (out) NV_DEBUG(LOG_TARGET, "{} punch secure_connection ok", p.punch_kind);
  co_return std::move(out);
}

// How long the IPv6 leg may take beside the relay.
constexpr std::uint64_t IPV6_RELAY_RACE_MS = 18000;

Task<Result<Leg>> relay_leg(std::string peer_id, std::string key, std::string uuid, std::string relay_server,
                            ConnType conn_type, std::uint64_t connect_ms, const char* label) {
  auto relayed = co_await connect_relay(peer_id, key, uuid, relay_server, conn_type, connect_ms);
  if (!relayed) co_return relayed.err();
  Leg leg{std::move(*relayed), label, false, std::nullopt, {}};
  co_return std::move(leg);
}

// The relay the peer asked for, raced by the IPv6 leg when the peer
// published its IPv6 address.
Task<Result<Leg>> relay_or_ipv6(Task<Result<Leg>> relay, std::shared_ptr<asio::ip::udp::socket> ipv6) {
  if (!ipv6) co_return co_await std::move(relay);
  co_return co_await first_success<Leg>(ipv6_kcp_leg(std::move(ipv6), IPV6_RELAY_RACE_MS), std::move(relay));
}

// The peer asked for a relay: join the session the server named, racing the
// IPv6 leg when the peer published its IPv6 address and the WebRTC leg when
// it answered the offer.
Task<Result<ConnectOutcome>> take_relay_answer(const jqb::RelayResponse& answer, Instant lookup_start,
                                               const LookupRequest& req, const Session& session,
                                               const ConnectTimings& timings, const std::string& rendezvous_server,
                                               std::shared_ptr<asio::ip::udp::socket> ipv6,
                                               std::optional<WebRtcStream> webrtc, std::optional<StopSender> ice_stop) {
  const auto& clock = timings.rendezvous.clock;
  const SharedLoginContext lc = session.login_context();
  NV_INFO(LOG_TARGET, "relay requested from peer, time used: {}ms, relay_server: {}", elapsed_ms(*clock, lookup_start),
          answer.relay_server());
  const Instant start = clock->now();
  Bytes signed_id;
  if (answer.union_case() == jqb::RelayResponse::kPk) signed_id.assign(answer.pk().begin(), answer.pk().end());
  const char* label = vexo_common::websocket::allow_websocket() ? "WebSocket" : "Relay";
  auto relay = relay_or_ipv6(relay_leg(req.peer_id, req.key, answer.uuid(), answer.relay_server(), req.conn_type,
                                       timings.rendezvous.connect_ms, label),
                             std::move(ipv6));
  Result<Leg> won = Err("");
  if (!webrtc) {
    won = co_await std::move(relay);
  } else if (is_relay_or_proxy(lc)) {
    // Every leg is relayed anyway: the first to connect carries the session.
    won = co_await first_success<Leg>(webrtc_leg(*webrtc, WEBRTC_OFFER_TIMEOUT_MS), std::move(relay));
  } else {
    won = co_await race_legs<Leg>(webrtc_leg(*webrtc, WEBRTC_OFFER_TIMEOUT_MS), std::move(relay),
                                  relay_fallback_delay(), clock);
  }
  ice_stop.reset();
  webrtc.reset();
  if (!won) co_return won.err();
  NV_INFO(LOG_TARGET, "{}ms used to establish {} connection", elapsed_ms(*clock, start), won->label);
  Leg leg = std::move(*won);
  Result<ConnectOutcome> out = Err("");
  if (leg.webrtc) {
    const bool was_direct = leg.direct;
    auto secured = co_await secure_connection(req.peer_id, signed_id, req.key, leg.stream, {},
                                              timings.handshake_step_ms);
    if (secured) {
      out = ConnectOutcome{std::move(leg.stream), was_direct, "WebRTC", std::move(*secured), 0, std::nullopt, false, {}};
    } else {
      NV_WARN(LOG_TARGET, "WebRTC secure handshake failed ({}), falling back to relay", secured.error());
      leg.stream.close();
      const RelayRequest rr{rendezvous_server, req.peer_id, req.key, req.token, switch_code(lc), answer.relay_server(),
                            !signed_id.empty(), req.conn_type};
      out = co_await relay_after_webrtc(secured.error(), rr, req, std::move(signed_id), timings, lc, was_direct, label);
    }
  } else {
    out = co_await secured_outcome(std::move(leg), req, std::move(signed_id), timings, lc);
  }
  if (!out) co_return std::move(out);
  out->keepalive_enabled = static_cast<std::uint32_t>(answer.feedback());
  out->keepalive_target = rendezvous_server;
  co_return std::move(out);
}

// 1-4. A connection to the first server that answers: the configured one,
// then the others in their order.
struct ServerLink {
  Result<Stream> conn;
  std::string server;
  // How long the first server took to accept: it bounds the wait for the
  // NAT test's port.
  Instant::duration tcp_connect_time;
};

Task<ServerLink> reach_rendezvous_server(const LookupRequest& req, const Session& session,
                                         const ConnectTimings& timings) {
  const auto connect_started = vexo_common::system_clock()->now();
  std::string server = req.servers.server;
  auto conn = co_await connect_server(server, timings.rendezvous.connect_ms);
  const auto tcp_connect_time = vexo_common::system_clock()->now() - connect_started;
  NV_DEBUG(LOG_TARGET, "TCP connection establishment time used: {}ms",
           std::chrono::duration_cast<std::chrono::milliseconds>(tcp_connect_time).count());
  const bool tried_others = !conn && !req.servers.others.empty();
  if (tried_others) {
    NV_INFO(LOG_TARGET, "try the other servers: {}", fmt::join(req.servers.others, ", "));
    for (const auto& other : req.servers.others) {
      const std::string target = add_default_port(other, RENDEZVOUS_PORT);
      conn = co_await connect_server(target, timings.rendezvous.connect_ms);
      if (conn) {
        server = target;
        break;
      }
    }
  }
  if (tried_others || !req.servers.listed) test_rendezvous_servers_in_background(session);
  NV_INFO(LOG_TARGET, "rendezvous server: {}", server);
  co_return ServerLink{std::move(conn), std::move(server), tcp_connect_time};
}

// 6. Securing. The WebRTC offer and candidates travel only on a secured
// connection: an offer whose signalling cannot be secured is dropped, and
// the lookup goes on without it on a fresh connection.
Task<vexo_common::Status> secure_lookup_link(ServerLink& link, std::optional<WebRtcStream>& offerer,
                                             const std::string& key, bool secure_required,
                                             const ConnectTimings& timings) {
  bool secured_link = false;
  if (offerer) {
    auto secured = co_await secure_server_link(*link.conn, key);
    if (secured) {
      secured_link = true;
    } else {
      NV_WARN(LOG_TARGET, "WebRTC signalling to {} cannot be encrypted, punching without WebRTC: {}", link.server,
              secured.error());
      offerer.reset();
      link.conn = co_await connect_server(link.server, timings.rendezvous.connect_ms);
      if (!link.conn) co_return link.conn.err();
    }
  }
  if (secure_required && !secured_link) {
    auto secured = co_await secure_server_link(*link.conn, key);
    if (!secured) co_return Err("Failed to secure tcp: " + secured.error());
  }
  co_return vexo_common::Ok();
}

// 6. The UDP port the NAT test found, waited for (at most half the TCP
// connect time, or 400ms) only when nothing had to be secured; the test
// stops either way.
Task<std::uint16_t> nat_test_udp_port(LookupRequest& req, bool secure_required, Instant::duration tcp_connect_time,
                                      Instant punch_start, const std::shared_ptr<vexo_common::Clock>& clock) {
  if (!req.udp_port) {
    if (req.nat_test_stop) req.nat_test_stop->close();
    co_return 0;
  }
  if (!secure_required) {
    const auto bound = tcp_connect_time >= 100ms
                           ? std::chrono::duration_cast<std::chrono::milliseconds>(tcp_connect_time / 2)
                           : std::chrono::milliseconds(400);
    while (req.udp_port->get() == 0 && clock->now() - punch_start <= bound) co_await vexo_common::sleep(clock, 1ms);
  }
  if (req.nat_test_stop) req.nat_test_stop->close();
  const std::uint16_t udp_port = req.udp_port->get();
  req.udp_port.reset();
  co_return udp_port;
}

// 7. The request.
jqb::RendezvousMessage punch_hole_request(const LookupRequest& req, std::int32_t own_nat, bool tcp_only,
                                          const std::string& code, std::uint16_t udp_port, const std::string& offer) {
  jqb::RendezvousMessage request;
  auto* ph = request.mutable_punch_hole_request();
  ph->set_id(req.peer_id);
  ph->set_nat_type(static_cast<jqb::NatType>(tcp_only ? jqb::SYMMETRIC : known_nat(own_nat)));
  ph->set_licence_key(req.key);
  ph->set_conn_type(static_cast<jqb::ConnType>(req.conn_type));
  ph->set_token(req.token);
  ph->set_version(RENDEZVOUS_VERSION);
  ph->set_udp_port(udp_port);
  ph->set_force_relay(tcp_only);
  ph->set_switch_code(code);
  ph->set_webrtc_sdp_offer(offer);
  if (req.ipv6) ph->set_socket_addr_v6(std::string(req.ipv6->encoded_addr.begin(), req.ipv6->encoded_addr.end()));
  return request;
}

// What the server answered the punch request with, and the peer's
// candidates that came before the answer.
struct PunchAnswer {
  std::optional<jqb::PunchHoleResponse> punched;
  std::optional<jqb::RelayResponse> relay;
  std::deque<std::string> pending_ice;

  bool answered() const { return punched || relay; }
};

// A server or peer that floods this lookup with candidates or with other
// messages is said once a minute.
// The candidate lines are said once a minute in the process, whatever the
// number of lookups that see such candidates meanwhile; the server's stray
// messages once a minute per lookup.
cfg::LogThrottle& ICE_PENDING_FULL_LOG() {
  static cfg::LogThrottle log(std::chrono::seconds(60));
  return log;
}
cfg::LogThrottle& ICE_UNEXPECTED_KEY_LOG() {
  static cfg::LogThrottle log(std::chrono::seconds(60));
  return log;
}
struct PunchWaitLogs {
  cfg::LogThrottle& pending_full = ICE_PENDING_FULL_LOG();
  cfg::LogThrottle& unexpected_key = ICE_UNEXPECTED_KEY_LOG();
  cfg::LogThrottle unexpected_msg{std::chrono::seconds(60)};
};

// The peer's candidates may come before its answer: kept for it, the
// oldest dropped past the limit; those of another session are dropped.
void keep_ice_candidate(const jqb::IceCandidate& ic, const std::string& session_key, PunchAnswer& answer,
                        PunchWaitLogs& logs) {
  if (!ic.session_key().empty() && ic.session_key() == session_key && !ic.candidate().empty()) {
    if (answer.pending_ice.size() >= PENDING_ICE_LIMIT) {
      answer.pending_ice.pop_front();
      auto [emit, evicted] = logs.pending_full.tick();
      if (emit)
        NV_WARN(LOG_TARGET, "WebRTC ICE pending buffer full ({}), evicted {} oldest", PENDING_ICE_LIMIT, evicted);
    }
    answer.pending_ice.push_back(ic.candidate());
  } else {
    auto [emit, dropped] = logs.unexpected_key.tick();
    if (emit)
      NV_DEBUG(LOG_TARGET, "dropped {} ICE candidate(s) for unexpected WebRTC session key, last: {}", dropped,
               ic.session_key());
  }
}

// One message of the server while the punch request waits; a punch answer
// without an address is the lookup's failure.
vexo_common::Status take_server_message(const jqb::RendezvousMessage& msg, const std::string& session_key,
                                        PunchAnswer& answer, PunchWaitLogs& logs) {
  switch (msg.union_case()) {
    case jqb::RendezvousMessage::kPunchHoleResponse:
      if (msg.punch_hole_response().socket_addr().empty()) return Err(punch_failure_text(msg.punch_hole_response()));
      answer.punched = msg.punch_hole_response();
      break;
    case jqb::RendezvousMessage::kRelayResponse:
      answer.relay = msg.relay_response();
      break;
    case jqb::RendezvousMessage::kIceCandidate:
      keep_ice_candidate(msg.ice_candidate(), session_key, answer, logs);
      break;
    default: {
      auto [emit, count] = logs.unexpected_msg.tick();
      if (emit) NV_ERROR(LOG_TARGET, "Unexpected protobuf msg received x{}, last: {}", count, base::protos::dbg(msg));
    }
  }
  return vexo_common::Ok();
}

// 8-11. Up to three attempts, waiting 3, 6 and 9 seconds for an answer.
Task<Result<PunchAnswer>> wait_punch_answer(Stream& stream, const jqb::RendezvousMessage& request,
                                            const std::string& kind, const std::string& peer_id,
                                            const std::string& session_key,
                                            const std::shared_ptr<vexo_common::Clock>& clock) {
  const std::string local = stream.local_addr() ? stream.local_addr()->to_string() : std::string("?");
  PunchAnswer answer;
  PunchWaitLogs logs;
  for (int n = 1; n <= 3 && !answer.answered(); ++n) {
    NV_INFO(LOG_TARGET, "#{} {} punch attempt with {}, id: {}", n, kind, local, peer_id);
    // The wait counts from the send (taken before it, so that no time passes
    // unseen between the two).
    const Instant deadline = clock->now() + std::chrono::milliseconds(3000 * n);
    auto sent = co_await vexo_common::stream::send_rendezvous(stream, request);
    if (!sent) co_return sent.err();
    while (!answer.answered()) {
      auto msg = co_await next_server_message(stream, clock, deadline);
      if (!msg) break;
      if (auto taken = take_server_message(*msg, session_key, answer, logs); !taken) co_return taken.err();
    }
  }
  co_return std::move(answer);
}

// What the legs work with, from the punched answer.
PunchedPeer punched_peer(const jqb::PunchHoleResponse& punched, const SocketAddr& local_addr, LookupRequest& req,
                         const std::string& kind, std::int32_t own_nat, bool tcp, std::uint16_t udp_port) {
  PunchedPeer p;
  p.local_addr = local_addr;
  const std::string& addr = punched.socket_addr();
  p.peer_addr = vexo_common::decode_socket_addr(Bytes(addr.begin(), addr.end()));
  if (punched.union_case() == jqb::PunchHoleResponse::kNatType) p.peer_nat = known_nat(punched.nat_type());
  if (punched.union_case() == jqb::PunchHoleResponse::kIsLocal) p.is_local = punched.is_local();
  p.signed_id.assign(punched.pk().begin(), punched.pk().end());
  p.relay_server = punched.relay_server();
  p.punch_kind = kind;
  p.own_nat = own_nat;
  p.tcp = tcp;
  if (punched.is_udp() && udp_port != 0) p.udp = req.udp_socket;
  p.ipv6 = connect_ipv6_socket(req.ipv6, punched.socket_addr_v6());
  return p;
}

}  // namespace

Task<Result<ConnectOutcome>> connect_via_rendezvous(LookupRequest req, Session session, ConnectTimings timings) {
  const auto clock = timings.rendezvous.clock;
  const SharedLoginContext lc = session.login_context();
  // However the lookup ends (a server it cannot reach, a race it lost before
  // it asked), the NAT test beside it stops: it would otherwise go on
  // sending to the server for as long as the session runs.
  struct StopNatTest {
    std::shared_ptr<vexo_common::Channel<int>> stop;
    ~StopNatTest() {
      if (stop) stop->close();
    }
  } stop_nat_test{req.nat_test_stop};
  const Instant start = clock->now();
  ServerLink link = co_await reach_rendezvous_server(req, session, timings);
  if (!link.conn) co_return unreachable_server_error(link.conn.err(), req.peer_id, link.server);
  const std::string& server = link.server;

  // 5. NAT type and what must be secured.
  const std::int32_t own_nat = co_await own_nat_type(100);
  const bool tcp_only = is_tcp_only(lc);
  const std::string code = switch_code(lc);
  // The token and the switch code go out only on a secured connection,
  // whatever key is configured (the built-in one when none is).
  const bool secure_required = !req.token.empty() || !code.empty();
  const Instant punch_start = clock->now();

  std::optional<WebRtcStream> offerer = std::move(req.webrtc);
  req.webrtc.reset();
  if (auto secured = co_await secure_lookup_link(link, offerer, req.key, secure_required, timings); !secured)
    co_return secured.err();
  Result<Stream>& conn = link.conn;
  Stream& stream = *conn;
  const std::uint16_t udp_port =
      co_await nat_test_udp_port(req, secure_required, link.tcp_connect_time, punch_start, clock);

  const std::string offer = offerer ? offerer->local_endpoint() : std::string();
  const std::string session_key = offerer ? offerer->key() : std::string();
  const bool tcp = tcp_leg_enabled() && offer.empty();
  const std::string kind = punch_kind(udp_port, tcp, req.ipv6.has_value(), !offer.empty());
  const jqb::RendezvousMessage request = punch_hole_request(req, own_nat, tcp_only, code, udp_port, offer);
  auto answer = co_await wait_punch_answer(stream, request, kind, req.peer_id, session_key, clock);
  if (!answer) co_return answer.err();
  std::deque<std::string>& pending_ice = answer->pending_ice;

  const SocketAddr local_addr = stream.local_addr() ? *stream.local_addr() : SocketAddr();
  if (answer->relay) {
    const jqb::RelayResponse& relay_answer = *answer->relay;
    auto ipv6 = connect_ipv6_socket(req.ipv6, relay_answer.socket_addr_v6());
    auto ice_stop = co_await apply_webrtc_answer(offerer, relay_answer.webrtc_sdp_answer(), pending_ice, conn,
                                                 req.peer_id, session_key, clock, "failed to set WebRTC relay answer: ");
    if (!ice_stop) conn->close();
    auto relayed = co_await take_relay_answer(relay_answer, start, req, session, timings, server, std::move(ipv6),
                                              std::move(offerer), std::move(ice_stop));
    co_return std::move(relayed);
  }
  if (!answer->punched) {
    conn->close();
    co_return Err("Failed to connect via rendezvous server");
  }

  const jqb::PunchHoleResponse& punched = *answer->punched;
  PunchedPeer p = punched_peer(punched, local_addr, req, kind, own_nat, tcp, udp_port);
  NV_INFO(LOG_TARGET, "{} Hole Punched {} = {}", kind, req.peer_id, p.peer_addr.to_string());
  // 12. The peer's WebRTC answer makes the offerer a leg.
  p.ice_stop = co_await apply_webrtc_answer(offerer, punched.webrtc_sdp_answer(), pending_ice, conn, req.peer_id,
                                            session_key, clock, "failed to set WebRTC answer: ");
  if (!p.ice_stop) conn->close();
  p.webrtc = std::move(offerer);
  if (p.peer_addr.port() == 0) co_return Err("Failed to connect via rendezvous server");

  // 13. The legs.
  p.punch_time_used = elapsed_ms(*clock, start);
  NV_INFO(LOG_TARGET, "{} ms used to {} punch hole, relay_server: {}, {}", p.punch_time_used, kind, p.relay_server,
          p.is_local ? std::string("is_local: true") : std::string("nat_type: ") + nat_name(p.peer_nat));
  const std::int32_t feedback = punched.feedback();
  auto out = co_await connect_peer_legs(std::move(p), req, session, timings, server);
  if (!out) co_return std::move(out);
  out->keepalive_enabled = static_cast<std::uint32_t>(feedback);
  out->keepalive_target = server;
  out->record_direct_failures = true;
  co_return std::move(out);
}

}  // namespace client

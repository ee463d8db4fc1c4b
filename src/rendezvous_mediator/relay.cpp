#include "rendezvous_mediator/relay.h"

#include "common/server_address.h"
#include "common/secure_tcp.h"
#include "rendezvous_mediator/guards.h"
#include "server/connection/handshake.h"
#include "vexo_common/async_util.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/tcp.h"
#include "vexo_common/version.h"
#include "vexo_common/websocket.h"

namespace rendezvous_mediator {

namespace cfg = vexo_common::config;
using vexo_common::Err;
using vexo_common::Ok;
using vexo_common::SocketAddr;
using vexo_common::Status;
using vexo_common::Task;
using vexo_common::stream::Bytes;
using vexo_common::stream::Stream;

Bytes encode_rendezvous(const jqb::RendezvousMessage& msg) {
  std::string s;
  msg.SerializeToString(&s);
  return Bytes(s.begin(), s.end());
}

namespace {

constexpr const char* RELAY_SERVER_LOG_TARGET = "libnorvalis::server";

// The relay leg: connect, introduce this side with the uuid, then the
// server handshake. The signed key exchange runs whatever the request's
// `secure` said: the client expects it on every relayed session, and without
// it the session would go on unencrypted through the relay server.
Task<Status> relay_leg(const RelayParams& p, const SocketAddr& peer, server::ServerPtr server) {
  const std::string addr = common::check_port(p.relay_server, DEFAULT_RELAY_PORT);
  auto t = co_await vexo_common::websocket::connect_server(addr, std::nullopt, CONNECT_TIMEOUT_MS);
  if (!t) co_return t.err();
  jqb::RendezvousMessage msg;
  auto* rr = msg.mutable_request_relay();
  rr->set_uuid(p.uuid);
  rr->set_licence_key(co_await common::get_key(true));
  if (Status st = co_await t->send_bytes(encode_rendezvous(msg)); !st) co_return st;
  co_return co_await server::accept_peer_connection(std::move(server), std::move(*t), peer, true,
                                                    p.control_permissions, p.controlled_context);
}

}  // namespace

Task<Status> create_relay(const RendezvousMediator& m, RelayParams p, server::ServerPtr server) {
  const SocketAddr peer =
      vexo_common::decode_socket_addr(std::vector<std::uint8_t>(p.socket_addr.begin(), p.socket_addr.end()));
  NV_INFO(LOG_TARGET, "create_relay requested from {}, relay_server: {}, uuid: {}, secure: {}", peer.to_string(),
          p.relay_server, p.uuid, p.secure);
  // The answer goes the way the mediator reaches the server: the relay is
  // the only way left behind a proxy or with WebSocket, where a direct
  // connection may not get through at all.
  auto s = co_await vexo_common::websocket::connect_server(m.host, std::nullopt, CONNECT_TIMEOUT_MS);
  if (!s) co_return s.err();
  if (!p.webrtc_answer.empty()) {
    const std::string key = co_await common::get_key(true);
    if (Status st = co_await common::secure_tcp_required(*s, key); !st) {
      NV_WARN(LOG_TARGET, "relaying without the WebRTC answer, it cannot be encrypted: {}", st.error());
      p.webrtc_answer.clear();
      s = co_await vexo_common::websocket::connect_server(m.host, std::nullopt, CONNECT_TIMEOUT_MS);
      if (!s) co_return s.err();
    }
  }
  jqb::RendezvousMessage msg;
  auto* resp = msg.mutable_relay_response();
  resp->set_socket_addr(p.socket_addr);
  if (p.initiated) {
    resp->set_uuid(p.uuid);
    resp->set_relay_server(p.relay_server);
    resp->set_id(cfg::Config::get_id());
  }
  resp->set_version(vexo_common::VERSION);
  resp->set_socket_addr_v6(p.socket_addr_v6);
  resp->set_webrtc_sdp_answer(p.webrtc_answer);
  if (Status st = co_await s->send_bytes(encode_rendezvous(msg)); !st) co_return st;

  if (Status st = co_await relay_leg(p, peer, std::move(server)); !st) {
    NV_ERROR(RELAY_SERVER_LOG_TARGET, "Failed to create relay connection for {} with uuid {}: {}", peer.to_string(), p.uuid,
             st.error());
  }
  s->close();
  co_return Ok();
}

Task<Status> handle_request_relay(RendezvousMediator m, jqb::RequestRelay req, server::ServerPtr server) {
  Status ok = check_relay_uuid(req.uuid());
  if (ok) ok = check_offered_relay_server(req.relay_server(), m.host);
  if (!ok) {
    log_ignored_relay_request(ok.error());
    co_return Ok();
  }
  const SocketAddr peer = vexo_common::decode_socket_addr(
      std::vector<std::uint8_t>(req.socket_addr().begin(), req.socket_addr().end()));
  if (is_repeated_request(peer)) co_return Ok();
  RelayParams p;
  p.socket_addr = req.socket_addr();
  p.relay_server = req.relay_server();
  p.uuid = req.uuid();
  p.secure = req.secure();
  if (req.has_control_permissions()) p.control_permissions = req.control_permissions();
  if (req.has_controlled_context()) p.controlled_context = req.controlled_context();
  co_return co_await create_relay(m, std::move(p), std::move(server));
}

}  // namespace rendezvous_mediator

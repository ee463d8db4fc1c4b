#include "client/legs/relay.h"

#include <sodium.h>

#include <array>

#include "base/stream_messages.h"
#include "client/core/address.h"
#include "client/core/login.h"
#include "vexo_common/async_util.h"
#include "vexo_common/log.h"

namespace client {

using vexo_common::Err;
using vexo_common::Result;
using vexo_common::Task;
using vexo_common::stream::Stream;

namespace {

std::string new_relay_uuid() {
  std::array<std::uint8_t, 16> b{};
  randombytes_buf(b.data(), b.size());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return uuid_text(b);
}

}  // namespace

bool valid_relay_uuid(std::string_view uuid) {
  if (uuid.empty() || uuid.size() > 128) return false;
  for (char c : uuid) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Task<Result<Stream>> request_relay(RelayRequest req, RendezvousTimings timings) {
  std::string granted;
  for (int n = 1; n <= 3 && granted.empty(); ++n) {
    auto conn = co_await connect_server(req.rendezvous_server, timings.connect_ms);
    if (!conn) {
      NV_WARN(LOG_TARGET, "relay request: connect to {} failed: {}", req.rendezvous_server, conn.error());
      co_return Err("Failed to connect to rendezvous server");
    }
    Stream& stream = *conn;
    // The token and the switch code travel only on a secured connection.
    if (!req.token.empty() || !req.switch_code.empty()) {
      auto secured = co_await secure_server_link(stream, req.key);
      if (!secured) co_return secured.err();
    }
    const std::string uuid = new_relay_uuid();
    NV_INFO(LOG_TARGET, "#{} request relay attempt, id: {}, uuid: {}, relay_server: {}, secure: {}", n, req.peer_id,
            uuid, req.relay_server, req.secure ? "true" : "false");
    jqb::RendezvousMessage msg;
    auto* rr = msg.mutable_request_relay();
    rr->set_id(req.peer_id);
    rr->set_uuid(uuid);
    rr->set_relay_server(req.relay_server);
    rr->set_secure(req.secure);
    rr->set_token(req.token);
    rr->set_switch_code(req.switch_code);
    auto sent = co_await vexo_common::stream::send_rendezvous(stream, msg);
    if (!sent) co_return sent.err();
    auto answer = co_await next_server_message(stream, timings.clock, timings.clock->now() + timings.relay_answer);
    if (answer && answer->union_case() == jqb::RendezvousMessage::kRelayResponse) {
      if (!answer->relay_response().refuse_reason().empty()) co_return Err(answer->relay_response().refuse_reason());
      granted = uuid;
    }
    stream.close();
  }
  if (granted.empty()) co_return Err("Timeout");
  co_return co_await connect_relay(req.peer_id, req.key, granted, req.relay_server, req.conn_type, timings.connect_ms);
}

Task<Result<Stream>> connect_relay(std::string peer_id, std::string key, std::string uuid, std::string relay_server,
                                   ConnType conn_type, std::uint64_t connect_ms) {
  if (!valid_relay_uuid(uuid)) co_return Err("invalid relay uuid (length " + std::to_string(uuid.size()) + ")");
  const std::string target = add_default_port(relay_server, RELAY_PORT);
  auto conn = co_await connect_server(target, connect_ms);
  if (!conn) {
    NV_WARN(LOG_TARGET, "connect to relay server {} failed: {}", target, conn.error());
    co_return Err("Failed to connect to relay server");
  }
  jqb::RendezvousMessage msg;
  auto* rr = msg.mutable_request_relay();
  rr->set_id(peer_id);
  rr->set_uuid(uuid);
  rr->set_licence_key(key);
  rr->set_conn_type(static_cast<jqb::ConnType>(conn_type));
  auto sent = co_await vexo_common::stream::send_rendezvous(*conn, msg);
  if (!sent) co_return sent.err();
  co_return std::move(*conn);
}

}  // namespace client

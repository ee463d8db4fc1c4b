#include "rendezvous_mediator/mediator.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <charconv>
#include <random>

#include "common/server_address.h"
#include "common/secure_tcp.h"
#include "rendezvous_mediator/guards.h"
#include "rendezvous_mediator/intranet.h"
#include "rendezvous_mediator/punch.h"
#include "rendezvous_mediator/webrtc_answer.h"
#include "rendezvous_mediator/relay.h"
#include "server/services/registry.h"
#include "server/startup/mediator_cycles.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"
#include "vexo_common/tcp.h"
#include "vexo_common/websocket.h"

namespace rendezvous_mediator {

namespace asio = boost::asio;
namespace cfg = vexo_common::config;
using vexo_common::Err;
using vexo_common::Instant;
using vexo_common::Ok;
using vexo_common::Status;
using vexo_common::Task;
using vexo_common::stream::Bytes;
using namespace std::chrono_literals;

namespace {

std::int64_t ms_between(Instant from, Instant to) {
  if (to < from) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

std::string random_device_id() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> d(1000000000, 1999999999);
  return std::to_string(d(rng));
}

// Runs a request handler in a task of its own; its error is logged at debug level.
void spawn_handler(const asio::any_io_executor& ex, Task<Status> task) {
  asio::co_spawn(
      ex,
      [](Task<Status> t) -> Task<void> {
        Status st = co_await std::move(t);
        if (!st) NV_DEBUG(LOG_TARGET, "ignored: {}", st.error());
      }(std::move(task)),
      asio::detached);
}

}  // namespace

std::string get_host_prefix(const std::string& host) {
  const auto dot = host.find('.');
  const std::string first = host.substr(0, dot);
  if (dot == std::string::npos) return host;
  if (first.empty()) return first;
  std::string_view digits = first;
  if (digits.front() == '+') digits.remove_prefix(1);
  std::int32_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (!digits.empty() && ec == std::errc() && p == digits.data() + digits.size()) return host;
  return first;
}

bool keep_alive_expired(std::int64_t keep_alive_ms, std::int64_t ms_since_last_recv) {
  return ms_since_last_recv > keep_alive_ms * 3 / 2;
}

std::int64_t next_keep_alive_ms(std::int64_t current_ms, std::int32_t server_seconds) {
  if (server_seconds <= 0) return current_ms;
  return static_cast<std::int64_t>(server_seconds) * 1000;
}

vexo_common::Locked<std::optional<Instant>>& UNDEPLOYED_REGISTER_TIME() {
  static vexo_common::Locked<std::optional<Instant>> v;
  return v;
}

Task<Status> Sink::send(const jqb::RendezvousMessage& msg) {
  std::string bytes;
  if (!msg.SerializeToString(&bytes)) co_return Err("failed to encode a rendezvous message");
  Bytes data(bytes.begin(), bytes.end());
  if (stream_) co_return co_await stream_->send_bytes(std::move(data));
  if (socket_) co_return co_await socket_->send(std::move(data), target_);
  co_return Err("no channel to the rendezvous server");
}

Task<Status> register_pk(const RendezvousMediator& m, Sink& sink) {
  (void)m;
  const Instant now = mediator_clock()->now();
  if (SERVER_REQUIRES_DEPLOYMENT().load()) {
    const bool recent = UNDEPLOYED_REGISTER_TIME().with([&](std::optional<Instant>& t) {
      if (t && (*t > now || now - *t < std::chrono::milliseconds(UNDEPLOYED_REGISTER_INTERVAL_MS))) return true;
      t = now;
      return false;
    });
    if (recent) co_return Ok();
  } else {
    UNDEPLOYED_REGISTER_TIME().set(std::nullopt);
  }
  jqb::RendezvousMessage msg;
  auto* rk = msg.mutable_register_pk();
  rk->set_id(cfg::Config::get_id());
  const auto uid = vexo_common::password_security::get_machine_uid();
  rk->set_uuid(std::string(uid.begin(), uid.end()));
  const auto pk = cfg::Config::get_key_pair().public_key;
  rk->set_pk(std::string(pk.begin(), pk.end()));
  rk->set_no_register_device(cfg::is_disable_register_device());
  co_return co_await sink.send(msg);
}

Task<Status> handle_uuid_mismatch(const RendezvousMediator& m, Sink& sink) {
  {
    auto& h = PK_MISMATCH_HOST();
    std::lock_guard lk(h.lock);
    if (!h.value.empty() && h.value != m.host) co_return Ok();
    NV_INFO(LOG_TARGET, "UUID_MISMATCH received from {}", m.host);
    cfg::Config::set_key_confirmed(false);
    const std::string old_id = cfg::Config::get_id();
    const std::string new_id = random_device_id();
    cfg::Config::set_id(new_id);
    NV_INFO("vexo_common::config", "id updated from {} to {}", old_id, new_id);
    h.value = m.host;
  }
  co_return co_await register_pk(m, sink);
}

Task<Status> handle_response(RendezvousMediator& m, const jqb::RendezvousMessage& msg, Sink& sink,
                             server::ServerPtr server, const std::function<void()>& on_register_response) {
  auto ex = co_await asio::this_coro::executor;
  switch (msg.union_case()) {
    case jqb::RendezvousMessage::kRegisterPeerResponse:
      if (on_register_response) on_register_response();
      if (msg.register_peer_response().request_pk()) {
        NV_INFO(LOG_TARGET, "request_pk received from {}", m.host);
        if (Status st = co_await register_pk(m, sink); !st) co_return st;
      }
      break;
    case jqb::RendezvousMessage::kRegisterPkResponse: {
      if (on_register_response) on_register_response();
      const auto& r = msg.register_pk_response();
      switch (r.result()) {
        case jqb::RegisterPkResponse::OK:
          cfg::Config::set_key_confirmed(true);
          cfg::Config::set_host_key_confirmed(m.host_prefix, true);
          PK_MISMATCH_HOST().set(std::string());
          SERVER_REQUIRES_DEPLOYMENT().store(false);
          break;
        case jqb::RegisterPkResponse::UUID_MISMATCH:
          if (Status st = co_await handle_uuid_mismatch(m, sink); !st) co_return st;
          break;
        case jqb::RegisterPkResponse::NOT_DEPLOYED:
          if (!SERVER_REQUIRES_DEPLOYMENT().exchange(true)) {
            NV_WARN(LOG_TARGET,
                    "Server requires deployment. Run `norvalis --deploy --token <api_token>` on this device.");
          }
          cfg::Config::set_key_confirmed(false);
          cfg::Config::set_host_key_confirmed(m.host_prefix, false);
          break;
        default:
          NV_ERROR(LOG_TARGET, "unknown RegisterPkResponse");
          break;
      }
      if (r.keep_alive() > 0) {
        m.keep_alive = next_keep_alive_ms(m.keep_alive, r.keep_alive());
        NV_INFO(LOG_TARGET, "keep_alive: {}ms", m.keep_alive);
      }
      break;
    }
    case jqb::RendezvousMessage::kPunchHole:
      spawn_handler(ex, handle_punch_hole(m, msg.punch_hole(), server));
      break;
    case jqb::RendezvousMessage::kRequestRelay:
      spawn_handler(ex, handle_request_relay(m, msg.request_relay(), server));
      break;
    case jqb::RendezvousMessage::kFetchLocalAddr:
      spawn_handler(ex, handle_intranet(m, msg.fetch_local_addr(), server));
      break;
    case jqb::RendezvousMessage::kIceCandidate:
      route_remote_ice_candidate(msg.ice_candidate().session_key(), msg.ice_candidate().candidate());
      break;
    default:
      break;
  }
  co_return Ok();
}

Task<Status> start(server::ServerPtr server, std::string host) {
  NV_INFO(LOG_TARGET, "start rendezvous mediator of {}", host);
  if (cfg::Config::is_proxy_set() || cfg::Config::get_option("allow-websocket") == "Y" ||
      cfg::Config::get_option("disable-udp") == "Y") {
    co_return co_await start_tcp(std::move(server), std::move(host));
  }
  co_return co_await start_udp(std::move(server), std::move(host));
}

Task<Status> start_tcp(server::ServerPtr server, std::string host) {
  using namespace vexo_common::async_util::operators;
  const auto clock = mediator_clock();
  const std::string addr = common::check_port(host, DEFAULT_RENDEZVOUS_PORT);
  // The log names what is dialled: the WebSocket URL when the address maps to one.
  NV_INFO(LOG_TARGET, "start tcp: {}", vexo_common::websocket::check_ws(addr));
  auto conn = co_await vexo_common::websocket::connect_server(addr, std::nullopt, CONNECT_TIMEOUT_MS);
  if (!conn) {
    // Not reached at all: the cycles say that once, not every cycle.
    Err e = conn.err();
    e.kind = vexo_common::ErrorKind::Unreachable;
    co_return e;
  }
  vexo_common::stream::Stream stream = std::move(*conn);
  const std::string key = co_await common::get_key(true);
  if (Status st = co_await common::secure_tcp_unless_websocket(stream, key); !st) co_return st;

  RendezvousMediator m;
  if (auto local = stream.local_addr(); local) m.addr = local->to_string();
  m.host = addr;
  m.host_prefix = get_host_prefix(addr);
  Sink sink(stream);

  vexo_common::Interval timer = vexo_common::Interval::immediate(clock->now(), 1s);
  std::optional<Instant> last_register_sent;
  Instant last_recv = clock->now();
  cfg::Config::set_host_key_confirmed(m.host_prefix, false);
  const auto latency_hook = [&] {
    std::int64_t sample = 0;
    const Instant now = clock->now();
    if (last_register_sent && now >= *last_register_sent)
      sample = std::chrono::duration_cast<std::chrono::microseconds>(now - *last_register_sent).count();
    cfg::Config::update_latency(m.host, sample);
    NV_DEBUG(LOG_TARGET, "Latency of {}: {}ms", m.host, static_cast<double>(sample) / 1000.0);
  };

  for (;;) {
    auto which = co_await (stream.next() || vexo_common::sleep_until(clock, timer.next()));
    if (which.index() == 0) {
      last_recv = clock->now();
      auto& frame = std::get<0>(which);
      if (!frame) co_return frame.err();
      if (!*frame) co_return Err("Rendezvous connection is reset by the peer");
      if ((*frame)->empty()) {
        if (Status st = co_await stream.send_raw(Bytes{}); !st) co_return st;
        continue;
      }
      jqb::RendezvousMessage msg;
      if (!msg.ParseFromArray((*frame)->data(), static_cast<int>((*frame)->size()))) {
        co_return Err("failed to decode a rendezvous message");
      }
      if (msg.union_case() == jqb::RendezvousMessage::UNION_NOT_SET) continue;
      if (Status st = co_await handle_response(m, msg, sink, server, latency_hook); !st) co_return st;
      continue;
    }
    const Instant now = clock->now();
    timer.tick(now);
    if (server::MEDIATOR_EXIT().load()) co_return Ok();
    if (keep_alive_expired(m.keep_alive, ms_between(last_recv, now))) {
      co_return Err("Rendezvous connection is timeout");
    }
    if ((!cfg::Config::get_key_confirmed() || !cfg::Config::get_host_key_confirmed(m.host_prefix)) &&
        (!last_register_sent || ms_between(*last_register_sent, now) > REGISTER_INTERVAL_MS - 1)) {
      if (Status st = co_await register_pk(m, sink); !st) co_return st;
      last_register_sent = now;
    }
  }
}

void install() { server::set_mediator_body(start); }

}  // namespace rendezvous_mediator

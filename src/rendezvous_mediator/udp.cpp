// UDP-mode registration: RegisterPeer every 15 s as the keep-alive,
// RegisterPk while the key is not confirmed, a growing wait for answers,
// and a new socket when the server stays silent. Datagrams from any address
// but the server's are dropped: anyone could otherwise hand this machine a
// punch-hole request or a UUID_MISMATCH that changes its ID.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>

#include "common/server_address.h"
#include "rendezvous_mediator/guards.h"
#include "rendezvous_mediator/mediator.h"
#include "server/startup/mediator_cycles.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/connect_direct.h"
#include "vexo_common/log.h"

namespace rendezvous_mediator {

namespace asio = boost::asio;
namespace cfg = vexo_common::config;
using vexo_common::Err;
using vexo_common::Instant;
using vexo_common::Ok;
using vexo_common::Result;
using vexo_common::SocketAddr;
using vexo_common::Status;
using vexo_common::Task;
using namespace std::chrono_literals;

namespace {

std::int64_t ms_since(Instant then, Instant now) {
  if (now < then) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count();
}

SocketAddr canonical(const SocketAddr& a) {
  if (!a.is_ipv6()) return a;
  const std::string b = a.ip_bytes();
  static const char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};
  if (b.compare(0, 12, std::string(kMapped, 12)) != 0) return a;
  return SocketAddr::v4({static_cast<std::uint8_t>(b[12]), static_cast<std::uint8_t>(b[13]),
                         static_cast<std::uint8_t>(b[14]), static_cast<std::uint8_t>(b[15])},
                        a.port());
}

// The address of "host:port" ("[v6]:port" for IPv6) that answers, as the
// server's TCP side shows it; the first one when none answers in time.
Task<Result<SocketAddr>> resolve(std::string target) {
  if (auto direct = SocketAddr::parse(target); direct) co_return *direct;
  const Err unreachable(vexo_common::ErrorKind::Unreachable, "could not resolve to any address");
  if (target.rfind(':') == std::string::npos) co_return unreachable;
  auto reached = co_await vexo_common::tcp::test_target(target);
  if (!reached) co_return unreachable;
  co_return canonical(*reached);
}

struct UdpTarget {
  vexo_common::udp::FramedSocket socket;
  SocketAddr target;
};

Task<Result<UdpTarget>> new_udp_for(std::string host) {
  auto target = co_await resolve(host);
  if (!target) co_return target.err();
  auto socket = co_await vexo_common::udp::FramedSocket::bind(target->unspecified_of_family());
  if (!socket) co_return socket.err();
  co_return UdpTarget{std::move(*socket), *target};
}

}  // namespace

UdpRegistration::TickOutcome UdpRegistration::on_tick(Instant now, bool custom) {
  TickOutcome out;
  const bool due = !last_register_resp || ms_since(*last_register_resp, now) >= REGISTER_INTERVAL_MS;
  const bool timed_out = last_register_sent && ms_since(*last_register_sent, now) >= reg_timeout_ms;
  if (timed_out) {
    if (!custom && reg_timeout_ms < 30000) reg_timeout_ms += 3000;
    ++fails;
    if (fails <= 3) {
      if (fails >= 2) {
        out.report_latency = 0;
        reported_latency_us = 0;
      }
    } else {
      out.report_latency = -1;
      reported_latency_us = 0;
      if (ms_since(socket_time, now) > 60000) {
        out.renew_socket = true;
        socket_time = now;
      }
    }
    out.action = Action::Register;
  } else if (!last_register_sent && due) {
    out.action = Action::Register;
  }
  return out;
}

std::optional<std::int64_t> UdpRegistration::on_response(Instant now) {
  last_register_resp = now;
  fails = 0;
  reg_timeout_ms = 3000;
  std::int64_t sample = 0;
  if (last_register_sent && now >= *last_register_sent) {
    sample = std::chrono::duration_cast<std::chrono::microseconds>(now - *last_register_sent).count();
  }
  last_register_sent.reset();
  if (sample > 1000000) return std::nullopt;
  latency_us = latency_us == 0 ? sample : latency_us * 29 / 30 + sample / 30;
  const std::int64_t threshold = std::max<std::int64_t>(latency_us / 5, 3000);
  if (reported_latency_us > 0 && std::llabs(latency_us - reported_latency_us) <= threshold) return std::nullopt;
  reported_latency_us = latency_us;
  return latency_us;
}

Task<Status> start_udp(server::ServerPtr server, std::string server_text) {
  using namespace vexo_common::async_util::operators;
  const auto clock = mediator_clock();
  const std::string host = common::check_port(server_text, DEFAULT_RENDEZVOUS_PORT);
  NV_INFO(LOG_TARGET, "start udp: {}", host);
  auto made = co_await new_udp_for(host);
  if (!made) co_return made.err();
  auto udp = std::make_unique<UdpTarget>(std::move(*made));
  Sink sink(udp->socket, udp->target);

  RendezvousMediator m;
  m.addr = udp->target.to_string();
  m.host = host;
  m.host_prefix = get_host_prefix(host);

  UdpRegistration reg;
  reg.socket_time = clock->now();
  vexo_common::Interval timer = vexo_common::Interval::immediate(clock->now(), 1s);
  const auto on_answer = [&] {
    if (auto latency = reg.on_response(clock->now())) {
      cfg::Config::update_latency(host, *latency);
      NV_DEBUG(LOG_TARGET, "Latency of {}: {}ms", host, *latency / 1000);
    }
  };

  for (;;) {
    auto which = co_await (udp->socket.next() || vexo_common::sleep_until(clock, timer.next()));
    if (which.index() == 0) {
      auto& got = std::get<0>(which);
      if (!got) co_return Err("Failed to receive next: " + got.error());
      auto& [bytes, from] = *got;
      if (!(canonical(from) == canonical(udp->target))) {
        NV_DEBUG(LOG_TARGET, "Ignored a datagram from {}: not the rendezvous server {}", from.to_string(),
                 udp->target.to_string());
        continue;
      }
      jqb::RendezvousMessage msg;
      if (!msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        NV_DEBUG(LOG_TARGET, "Non-protobuf message bytes received: {} bytes", bytes.size());
        continue;
      }
      if (Status st = co_await handle_response(m, msg, sink, server, on_answer); !st) co_return st;
      continue;
    }
    const Instant now = clock->now();
    timer.tick(now);
    if (server::MEDIATOR_EXIT().load()) co_return Ok();
    if (SERVER_REQUIRES_DEPLOYMENT().load()) {
      const auto t = UNDEPLOYED_REGISTER_TIME().get();
      if (t && (*t > now || ms_since(*t, now) < UNDEPLOYED_REGISTER_INTERVAL_MS)) continue;
    }
    const bool custom = !common::or_builtin_rendezvous_server(cfg::Config::get_option("custom-rendezvous-server")).empty();
    const auto outcome = reg.on_tick(now, custom);
    if (outcome.report_latency) cfg::Config::update_latency(host, *outcome.report_latency);
    if (outcome.renew_socket) {
      auto renewed = co_await new_udp_for(host);
      if (!renewed) co_return renewed.err();
      udp = std::make_unique<UdpTarget>(std::move(*renewed));
      sink.set_socket(udp->socket, udp->target);
      m.addr = udp->target.to_string();
    }
    if (outcome.action != UdpRegistration::Action::Register) continue;
    if (!PK_MISMATCH_HOST().with([&](const std::string& h) { return h.empty() || h == host; })) {
      reg.registered(now);
      continue;
    }
    Status sent = Ok();
    if (cfg::Config::get_key_confirmed() && cfg::Config::get_host_key_confirmed(m.host_prefix)) {
      NV_TRACE(LOG_TARGET, "Register my id {} to rendezvous server {}", cfg::Config::get_id(), m.addr);
      jqb::RendezvousMessage msg;
      msg.mutable_register_peer()->set_id(cfg::Config::get_id());
      msg.mutable_register_peer()->set_serial(cfg::Config::get_serial());
      sent = co_await sink.send(msg);
    } else {
      NV_INFO(LOG_TARGET, "register_pk of {} due to key not confirmed", m.host_prefix);
      sent = co_await register_pk(m, sink);
    }
    if (!sent) co_return sent;
    reg.registered(now);
  }
}

}  // namespace rendezvous_mediator

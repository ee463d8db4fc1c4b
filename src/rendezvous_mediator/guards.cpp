#include "rendezvous_mediator/guards.h"

#include <algorithm>
#include <mutex>

#include "common/server_address.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"

namespace rendezvous_mediator {

namespace cfg = vexo_common::config;
using vexo_common::Err;
using vexo_common::Instant;
using vexo_common::Ok;
using vexo_common::SocketAddr;
using vexo_common::Status;

namespace {

vexo_common::Locked<std::shared_ptr<vexo_common::Clock>>& CLOCK() {
  static vexo_common::Locked<std::shared_ptr<vexo_common::Clock>> c{vexo_common::system_clock()};
  return c;
}

struct LastRequest {
  SocketAddr addr;
  Instant at;
};

vexo_common::Locked<LastRequest>& PUNCHES_IN_FLIGHT() {
  static vexo_common::Locked<LastRequest> v{LastRequest{SocketAddr(), mediator_clock()->now()}};
  return v;
}

struct OfferedRelay {
  std::string server;
  Instant at;
};

vexo_common::Locked<std::deque<OfferedRelay>>& OFFERED_RELAY_SERVERS() {
  static vexo_common::Locked<std::deque<OfferedRelay>> v;
  return v;
}

cfg::LogThrottle& decline_throttle(DeclineKind kind) {
  static cfg::LogThrottle t[5] = {cfg::LogThrottle(DECLINE_LOG_INTERVAL), cfg::LogThrottle(DECLINE_LOG_INTERVAL),
                                  cfg::LogThrottle(DECLINE_LOG_INTERVAL), cfg::LogThrottle(DECLINE_LOG_INTERVAL),
                                  cfg::LogThrottle(DECLINE_LOG_INTERVAL)};
  return t[static_cast<int>(kind)];
}

cfg::LogThrottle& IGNORED_RELAY_THROTTLE() {
  static cfg::LogThrottle t(DECLINE_LOG_INTERVAL);
  return t;
}

std::string with_relay_port(const std::string& server) { return common::check_port(server, DEFAULT_RELAY_PORT); }

}  // namespace

std::shared_ptr<vexo_common::Clock> mediator_clock() { return CLOCK().get(); }

void set_mediator_clock_for_tests(std::shared_ptr<vexo_common::Clock> clock) {
  CLOCK().set(clock ? std::move(clock) : vexo_common::system_clock());
}

bool is_repeated_request(const SocketAddr& peer) {
  const Instant now = mediator_clock()->now();
  const LastRequest last = PUNCHES_IN_FLIGHT().get();
  PUNCHES_IN_FLIGHT().set(LastRequest{peer, now});
  return last.addr == peer && now >= last.at && now - last.at < REPEAT_WINDOW;
}

void reset_repeat_filter_for_tests() { PUNCHES_IN_FLIGHT().set(LastRequest{SocketAddr(), mediator_clock()->now()}); }

SlotCounter& WEBRTC_ANSWER_SLOTS() {
  static SlotCounter c{WEBRTC_ANSWER_LIMIT};
  return c;
}
SlotCounter& UDP_PUNCH_SLOTS() {
  static SlotCounter c{UDP_PUNCH_LIMIT};
  return c;
}
SlotCounter& TCP_PUNCH_SLOTS() {
  static SlotCounter c{TCP_PUNCH_LIMIT};
  return c;
}

std::optional<PunchSlot> try_take_slot(SlotCounter& counter) {
  std::size_t n = counter.count.load();
  for (;;) {
    if (n >= counter.limit) return std::nullopt;
    if (counter.count.compare_exchange_weak(n, n + 1)) return PunchSlot(&counter);
  }
}

void log_punch_decline(DeclineKind kind) {
  auto [emit, n] = decline_throttle(kind).tick_at(mediator_clock()->now());
  if (!emit) return;
  std::string line;
  switch (kind) {
    case DeclineKind::WebRtc:
      line = "declined a WebRTC offer: " + std::to_string(WEBRTC_ANSWER_LIMIT) + " answerers already in flight";
      break;
    case DeclineKind::Udp:
      line = "declined a UDP punch: " + std::to_string(UDP_PUNCH_LIMIT) + " UDP punches already in flight";
      break;
    case DeclineKind::Ipv6:
      line = "declined an IPv6 punch: " + std::to_string(UDP_PUNCH_LIMIT) + " UDP punches already in flight";
      break;
    case DeclineKind::Tcp:
      line = "declined a TCP punch: " + std::to_string(TCP_PUNCH_LIMIT) + " TCP punches already in flight";
      break;
    case DeclineKind::LanListen:
      line = "declined a LAN listen: " + std::to_string(TCP_PUNCH_LIMIT) + " TCP punches already in flight";
      break;
  }
  NV_WARN(LOG_TARGET, "{}", cfg::with_repeat_count(std::move(line), n));
}

void reset_decline_throttles_for_tests() {
  for (auto k : {DeclineKind::WebRtc, DeclineKind::Udp, DeclineKind::Ipv6, DeclineKind::Tcp, DeclineKind::LanListen})
    decline_throttle(k).reset();
  IGNORED_RELAY_THROTTLE().reset();
}

Status check_relay_uuid(const std::string& uuid) {
  const bool ok_len = !uuid.empty() && uuid.size() <= 128;
  const bool ok_chars = std::all_of(uuid.begin(), uuid.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (ok_len && ok_chars) return Ok();
  return Err("invalid relay uuid (length " + std::to_string(uuid.size()) + ")");
}

void remember_relay_server(const std::string& relay_server, Instant at) {
  const std::string n = with_relay_port(relay_server);
  auto& q = OFFERED_RELAY_SERVERS();
  std::lock_guard lk(q.lock);
  auto& list = q.value;
  std::erase_if(list, [&](const OfferedRelay& e) {
    return e.server == n || (at >= e.at && at - e.at >= OFFERED_RELAY_MAX_AGE);
  });
  while (list.size() >= OFFERED_RELAY_LIMIT) list.pop_front();
  list.push_back(OfferedRelay{n, at});
}

Status check_offered_relay_server(const std::string& relay_server, const std::string& rendezvous_server) {
  const std::string n = with_relay_port(relay_server);
  const Instant now = mediator_clock()->now();
  {
    auto& q = OFFERED_RELAY_SERVERS();
    std::lock_guard lk(q.lock);
    for (const auto& e : q.value) {
      if (e.server == n && (now < e.at || now - e.at < OFFERED_RELAY_MAX_AGE)) return Ok();
    }
  }
  if (n == with_relay_port(common::get_relay_server(rendezvous_server, ""))) return Ok();
  return Err("relay server " + relay_server + " was not offered by this peer");
}

void reset_offered_relay_servers_for_tests() { OFFERED_RELAY_SERVERS().set({}); }

void log_ignored_relay_request(const std::string& error) {
  auto [emit, n] = IGNORED_RELAY_THROTTLE().tick_at(mediator_clock()->now());
  if (!emit) return;
  NV_WARN(LOG_TARGET, "{}", cfg::with_repeat_count("Ignored relay request: " + error, n));
}

}  // namespace rendezvous_mediator

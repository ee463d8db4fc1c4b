#include "rendezvous_mediator/webrtc_answer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <random>

#include "common/secure_tcp.h"
#include "rendezvous_mediator/guards.h"
#include "rendezvous_mediator/relay.h"
#include "server/connection/handshake.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/tcp.h"
#include "vexo_common/webrtc/signalling.h"
#include "vexo_common/websocket.h"

namespace rendezvous_mediator {

namespace asio = boost::asio;
namespace cfg = vexo_common::config;
namespace webrtc = vexo_common::webrtc;
using vexo_common::SocketAddr;
using vexo_common::Status;
using vexo_common::Task;
using vexo_common::stream::Stream;

namespace {

constexpr std::uint64_t CANDIDATE_CONNECT_TIMEOUT_MS = 18000;

std::mutex& routes_mu() {
  static std::mutex m;
  return m;
}
// WEBRTC_CANDIDATE_ROUTES: session key to the route of its answer.
std::map<std::string, IceRoute>& routes() {
  static std::map<std::string, IceRoute> r;
  return r;
}

// PENDING_WEBRTC_ANSWERS: the answer slots.
std::atomic<std::size_t>& pending() { return WEBRTC_ANSWER_SLOTS().count; }
std::atomic<std::uint64_t> g_connect_wait{WEBRTC_CONNECT_WAIT_MS};

std::uint64_t candidate_hash(const std::string& text) {
  static const std::uint64_t seed = std::random_device{}() * 0x9e3779b97f4a7c15ull ^ std::random_device{}();
  return std::hash<std::string>{}(text) ^ seed;
}

cfg::LogThrottle& full_throttle() {
  static cfg::LogThrottle t(DECLINE_LOG_INTERVAL);
  return t;
}
cfg::LogThrottle& unknown_throttle() {
  static cfg::LogThrottle t(DECLINE_LOG_INTERVAL);
  return t;
}
cfg::LogThrottle& add_throttle() {
  static cfg::LogThrottle t(DECLINE_LOG_INTERVAL);
  return t;
}

// Takes a pending-answer place unless 16 are taken.
bool take_pending() {
  std::size_t n = pending().load();
  while (n < WEBRTC_ANSWER_SLOTS().limit)
    if (pending().compare_exchange_weak(n, n + 1)) return true;
  return false;
}

Task<void> forward_remote_ice_candidates(std::shared_ptr<IceQueue> queue, webrtc::WebRtcStream stream) {
  while (auto c = co_await queue->receive()) {
    if (auto st = co_await stream.add_remote_ice_candidate(*c); !st) {
      auto [emit, n] = add_throttle().tick();
      if (emit) NV_WARN(LOG_TARGET, "failed to add {} remote WebRTC ICE candidate(s), last: {}", n, st.error());
    }
  }
}

Task<void> send_local_ice_candidates(std::string host, webrtc::WebRtcStream stream, std::string key,
                                     std::string socket_addr) {
  const std::string server_key = co_await common::get_key(true);
  std::optional<Stream> conn;
  auto& queue = stream.local_candidates();
  while (auto c = co_await queue.receive()) {
    jqb::RendezvousMessage msg;
    auto* ic = msg.mutable_ice_candidate();
    ic->set_socket_addr(socket_addr);
    ic->set_session_key(key);
    ic->set_candidate(*c);
    const auto bytes = encode_rendezvous(msg);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!conn) {
        // The way the mediator reaches the server (WebSocket, proxy).
        auto s = co_await vexo_common::websocket::connect_server(host, std::nullopt, CANDIDATE_CONNECT_TIMEOUT_MS);
        if (!s) {
          NV_WARN(LOG_TARGET, "failed to connect for WebRTC ICE candidate: {}", s.error());
          break;
        }
        if (auto st = co_await common::secure_tcp_required(*s, server_key); !st) {
          NV_WARN(LOG_TARGET, "failed to secure the WebRTC ICE candidate connection: {}", st.error());
          break;
        }
        conn.emplace(std::move(*s));
      }
      if (auto st = co_await conn->send_bytes(bytes); st) break;
      else {
        NV_DEBUG(LOG_TARGET, "WebRTC ICE candidate send failed, reconnecting: {}", st.error());
        conn.reset();
      }
    }
  }
}

Task<void> answer_webrtc_session(webrtc::WebRtcStream stream, SocketAddr peer, std::string key,
                                 std::shared_ptr<IceQueue> queue, server::ServerPtr server, jqb::PunchHole req) {
  auto up = co_await stream.wait_connected(g_connect_wait.load());
  remove_ice_route(key, queue);
  queue.reset();
  if (!up) {
    NV_WARN(LOG_TARGET, "webrtc wait_connected failed: {}", up.error());
    if (webrtc::WEBRTC_RUNTIME()) co_await stream.close();
    pending().fetch_sub(1);
    co_return;
  }
  pending().fetch_sub(1);
  std::optional<jqb::ControlPermissions> perms;
  std::optional<jqb::ControlledContext> ctx;
  if (req.has_control_permissions()) perms = req.control_permissions();
  if (req.has_controlled_context()) ctx = req.controlled_context();
  webrtc::WebRtcStream kept = stream;
  Status st = co_await server::accept_peer_connection(server, Stream(stream.into_transport()), peer, true,
                                                      std::move(perms), std::move(ctx));
  if (!st) NV_WARN(LOG_TARGET, "failed to create WebRTC server connection: {}", st.error());
  co_await kept.close();
}

}  // namespace

bool push_ice_candidate(IceRoute& route, const std::string& candidate) {
  const std::uint64_t h = candidate_hash(candidate);
  if (std::find(route.seen.begin(), route.seen.end(), h) != route.seen.end()) return !route.queue->closed();
  if (route.queue->closed() || route.queue->size() >= ICE_QUEUE_CAPACITY) return false;
  if (route.queue->send(candidate) == vexo_common::SendResult::Closed) return false;
  if (route.seen.size() >= ICE_HASH_RING) route.seen.pop_front();
  route.seen.push_back(h);
  return true;
}

void route_remote_ice_candidate(const std::string& session_key, const std::string& candidate) {
  std::lock_guard lk(routes_mu());
  auto it = routes().find(session_key);
  if (it != routes().end()) {
    if (!push_ice_candidate(it->second, candidate)) {
      auto [emit, n] = full_throttle().tick();
      if (emit) NV_DEBUG(LOG_TARGET, "dropped {} ICE candidate(s): queue full or closed", n);
    }
    return;
  }
  auto [emit, n] = unknown_throttle().tick();
  if (emit)
    NV_DEBUG(LOG_TARGET, "dropped {} ICE candidate(s) for unknown WebRTC session key, last: {}", n, session_key);
}

std::shared_ptr<IceQueue> register_ice_route(const std::string& key) {
  auto q = std::make_shared<IceQueue>();
  std::lock_guard lk(routes_mu());
  auto& slot = routes()[key];
  if (slot.queue) slot.queue->close();
  slot = IceRoute{q, {}};
  return q;
}

void remove_ice_route(const std::string& key, const std::shared_ptr<IceQueue>& queue) {
  std::lock_guard lk(routes_mu());
  auto it = routes().find(key);
  if (it != routes().end() && it->second.queue == queue) {
    it->second.queue->close();
    routes().erase(it);
  }
}

bool has_ice_route(const std::string& key) {
  std::lock_guard lk(routes_mu());
  return routes().count(key) != 0;
}

std::size_t pending_webrtc_answers() { return pending().load(); }
void set_webrtc_connect_wait_for_tests(std::uint64_t ms) { g_connect_wait = ms; }

Task<std::string> answer_webrtc_offer(std::string host, jqb::PunchHole req, SocketAddr peer,
                                      server::ServerPtr server) {
  const std::string& offer = req.webrtc_sdp_offer();
  if (offer.empty() || cfg::Config::is_proxy_set()) co_return std::string();
  // A client that forces a relay gets relayed candidates only, unless its
  // offer says it accepts every kind.
  const bool relay_only = req.force_relay() && !webrtc::offer_accepts_all_candidates(offer);
  if (relay_only && !webrtc::has_turn_server()) co_return std::string();
  if (!take_pending()) {
    log_punch_decline(DeclineKind::WebRtc);
    co_return std::string();
  }
  auto made = co_await webrtc::WebRtcStream::create(offer, WEBRTC_CONNECT_WAIT_MS, relay_only);
  if (!made) {
    pending().fetch_sub(1);
    NV_WARN(LOG_TARGET, "failed to create WebRTC answer: {}", made.error());
    co_return std::string();
  }
  std::string answer = made->local_endpoint();
  if (made->reused()) {
    // The same offer again: its answerer is already waiting for it.
    pending().fetch_sub(1);
    co_return answer;
  }
  auto ex = co_await asio::this_coro::executor;
  const std::string key = made->key();
  auto queue = register_ice_route(key);
  asio::co_spawn(ex, forward_remote_ice_candidates(queue, *made), asio::detached);
  asio::co_spawn(ex, send_local_ice_candidates(std::move(host), *made, key, req.socket_addr()), asio::detached);
  asio::co_spawn(ex, answer_webrtc_session(*made, peer, key, std::move(queue), std::move(server), std::move(req)),
                 asio::detached);
  co_return answer;
}

}  // namespace rendezvous_mediator

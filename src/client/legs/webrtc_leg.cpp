#include "client/legs/webrtc_leg.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <vector>

#include "base/protos/messages.h"
#include "base/stream_messages.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/webrtc/signalling.h"

namespace client {

namespace asio = boost::asio;
namespace cfg = vexo_common::config;
namespace webrtc = vexo_common::webrtc;
using vexo_common::Instant;
using vexo_common::Status;
using vexo_common::Task;
using vexo_common::stream::Stream;

namespace {

constexpr const char* kWebrtcLegTarget = "libnorvalis::client";

// One send bounded by `limit` on the clock; a time-out is ErrorKind::Timeout.
Task<Status> send_within(Stream& conn, const jqb::RendezvousMessage& msg, std::shared_ptr<vexo_common::Clock> clock,
                         std::chrono::milliseconds limit) {
  using namespace vexo_common::async_util::operators;
  auto which = co_await (vexo_common::stream::send_rendezvous(conn, msg) || vexo_common::sleep(clock, limit));
  if (which.index() == 0) co_return std::move(std::get<0>(which));
  co_return vexo_common::Err(vexo_common::ErrorKind::Timeout, "deadline has elapsed");
}

// Sends one of this machine's candidates (`what` names the attempt in the
// log: "send" or "re-send"); false when the task should end.
Task<bool> send_candidate(Stream& conn, const jqb::RendezvousMessage& msg, std::shared_ptr<vexo_common::Clock> clock,
                          std::chrono::milliseconds limit, const char* what) {
  auto st = co_await send_within(conn, msg, std::move(clock), limit);
  if (st) co_return true;
  if (st.is(vexo_common::ErrorKind::Timeout)) NV_WARN(kWebrtcLegTarget, "WebRTC ICE candidate {} timed out", what);
  else NV_WARN(kWebrtcLegTarget, "failed to {} WebRTC ICE candidate: {}", what, st.error());
  co_return false;
}

struct Sent {
  jqb::RendezvousMessage msg;
  Instant at;
};

}  // namespace

cfg::LogThrottle& ice_add_failure_log() {
  static cfg::LogThrottle log(std::chrono::seconds(60));
  return log;
}

namespace {

Task<void> send_webrtc_ice_candidates(Stream conn, webrtc::WebRtcStream stream, std::string peer_id,
                                      std::string session_key, std::shared_ptr<vexo_common::Channel<int>> stop,
                                      std::shared_ptr<vexo_common::Clock> clock, IceTimings t) {
  using namespace vexo_common::async_util::operators;
  std::vector<Sent> sent;
  bool candidates_closed = false;
  // Candidates the streams refuse are said once a minute, however many
  // offers run meanwhile.
  auto& add_failures = ice_add_failure_log();
  auto& local = stream.local_candidates();
  for (;;) {
    if (stop->closed()) break;
    // This side's candidates gathered since the last round.
    bool failed = false;
    while (!candidates_closed) {
      auto c = local.try_receive();
      if (!c) {
        candidates_closed = local.closed();
        break;
      }
      jqb::RendezvousMessage msg;
      auto* ic = msg.mutable_ice_candidate();
      ic->set_id(peer_id);
      ic->set_session_key(session_key);
      ic->set_candidate(*c);
      if (!co_await send_candidate(conn, msg, clock, t.send_limit, "send")) {
        failed = true;
        break;
      }
      sent.push_back({std::move(msg), clock->now()});
    }
    if (failed) break;
    // Each candidate goes out once more, in case the first was lost on the
    // server's way to the peer.
    for (std::size_t i = 0; i < sent.size() && !failed;) {
      if (clock->now() - sent[i].at < t.repeat_after) {
        ++i;
        continue;
      }
      jqb::RendezvousMessage msg = std::move(sent[i].msg);
      sent[i] = std::move(sent.back());
      sent.pop_back();
      if (!co_await send_candidate(conn, msg, clock, t.send_limit, "re-send")) failed = true;
    }
    if (failed) break;
    // The peer's candidates.
    auto which = co_await (conn.next() || vexo_common::sleep(clock, t.read_wait));
    if (which.index() == 1) continue;
    auto& frame = std::get<0>(which);
    if (!frame || !*frame) {
      NV_DEBUG(kWebrtcLegTarget, "WebRTC ICE bridge socket read ended: {}", frame ? std::string("end of stream") : frame.error());
      break;
    }
    const auto& bytes = **frame;
    auto msg = base::protos::decode_rendezvous_message(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!msg || msg->union_case() != jqb::RendezvousMessage::kIceCandidate) continue;
    const auto& ic = msg->ice_candidate();
    if (session_key.empty() || ic.session_key() != session_key || ic.candidate().empty()) continue;
    if (auto st = co_await stream.add_remote_ice_candidate(ic.candidate()); !st) {
      auto [emit, n] = add_failures.tick();
      if (emit) NV_WARN(kWebrtcLegTarget, "failed to add {} WebRTC ICE candidate(s), last: {}", n, st.error());
    }
  }
  conn.close();
}

}  // namespace

Task<std::optional<webrtc::WebRtcStream>> create_webrtc_offerer(const SharedLoginContext& lc, bool enabled) {
  if (!enabled || cfg::Config::is_proxy_set()) co_return std::nullopt;
  const bool relay = is_relay_or_proxy(lc);
  if (relay && !webrtc::has_turn_server()) co_return std::nullopt;
  auto made = co_await webrtc::WebRtcStream::create("", WEBRTC_OFFER_TIMEOUT_MS, relay);
  if (!made) {
    NV_WARN(kWebrtcLegTarget, "webrtc offerer setup failed: {}", made.error());
    co_return std::nullopt;
  }
  co_return std::move(*made);
}

Task<StopSender> spawn_ice_candidate_sender(Stream conn, webrtc::WebRtcStream stream, std::string peer_id,
                                            std::string session_key, std::shared_ptr<vexo_common::Clock> clock,
                                            IceTimings timings) {
  StopSender stop;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, send_webrtc_ice_candidates(std::move(conn), std::move(stream),
                                                                  std::move(peer_id), std::move(session_key),
                                                                  stop.channel(), std::move(clock), timings),
                 asio::detached);
  co_return std::move(stop);
}

}  // namespace client

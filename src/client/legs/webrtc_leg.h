// The controlling side's WebRTC leg: the offering stream made beside a
// lookup, and the task that trickles candidates both ways over the
// rendezvous connection while the channel is set up.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/legs/leg_common.h"
#include "client/core/login_context.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/clock.h"
#include "vexo_common/config.h"
#include "vexo_common/stream.h"
#include "vexo_common/webrtc/webrtc_stream.h"

namespace client {

// Time limit of a WebRTC set-up and of each send on the channel.
inline constexpr std::uint64_t WEBRTC_OFFER_TIMEOUT_MS = 18000;

// Durations of the candidate exchange.
struct IceTimings {
  std::chrono::milliseconds send_limit{3000};
  std::chrono::milliseconds repeat_after{400};
  std::chrono::milliseconds read_wait{100};
};

// The offerer for a lookup, when "enable-webrtc" is on, no proxy is set and
// the session may use WebRTC (not forced to a relay, or a TURN server is
// configured); relay-only when the session is forced to a relay. None
// otherwise, or when it cannot be made (logged).
vexo_common::Task<std::optional<vexo_common::webrtc::WebRtcStream>> create_webrtc_offerer(
    const SharedLoginContext& lc, bool enabled);

// Starts the candidate exchange on this executor: this side's gathered
// candidates go out as `IceCandidate` (each sent again once after
// `repeat_after`), and the peer's candidates of `session_key` that arrive on
// `conn` are added to the stream. It ends when the returned sender is
// stopped or dropped, a send fails or the connection ends; it owns `conn`.
vexo_common::Task<StopSender> spawn_ice_candidate_sender(vexo_common::stream::Stream conn,
                                                        vexo_common::webrtc::WebRtcStream stream, std::string peer_id,
                                                        std::string session_key,
                                                        std::shared_ptr<vexo_common::Clock> clock,
                                                        IceTimings timings = {});

// The process's throttle of the line on peer candidates a stream refused.
vexo_common::config::LogThrottle& ice_add_failure_log();

}  // namespace client

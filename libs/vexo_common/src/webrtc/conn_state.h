// What a WebRTC stream and the session under it both speak of: the
// connection's states, the bounds of the data channel's own buffer, the
// endpoint's size budget and the heartbeat's timing (webrtc_stream.h says
// what each is for).
#pragma once

#include <chrono>
#include <cstddef>

namespace vexo_common::webrtc {

inline constexpr std::size_t kBufferedHigh = 4 * 1024 * 1024;
inline constexpr std::size_t kBufferedLow = 1024 * 1024;
// A local endpoint longer than this may not fit one rendezvous datagram.
inline constexpr std::size_t kEndpointUdpBudget = 1024;
// A link whose receive counter has stood still for more than 2 whole seconds
// is stalled: the peer's silence limit is 3 s, and heartbeats come often
// enough that one or two lost on the way are made good within it.
inline constexpr std::chrono::milliseconds kHeartbeatPeriod{500};
inline constexpr std::chrono::milliseconds kPeerSilenceLimit{3000};

enum class ConnState { Connecting, Connected, Closed };

}  // namespace vexo_common::webrtc

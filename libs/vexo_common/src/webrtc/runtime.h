// The process's WebRTC runtime, on which everything the WebRTC stack runs,
// every set-up and every background close runs, and the local addresses its
// ICE agents gather.
#pragma once

#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace vexo_common::webrtc {

// The log target of the stream and the parts under it.
inline constexpr const char* kWebrtcStreamTarget = "vexo_common::webrtc";

// The runtime, started on first use (two "webrtc-io" threads); nullptr when
// it could not be started (GStreamer or webrtcbin missing).
boost::asio::io_context* WEBRTC_RUNTIME();

// Local interface addresses ICE may gather: every IPv4 address and every
// IPv6 address outside fe80::/10.
std::vector<std::string> gather_addresses();

}  // namespace vexo_common::webrtc

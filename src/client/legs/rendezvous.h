// Reaching a peer by its ID: the lookup through a rendezvous server (punch
// request, answers, failures, the WebRTC offer and answer), the connection
// legs that follow a punched answer (the direct legs from the punched
// address raced against the WebRTC leg, with a relay as fallback), and the
// relay path when the peer asks for a relay.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/legs/leg_common.h"
#include "client/legs/rendezvous_link.h"
#include "client/core/session.h"
#include "client/legs/udp_nat_test.h"
#include "common/public_ipv6.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/locked.h"
#include "vexo_common/result.h"
#include "vexo_common/webrtc/webrtc_stream.h"

namespace client {

// The error text a punch answer's failure code stands for.
std::string punch_failure_text(const jqb::PunchHoleResponse& answer);

// How long the direct attempt may take, from what the punch answer told
// about both sides.
struct DirectTimeoutInput {
  bool is_local = false;
  std::int32_t peer_nat = 0;
  std::int32_t own_nat = 0;  // 0: ask own_nat_type
  bool has_relay_server = true;
  std::uint32_t direct_failures = 0;
  std::uint64_t punch_time_used_ms = 0;
};
std::uint64_t direct_connect_timeout(const DirectTimeoutInput& in);

// "UDP", "TCP", "IPv6" and "WebRTC", those that are offered, joined with
// "+"; "Relay" when none is.
std::string punch_kind(std::uint16_t udp_port, bool tcp, bool ipv6, bool webrtc);

struct LookupRequest {
  std::string peer_id;
  std::string key;
  std::string token;
  ConnType conn_type = ConnType::DEFAULT_CONN;
  ServerChoice servers;
  // The UDP NAT test running beside the lookup: its port slot and the stop
  // signal the lookup fires once it has read the port.
  std::shared_ptr<UdpPortSlot> udp_port;
  std::shared_ptr<vexo_common::Channel<int>> nat_test_stop;
  // The NAT test's socket, which carries the UDP leg after a
  // punch answered over UDP.
  std::shared_ptr<vexo_common::udp::FramedSocket> udp_socket;
  // The IPv6 punch socket on this machine's public IPv6
  // address and that address in wire form, which the request carries.
  std::optional<common::Ipv6Udp> ipv6;
  // The offering WebRTC stream: its offer goes into the request, and the
  // peer's answer makes it a leg.
  std::optional<vexo_common::webrtc::WebRtcStream> webrtc;
};

// One lookup of a peer ID through the rendezvous server (the others when it
// cannot be reached), ending in a secured stream to the peer.
vexo_common::Task<vexo_common::Result<ConnectOutcome>> connect_via_rendezvous(LookupRequest req, Session session,
                                                                              ConnectTimings timings);

}  // namespace client

// Framed message streams over a punched UDP path: the UDP socket carries a
// KCP conversation, and the framed Stream runs on it exactly as on TCP. The
// connecting side is the client's "UDP" and "IPv6" legs; the accepting side
// is the host's KCP listener after a UDP punch.
//
// A task of its own (the io loop) moves datagrams between the socket and the
// KCP endpoint; it lives as long as the stream of the leg.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kcp/endpoint.h"
#include "vexo_common/result.h"
#include "vexo_common/stream.h"

namespace kcp_stream {

inline constexpr std::chrono::milliseconds kAcceptTimeout{18000};
inline constexpr std::size_t kMinDatagram = kcp::kHeaderLen;
inline constexpr std::size_t kRecvBuffer = 1500;

// Ends the io loop when fired or dropped.
class KcpStopHandle {
 public:
  struct Signal;
  KcpStopHandle();
  KcpStopHandle(KcpStopHandle&&) noexcept;
  KcpStopHandle& operator=(KcpStopHandle&&) noexcept;
  ~KcpStopHandle();
  void fire();
  std::shared_ptr<Signal> signal() const { return signal_; }
  // Hands the signal over without firing it (this handle then does nothing).
  std::shared_ptr<Signal> release() { return std::move(signal_); }

 private:
  std::shared_ptr<Signal> signal_;
};

// When the leg last heard from its peer: any packet, keep-alives included,
// so a peer that is there is heard every few seconds even when it has
// nothing to say. None once the leg is gone.
using LastHeard = std::function<std::optional<vexo_common::Instant>()>;

struct KcpLeg {
  vexo_common::stream::Stream stream;  // ends its io loop when dropped
  KcpStopHandle stop;                  // spare: the stream holds the io loop's own
  LastHeard last_heard;
};

// True only when "allow-kcp-congestion-control" is exactly "Y".
bool congestion_control_allowed();
// The parameter profile: the default one, or with the congestion window on.
kcp::ConfigFactory profile_factory(bool congestion_control);

// Starts the io loop on the caller's executor (detached).
void spawn_kcp_io_loop(const boost::asio::any_io_executor& ex, std::shared_ptr<boost::asio::ip::udp::socket> socket,
                       std::shared_ptr<vexo_common::Channel<kcp::KcpPacket>> output,
                       std::shared_ptr<vexo_common::Channel<kcp::KcpPacket>> input,
                       std::shared_ptr<KcpStopHandle::Signal> stop);

// The connecting side on a socket connected to the peer.
vexo_common::Task<vexo_common::Result<KcpLeg>> connect(std::shared_ptr<boost::asio::ip::udp::socket> socket,
                                                       std::chrono::milliseconds timeout);
// The accepting side; `first` is the peer's first datagram from the punch
// confirmation, fed to the endpoint before anything the io loop passes on.
vexo_common::Task<vexo_common::Result<KcpLeg>> accept(std::shared_ptr<boost::asio::ip::udp::socket> socket,
                                                      std::optional<std::vector<std::uint8_t>> first,
                                                      std::chrono::milliseconds timeout);

struct LabelledLeg {
  std::string label;
  KcpLeg leg;
};
// Confirms the punch, then connects; the label ("UDP", "IPv6") tells the
// caller which leg won.
vexo_common::Task<vexo_common::Result<LabelledLeg>> connect_kcp_leg(
    std::string label, std::shared_ptr<boost::asio::ip::udp::socket> socket, std::uint64_t timeout_ms);

// What the host does with the accepted stream: the session, awaited to its
// end. The listener sits below the host side, so the host passes it in.
using AcceptSession =
    std::function<vexo_common::Task<vexo_common::Status>(vexo_common::stream::Stream, vexo_common::SocketAddr)>;

// The host's listener for one punched peer: connects the socket to `peer`,
// confirms the punch, accepts one conversation and runs `session` on it to
// its end. Failures come back as "Stop listening on <local> for remote
// <peer> with KCP, <elapsed> elapsed: <error>".
vexo_common::Task<vexo_common::Status> run_kcp_listener(
    AcceptSession session, std::shared_ptr<boost::asio::ip::udp::socket> socket, vexo_common::SocketAddr peer,
    std::chrono::milliseconds accept_timeout = kAcceptTimeout);

}  // namespace kcp_stream

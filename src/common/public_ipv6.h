// Two tools of NAT traversal:
//  - public IPv6 discovery: this host's public IPv6 address, found locally (the
//    source address of a route to the public IPv6 internet) and from a STUN
//    server, kept in PUBLIC_IPV6 for IPv6 hole punching;
//  - UDP punch confirmation: on a UDP socket connected to a punched peer
//    address, both sides send 12-byte probes ("QMV?" + token) and answer the
//    other's ("QMV!" + its token) until the path is known to work both ways.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vexo_common/async_fwd.h"
#include "vexo_common/locked.h"
#include "vexo_common/result.h"
#include "vexo_common/socket_addr.h"

namespace common {

inline constexpr std::uint16_t STUN_PORT = 3478;
inline constexpr std::chrono::seconds IPV6_DISCOVERY_INTERVAL{60};
inline constexpr std::uint64_t STUN_STEP_TIMEOUT_MS = 5000;
inline constexpr std::uint64_t UDP_PUNCH_DEADLINE_MS = 3000;

struct PublicIpv6 {
  std::optional<vexo_common::SocketAddr> addr;  // always with port 0
  std::optional<std::chrono::steady_clock::time_point> last_attempt;
};
vexo_common::Locked<PublicIpv6>& PUBLIC_IPV6();

// The STUN servers asked: the default rendezvous server's host on port 3478.
std::vector<std::string> builtin_stun_servers();

// Whether an IPv6 address is public: not unspecified, loopback or multicast,
// and inside 2000::/3.
bool is_public_ipv6(const vexo_common::SocketAddr& addr);

// Ends when its STUN task has finished.
class StunTask {
 public:
  explicit StunTask(const boost::asio::any_io_executor& ex);
  vexo_common::Task<void> wait();
  void finish();
  bool done() const { return done_; }

 private:
  bool done_ = false;
  boost::asio::steady_timer timer_;
};

// At most once a minute: looks for the address locally, then starts the STUN
// query as a task of the caller's runtime and hands out its handle (none when
// the minute has not passed).
vexo_common::Task<std::optional<std::shared_ptr<StunTask>>> discover_public_ipv6();
// The same on a runtime of its own, waiting for the STUN task.
void discover_public_ipv6_blocking();
// Asks the servers at once (the first success wins, 5000 ms in all) and
// stores the address found.
vexo_common::Task<void> stun_public_ipv6(std::vector<std::string> servers);
// One binding request to one server ("host:port"): the mapped address it
// reported, and the server text.
vexo_common::Task<vexo_common::Result<std::pair<vexo_common::SocketAddr, std::string>>> stun_query_ipv6(
    std::string server);

// A UDP socket bound to the cached public IPv6 address (system-chosen port)
// and its local address in the rendezvous wire form; none without one.
struct Ipv6Udp {
  std::shared_ptr<boost::asio::ip::udp::socket> socket;
  std::vector<std::uint8_t> encoded_addr;
};
vexo_common::Task<std::optional<Ipv6Udp>> bind_public_ipv6_udp();

// The outcome of a confirmation: peer data (the first datagram of the stream
// that follows, which the caller must not lose) or none when an
// acknowledgement confirmed the path.
struct PunchConfirmed {
  std::optional<std::vector<std::uint8_t>> peer_data;
};
// Runs the confirmation on a socket connected to the peer. The connecting
// side passes false (an acknowledgement of our probe confirms), the
// accepting side true (only peer data confirms). Fails after `deadline_ms`
// (0: UDP_PUNCH_DEADLINE_MS, or the deadline tests set).
vexo_common::Task<vexo_common::Result<PunchConfirmed>> confirm_udp_punch(
    std::shared_ptr<boost::asio::ip::udp::socket> socket, bool wait_for_peer_data, std::uint64_t deadline_ms = 0);
// Tests that play no peer end the confirmations sooner; 0 restores the
// default.
void set_udp_punch_deadline_for_tests(std::uint64_t ms);

}  // namespace common

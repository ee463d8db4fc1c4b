// LAN discovery without a server: a run broadcasts a "ping" from every local
// IPv4 address to UDP port 21119, collects the "pong" answers of other
// machines' listeners and merges them into the stored LAN peer list; the
// listener (run by the host) answers pings when "enable-lan-discovery" is
// not "N", with this machine's MAC address (for Wake-on-LAN) and, when
// "allow-lan-discovery-details" is "Y", the user name.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "vexo_common/config/lan_peers.h"
#include "vexo_common/result.h"
#include "vexo_common/socket_addr.h"
#include "vexo_common/thread.h"

namespace lan {

inline constexpr std::uint16_t LAN_DISCOVERY_PORT = 21119;

// The local address a UDP socket would use to reach `target`; none on any
// failure.
std::optional<boost::asio::ip::address> get_local_ip_to(const vexo_common::SocketAddr& target);
// "00:1a:2b:3c:4d:5e" of the first interface holding `ip` that has a MAC
// (the loopback device's all-zero one is none);
// "No interface found for ip: <ip>" otherwise.
vexo_common::Result<std::string> get_mac_by_ip(const boost::asio::ip::address& ip);

// 1 to 253 bytes, no control or white-space character, none of "*/<>?\|.
bool is_valid_peer_id(std::string_view id);

// The host name an answer carries: lower case (ASCII), "unknown" for
// "localhost", "localhost" when it cannot be read or is not UTF-8.
std::string answer_hostname(std::optional<std::string> raw);

// Anyone on the link can answer a run's pings, as often and under as many
// IDs and addresses as it likes: a run takes the answers of at most this
// many IDs, the list keeps at most this many peers (those heard least
// recently go first), and a peer at most this many addresses.
inline constexpr std::size_t MAX_LAN_PEERS = 1024;
inline constexpr std::size_t MAX_LAN_PEER_ADDRESSES = 64;

// Merges one answer into the run's list: the first entry with the same id
// and username goes; on a second answer of the id in this run its ip_mac
// pairs join the new entry (its MAC wins for an address in both); the answer
// goes to the front. `seen` holds the ids heard in this run. False (nothing
// changed) for a new id once the run has heard MAX_LAN_PEERS of them.
bool merge_answer(std::vector<vexo_common::config::DiscoveryPeer>& list, std::set<std::string>& seen,
                  vexo_common::config::DiscoveryPeer answer);

struct DiscoveryTiming {
  // A collector ends after this long without any discovery datagram.
  std::chrono::milliseconds silence{3000};
  // Stores and UI pushes while answers arrive are at least this far apart.
  std::chrono::milliseconds store_gap{301};
  std::uint16_t port = LAN_DISCOVERY_PORT;
};

// Called after each store of the list (the bridge pushes "load_lan_peers").
void set_push_lan_peers(std::function<void()> push);

// One discovery run; returns when every collector has ended.
vexo_common::Status discover_lan_peers(const DiscoveryTiming& timing = {});
// Runs discover_lan_peers on a thread of its own.
void start_lan_discovery();

// The listener: while "enable-lan-discovery" is not "N", binds 0.0.0.0:`port`
// (shared with other listeners of the machine, which all receive the
// broadcast pings) and answers pings; while it is "N", holds no socket.
// Runs until an error ends it (blocking; run on its own thread). `stop`,
// when given, is polled once a second.
vexo_common::Status start_lan_listening(std::uint16_t port = LAN_DISCOVERY_PORT,
                                        const std::function<bool()>& stop = {});
// Starts the listener on a thread the caller owns (the host's start-up); one
// that cannot bind is tried again with growing pauses, the failure logged
// once. Dropping the thread stops the listener within a second and joins it.
vexo_common::Thread spawn_lan_listener();

}  // namespace lan

// A connection to a host: through the SOCKS proxy of the settings when one
// is set, else straight to each of the host's addresses. Above both the TCP
// sockets and the proxy client, which it chooses between; and the NAT64 form
// of an IPv4 address for a connection that leaves from an IPv6 one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vexo_common/async_fwd.h"
#include "vexo_common/result.h"
#include "vexo_common/socket_addr.h"
#include "vexo_common/stream.h"

namespace vexo_common::tcp {

// The IPv6 address by which a NAT64 gateway reaches the IPv4 address `v4`:
// the first 12 bytes of `prefix` (an IPv6 address of the gateway's /96
// prefix, RFC 6052) followed by the 4 bytes of `v4`, with `v4`'s port, flow
// information and scope ID 0. Any other pair of families gives `v4` back.
SocketAddr nat64_address(const SocketAddr& prefix, const SocketAddr& v4);
// `addr` as an IPv6-only network reaches it: an IPv6 address unchanged; an
// IPv4 one through the NAT64 prefix that the resolver gives for
// "ipv4only.arpa" (RFC 7050). Fails with the resolver's error, or with "No
// NAT64/DNS64 prefix available" when the answer holds no IPv6 address.
Task<Result<SocketAddr>> resolve_nat64_prefix(SocketAddr addr);

// Connects to each address of `target` ("host:port", an IP literal with port,
// or a socket address) in turn, as connect_each does; a name without address
// fails as resolve does. With a SOCKS proxy in the settings the proxy makes
// the connection instead.
Task<Result<stream::Stream>> connect_direct(std::string target, std::optional<SocketAddr> local,
                                            std::uint64_t timeout_ms);
Task<Result<stream::Stream>> connect_direct(SocketAddr target, std::optional<SocketAddr> local,
                                            std::uint64_t timeout_ms);

// The first address of `target` ("host:port") in the resolver's order; the
// resolver's error, or "Failed to look up host for <target>" when it gives
// no address.
Task<Result<SocketAddr>> lookup_host(std::string target);
// The address of `target` that answers: its addresses are tried with TCP in
// the resolver's order, all within kTestTargetMs, and the first that takes
// the connection is the answer; when none does, lookup_host's. A server
// whose first address is dead is then reached at one that lives.
inline constexpr std::uint64_t kTestTargetMs = 1000;
Task<Result<SocketAddr>> test_target(std::string target);

}  // namespace vexo_common::tcp

// Recognising a connection target that is an address rather than a peer ID,
// and completing an address with a default port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace client {

// Default port of a host's direct-access listener.
inline constexpr std::uint16_t DIRECT_ACCESS_PORT = 21118;

// An IPv4 address with an optional port.
bool is_ipv4_target(std::string_view s);
// A bare IPv6 address, or one in brackets followed by a port.
bool is_ipv6_target(std::string_view s);
// A host name with a port (letters compared without case): a dotted name or
// one label that starts with a letter ("localhost:21118").
bool is_domain_port_target(std::string_view s);
// Any of the three forms above.
bool is_ip_or_domain_port(std::string_view s);

// A bare IPv6 address becomes "[addr]:port"; any other text holding ":" is
// kept; anything else gets ":port" appended.
std::string add_default_port(std::string_view target, std::uint16_t port);

// Where a connection target is dialled directly: an IPv4 or IPv6 address
// completed with DIRECT_ACCESS_PORT, a host name with a port as it is;
// nothing for any other text, which is a peer ID.
std::optional<std::string> direct_dial_address(std::string_view target);

}  // namespace client

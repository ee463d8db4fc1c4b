// Small helpers shared across the support library and the core: the compact
// socket-address form carried in rendezvous messages, the numeric form of a
// version text, a 15-bit random number and proxy-address parsing.
#pragma once

#include <array>
#include <boost/url/url.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexo_common/result.h"
#include "vexo_common/socket_addr.h"

namespace vexo_common {

// The compact wire form of a socket address: up to 11 bytes for IPv4 (the
// address, mixed with the current time in microseconds so that each call
// gives different bytes) or 18 bytes for IPv6 (address, then the port low
// byte first). IPv4-mapped and IPv4-compatible IPv6 addresses (not ::1) are
// sent as IPv4.
std::vector<std::uint8_t> encode_socket_addr(const SocketAddr& addr);
// The same with the time given (microseconds since the epoch, modulo 2^32).
std::vector<std::uint8_t> encode_socket_addr_at(const SocketAddr& addr, std::uint32_t tm);
// Inverse of encode_socket_addr; never fails: lengths other than 0-16 and 18
// give [::]:0.
SocketAddr decode_socket_addr(const std::vector<std::uint8_t>& bytes);

// "1.2.3" -> 1002030, "1.2.3-4" -> 1002034: each dotted piece shifts the
// number by three decimal places, the last one counts ten times, and a
// numeric build number after "-" is added. Unparsable pieces count as 0.
std::int64_t version_to_number(std::string_view version);

// A random number from 0 to 32767 for small random choices and identifiers,
// drawn from the system's cryptographic generator.
std::uint32_t time_seeded_rand15();

// Parses a proxy address into a URL. Errors: "The url parse error: <reason>"
// when it is not an absolute URL, "The url is error: <url>" when it has no host.
Result<boost::urls::url> into_proxy_url(std::string_view text);

}  // namespace vexo_common

// A small SOCKS5 client (RFC 1928, user name and password of RFC 1929): the
// handshake that asks a SOCKS5 proxy to connect onward to a target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vexo_common/async_fwd.h"
#include "vexo_common/proxy_target.h"
#include "vexo_common/result.h"
#include "vexo_common/tcp.h"

namespace vexo_common::socks5 {

// The greeting: no authentication only, or with credentials also user name
// and password.
std::vector<std::uint8_t> greeting(bool with_credentials);
// The method the proxy picked (0 or 2), or the failure; `offered_password`
// says whether method 2 was offered.
Result<std::uint8_t> parse_method_reply(std::span<const std::uint8_t> reply, bool offered_password);
// The user name and password request; fails for texts longer than 255 bytes.
Result<std::vector<std::uint8_t>> auth_request(const proxy::ProxyCredentials& c);
Status parse_auth_reply(std::span<const std::uint8_t> reply);
// The CONNECT request for an IP address or a host name (at most 255 bytes).
Result<std::vector<std::uint8_t>> connect_request(const proxy::TargetAddr& target);
// The length of the whole CONNECT reply once its first `reply.size()` bytes
// are known (at least 5 are needed; nullopt with fewer), or the failure the
// reply reports. The proxy's bound address is not looked at.
std::optional<Result<std::size_t>> connect_reply_length(std::span<const std::uint8_t> reply);

// Runs the handshake over `io`; with `auth` the proxy may ask for it.
Task<Status> handshake(tcp::ByteStream& io, const proxy::TargetAddr& target,
                       const std::optional<proxy::ProxyCredentials>& auth);

}  // namespace vexo_common::socks5

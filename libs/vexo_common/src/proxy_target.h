// What a tunnel asks a proxy for: the target and the credentials that open
// the proxy. Below both the HTTP proxy client and the SOCKS5 handshake, which
// share them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "vexo_common/socket_addr.h"

namespace vexo_common::proxy {

struct ProxyCredentials {
  std::string user_name;
  std::string password;
  bool operator==(const ProxyCredentials&) const = default;
};

// The target of a tunnel: an IP socket address or a host name with a port.
struct TargetAddr {
  std::variant<SocketAddr, std::pair<std::string, std::uint16_t>> addr;
};

}  // namespace vexo_common::proxy

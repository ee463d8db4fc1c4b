// An IPv4 or IPv6 socket address (address, port; for IPv6 also flow
// information and scope ID), independent of the async runtime so that headers
// can carry it without pulling Asio in. tcp.h and udp.h convert to and from
// Asio endpoints (through endpoint_of and address_of below).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "vexo_common/result.h"

namespace vexo_common {

class SocketAddr {
 public:
  // 0.0.0.0:0
  SocketAddr();
  static SocketAddr v4(std::array<std::uint8_t, 4> ip, std::uint16_t port);
  static SocketAddr v6(std::array<std::uint8_t, 16> ip, std::uint16_t port, std::uint32_t flowinfo = 0,
                       std::uint32_t scope_id = 0);
  // "1.2.3.4:5" or "[::1]:5" (no host names; those need a resolver).
  static Result<SocketAddr> parse(std::string_view text);
  // An IP literal without port ("1.2.3.4", "::1", "[::1]") with the given port.
  static Result<SocketAddr> from_ip(std::string_view ip, std::uint16_t port);
  static Result<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len);
  // The unspecified address (0.0.0.0 or ::) of this address's family, port 0.
  SocketAddr unspecified_of_family() const;

  bool is_ipv4() const { return ss_.ss_family == AF_INET; }
  bool is_ipv6() const { return ss_.ss_family == AF_INET6; }
  int family() const { return ss_.ss_family; }
  std::uint16_t port() const;
  void set_port(std::uint16_t port);
  bool is_unspecified() const;
  bool is_loopback() const;

  // Address bytes: 4 for IPv4, 16 for IPv6.
  std::string ip_bytes() const;
  std::string ip_string() const;
  // "1.2.3.4:5", "[::1]:5" ("[fe80::1%2]:5" with a scope ID).
  std::string to_string() const;

  const sockaddr* sockaddr_ptr() const { return reinterpret_cast<const sockaddr*>(&ss_); }
  socklen_t sockaddr_len() const;
  const sockaddr_in& as_v4() const { return reinterpret_cast<const sockaddr_in&>(ss_); }
  const sockaddr_in6& as_v6() const { return reinterpret_cast<const sockaddr_in6&>(ss_); }

  bool operator==(const SocketAddr& o) const;

 private:
  sockaddr_storage ss_{};
};

// The Asio endpoint (a tcp or udp one) of an address, and the address of an
// endpoint ([0.0.0.0]:0 for one that is not IPv4 or IPv6).
template <class Endpoint>
Endpoint endpoint_of(const SocketAddr& addr) {
  Endpoint ep;
  std::memcpy(ep.data(), addr.sockaddr_ptr(), addr.sockaddr_len());
  ep.resize(addr.sockaddr_len());
  return ep;
}
template <class Endpoint>
SocketAddr address_of(const Endpoint& ep) {
  auto r = SocketAddr::from_sockaddr(ep.data(), static_cast<socklen_t>(ep.size()));
  return r ? *r : SocketAddr();
}

}  // namespace vexo_common

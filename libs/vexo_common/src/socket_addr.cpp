/*
 * Builds, parses, prints and compares IP socket addresses kept in one sockaddr_storage. The family
 * field decides which view of that storage is valid, and the methods branch on it before reading.
 * Address and port are held in network byte order, as the socket calls expect, and converted where
 * numbers go in or out. Text passes through parse, which splits off the port, and then from_ip,
 * which reads the address.
 */
#include "vexo_common/socket_addr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace vexo_common {

SocketAddr::SocketAddr() {
  auto& a = reinterpret_cast<sockaddr_in&>(ss_);
  a.sin_family = AF_INET;
}

SocketAddr SocketAddr::v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  SocketAddr s;
  auto& a = reinterpret_cast<sockaddr_in&>(s.ss_);
  a.sin_family = AF_INET;
  std::memcpy(&a.sin_addr, ip.data(), 4);
  a.sin_port = htons(port);
  return s;
}

SocketAddr SocketAddr::v6(std::array<std::uint8_t, 16> ip, std::uint16_t port, std::uint32_t flowinfo,
                          std::uint32_t scope_id) {
  SocketAddr s;
  auto& a = reinterpret_cast<sockaddr_in6&>(s.ss_);
  a.sin6_family = AF_INET6;
  // The bytes are already in network order and are copied as they are. Port and flow information
  // are converted, while the scope ID is an interface index and stays in host order.
  std::memcpy(&a.sin6_addr, ip.data(), 16);
  a.sin6_port = htons(port);
  a.sin6_flowinfo = htonl(flowinfo);
  a.sin6_scope_id = scope_id;
  return s;
}

Result<SocketAddr> SocketAddr::from_ip(std::string_view ip, std::uint16_t port) {
  // Brackets are removed only as a pair; a single one stays in the text and makes inet_pton refuse
  // it.
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  std::string text(ip);
  std::uint32_t scope = 0;
  if (auto pct = text.find('%'); pct != std::string::npos) {
    auto scope_text = text.substr(pct + 1);
    auto [p, ec] = std::from_chars(scope_text.data(), scope_text.data() + scope_text.size(), scope);
    // The scope must be a decimal number to its last character: "fe80::1%2" gives scope 2, while
    // "fe80::1%eth0", an empty scope or one too large for 32 bits fails.
    if (ec != std::errc() || p != scope_text.data() + scope_text.size()) {
      return Err("invalid socket address");
    }
    text.resize(pct);
  }
  std::array<std::uint8_t, 4> b4;
  // IPv4 has no scope, so text with a non-zero one is tried only as IPv6.
  if (scope == 0 && inet_pton(AF_INET, text.c_str(), b4.data()) == 1) return v4(b4, port);
  std::array<std::uint8_t, 16> b6;
  if (inet_pton(AF_INET6, text.c_str(), b6.data()) == 1) return v6(b6, port, 0, scope);
  return Err("invalid socket address");
}

Result<SocketAddr> SocketAddr::parse(std::string_view text) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:5" splits
  // into "[::1]" and "5".
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Err("invalid socket address");
  auto host = text.substr(0, colon);
  auto port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The port is parsed into a wider type, so 65536 is refused here instead of being cut to 0 by
  // the cast below. Signs, spaces and trailing characters fail too.
  if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535) {
    return Err("invalid socket address");
  }
  // An IPv6 address with a port must be bracketed.
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  // Without this "::1:5" would be ambiguous: either a whole address or "::1" with port 5.
  if (!bracketed && host.find(':') != std::string_view::npos) return Err("invalid socket address");
  auto r = from_ip(host, static_cast<std::uint16_t>(port));
  if (r && bracketed && !r->is_ipv6()) return Err("invalid socket address");
  return r;
}

Result<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa, socklen_t len) {
  SocketAddr s;
  // The length is checked before copying so that no more is read than the caller has; only the
  // family's own structure is copied and the rest stays zero.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    std::memcpy(&s.ss_, sa, sizeof(sockaddr_in));
    return s;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    std::memcpy(&s.ss_, sa, sizeof(sockaddr_in6));
    return s;
  }
  return Err("not an IP socket address");
}

SocketAddr SocketAddr::unspecified_of_family() const {
  if (is_ipv6()) return v6({}, 0);
  return v4({}, 0);
}

std::uint16_t SocketAddr::port() const {
  return ntohs(is_ipv6() ? as_v6().sin6_port : as_v4().sin_port);
}

void SocketAddr::set_port(std::uint16_t port) {
  if (is_ipv6()) {
    reinterpret_cast<sockaddr_in6&>(ss_).sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in&>(ss_).sin_port = htons(port);
  }
}

bool SocketAddr::is_unspecified() const {
  if (is_ipv6()) return IN6_IS_ADDR_UNSPECIFIED(&as_v6().sin6_addr);
  return as_v4().sin_addr.s_addr == htonl(INADDR_ANY);
}

bool SocketAddr::is_loopback() const {
  if (is_ipv6()) return IN6_IS_ADDR_LOOPBACK(&as_v6().sin6_addr);
  return (ntohl(as_v4().sin_addr.s_addr) >> 24) == 127;
}

std::string SocketAddr::ip_bytes() const {
  // The length is given explicitly because address bytes may be zero; the result is raw bytes, not
  // text.
  if (is_ipv6()) return std::string(reinterpret_cast<const char*>(&as_v6().sin6_addr), 16);
  return std::string(reinterpret_cast<const char*>(&as_v4().sin_addr), 4);
}

std::string SocketAddr::ip_string() const {
  // INET6_ADDRSTRLEN covers the longest IPv6 text with its terminator, and so IPv4 as well. The
  // scope ID is left out here and added by to_string.
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_ipv6()) {
    inet_ntop(AF_INET6, &as_v6().sin6_addr, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET, &as_v4().sin_addr, buf, sizeof buf);
  }
  return buf;
}

std::string SocketAddr::to_string() const {
  if (is_ipv6()) {
    std::string s = "[" + ip_string();
    // A scope of 0 means none and is not printed, so the output can be read back by parse.
    if (as_v6().sin6_scope_id) s += "%" + std::to_string(as_v6().sin6_scope_id);
    return s + "]:" + std::to_string(port());
  }
  return ip_string() + ":" + std::to_string(port());
}

socklen_t SocketAddr::sockaddr_len() const {
  return is_ipv6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

bool SocketAddr::operator==(const SocketAddr& o) const {
  // Only meaningful fields are compared, not the whole storage: sockaddr_in has padding that
  // from_sockaddr copies from its source, and it could make equal addresses differ.
  if (family() != o.family()) return false;
  if (is_ipv6()) {
    const auto &a = as_v6(), &b = o.as_v6();
    return std::memcmp(&a.sin6_addr, &b.sin6_addr, 16) == 0 && a.sin6_port == b.sin6_port &&
           a.sin6_flowinfo == b.sin6_flowinfo && a.sin6_scope_id == b.sin6_scope_id;
  }
  return as_v4().sin_addr.s_addr == o.as_v4().sin_addr.s_addr && as_v4().sin_port == o.as_v4().sin_port;
}

}  // namespace vexo_common

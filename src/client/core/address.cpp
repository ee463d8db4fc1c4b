#include "client/core/address.h"

#include "common/server_address.h"

#include <cctype>

namespace client {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool all_digits(std::string_view s, std::size_t min, std::size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// Hex groups of 1 to 4 digits separated by ":" or "::", starting and ending
// with a group, with at least one separator.
bool ipv6_groups(std::string_view s) {
  if (s.empty() || !is_hex(s.front()) || !is_hex(s.back())) return false;
  std::size_t run = 0, colons = 0, separators = 0;
  for (char c : s) {
    if (c == ':') {
      if (++colons > 2) return false;
      if (colons == 1) ++separators;
      run = 0;
    } else if (is_hex(c)) {
      if (++run > 4) return false;
      colons = 0;
    } else {
      return false;
    }
  }
  return separators > 0;
}

}  // namespace

bool is_ipv4_target(std::string_view s) {
  std::size_t colon = s.find(':');
  if (colon != std::string_view::npos) {
    if (!all_digits(s.substr(colon + 1), 1, std::string_view::npos)) return false;
    s = s.substr(0, colon);
  }
  int parts = 0;
  while (true) {
    std::size_t dot = s.find('.');
    std::string_view octet = s.substr(0, dot);
    if (!all_digits(octet, 1, 3)) return false;
    int v = 0;
    for (char c : octet) v = v * 10 + (c - '0');
    if (v > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool is_ipv6_target(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    std::size_t close = s.find("]:");
    if (close == std::string_view::npos) return false;
    return ipv6_groups(s.substr(1, close - 1)) && all_digits(s.substr(close + 2), 1, std::string_view::npos);
  }
  return ipv6_groups(s);
}

bool is_domain_port_target(std::string_view s) { return common::is_domain_port_text(s); }

bool is_ip_or_domain_port(std::string_view s) { return common::is_ip_or_domain_port(s); }

std::string add_default_port(std::string_view target, std::uint16_t port) {
  const std::string p = std::to_string(port);
  if (is_ipv6_target(target) && (target.empty() || target.front() != '['))
    return "[" + std::string(target) + "]:" + p;
  if (target.find(':') != std::string_view::npos) return std::string(target);
  return std::string(target) + ":" + p;
}

std::optional<std::string> direct_dial_address(std::string_view target) {
  // A name of hexadecimal letters with a port ("cafe:21118") fits the loose
  // IPv6 form too, but one ":" makes no IPv6 address: it is the host name.
  if (is_domain_port_target(target)) return std::string(target);
  if (is_ipv4_target(target) || is_ipv6_target(target)) return add_default_port(target, DIRECT_ACCESS_PORT);
  return std::nullopt;
}

}  // namespace client

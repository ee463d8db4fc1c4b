#include "client/core/address.h"

#include "common/server_address.h"

#include <cctype>

namespace client {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_alpha(char c) {
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'z';
}
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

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

// 1 to 63 characters, letters, digits and "-", starting and ending with a
// letter or digit.
bool host_label(std::string_view l) {
  if (l.empty() || l.size() > 63 || !is_alnum(l.front()) || !is_alnum(l.back())) return false;
  for (char c : l)
    if (!is_alnum(c) && c != '-') return false;
  return true;
}

// 2 to 63 characters, letters and "-", starting and ending with a letter.
bool top_label(std::string_view l) {
  if (l.size() < 2 || l.size() > 63 || !is_alpha(l.front()) || !is_alpha(l.back())) return false;
  for (char c : l)
    if (!is_alpha(c) && c != '-') return false;
  return true;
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

bool is_domain_port_target(std::string_view s) {
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || !all_digits(s.substr(colon + 1), 1, 5)) return false;
  std::string_view host = s.substr(0, colon);
  std::size_t last_dot = host.rfind('.');
  if (last_dot == std::string_view::npos || !top_label(host.substr(last_dot + 1))) return false;
  std::string_view labels = host.substr(0, last_dot + 1);  // each label followed by "."
  while (!labels.empty()) {
    std::size_t dot = labels.find('.');
    if (!host_label(labels.substr(0, dot))) return false;
    labels.remove_prefix(dot + 1);
  }
  return true;
}

bool is_ip_or_domain_port(std::string_view s) { return common::is_ip_or_domain_port(s); }

std::string add_default_port(std::string_view target, std::uint16_t port) {
  const std::string p = std::to_string(port);
  if (is_ipv6_target(target) && (target.empty() || target.front() != '['))
    return "[" + std::string(target) + "]:" + p;
  if (target.find(':') != std::string_view::npos) return std::string(target);
  return std::string(target) + ":" + p;
}

}  // namespace client

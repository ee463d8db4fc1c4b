#include "vexo_common/common_helpers.h"

#include <sodium.h>

#include <boost/url/parse.hpp>
#include <chrono>
#include <cstring>

#include "vexo_common/number_text.h"

namespace vexo_common {

namespace {
using u128 = unsigned __int128;

}  // namespace

// ---------------------------------------------------------------------------
// Socket-address wire form

std::vector<std::uint8_t> encode_socket_addr(const SocketAddr& addr) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::uint32_t tm = micros < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(micros));
  return encode_socket_addr_at(addr, tm);
}

std::vector<std::uint8_t> encode_socket_addr_at(const SocketAddr& addr, std::uint32_t tm) {
  std::array<std::uint8_t, 4> v4{};
  std::array<std::uint8_t, 16> v6{};
  bool as_v4 = addr.is_ipv4();
  if (as_v4) {
    std::memcpy(v4.data(), &addr.as_v4().sin_addr, 4);
  } else {
    std::memcpy(v6.data(), &addr.as_v6().sin6_addr, 16);
    static constexpr std::array<std::uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    bool zero_prefix = true;
    for (int i = 0; i < 10; ++i) zero_prefix = zero_prefix && v6[i] == 0;
    bool sixth_ok = (v6[10] == 0xff && v6[11] == 0xff) || (v6[10] == 0 && v6[11] == 0);
    if (v6 != kLoopback && zero_prefix && sixth_ok) {
      as_v4 = true;
      std::memcpy(v4.data(), v6.data() + 12, 4);
    }
  }

  std::vector<std::uint8_t> out;
  if (as_v4) {
    std::uint64_t ip = std::uint64_t(v4[0]) | std::uint64_t(v4[1]) << 8 | std::uint64_t(v4[2]) << 16 |
                       std::uint64_t(v4[3]) << 24;
    u128 v = (u128(ip + tm) << 49) | (u128(tm) << 17) | u128((tm & 0xFFFFu) + addr.port());
    for (int i = 0; i < 16; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    while (!out.empty() && out.back() == 0) out.pop_back();
    return out;
  }
  out.assign(v6.begin(), v6.end());
  out.push_back(static_cast<std::uint8_t>(addr.port() & 0xFF));
  out.push_back(static_cast<std::uint8_t>(addr.port() >> 8));
  return out;
}

SocketAddr decode_socket_addr(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() <= 16) {
    u128 v = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) v |= u128(bytes[i]) << (8 * i);
    auto ip = static_cast<std::uint32_t>((v >> 49) - (v >> 17));
    auto port = static_cast<std::uint16_t>(v - (v >> 17));
    return SocketAddr::v4({static_cast<std::uint8_t>(ip), static_cast<std::uint8_t>(ip >> 8),
                                static_cast<std::uint8_t>(ip >> 16), static_cast<std::uint8_t>(ip >> 24)},
                               port);
  }
  if (bytes.size() == 18) {
    std::array<std::uint8_t, 16> ip{};
    std::memcpy(ip.data(), bytes.data(), 16);
    return SocketAddr::v6(ip, static_cast<std::uint16_t>(bytes[16] | (bytes[17] << 8)));
  }
  return SocketAddr::v6({}, 0);
}

// ---------------------------------------------------------------------------
// Versions, randoms, proxy URLs

std::int64_t version_to_number(std::string_view version) {
  auto dash = version.find('-');
  std::string_view dotted = version.substr(0, dash);
  std::optional<std::string_view> build;
  if (dash != std::string_view::npos) {
    auto rest = version.substr(dash + 1);
    build = rest.substr(0, rest.find('-'));
  }
  // Wrapping arithmetic: absurd inputs give some number, never undefined behaviour.
  std::uint64_t n = 0;
  std::int64_t last = 0;
  std::size_t start = 0;
  while (true) {
    auto dot = dotted.find('.', start);
    auto piece = dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    last = parse_decimal<std::int64_t>(piece).value_or(0);
    n = n * 1000 + static_cast<std::uint64_t>(last);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  n += 9 * static_cast<std::uint64_t>(last);
  if (build) {
    if (auto b = parse_decimal<std::int64_t>(*build)) n += static_cast<std::uint64_t>(*b);
  }
  return static_cast<std::int64_t>(n);
}

std::uint32_t time_seeded_rand15() {
  if (sodium_init() < 0) {
    // Without the system generator, fall back to the clock.
    auto ns = std::chrono::system_clock::now().time_since_epoch().count();
    auto x = static_cast<std::uint32_t>(ns);
    x ^= x << 13;
    x ^= x >> 7;
    return x & 0x7FFF;
  }
  return randombytes_uniform(32768);
}

Result<boost::urls::url> into_proxy_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return Err("The url parse error: " + parsed.error().message());
  boost::urls::url url(*parsed);
  if (!url.has_authority() || url.host().empty()) return Err("The url is error: " + std::string(url.buffer()));
  return url;
}

}  // namespace vexo_common

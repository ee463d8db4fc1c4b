#include "common_helpers.h"

#include <sodium.h>

#include <boost/url/parse.hpp>
#include <charconv>
#include <chrono>
#include <cstring>

namespace vexo_common {

namespace {
std::optional<std::int64_t> parse_i64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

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
    last = parse_i64(piece).value_or(0);
    n = n * 1000 + static_cast<std::uint64_t>(last);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  n += 9 * static_cast<std::uint64_t>(last);
  if (build) {
    if (auto b = parse_i64(*build)) n += static_cast<std::uint64_t>(*b);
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

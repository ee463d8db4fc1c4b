/*
 * Picks the largest unit that fits into the duration at least once and writes the remainder as a
 * decimal fraction.
 */
#include "vexo_common/duration_text.h"

#include <algorithm>
#include <cstdint>

namespace vexo_common {

std::string duration_text(std::chrono::nanoseconds d) {
  // A negative duration counts as zero and gives "0ns".
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(0, d.count()));
  const struct {
    std::uint64_t unit;
    const char* name;
    int digits;
  } units[] = {{1000000000, "s", 9}, {1000000, "ms", 6}, {1000, "\xc2\xb5s", 3}, {1, "ns", 0}};
  for (const auto& u : units) {
    if (ns < u.unit && u.unit != 1) continue;
    std::string out = std::to_string(ns / u.unit);
    if (const auto frac = ns % u.unit; frac != 0) {
      std::string f = std::to_string(frac);
      // Leading zeros keep the fraction's place value: 30000400000 ns leaves 400000, padded to
      // "000400000" and trimmed to "0004", hence "30.0004s".
      f.insert(0, static_cast<std::size_t>(u.digits) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out + u.name;
  }
  return "0ns";
}

}  // namespace vexo_common

// The common shape of a fuzz input that carries several messages: each is a
// 16-bit big-endian length and that many bytes (the last one cut short by
// the end of the input), read up to `max` messages.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace norvalis_test {

inline std::vector<std::span<const std::uint8_t>> length_prefixed(const std::uint8_t* data, std::size_t size,
                                                                   std::size_t max) {
  std::vector<std::span<const std::uint8_t>> out;
  for (std::size_t at = 0; at + 2 <= size && out.size() < max;) {
    const std::size_t len = std::min<std::size_t>(std::size_t(data[at]) << 8 | data[at + 1], size - at - 2);
    out.emplace_back(data + at + 2, len);
    at += 2 + len;
  }
  return out;
}

}  // namespace norvalis_test

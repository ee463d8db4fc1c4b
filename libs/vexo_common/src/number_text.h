// Numbers read from option values, file fields and version texts.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace vexo_common {

// The decimal number (of an integer type, or double) that the whole text
// spells, with at most one sign ("+" or "-"); none for anything else, a
// value out of T's range included.
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace vexo_common

#pragma once
// The project's one UTF-8 / UTF-16 conversion: appending a code point as
// UTF-8 or as UTF-16 units, surrogate pairs, reading one UTF-8 sequence, and
// whole texts from UTF-16 to UTF-8 and back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexo_common {

// Appends `cp` as UTF-8; a surrogate or a value past U+10FFFF becomes U+FFFD.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

inline constexpr bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline constexpr bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
// The code point of a high and a low surrogate.
inline constexpr char32_t combine_surrogates(std::uint32_t high, std::uint32_t low) {
  return static_cast<char32_t>(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
}

// UTF-16 units of `cp`: two (a surrogate pair) from U+10000 on, else one.
inline constexpr std::size_t utf16_units(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }

// Appends `cp` as UTF-16 units (a pair from U+10000 on); `cp` is not checked.
inline void append_utf16(std::vector<std::uint16_t>& out, std::uint32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<std::uint16_t>(cp));
  }
}

// One UTF-8 sequence at the start of a text: its code point, none when it is
// not one well-formed scalar (a bad lead or continuation byte, an overlong
// form, a surrogate, a value past U+10FFFF), and its length in bytes: what
// the lead byte announces, or 1 for a bad lead byte or a sequence the text
// cuts short (0 for an empty text).
struct Utf8Sequence {
  std::optional<char32_t> cp;
  std::size_t length = 0;
};

// How strictly next_utf8 reads: Strict takes only well-formed scalars; Lax
// checks the shape alone (the length the lead byte announces, the
// continuation bytes), so it also gives overlong forms, surrogates and values
// past U+10FFFF as their bits say, for the readers that take those as they
// always have.
enum class Utf8Mode { Strict, Lax };

inline Utf8Sequence next_utf8(std::string_view s, Utf8Mode mode = Utf8Mode::Strict) {
  if (s.empty()) return {};
  const auto b0 = static_cast<unsigned char>(s[0]);
  const std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || len > s.size()) return {std::nullopt, 1};
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {std::nullopt, len};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (mode == Utf8Mode::Lax) return {cp, len};
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {std::nullopt, len};
  return {cp, len};
}

// Whether the text is well-formed UTF-8.
inline bool is_utf8(std::string_view s) {
  while (!s.empty()) {
    const Utf8Sequence q = next_utf8(s);
    if (!q.cp) return false;
    s.remove_prefix(q.length);
  }
  return true;
}

// UTF-8 to UTF-16 units; none when the text is not well-formed UTF-8.
inline std::optional<std::vector<std::uint16_t>> utf8_to_utf16(std::string_view s) {
  std::vector<std::uint16_t> out;
  while (!s.empty()) {
    const Utf8Sequence q = next_utf8(s);
    if (!q.cp) return std::nullopt;
    append_utf16(out, *q.cp);
    s.remove_prefix(q.length);
  }
  return out;
}

// UTF-16 units to UTF-8; none on an unpaired surrogate.
inline std::optional<std::string> utf16_to_utf8(std::span<const std::uint16_t> units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t cp = units[i];
    if (is_high_surrogate(cp)) {
      if (i + 1 >= units.size() || !is_low_surrogate(units[i + 1])) return std::nullopt;
      cp = combine_surrogates(cp, units[++i]);
    } else if (is_low_surrogate(cp)) {
      return std::nullopt;
    }
    append_utf8(out, static_cast<char32_t>(cp));
  }
  return out;
}

}  // namespace vexo_common

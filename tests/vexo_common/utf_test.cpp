// The UTF-8 / UTF-16 conversion: code points past the basic plane go as
// surrogate pairs both ways, and an unpaired surrogate refuses the text.
#include <gtest/gtest.h>

#include "vexo_common/utf8.h"

namespace {

using vexo_common::append_utf16;
using vexo_common::utf16_to_utf8;
using Units = std::vector<std::uint16_t>;

TEST(Utf16, CodePointsRoundTripThroughUnits) {
  // a, é, €, and U+1F600 (a pair).
  const char32_t cps[] = {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'};
  Units units;
  std::string utf8;
  for (char32_t cp : cps) {
    append_utf16(units, cp);
    vexo_common::append_utf8(utf8, cp);
  }
  EXPECT_EQ(units, (Units{0x61, 0xE9, 0x20AC, 0xD83D, 0xDE00}));
  EXPECT_EQ(utf16_to_utf8(units), utf8);
  std::size_t n = 0;
  for (char32_t cp : cps) n += vexo_common::utf16_units(cp);
  EXPECT_EQ(n, units.size());
}

TEST(Utf16, UnpairedSurrogatesAreRefused) {
  const Units bad[] = {{0xD83D}, {0xDE00}, {0xD83D, 0x61}, {0x61, 0xDE00, 0xD83D}};
  for (const auto& u : bad) EXPECT_FALSE(utf16_to_utf8(u)) << u.size();
  EXPECT_EQ(utf16_to_utf8(Units{}), "");
}

}  // namespace

// The UTF-8 / UTF-16 conversion: code points past the basic plane go as
// surrogate pairs both ways, an unpaired surrogate refuses the text, and a
// UTF-8 sequence that is not one well-formed scalar reads as none with the
// length a reader skips.
#include <gtest/gtest.h>

#include "vexo_common/password_security.h"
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

// Lax reads the shape alone: what only the value makes ill-formed is given
// as its bits say; the shape's faults are faults in both modes.
TEST(Utf8, ReadsOneSequenceAndTellsItsLength) {
  struct Case {
    std::string text;
    std::optional<char32_t> cp;
    std::size_t length;
    std::optional<char32_t> lax;
  };
  const Case cases[] = {
      {"", std::nullopt, 0, std::nullopt},
      {"a!", U'a', 1, U'a'},
      {"\xC3\xA9x", U'\u00E9', 2, U'\u00E9'},
      {"\xE2\x82\xAC", U'\u20AC', 3, U'\u20AC'},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4, U'\U0001F600'},
      {"\xC0\xAF", std::nullopt, 2, U'/'},                 // "/" in an overlong form
      {"\xE0\x80\xAF", std::nullopt, 3, U'/'},             // overlong
      {"\xED\xA0\x80", std::nullopt, 3, char32_t{0xD800}},  // a surrogate
      {"\xF4\x90\x80\x80", std::nullopt, 4, char32_t{0x110000}},  // past U+10FFFF
      {"\xE2\x28\xA1", std::nullopt, 3, std::nullopt},     // a bad continuation byte
      {"\xE2\x82", std::nullopt, 1, std::nullopt},          // cut short by the end
      {"\x80" "a", std::nullopt, 1, std::nullopt},           // a continuation byte as lead
      {"\xF8\x88\x80\x80\x80", std::nullopt, 1, std::nullopt},  // no such lead byte
  };
  for (const auto& c : cases) {
    const auto q = vexo_common::next_utf8(c.text);
    EXPECT_EQ(q.cp, c.cp) << c.text;
    EXPECT_EQ(q.length, c.length) << c.text;
    const auto lax = vexo_common::next_utf8(c.text, vexo_common::Utf8Mode::Lax);
    EXPECT_EQ(lax.cp, c.lax) << c.text;
    EXPECT_EQ(lax.length, c.length) << c.text;
  }
}

TEST(Utf8, ConvertsOnlyWellFormedTextToUnits) {
  EXPECT_EQ(vexo_common::utf8_to_utf16("a\xC3\xA9\xF0\x9F\x98\x80"), (Units{0x61, 0xE9, 0xD83D, 0xDE00}));
  EXPECT_EQ(vexo_common::utf8_to_utf16(""), Units{});
  for (const char* bad : {"a\xC0\xAF", "\xED\xA0\x80", "ok\xE2\x82"}) {
    EXPECT_FALSE(vexo_common::utf8_to_utf16(bad)) << bad;
    EXPECT_FALSE(vexo_common::is_utf8(bad)) << bad;
  }
  EXPECT_TRUE(vexo_common::is_utf8("a\xC3\xA9\xF0\x9F\x98\x80"));
}

TEST(Utf8, LossyTextAndCountsStepOverOneBadByteAtATime) {
  namespace ps = vexo_common::password_security;
  // A bad sequence gives one U+FFFD (and one count) per byte, not per
  // announced sequence: the bytes after a bad lead byte are read again.
  EXPECT_EQ(ps::utf8_lossy("a\xE2\x28\xA1z"), "a\xEF\xBF\xBD(\xEF\xBF\xBDz");
  EXPECT_EQ(ps::utf8_lossy("\xC0\xAF\xC3\xA9"), "\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9");
  EXPECT_EQ(ps::utf8_char_count("a\xE2\x28\xA1z"), 5u);
  EXPECT_EQ(ps::utf8_char_count("\xC3\xA9\xF0\x9F\x98\x80"), 2u);
  EXPECT_TRUE(ps::is_valid_utf8("\xE2\x82\xAC"));
  EXPECT_FALSE(ps::is_valid_utf8("\xF4\x90\x80\x80"));
}

}  // namespace

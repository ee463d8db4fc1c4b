// The rules of the core design blocks without a display: colours by
// variant, tone and state, and the avatar's initials.
#include <gtest/gtest.h>

#include "models/common/theme.h"
#include "models/common/vq_blocks.h"

using namespace app::theme;

namespace {
// The expected colours below come from these same palettes, so a changed palette value leaves the
// tests passing, while a changed choice of colour for a variant, tone or state fails them.
const VqPalette& L = VqPalette::light();
const VqPalette& D = VqPalette::dark();
}  // namespace

// Disabled does not act alike on every variant: primary and danger drop to the flat `active` fill,
// while secondary keeps its hover fill and border and changes its label only. Pressed counts for
// secondary neither alone nor with hover: pressed without hover gives the resting colours.
TEST(VqButtonColors, ByVariantAndState) {
  using V = VqButtonVariant;
  // The rows are filled by position, so the order of the three flags matters: swapping two of them
  // here would still compile and would silently change what each row checks.
  struct Case {
    const char* what;
    const VqPalette* p;
    V v;
    bool hovered, pressed, disabled;
    BlockColors want;
  };
  // The danger fill is written as a literal because it is not taken from a palette: the dark
  // theme's row expects the same red, with white on it.
  const Color dangerHover = Color::lerp(0xFFC0362C, kBlack, 0.12);
  const Case cases[] = {
      {"primary", &L, V::primary, false, false, false, {L.accent, L.accent, L.onAccent}},
      {"primary hovered", &L, V::primary, true, false, false, {L.accentHover, L.accentHover, L.onAccent}},
      {"primary hovered and pressed", &L, V::primary, true, true, false,
       {L.accentPressed, L.accentPressed, L.onAccent}},
      {"primary disabled", &D, V::primary, false, false, true, {D.active, D.active, D.textDisabled}},
      {"secondary pressed, not hovered", &L, V::secondary, false, true, false, {L.surface, L.borderStrong, L.text}},
      {"secondary hovered", &L, V::secondary, true, true, false, {L.hover, L.textMuted, L.text}},
      {"secondary disabled, hovered", &L, V::secondary, true, false, true, {L.hover, L.textMuted, L.textDisabled}},
      {"ghost", &D, V::ghost, false, false, false, {kTransparent, kTransparent, D.textSecondary}},
      {"danger in the dark theme", &D, V::danger, false, false, false, {0xFFC0362C, 0xFFC0362C, kWhite}},
      {"danger hovered", &D, V::danger, true, false, false, {dangerHover, dangerHover, kWhite}},
      {"danger disabled", &L, V::danger, true, false, true, {L.active, L.active, L.textDisabled}},
      {"dangerGhost hovered", &L, V::dangerGhost, true, false, false, {L.dangerSoft, L.danger.o(0.35), L.danger}},
      {"onDark", &L, V::onDark, false, false, false, {kWhite.o(0.06), kWhite.o(0.16), L.panelText}},
      {"onDark hovered", &D, V::onDark, true, false, false, {kWhite.o(0.12), kWhite.o(0.16), D.panelText}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vqButtonColors(*c.p, c.v, c.hovered, c.pressed, c.disabled), c.want) << c.what;
  }
  // Pins the blend itself, since the table compares one computed colour with another. Each channel
  // keeps 88 % and is rounded to the nearest: 192 gives 168.96, so 169 (A9), 54 gives 47.52, so 48
  // (30), and 44 gives 38.72, so 39 (27).
  EXPECT_EQ(dangerHover, Color(0xFFA93027));  // 12 % towards black
}

TEST(VqButtonMetrics, BySize) {
  auto sm = vqButtonMetrics(VqButtonSize::sm);
  auto xl = vqButtonMetrics(VqButtonSize::xl);
  EXPECT_EQ(sm.height, 28);
  EXPECT_EQ(sm.labelSize, 13);
  EXPECT_EQ(xl.hPadding, 24);
  EXPECT_EQ(xl.iconSize, 19);
}

// The last flag here means enabled, the reverse of the last flag of `vqButtonColors`. The disabled
// case is passed as hovered too, and must show neither the hover fill nor the hover content
// colour.
TEST(VqIconButtonColors, DisabledPaintsAtFortyPercentWithoutHover) {
  EXPECT_EQ(vqIconButtonColors(L, VqIconTone::normal, false, true), (BlockColors{kTransparent, kTransparent, L.textSecondary}));
  EXPECT_EQ(vqIconButtonColors(L, VqIconTone::normal, true, true), (BlockColors{L.hover, kTransparent, L.text}));
  EXPECT_EQ(vqIconButtonColors(D, VqIconTone::onDark, true, true), (BlockColors{kWhite.o(0.08), kTransparent, D.panelText}));
  auto off = vqIconButtonColors(D, VqIconTone::onDark, true, false);
  EXPECT_EQ(off.fill, kTransparent);
  EXPECT_EQ(off.content, D.panelTextMuted.o(0.4));
  // 0.4 of the full alpha 255 is 102.
  EXPECT_EQ(off.content.alpha(), 102);
}

TEST(VqStatusDot, ColoursAndGlow) {
  EXPECT_EQ(vqStatusColor(L, VqStatus::online), L.signalGreen);
  EXPECT_EQ(vqStatusColor(L, VqStatus::connecting), L.signalAmber);
  EXPECT_EQ(vqStatusColor(D, VqStatus::offline), D.textDisabled);
  EXPECT_EQ(vqStatusColor(D, VqStatus::error), D.signalRed);
  // A glow needs both a status that has one and the last flag set: offline with the flag and
  // online without it each give an empty list.
  EXPECT_TRUE(vqStatusGlow(L, VqStatus::offline, 7, true).empty());
  EXPECT_TRUE(vqStatusGlow(L, VqStatus::online, 7, false).empty());
  auto glow = vqStatusGlow(L, VqStatus::online, 7, true);
  // Stops the test here when the list is empty, as `glow[0]` would then read past its end.
  ASSERT_EQ(glow.size(), 1u);
  // The 3.5 is half of the 7 passed in.
  EXPECT_EQ(glow[0], (BoxShadow{L.signalGreen.o(0.22), 0, 0, 0, 3.5}));
}

TEST(VqToneColors, BadgesAndNotices) {
  // The accent tint depends on the theme: 0.16 and 0.4 in the dark one, 0.07 and 0.22 in the light
  // one.
  EXPECT_EQ(vqBadgeColors(D, VqTone::accent), (BlockColors{D.accent.o(0.16), D.accent.o(0.4), D.accentText}));
  EXPECT_EQ(vqBadgeColors(L, VqTone::accent), (BlockColors{L.accent.o(0.07), L.accent.o(0.22), L.accentText}));
  EXPECT_EQ(vqBadgeColors(L, VqTone::warning), (BlockColors{L.warningSoft, L.warning.o(0.3), L.warning}));
  EXPECT_EQ(vqNoticeColors(L, VqTone::danger), (BlockColors{L.dangerSoft, L.danger.o(0.22), L.danger}));
  // An accent notice takes the neutral `surfaceAlt` as its fill, where the danger notice takes its
  // tone's soft colour.
  EXPECT_EQ(vqNoticeColors(D, VqTone::accent), (BlockColors{D.surfaceAlt, D.accentText.o(0.22), D.accentText}));
}

// The flags are on, enabled and hovered, in that order. Hover darkens nothing but the track of a
// switch that is off, from `borderStrong` to `textDisabled`.
TEST(VqSwitchColors, TrackAndKnob) {
  EXPECT_EQ(vqSwitchColors(L, true, true, false).fill, L.accent);
  EXPECT_EQ(vqSwitchColors(L, true, false, false).fill, L.accent.o(0.4));
  EXPECT_EQ(vqSwitchColors(L, true, false, false).content, L.surfaceAlt);
  EXPECT_EQ(vqSwitchColors(L, false, true, true).fill, L.textDisabled);
  EXPECT_EQ(vqSwitchColors(L, false, true, false).fill, L.borderStrong);
  EXPECT_EQ(vqSwitchColors(D, false, true, false).content, kWhite);
}

TEST(VqSegmentStyle, SelectedHoveredOrPlain) {
  // Selected and hovered at once: selection wins, with its own label colour and weight.
  auto sel = vqSegmentStyle(L, true, true);
  EXPECT_EQ(sel.weight, 600);
  EXPECT_EQ(sel.label, L.text);
  EXPECT_EQ(sel.fill, L.surface);
  EXPECT_EQ(vqSegmentStyle(L, false, true).label, L.textSecondary);
  EXPECT_EQ(vqSegmentStyle(L, false, false).label, L.textMuted);
  EXPECT_EQ(vqSegmentStyle(L, false, false).weight, 500);
}

TEST(VqAvatar, Initials) {
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"john.doe", "JD"},
      {"alice_smith", "AS"},
      {"  bob  ", "B"},
      {"mary jane watson", "MJ"},
      {"ops@example.com", "OE"},
      {"a--b", "AB"},
      {" -_. @ ", "?"},
      {"", "?"},
      {"émile zola", "ÉZ"},
      // A family emoji of several code points stays whole.
      {"👨‍👩‍👧 home", "👨‍👩‍👧H"},
      // A flag is two code points, and a letter with a combining accent two.
      {"🇫🇷", "🇫🇷"},
      {"école", "É"},
      {"straße", "S"},
      {"ßig", "SS"},
      {"tab	sep", "TS"},
      // Georgian keeps its letters: their capitals are in no font drawn with.
      {"ნინო ბერიძე", "ნბ"},
  };
  for (const auto& c : cases) EXPECT_EQ(vqAvatarInitials(c.name), c.want) << c.name;
  // An overline: the Latin letters beside Georgian ones in capitals, the
  // Georgian ones as written.
  EXPECT_EQ(vqUpper("ერთჯერადი პაროლი (one-time) straße"), "ერთჯერადი პაროლი (ONE-TIME) STRASSE");
  // Not UTF-8: repaired, never a crash.
  EXPECT_FALSE(vqAvatarInitials(std::string("ÿþ x", 4)).empty());
}

// The accent tile is neutral, while success and danger are tinted with their own colour.
TEST(VqDialogBlocks, ToneTilesInputOutlinesAndRules) {
  EXPECT_EQ(vqDialogIconColors(L, VqTone::accent), (BlockColors{L.surfaceAlt, L.border, L.accentText}));
  EXPECT_EQ(vqDialogIconColors(D, VqTone::success), (BlockColors{D.success.o(0.09), D.success.o(0.2), D.success}));
  EXPECT_EQ(vqDialogIconColors(L, VqTone::danger), (BlockColors{L.dangerSoft, L.danger.o(0.18), L.danger}));

  struct Case {
    bool error, focused, enabled;
    VqInputOutline want;
  };
  // Disabled overrides both other flags. Otherwise an error decides the colour and focus decides
  // the width, 1.5 against 1, so the two can show together.
  const Case cases[] = {
      {false, false, true, {L.borderStrong, 1}}, {false, true, true, {L.focus, 1.5}},
      {true, false, true, {L.danger, 1}},        {true, true, true, {L.danger, 1.5}},  // error kept while focused
      {true, true, false, {L.border, 1}},
  };
  for (const auto& c : cases) {
    // The three flags are printed as digits, so a failure marked 110 is the row with an error,
    // focused and disabled.
    EXPECT_EQ(vqDialogInputOutline(L, c.error, c.focused, c.enabled), c.want)
        << c.error << c.focused << c.enabled;
  }

  EXPECT_EQ(vqRuleStyle(L, true).iconColor, L.success);
  EXPECT_EQ(vqRuleStyle(L, true).label, L.textSecondary);
  EXPECT_EQ(vqRuleStyle(L, false).iconColor, L.textDisabled);
  EXPECT_EQ(vqRuleStyle(L, false).label, L.textMuted);
}

TEST(VqDialogBlocks, StrengthMeterCheckBoxAndCardWidth) {
  struct Level {
    int level;
    Color segments[3];
    Color label;
  };
  // As many segments are lit as the level says, and all lit ones share the colour of that level:
  // level 2 lights two in `warning`, not one in `danger` and one in `warning`.
  const Level levels[] = {
      {0, {L.border, L.border, L.border}, L.textMuted},
      {1, {L.danger, L.border, L.border}, L.danger},
      {2, {L.warning, L.warning, L.border}, L.warning},
      {3, {L.success, L.success, L.success}, L.success},
      {4, {L.border, L.border, L.border}, L.textMuted},  // out of range: as level 0
      {-1, {L.border, L.border, L.border}, L.textMuted},
  };
  for (const auto& c : levels) {
    const auto s = vqStrengthStyle(L, c.level);
    for (int n = 0; n < 3; ++n) EXPECT_EQ(s.segments[n], c.segments[n]) << c.level << " segment " << n;
    EXPECT_EQ(s.label, c.label) << c.level;
  }

  EXPECT_EQ(vqCheckBoxColors(D, true, false), (BlockColors{D.accent, D.accent, D.onAccent}));
  // The flags are checked, then hovered; hover shows on the border of an empty box.
  EXPECT_EQ(vqCheckBoxColors(D, false, true).border, D.textMuted);
  EXPECT_EQ(vqCheckBoxColors(D, false, false), (BlockColors{D.surface, D.borderStrong, D.onAccent}));

  // The card is never narrower than the window less its insets, up to 420.
  EXPECT_EQ(vqDialogMinWidth(400, 40, 420), 320);
  // The insets count on both sides: 1000 less 80 is 920, which the limit cuts to 420.
  EXPECT_EQ(vqDialogMinWidth(1000, 40, 420), 420);
  // 60 less 80 is -20, raised to 0 so that a tiny window never asks for a negative width.
  EXPECT_EQ(vqDialogMinWidth(60, 40, 420), 0);
}

// The design tokens without a display: palettes, opacity and interpolation,
// the type scale, shadows, the theme and its GTK CSS and Pango form, the
// theme-mode rules, the font aliases and the logo mark.
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>

#include "models/common/fonts.h"
#include "models/common/theme.h"
#include "models/common/theme_style.h"
#include "lang/tables.h"

using namespace app::theme;

namespace {

// Failure messages print colours through this as eight padded hex digits, alpha first. The text
// takes ten characters and a terminator, so it fits the 16-byte buffer.
std::string hex(Color c) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", c.argb);
  return b;
}

}  // namespace

// The opacity is clamped to 0..1, scaled by 255 and rounded to the nearest whole number; red,
// green and blue pass through untouched.
TEST(VqColorX, ReplacesAlphaWithClampedRoundedOpacity) {
  struct Case {
    double x;
    uint8_t alpha;
  };
  // 0.5 x 255 = 127.5 rounds up to 128, and 0.22 x 255 = 56.1 rounds to 56. NaN compares false
  // with everything, so a plain clamp could let it through; here it must end as fully transparent.
  const Case cases[] = {{1.5, 255}, {1.7, 255}, {-1, 0}, {-0.2, 0}, {0.5, 128}, {0.22, 56}, {0.4, 102},
                        {1, 255},   {0, 0},     {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const auto& c : cases) {
    // The input is already half transparent, so an implementation that scaled the old alpha would
    // give 128 instead of 255 for x = 1.
    Color out = VqColorX::o(0x80A83246, c.x);
    EXPECT_EQ(out.alpha(), c.alpha) << "x=" << c.x;
    EXPECT_EQ(out.argb & 0xFFFFFF, 0xA83246u) << "x=" << c.x;  // red, green, blue kept
  }
  // Replaced, not multiplied.
  EXPECT_EQ(Color(0x10FFFFFF).o(1.0), Color(0xFFFFFFFF));
  EXPECT_EQ(Color(0xFF123456).o(0.5), Color(0x80123456));
}

TEST(VqPalette, BuiltInPalettesHoldTheirTokens) {
  const auto& l = VqPalette::light();
  const auto& d = VqPalette::dark();
  EXPECT_EQ(l.brightness, Brightness::light);
  EXPECT_EQ(d.brightness, Brightness::dark);
  EXPECT_EQ(l.canvas, Color(0xFFF6F3F1));
  EXPECT_EQ(d.canvas, Color(0xFF131315));
  EXPECT_EQ(d.panelBorder, Color(0x14FFFFFF));
  EXPECT_EQ(l.scrim, Color(0x66141113));
  EXPECT_EQ(l.shadow, Color(0xFF141113));
  // Both palettes keep these two rules. That accent equals accentText is asked of the light
  // palette alone, further down.
  for (const auto* p : {&l, &d}) {
    EXPECT_EQ(p->focus, p->accentText);
    EXPECT_EQ(p->onAccent, Color(0xFFFFFFFF));
  }
  EXPECT_EQ(l.accent, l.accentText);
  EXPECT_EQ(l.signalGreen, d.signalGreen);
  EXPECT_EQ(l.signalAmber, d.signalAmber);
  EXPECT_EQ(l.signalRed, d.signalRed);
  // The field table names every colour once, in declared order.
  const auto& fields = VqPalette::fields();
  // A set drops repeats, so a name entered twice in place of another brings the count below 35.
  std::set<std::string> names;
  for (const auto& f : fields) names.insert(f.name);
  EXPECT_EQ(names.size(), 35u);
  EXPECT_STREQ(fields.front().name, "canvas");
  EXPECT_STREQ(fields.back().name, "shadow");
  // Addresses are compared, not colours: the sixth entry must point at active itself, and another
  // field that happens to hold the same colour would not pass.
  EXPECT_EQ(&(l.*fields[5].member), &l.active);
}

// The disabled colour also draws state (the ring of an unmet rule, the icon
// of a permission that is off): 3:1 on every fill it is drawn on, below a
// muted text's contrast so it reads as off.
TEST(VqPalette, TextColoursReachTheirContrastOnEverySurface) {
  // Relative luminance as WCAG defines it: each sRGB channel is made linear, then weighted by how
  // bright the eye finds it. Alpha is not read, so a translucent colour would be measured as if it
  // were opaque.
  const auto luminance = [](Color c) {
    const auto lin = [](uint8_t v) {
      const double s = v / 255.0;
      // Channel values up to 10 take the straight part of the curve (10 / 255 = 0.0392); from 11
      // up the power applies.
      return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(c.red()) + 0.7152 * lin(c.green()) + 0.0722 * lin(c.blue());
  };
  const auto ratio = [&](Color a, Color b) {
    const double x = luminance(a), y = luminance(b);
    // Taking the larger luminance as the numerator makes the order of the arguments irrelevant.
    // Black against white gives 1.05 / 0.05 = 21, the highest possible ratio.
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
  };
  for (const auto* p : {&VqPalette::light(), &VqPalette::dark()}) {
    const char* look = p->isDark() ? "dark" : "light";
    for (Color fill : {p->canvas, p->surface, p->surfaceAlt, p->surfaceSunken, p->hover, p->active}) {
      EXPECT_GE(ratio(p->textDisabled, fill), 3.0) << look << " on " << hex(fill);
      // This relative check keeps the order of the two texts: raising textDisabled for legibility
      // must not bring it level with textMuted on any of these fills.
      EXPECT_LT(ratio(p->textDisabled, fill), ratio(p->textMuted, fill)) << look << " on " << hex(fill);
    }
  }
  // The light muted and warning texts are read as text: 4.5:1 on every
  // light surface (the design's #7A6F72 is 4.0:1 on the pressed fill, its
  // #B7791F 3.0:1), and the warning also on its own soft fill.
  const auto& l = VqPalette::light();
  // Both texts are tried on all seven fills, so textMuted must reach 4.5:1 on warningSoft as well.
  for (Color text : {l.textMuted, l.warning}) {
    for (Color fill : {l.canvas, l.surface, l.surfaceAlt, l.surfaceSunken, l.hover, l.active, l.warningSoft}) {
      EXPECT_GE(ratio(text, fill), 4.5) << hex(text) << " on " << hex(fill);
    }
  }
}

// Halves round up: canvas red 0x13 (19) and 0xF6 (246) meet at 132.5 and become 0x85 (133), and
// the alphas 20 and 31 meet at 25.5 and become 0x1A (26). Past the end the line is followed and
// then cut off: at t = 2 the red would be 19 + 2 x 227 = 473, so it stays at 255.
TEST(VqPalette, LerpInterpolatesColoursAndSwitchesBrightnessAtHalf) {
  const auto& d = VqPalette::dark();
  const auto& l = VqPalette::light();
  EXPECT_EQ(d.lerp(l, 0), d);
  EXPECT_EQ(d.lerp(l, 1), l);
  // Brightness has no middle value, so it flips as a whole: 0.49 still keeps the starting side and
  // exactly 0.5 already takes the target's.
  EXPECT_EQ(d.lerp(l, 0.49).brightness, Brightness::dark);
  EXPECT_EQ(d.lerp(l, 0.5).brightness, Brightness::light);
  // NaN takes the target's brightness, which is what a "t < 0.5 keeps the start" test yields, as
  // NaN fails every comparison.
  EXPECT_EQ(d.lerp(l, std::numeric_limits<double>::quiet_NaN()).brightness, Brightness::light);
  // Each channel linearly: canvas 0x131315 -> 0xF6F3F1 half way.
  EXPECT_EQ(d.lerp(l, 0.5).canvas, Color::fromARGB(255, 0x85, 0x83, 0x83)) << hex(d.lerp(l, 0.5).canvas);
  // Alpha too: panelBorder 0x14 -> 0x1F.
  EXPECT_EQ(d.lerp(l, 0.5).panelBorder.alpha(), 0x1A);
  // Beyond the range, clamped per channel.
  EXPECT_EQ(d.lerp(l, 2).canvas, Color(0xFFFFFFFF));
  // Another kind of extension: this palette itself.
  EXPECT_EQ(d.lerp(ColorThemeExtension::light(), 0.7), d);
  // Even at t = 1 the result is the starting palette, so a mismatch of kinds outranks the
  // position.
  EXPECT_EQ(d.lerp(TabbarTheme::light(), 1), d);
}

TEST(ThemeExtensions, LerpEndsAtEitherSetAndIgnoresOtherKinds) {
  const auto& cl = ColorThemeExtension::light();
  const auto& cd = ColorThemeExtension::dark();
  auto at0 = cl.lerp(cd, 0), at1 = cl.lerp(cd, 1);
  // The comparison walks the member table, so a colour that is not listed in members() would go
  // unchecked here.
  for (auto m : ColorThemeExtension::members()) {
    EXPECT_EQ(at0.*m, cl.*m);
    EXPECT_EQ(at1.*m, cd.*m);
  }
  EXPECT_EQ(cl.lerp(VqPalette::dark(), 1), cl);
  // The product is rounded, not cut: 234.6 becomes 235 (0xEB), and 239.7 below becomes 240 (0xF0).
  EXPECT_EQ(cl.toastBg, Color(0xEB141113));  // 0.92 x 255 = 234.6
  EXPECT_EQ(cd.toastBg, Color(0xF0F2F1F1));  // 0.94 x 255 = 239.7

  const auto& tl = TabbarTheme::light();
  const auto& td = TabbarTheme::dark();
  // Taken at t = 1 despite its name, so each listed member must equal the dark set's.
  auto mid = tl.lerp(td, 1);
  for (auto m : TabbarTheme::members()) EXPECT_EQ(mid.*m, td.*m);
  EXPECT_EQ(tl.lerp(cd, 1), tl);
  EXPECT_EQ(td.actionHoverColor, Color(0xFF1E1E22));
}

TEST(VqType, ThirteenTokensOnTwoFamilies) {
  const auto& tokens = VqType::tokens();
  EXPECT_EQ(tokens.size(), 13u);
  for (const auto& t : tokens) {
    // A token carries no colour of its own; the user of a style adds one with withColor, as the
    // Pango test below does.
    EXPECT_FALSE(t.style->color.has_value()) << t.name;
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix test.
    bool mono = std::string(t.name).rfind("mono", 0) == 0;
    EXPECT_EQ(t.style->family, mono ? kMonoFamily : kSansFamily) << t.name;
  }
  // The design's own family comes first and the fallbacks follow in order of preference, joined by
  // a comma and a space. Both the CSS and the Pango form are built from this order.
  EXPECT_EQ(VqType::display.familyList(), "InterTight, .AppleSystemUIFont, Segoe UI, Roboto, Noto Sans, Arial");
  EXPECT_EQ(VqType::mono.familyList(), "JetBrainsMono, SF Mono, Menlo, Consolas, DejaVu Sans Mono, monospace");
  EXPECT_EQ(VqType::monoInput.size, 22);
  EXPECT_EQ(VqType::monoInput.weight, 500);
  EXPECT_EQ(VqType::monoInput.height, 1.25);
  EXPECT_EQ(VqType::monoInput.letterSpacing, 0.6);
  // An unset spacing differs from a spacing of 0: it yields no Pango attribute at all, which the
  // count of two attributes further down relies on.
  EXPECT_EQ(VqType::small.letterSpacing, std::nullopt);
  EXPECT_EQ(VqType::overline.letterSpacing, 1.1);
}

TEST(VqShadow, LayersByBrightness) {
  auto dialogLight = VqShadow::dialog(VqPalette::light());
  ASSERT_EQ(dialogLight.size(), 1u);
  // The fields are colour, x offset, y offset, blur and spread. The colour is the light palette's
  // shadow token with its alpha replaced: 0.22 x 255 = 56.1, so 56 or 0x38.
  EXPECT_EQ(dialogLight[0], (BoxShadow{0x38141113, 0, 24, 48, -12}));  // alpha 56
  auto card = VqShadow::card(VqPalette::dark());
  ASSERT_EQ(card.size(), 1u);
  EXPECT_EQ(card[0], (BoxShadow{0x40000000, 0, 1, 3, 0}));
  auto pop = VqShadow::popover(VqPalette::light());
  // The size is asserted first because both layers are then read by index, and their order counts:
  // the wide soft layer precedes the tight one.
  ASSERT_EQ(pop.size(), 2u);
  EXPECT_EQ(pop[0], (BoxShadow{0x1F141113, 0, 8, 24, -6}));
  EXPECT_EQ(pop[1], (BoxShadow{0x0A141113, 0, 1, 2, 0}));
}

TEST(VqEnums, TextFormNamesTheEnumeration) {
  EXPECT_EQ(toString(VqTone::accent), "VqTone.accent");
  EXPECT_EQ(toString(VqButtonVariant::dangerGhost), "VqButtonVariant.dangerGhost");
  // The enumerator ends in an underscore because delete is a C++ keyword; the text form leaves the
  // underscore out.
  EXPECT_EQ(toString(VqTransferKind::delete_), "VqTransferKind.delete");
  EXPECT_EQ(toString(VqStatus::error), "VqStatus.error");
  EXPECT_EQ(toString(VqCaptureState::valid), "VqCaptureState.valid");
}

TEST(VqTheme, BuildCarriesThePaletteAndItsColourScheme) {
  ThemeData light = VqTheme::light();
  EXPECT_EQ(light.colorScheme.background, VqPalette::light().canvas);
  EXPECT_EQ(light.scaffoldBackgroundColor, VqPalette::light().surface);
  EXPECT_EQ(light.focusColor, VqPalette::light().accent.o(0.12));
  EXPECT_EQ(light.colorScheme.onError, kWhite);
  ASSERT_NE(light.extension<VqPalette>(), nullptr);
  // The palette is handed out by reference to the very object stored in the theme, so the
  // reference must not outlive that theme or a change to its extensions.
  EXPECT_EQ(&VqPalette::of(light), light.extension<VqPalette>());
  EXPECT_EQ(light.textTheme.displayLarge.size, 40);
  EXPECT_EQ(light.textTheme.labelSmall.color, VqPalette::light().textMuted);
  EXPECT_EQ(light.textTheme.labelMedium.weight, 500);

  // Without the extension: the built-in palette of the scheme's brightness.
  ThemeData bare = VqTheme::dark();
  bare.extensions.clear();
  EXPECT_EQ(&VqPalette::of(bare), &VqPalette::dark());
  // Only the brightness changes while the scheme's other colours stay dark, which shows that the
  // fallback goes by the brightness flag alone.
  bare.colorScheme.brightness = Brightness::light;
  EXPECT_EQ(&VqPalette::of(bare), &VqPalette::light());
}

TEST(MyTheme, ThemesCarryThreeExtensionsAndAreMadeOnce) {
  MyTheme t;
  const ThemeData& dark = t.darkTheme();
  // Equal addresses prove that the second call returns the stored theme; one built anew would
  // compare equal in value but sit elsewhere.
  EXPECT_EQ(&t.darkTheme(), &dark);
  ASSERT_EQ(dark.extensions.size(), 3u);
  EXPECT_EQ(*dark.extension<VqPalette>(), VqPalette::dark());
  EXPECT_EQ(MyTheme::tabbar(dark), TabbarTheme::dark());
  EXPECT_EQ(MyTheme::color(t.lightTheme()), ColorThemeExtension::light());
  EXPECT_EQ(MyTheme::color(t.lightTheme()).controlBorder, Color(0xFFD8D0CD));
}

TEST(MyTheme, ThemeModeRules) {
  struct Case {
    const char* option;
    ThemeMode mode;
  };
  // Matching is exact and case-sensitive: "Dark" is not "dark", and whatever is not recognised,
  // the empty text included, means following the system.
  for (auto c : {Case{"light", ThemeMode::light}, Case{"dark", ThemeMode::dark}, Case{"", ThemeMode::system},
                 Case{"system", ThemeMode::system}, Case{"Dark", ThemeMode::system}}) {
    EXPECT_EQ(MyTheme::getThemeModePreference(c.option), c.mode) << c.option;
    EXPECT_EQ(MyTheme::fromThemeEvent(c.option), c.mode) << c.option;
  }
  // The second argument says whether the system is dark. It counts only in system mode; an
  // explicit light choice ignores it.
  EXPECT_EQ(MyTheme::currentThemeMode(ThemeMode::system, true), ThemeMode::dark);
  EXPECT_EQ(MyTheme::currentThemeMode(ThemeMode::system, false), ThemeMode::light);
  EXPECT_EQ(MyTheme::currentThemeMode(ThemeMode::light, true), ThemeMode::light);
  EXPECT_EQ(MyTheme::optionText(ThemeMode::dark, false), "dark");
  // The flag chooses how system mode is written, as an empty text or by name. Both forms read back
  // as ThemeMode::system in the cases above.
  EXPECT_EQ(MyTheme::optionText(ThemeMode::system, false), "");
  EXPECT_EQ(MyTheme::optionText(ThemeMode::system, true), "system");
}

namespace {

// The selectors of a CSS text, in order, with the scope class blanked.
std::vector<std::string> selectors(const std::string& css, const std::string& scope) {
  std::vector<std::string> out;
  std::istringstream in(css);
  std::string line;
  while (std::getline(in, line)) {
    auto brace = line.find(" {");
    // Relies on each rule opening with its selector and " {" on one line; lines without that, such
    // as a closing brace, are skipped.
    if (brace == std::string::npos) continue;
    std::string sel = line.substr(0, brace);
    // Replaces every occurrence, so ".vq-light button" becomes ".SCOPE button". The search
    // restarts from the beginning each time and ends only because "SCOPE" does not contain the
    // scope itself; an empty scope would loop forever.
    for (size_t at; (at = sel.find(scope)) != std::string::npos;) sel.replace(at, scope.size(), "SCOPE");
    out.push_back(sel);
  }
  return out;
}

}  // namespace

TEST(GtkCss, BothThemesStyleTheSameControlsScopedByTheirClass) {
  MyTheme t;
  std::string light = gtkCss(t.lightTheme(), themeClass(Brightness::light));
  std::string dark = gtkCss(t.darkTheme(), themeClass(Brightness::dark));
  auto ls = selectors(light, "vq-light");
  auto ds = selectors(dark, "vq-dark");
  // Without a lower bound, two empty lists would compare equal and the test would pass on no CSS
  // at all.
  EXPECT_GT(ls.size(), 40u);
  EXPECT_EQ(ls, ds);
  for (const auto& s : ls) {
    // The parts of a comma-separated selector match independently, so each needs the scope class;
    // one part without it would style widgets under the other theme too.
    std::istringstream parts(s);
    std::string part;
    while (std::getline(parts, part, ',')) EXPECT_NE(part.find("SCOPE"), std::string::npos) << s;
  }
  // The window rule: the canvas colour and the base font in pixels.
  EXPECT_NE(light.find(".vq-light { background-color: #f6f3f1;"), std::string::npos) << light.substr(0, 200);
  EXPECT_NE(dark.find(".vq-dark { background-color: #131315;"), std::string::npos) << dark.substr(0, 200);
  EXPECT_NE(light.find("font-size: 14px;"), std::string::npos);
  // Sizes must be in pixels throughout, since a size in points would vary with the screen's
  // resolution setting.
  EXPECT_EQ(light.find("pt;"), std::string::npos);
  EXPECT_NE(dark.find(".vq-dark button.suggested-action:disabled { background-color: #29292e;"), std::string::npos);
}

TEST(GtkCss, ColoursAndShadows) {
  EXPECT_EQ(cssColor(0xFFF6F3F1), "#f6f3f1");
  // Opaque colours use the short hex form, others rgba with the alpha as a fraction: 0x8C is 140,
  // and 140 / 255 = 0.549.
  EXPECT_EQ(cssColor(0x8CF2F1F1), "rgba(242,241,241,0.549)");
  EXPECT_EQ(cssColor(0x00000000), "rgba(0,0,0,0)");
  EXPECT_EQ(cssShadows({}), "none");
  // Alpha 56 / 255 = 0.2196 is rounded to three decimals, 0.220, and loses its trailing zero.
  EXPECT_EQ(cssShadows(VqShadow::dialog(VqPalette::light())), "0px 24px 48px -12px rgba(20,17,19,0.22)");
  EXPECT_EQ(cssFont(VqType::caption),
            " font-family: \"InterTight\", \".AppleSystemUIFont\", \"Segoe UI\", \"Roboto\", \"Noto Sans\", "
            "\"Arial\"; font-size: 12px; font-weight: 400;");
}

TEST(PangoAttributes, CarryTheWholeStyle) {
  auto list = pangoAttributes(VqType::body.withColor(0x80102030));
  // Pango returns a new list holding copies of the attributes, so both the list and its elements
  // are freed here, separately from the attribute list they came from.
  GSList* attrs = pango_attr_list_get_attributes(list.get());
  bool font = false, spacing = false, height = false, fg = false, alpha = false;
  for (GSList* l = attrs; l; l = l->next) {
    auto* a = static_cast<PangoAttribute*>(l->data);
    switch (a->klass->type) {
      case PANGO_ATTR_FONT_DESC: {
        auto* d = reinterpret_cast<PangoAttrFontDesc*>(a)->desc;
        EXPECT_STREQ(pango_font_description_get_family(d), VqType::body.familyList().c_str());
        EXPECT_EQ(pango_font_description_get_size(d), 14 * PANGO_SCALE);
        // An absolute size is in device units; without it Pango would read the 14 as points and
        // draw the text larger or smaller with the resolution.
        EXPECT_TRUE(pango_font_description_get_size_is_absolute(d));
        EXPECT_EQ(pango_font_description_get_weight(d), PANGO_WEIGHT_NORMAL);
        font = true;
        break;
      }
      case PANGO_ATTR_LETTER_SPACING:
        // Pango counts in 1/1024 of a unit: -0.05 x 1024 = -51.2, rounded to -51.
        EXPECT_EQ(reinterpret_cast<PangoAttrInt*>(a)->value, -51);  // -0.05 px
        spacing = true;
        break;
      case PANGO_ATTR_ABSOLUTE_LINE_HEIGHT:
        // The style's height is a multiple of its size: 1.45 x 14 = 20.3 pixels, or 20787 in Pango
        // units.
        EXPECT_EQ(reinterpret_cast<PangoAttrInt*>(a)->value, std::lround(1.45 * 14 * PANGO_SCALE));
        height = true;
        break;
      case PANGO_ATTR_FOREGROUND: {
        auto c = reinterpret_cast<PangoAttrColor*>(a)->color;
        // Pango channels have 16 bits. The upper byte gives back the original value whether 0x10
        // was widened to 0x1000 or to 0x1010.
        EXPECT_EQ(c.red >> 8, 0x10);
        EXPECT_EQ(c.green >> 8, 0x20);
        EXPECT_EQ(c.blue >> 8, 0x30);
        fg = true;
        break;
      }
      case PANGO_ATTR_FOREGROUND_ALPHA:
        EXPECT_EQ(reinterpret_cast<PangoAttrInt*>(a)->value >> 8, 0x80);
        alpha = true;
        break;
      default: break;
    }
  }
  g_slist_free_full(attrs, reinterpret_cast<GDestroyNotify>(pango_attribute_destroy));
  // The loop checks only attributes that are present, so these flags are what makes a missing one
  // fail.
  EXPECT_TRUE(font && spacing && height && fg && alpha);

  // No letter spacing and no colour: neither attribute.
  auto plain = pangoAttributes(VqType::small);
  GSList* few = pango_attr_list_get_attributes(plain.get());
  EXPECT_EQ(g_slist_length(few), 2u);  // font and line height
  g_slist_free_full(few, reinterpret_cast<GDestroyNotify>(pango_attribute_destroy));
}

namespace {

// Asks fontconfig which installed family it would pick for a name. The result is empty if nothing
// matches.
std::string matched_family(const char* family) {
  FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(family));
  // Applies the configuration's rules, the aliases among them, to the request. It has to come
  // before the match, or the name would be looked up as it stands.
  FcConfigSubstitute(nullptr, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult result;
  FcPattern* match = FcFontMatch(nullptr, pat, &result);
  std::string out;
  FcChar8* name = nullptr;
  // The returned name belongs to the matched pattern, so it is copied before that pattern is
  // destroyed.
  if (match && FcPatternGetString(match, FC_FAMILY, 0, &name) == FcResultMatch) out = reinterpret_cast<char*>(name);
  if (match) FcPatternDestroy(match);
  FcPatternDestroy(pat);
  return out;
}

// Puts the same question through Pango with the whole fallback list, the route that drawn text
// takes, and reads the family back from the font that was loaded.
std::string pango_family(const TextStyle& style) {
  // The default font map belongs to Pango and is not released here, unlike the context created
  // from it.
  PangoFontMap* map = pango_cairo_font_map_get_default();
  PangoContext* ctx = pango_font_map_create_context(map);
  PangoFontDescription* desc = pango_font_description_from_string((style.familyList() + " 14px").c_str());
  PangoFont* font = pango_font_map_load_font(map, ctx, desc);
  std::string out;
  if (font) {
    PangoFontDescription* got = pango_font_describe(font);
    // The family text is owned by the description, so the copy must be made before the description
    // is freed.
    out = pango_font_description_get_family(got);
    pango_font_description_free(got);
    g_object_unref(font);
  }
  pango_font_description_free(desc);
  g_object_unref(ctx);
  return out;
}

}  // namespace

// Needs fonts-inter and fonts-jetbrains-mono (scripts/install-deps).
TEST(Fonts, DesignFamiliesResolveToTheInstalledFonts) {
  ASSERT_TRUE(loadFontAliases());
  EXPECT_TRUE(loadFontAliases());  // once; later calls answer the same
  EXPECT_EQ(matched_family("InterTight"), "Inter");
  EXPECT_EQ(matched_family("JetBrainsMono"), "JetBrains Mono");
  EXPECT_EQ(pango_family(VqType::body), "Inter");
  EXPECT_EQ(pango_family(VqType::monoInput), "JetBrains Mono");
  // Fontconfig answers with its nearest font even when the requested one is absent, so getting the
  // same name back shows that the icon font is installed.
  EXPECT_EQ(matched_family("Material Icons"), "Material Icons");
}

// Every text of every language is drawn in the design's family with no
// missing glyph: the fonts the install brings cover each table's script
// (CJK, Arabic, Hebrew, Devanagari, Gujarati, Tamil, Malayalam, Thai,
// Georgian, Cyrillic, Greek), and the family falls back to them.
TEST(Fonts, EveryLanguageIsDrawnWithoutAMissingGlyph) {
  ASSERT_TRUE(loadFontAliases());
  PangoContext* ctx = pango_font_map_create_context(pango_cairo_font_map_get_default());
  PangoLayout* layout = pango_layout_new(ctx);
  PangoFontDescription* desc = pango_font_description_from_string((VqType::body.familyList() + " 14px").c_str());
  pango_layout_set_font_description(layout, desc);
  const auto missing = [&](std::string_view text) {
    // The length is passed in bytes because a string_view need not end in a zero. Each call
    // replaces the text of the one shared layout.
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    return pango_layout_get_unknown_glyphs_count(layout);
  };
  const auto check = [&](std::string_view code, std::span<const lang::TextPair> pairs) {
    std::size_t texts = 0;
    std::string first;
    for (const auto& p : pairs) {
      // The counter moves only for a text with missing glyphs, and its old value of 0 marks the
      // first such text, the one kept for the message.
      if (missing(p.text) > 0 && texts++ == 0) first = std::string(p.key) + ": " + std::string(p.text);
    }
    EXPECT_EQ(texts, 0u) << code << " has texts with glyphs no installed font draws, first " << first;
  };
  check("en", lang::english_pairs());
  for (const auto& t : lang::translation_tables()) check(t.code, t.pairs());
  // A control for the checks above: if the counter could not report a missing glyph, their zeros
  // would mean nothing.
  EXPECT_GT(missing("\u0378"), 0) << "an unassigned code point counts as missing";
  pango_font_description_free(desc);
  g_object_unref(layout);
  g_object_unref(ctx);
}

TEST(Logo, MarkRendersIntoTheGivenSquare) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 96, 96);
  cairo_t* cr = cairo_create(s);
  // The mark fills x and y from 16 to 79, leaving a 16-pixel margin of the initially transparent
  // surface for the outside check.
  ASSERT_TRUE(renderLogoMark(cr, 16, 16, 64));
  EXPECT_FALSE(renderLogoMark(cr, 0, 0, 0));
  // Cairo requires a flush before the pixel memory is read directly, as drawing may still be
  // pending.
  cairo_surface_flush(s);
  auto pixel = [&](int x, int y) {
    // The stride is in bytes and may include padding, so it is applied to the byte pointer before
    // the cast to 32-bit pixels.
    auto* row = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s));
    return row[x];
  };
  EXPECT_EQ(pixel(4, 4) >> 24, 0u);           // outside the square
  // One pixel inside the square on both axes, yet still transparent because the rounding cuts the
  // corner away.
  EXPECT_EQ(pixel(17, 17) >> 24, 0u);         // the tile's rounded corner
  EXPECT_EQ(pixel(16 + 32, 16 + 32), 0xFFFFFFFFu);  // the letter's stroke
  uint32_t tile = pixel(16 + 8, 16 + 32);     // the tile beside it
  EXPECT_EQ(tile >> 24, 0xFFu);
  // The channels are premultiplied by alpha, but the tile is opaque here, so they can be compared
  // as plain colour values.
  EXPECT_GT((tile >> 16) & 0xFF, (tile & 0xFF) + 40);  // red over blue
  cairo_destroy(cr);
  cairo_surface_destroy(s);
}

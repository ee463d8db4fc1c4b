#include "models/common/theme.h"

#include <algorithm>
#include <cmath>

namespace app::theme {

namespace {

uint8_t lerp_channel(uint8_t a, uint8_t b, double t) {
  double v = std::round(a + (double(b) - double(a)) * t);
  return uint8_t(std::clamp(v, 0.0, 255.0));
}

template <class T, std::size_t N>
T lerp_members(const T& self, const T& other, const std::array<Color T::*, N>& members, double t) {
  T out = self;
  for (auto m : members) out.*m = Color::lerp(self.*m, other.*m, t);
  return out;
}

}  // namespace

Color VqColorX::o(Color color, double x) {
  // A missing opacity (not a number) reads as transparent rather than as an
  // undefined conversion.
  if (std::isnan(x)) x = 0;
  x = std::clamp(x, 0.0, 1.0);
  auto alpha = uint32_t(std::lround(x * 255.0));  // halves away from zero
  return Color((color.argb & 0x00FFFFFFu) | (alpha << 24));
}

Color Color::o(double x) const { return VqColorX::o(*this, x); }

Color Color::lerp(Color a, Color b, double t) {
  if (std::isnan(t)) return b;
  return fromARGB(lerp_channel(a.alpha(), b.alpha(), t), lerp_channel(a.red(), b.red(), t),
                  lerp_channel(a.green(), b.green(), t), lerp_channel(a.blue(), b.blue(), t));
}

// ---- VqPalette --------------------------------------------------------------

const std::array<VqPalette::Field, VqPalette::kColorCount>& VqPalette::fields() {
  static const std::array<Field, kColorCount> kFields = {{
      {"canvas", &VqPalette::canvas},
      {"surface", &VqPalette::surface},
      {"surfaceAlt", &VqPalette::surfaceAlt},
      {"surfaceSunken", &VqPalette::surfaceSunken},
      {"hover", &VqPalette::hover},
      {"active", &VqPalette::active},
      {"border", &VqPalette::border},
      {"borderStrong", &VqPalette::borderStrong},
      {"text", &VqPalette::text},
      {"textSecondary", &VqPalette::textSecondary},
      {"textMuted", &VqPalette::textMuted},
      {"textDisabled", &VqPalette::textDisabled},
      {"accent", &VqPalette::accent},
      {"accentHover", &VqPalette::accentHover},
      {"accentPressed", &VqPalette::accentPressed},
      {"onAccent", &VqPalette::onAccent},
      {"accentText", &VqPalette::accentText},
      {"focus", &VqPalette::focus},
      {"success", &VqPalette::success},
      {"signalGreen", &VqPalette::signalGreen},
      {"warning", &VqPalette::warning},
      {"signalAmber", &VqPalette::signalAmber},
      {"danger", &VqPalette::danger},
      {"signalRed", &VqPalette::signalRed},
      {"dangerSoft", &VqPalette::dangerSoft},
      {"warningSoft", &VqPalette::warningSoft},
      {"panel", &VqPalette::panel},
      {"panelRaised", &VqPalette::panelRaised},
      {"panelBorder", &VqPalette::panelBorder},
      {"panelText", &VqPalette::panelText},
      {"panelTextMuted", &VqPalette::panelTextMuted},
      {"inverse", &VqPalette::inverse},
      {"onInverse", &VqPalette::onInverse},
      {"scrim", &VqPalette::scrim},
      {"shadow", &VqPalette::shadow},
  }};
  return kFields;
}

const VqPalette& VqPalette::dark() {
  static const VqPalette kDark{
      Brightness::dark,
      0xFF131315, 0xFF19191C, 0xFF1D1D20, 0xFF151517, 0xFF232327, 0xFF29292E, 0xFF2B2B30, 0xFF3A3A40,
      // textDisabled is not #66636A (2.45:1 on the pressed fill, 2.97:1 on a
      // card): it draws the ring of an unmet rule and the icon of a
      // permission that is off, which show a state and need 3:1 on every
      // surface; this keeps 3.42:1 at least.
      0xFFF2F1F1, 0xFFC8C6C7, 0xFF8F8C8E, 0xFF7D7A80,
      0xFFA83246, 0xFFB93B50, 0xFF7A1C2C, 0xFFFFFFFF, 0xFFE48A99, 0xFFE48A99,
      0xFF4CC38A, 0xFF3FBF7F, 0xFFE5B160, 0xFFE0A030, 0xFFF07167, 0xFFE5534B, 0xFF2A1818, 0xFF2A2215,
      0xFF0E0E10, 0xFF18181B, 0x14FFFFFF, 0xFFF2F1F1, 0x8CF2F1F1,
      0xFFF2F1F1, 0xFF141113, 0x99000000, 0xFF000000,
  };
  return kDark;
}

const VqPalette& VqPalette::light() {
  static const VqPalette kLight{
      Brightness::light,
      0xFFF6F3F1, 0xFFFFFFFF, 0xFFF8F6F5, 0xFFFBFAF9, 0xFFF3F0EE, 0xFFEDE9E7, 0xFFE6E0DD, 0xFFD8D0CD,
      // textMuted a shade darker than #7A6F72, which is 4.4:1 on the canvas:
      // a muted text stays legible (4.5:1) on every light surface;
      // textDisabled, not #A79EA0 (2.6:1 on white), keeps the 3:1 that the
      // ring of an unmet rule and the icon of a permission that is off need.
      0xFF141113, 0xFF3B3437, 0xFF6F6467, 0xFF8A8083,
      0xFF7A1C2C, 0xFF5C1421, 0xFF3B0B14, 0xFFFFFFFF, 0xFF7A1C2C, 0xFF7A1C2C,
      // warning a dark amber, not #B7791F (3.3:1 on the canvas): a warning's
      // text stays legible (4.5:1) on every light surface, its soft fill too.
      0xFF1F9D63, 0xFF3FBF7F, 0xFF8F5E18, 0xFFE0A030, 0xFFC0362C, 0xFFE5534B, 0xFFFBEDEB, 0xFFFBF3E4,
      0xFF141113, 0xFF1F1B1D, 0x1FFFFFFF, 0xFFF7F4F3, 0x99F7F4F3,
      0xFF141113, 0xFFFFFFFF, 0x66141113, 0xFF141113,
  };
  return kLight;
}

const VqPalette& VqPalette::of(const ThemeData& theme) {
  if (const auto* p = theme.extension<VqPalette>()) return *p;
  return builtIn(theme.colorScheme.brightness);
}

VqPalette VqPalette::lerp(const ThemeExtension& other, double t) const {
  const auto* o = std::get_if<VqPalette>(&other);
  if (!o) return *this;
  VqPalette out = *this;
  out.brightness = t < 0.5 ? brightness : o->brightness;  // false for NaN too
  for (const auto& f : fields()) out.*f.member = Color::lerp(this->*f.member, o->*f.member, t);
  return out;
}

// ---- VqType -------------------------------------------------------------------

std::string TextStyle::familyList() const {
  std::string out(family);
  for (auto f : fallback) {
    out += ", ";
    out += f;
  }
  return out;
}

bool operator==(const TextStyle& a, const TextStyle& b) {
  return a.family == b.family && std::equal(a.fallback.begin(), a.fallback.end(), b.fallback.begin(), b.fallback.end()) &&
         a.size == b.size && a.weight == b.weight && a.height == b.height && a.letterSpacing == b.letterSpacing &&
         a.color == b.color;
}

const std::array<VqType::Token, 13>& VqType::tokens() {
  static const std::array<Token, 13> kTokens = {{
      {"display", &display},
      {"title", &title},
      {"heading", &heading},
      {"body", &body},
      {"bodyStrong", &bodyStrong},
      {"button", &button},
      {"small", &small},
      {"caption", &caption},
      {"overline", &overline},
      {"mono", &mono},
      {"monoSmall", &monoSmall},
      {"monoInput", &monoInput},
      {"monoHero", &monoHero},
  }};
  return kTokens;
}

// ---- VqShadow -----------------------------------------------------------------

std::vector<BoxShadow> VqShadow::card(const VqPalette& p) {
  return {{p.shadow.o(p.isDark() ? 0.25 : 0.035), 0, 1, 3, 0}};
}

std::vector<BoxShadow> VqShadow::dialog(const VqPalette& p) {
  return {{p.shadow.o(p.isDark() ? 0.6 : 0.22), 0, 24, 48, -12}};
}

std::vector<BoxShadow> VqShadow::popover(const VqPalette& p) {
  return {{p.shadow.o(p.isDark() ? 0.5 : 0.12), 0, 8, 24, -6}, {p.shadow.o(p.isDark() ? 0.3 : 0.04), 0, 1, 2, 0}};
}

// ---- enumerations ---------------------------------------------------------------

namespace {
template <std::size_t N, class E>
std::string enum_text(const char* type, const std::array<const char*, N>& names, E v) {
  auto i = std::size_t(v);
  return std::string(type) + "." + (i < N ? names[i] : "?");
}
}  // namespace

std::string toString(VqButtonVariant v) {
  return enum_text("VqButtonVariant",
                   std::array<const char*, 6>{"primary", "secondary", "ghost", "danger", "dangerGhost", "onDark"}, v);
}
std::string toString(VqButtonSize v) {
  return enum_text("VqButtonSize", std::array<const char*, 4>{"sm", "md", "lg", "xl"}, v);
}
std::string toString(VqIconTone v) {
  return enum_text("VqIconTone", std::array<const char*, 2>{"normal", "onDark"}, v);
}
std::string toString(VqStatus v) {
  return enum_text("VqStatus", std::array<const char*, 4>{"online", "connecting", "offline", "error"}, v);
}
std::string toString(VqTone v) {
  return enum_text("VqTone", std::array<const char*, 5>{"neutral", "accent", "success", "warning", "danger"}, v);
}
std::string toString(VqFileKind v) {
  return enum_text("VqFileKind", std::array<const char*, 3>{"folder", "file", "drive"}, v);
}
std::string toString(VqTransferKind v) {
  return enum_text("VqTransferKind", std::array<const char*, 3>{"upload", "download", "delete"}, v);
}
std::string toString(VqTransferState v) {
  return enum_text("VqTransferState",
                   std::array<const char*, 6>{"waiting", "running", "paused", "done", "cancelled", "error"}, v);
}
std::string toString(VqCaptureState v) {
  return enum_text("VqCaptureState", std::array<const char*, 4>{"idle", "valid", "warning", "error"}, v);
}

// ---- ColorThemeExtension, TabbarTheme -------------------------------------------

const std::array<Color ColorThemeExtension::*, ColorThemeExtension::kColorCount>& ColorThemeExtension::members() {
  using C = ColorThemeExtension;
  static const std::array<Color C::*, kColorCount> kMembers = {
      &C::border,       &C::controlBorder, &C::subtleBorder, &C::highlight, &C::dragIndicator, &C::shadow,
      &C::errorBannerBg, &C::selfBadge,    &C::toastBg,      &C::toastText, &C::divider};
  return kMembers;
}

const ColorThemeExtension& ColorThemeExtension::light() {
  static const ColorThemeExtension kLight{
      0xFFD8D0CD, 0xFFD8D0CD, 0xFFE6E0DD, 0xFFEDE9E7, 0xFF7A6F72, 0xFF141113,
      0xFFFBEDEB, 0xFF1F9D63, Color(0xFF141113).o(0.92), 0xFFFFFFFF, 0xFFE6E0DD,
  };
  return kLight;
}

const ColorThemeExtension& ColorThemeExtension::dark() {
  static const ColorThemeExtension kDark{
      0xFF3A3A40, 0xFF3A3A40, 0xFF2B2B30, 0xFF29292E, 0xFF8F8C8E, 0xFF000000,
      0xFF2A1818, 0xFF4CC38A, Color(0xFFF2F1F1).o(0.94), 0xFF141113, 0xFF2B2B30,
  };
  return kDark;
}

ColorThemeExtension ColorThemeExtension::lerp(const ThemeExtension& other, double t) const {
  const auto* o = std::get_if<ColorThemeExtension>(&other);
  return o ? lerp_members(*this, *o, members(), t) : *this;
}

const std::array<Color TabbarTheme::*, TabbarTheme::kColorCount>& TabbarTheme::members() {
  using T = TabbarTheme;
  static const std::array<Color T::*, kColorCount> kMembers = {
      &T::selectedTabIconColor, &T::unselectedTabIconColor, &T::selectedTextColor, &T::unselectedTextColor,
      &T::selectedCloseIconColor, &T::unselectedIconColor, &T::dividerColor,       &T::actionHoverColor,
      &T::closeHoverColor,        &T::selectedTabBackgroundColor};
  return kMembers;
}

const TabbarTheme& TabbarTheme::light() {
  // The unselected tab's text in the light palette's muted text, which a
  // text needs (4.5:1 on the strip); its icon needs 3:1 and keeps #7A6F72.
  static const TabbarTheme kLight{0xFF7A1C2C, 0xFF7A6F72, 0xFF141113, 0xFF6F6467, 0xFF3B3437,
                                  0xFF3B3437, 0xFFE6E0DD, 0xFFECE8E6, 0xFFE6E0DD, 0xFFFFFFFF};
  return kLight;
}

const TabbarTheme& TabbarTheme::dark() {
  static const TabbarTheme kDark{0xFFE48A99, 0xFF8F8C8E, 0xFFF2F1F1, 0xFF8F8C8E, 0xFFC8C6C7,
                                 0xFFC8C6C7, 0xFF2B2B30, 0xFF1E1E22, 0xFF2B2B30, 0xFF19191C};
  return kDark;
}

TabbarTheme TabbarTheme::lerp(const ThemeExtension& other, double t) const {
  const auto* o = std::get_if<TabbarTheme>(&other);
  return o ? lerp_members(*this, *o, members(), t) : *this;
}

// ---- VqTheme ----------------------------------------------------------------------

TextTheme VqTheme::textTheme(const VqPalette& p) {
  TextTheme t;
  t.displayLarge = VqType::display.withSize(40).withColor(p.text);
  t.displayMedium = VqType::display.withSize(32).withColor(p.text);
  t.displaySmall = VqType::display.withColor(p.text);
  t.headlineLarge = VqType::display.withColor(p.text);
  t.headlineMedium = VqType::title.withSize(22).withColor(p.text);
  t.headlineSmall = VqType::title.withSize(20).withColor(p.text);
  t.titleLarge = VqType::title.withColor(p.text);
  t.titleMedium = VqType::heading.withColor(p.text);
  t.titleSmall = VqType::bodyStrong.withColor(p.text);
  t.bodyLarge = VqType::body.withSize(15).withColor(p.text);
  t.bodyMedium = VqType::body.withColor(p.text);
  t.bodySmall = VqType::caption.withColor(p.textSecondary);
  t.labelLarge = VqType::button.withColor(p.text);
  t.labelMedium = VqType::caption.withWeight(500).withColor(p.textSecondary);
  t.labelSmall = VqType::overline.withColor(p.textMuted);
  return t;
}

ThemeData VqTheme::build(const VqPalette& p) {
  ThemeData d;
  d.brightness = p.brightness;
  d.primaryColor = p.accent;
  d.canvasColor = p.surface;
  d.scaffoldBackgroundColor = p.surface;
  d.dialogBackgroundColor = p.surface;
  d.cardColor = p.surfaceAlt;
  d.dividerColor = p.border;
  d.hintColor = p.textDisabled;
  d.disabledColor = p.textDisabled;
  d.hoverColor = p.hover;
  d.focusColor = p.accent.o(0.12);
  d.unselectedWidgetColor = p.borderStrong;
  d.highlightColor = kTransparent;
  d.splashColor = kTransparent;

  ColorScheme& c = d.colorScheme;
  c.brightness = p.brightness;
  c.primary = c.secondary = p.accent;
  c.onPrimary = c.onSecondary = p.onAccent;
  c.primaryContainer = p.active;
  c.onPrimaryContainer = p.text;
  c.surface = p.surface;
  c.onSurface = p.text;
  c.background = p.canvas;
  c.onBackground = p.text;
  c.error = p.danger;
  c.onError = kWhite;
  c.outline = p.borderStrong;
  c.outlineVariant = p.border;
  c.shadow = p.shadow;

  d.textTheme = d.primaryTextTheme = textTheme(p);
  d.extensions = {p};
  return d;
}

// ---- MyTheme ----------------------------------------------------------------------

const ThemeData& MyTheme::lightTheme() {
  if (!light_) {
    light_ = VqTheme::light();
    light_->extensions = {VqPalette::light(), ColorThemeExtension::light(), TabbarTheme::light()};
  }
  return *light_;
}

const ThemeData& MyTheme::darkTheme() {
  if (!dark_) {
    dark_ = VqTheme::dark();
    dark_->extensions = {VqPalette::dark(), ColorThemeExtension::dark(), TabbarTheme::dark()};
  }
  return *dark_;
}

const TabbarTheme& MyTheme::tabbar(const ThemeData& theme) {
  if (const auto* t = theme.extension<TabbarTheme>()) return *t;
  return theme.brightness == Brightness::dark ? TabbarTheme::dark() : TabbarTheme::light();
}

const ColorThemeExtension& MyTheme::color(const ThemeData& theme) {
  if (const auto* t = theme.extension<ColorThemeExtension>()) return *t;
  return theme.brightness == Brightness::dark ? ColorThemeExtension::dark() : ColorThemeExtension::light();
}

ThemeMode MyTheme::getThemeModePreference(std::string_view option) {
  if (option == "light") return ThemeMode::light;
  if (option == "dark") return ThemeMode::dark;
  return ThemeMode::system;
}

ThemeMode MyTheme::currentThemeMode(ThemeMode preference, bool platformDark) {
  if (preference != ThemeMode::system) return preference;
  return platformDark ? ThemeMode::dark : ThemeMode::light;
}

ThemeMode MyTheme::fromThemeEvent(std::string_view dark) { return getThemeModePreference(dark); }

std::string MyTheme::optionText(ThemeMode mode, bool customClient) {
  switch (mode) {
    case ThemeMode::light: return "light";
    case ThemeMode::dark: return "dark";
    case ThemeMode::system: break;
  }
  return customClient ? "system" : "";
}

std::string_view MyTheme::shortName(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::light: return "light";
    case ThemeMode::dark: return "dark";
    case ThemeMode::system: break;
  }
  return "system";
}

}  // namespace app::theme

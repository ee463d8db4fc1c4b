// The design tokens every window is drawn from: the palette (a dark and a
// light variant), the type scale, the shadows, the design enumerations, the
// colour sets of the older views and of the tab bar, and the theme built from
// them. Plain data: the views turn it into GTK CSS and Pango attributes
// (theme_style.h), so everything here is usable without a display.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace app::theme {

enum class Brightness { dark, light };

// A 32-bit ARGB colour.
struct Color {
  uint32_t argb = 0;

  constexpr Color() = default;
  constexpr Color(uint32_t value) : argb(value) {}  // NOLINT: hex literals read as colours

  static constexpr Color fromARGB(uint8_t a, uint8_t r, uint8_t g, uint8_t b) {
    return Color((uint32_t(a) << 24) | (uint32_t(r) << 16) | (uint32_t(g) << 8) | uint32_t(b));
  }
  constexpr uint8_t alpha() const { return uint8_t(argb >> 24); }
  constexpr uint8_t red() const { return uint8_t(argb >> 16); }
  constexpr uint8_t green() const { return uint8_t(argb >> 8); }
  constexpr uint8_t blue() const { return uint8_t(argb); }
  constexpr double opacity() const { return alpha() / 255.0; }
  // The same colour with its alpha replaced (see VqColorX::o).
  Color o(double x) const;
  // Each ARGB channel interpolated linearly at t and clamped to 0..255. A t
  // that is not a number gives b.
  static Color lerp(Color a, Color b, double t);

  friend constexpr bool operator==(Color, Color) = default;
};

inline constexpr Color kWhite = 0xFFFFFFFF;
inline constexpr Color kBlack = 0xFF000000;
inline constexpr Color kTransparent = 0x00000000;

// The opacity operation the blocks write as "accent at 0.4": alpha replaced
// (not multiplied) by round(clamp(x, 0, 1) x 255), halves away from zero.
struct VqColorX {
  static Color o(Color color, double x);
};

struct VqPalette;
struct ColorThemeExtension;
struct TabbarTheme;
// The custom colour sets a theme carries, looked up by type.
using ThemeExtension = std::variant<VqPalette, ColorThemeExtension, TabbarTheme>;
struct ThemeData;

// Brightness and 35 colours, in declared order.
struct VqPalette {
  Brightness brightness = Brightness::light;
  Color canvas, surface, surfaceAlt, surfaceSunken, hover, active, border, borderStrong;
  Color text, textSecondary, textMuted, textDisabled;
  Color accent, accentHover, accentPressed, onAccent, accentText, focus;
  Color success, signalGreen, warning, signalAmber, danger, signalRed, dangerSoft, warningSoft;
  Color panel, panelRaised, panelBorder, panelText, panelTextMuted;
  Color inverse, onInverse, scrim, shadow;

  struct Field {
    const char* name;
    Color VqPalette::*member;
  };
  static constexpr std::size_t kColorCount = 35;
  // The 35 colour fields in declared order, by name.
  static const std::array<Field, kColorCount>& fields();

  static const VqPalette& dark();
  static const VqPalette& light();
  static const VqPalette& builtIn(Brightness b) { return b == Brightness::dark ? dark() : light(); }

  // The palette the theme carries, or the built-in one of the theme's
  // colour-scheme brightness when it carries none.
  static const VqPalette& of(const ThemeData& theme);

  // This palette itself when `other` is not a palette; otherwise every colour
  // interpolated at t, and the other's brightness from t = 0.5 on (and for a
  // t that is not a number).
  VqPalette lerp(const ThemeExtension& other, double t) const;

  bool isDark() const { return brightness == Brightness::dark; }
  friend bool operator==(const VqPalette&, const VqPalette&) = default;
};

// A text style of the type scale. Sizes and letter spacing are logical
// pixels; `height` is the line height as a factor of the size, its extra
// space spread evenly above and below the glyphs.
struct TextStyle {
  std::string_view family;
  std::span<const std::string_view> fallback;
  double size = 14;
  int weight = 400;
  double height = 1.0;
  std::optional<double> letterSpacing;
  std::optional<Color> color;

  constexpr TextStyle withSize(double s) const {
    TextStyle t = *this;
    t.size = s;
    return t;
  }
  constexpr TextStyle withWeight(int w) const {
    TextStyle t = *this;
    t.weight = w;
    return t;
  }
  constexpr TextStyle withColor(Color c) const {
    TextStyle t = *this;
    t.color = c;
    return t;
  }
  constexpr TextStyle withHeight(double h) const {
    TextStyle t = *this;
    t.height = h;
    return t;
  }
  constexpr TextStyle withLetterSpacing(double s) const {
    TextStyle t = *this;
    t.letterSpacing = s;
    return t;
  }
  // The family followed by its fallbacks, comma-separated ("InterTight, ...").
  std::string familyList() const;
  friend bool operator==(const TextStyle& a, const TextStyle& b);
};

inline constexpr std::string_view kSansFamily = "InterTight";
inline constexpr std::string_view kMonoFamily = "JetBrainsMono";
inline constexpr std::array<std::string_view, 5> kSansFallback = {".AppleSystemUIFont", "Segoe UI", "Roboto",
                                                                  "Noto Sans", "Arial"};
inline constexpr std::array<std::string_view, 5> kMonoFallback = {"SF Mono", "Menlo", "Consolas", "DejaVu Sans Mono",
                                                                  "monospace"};

namespace detail {
constexpr TextStyle sansStyle(double size, int weight, double height, std::optional<double> spacing) {
  return TextStyle{kSansFamily, kSansFallback, size, weight, height, spacing, std::nullopt};
}
constexpr TextStyle monoStyle(double size, int weight, double height, std::optional<double> spacing) {
  return TextStyle{kMonoFamily, kMonoFallback, size, weight, height, spacing, std::nullopt};
}
}  // namespace detail

// The thirteen shared text styles. They carry no colour: each view adds its
// own from the palette.
struct VqType {
  static constexpr TextStyle display = detail::sansStyle(26, 600, 1.15, -0.6);
  static constexpr TextStyle title = detail::sansStyle(18, 600, 1.25, -0.3);
  static constexpr TextStyle heading = detail::sansStyle(15, 600, 1.3, -0.15);
  static constexpr TextStyle body = detail::sansStyle(14, 400, 1.45, -0.05);
  static constexpr TextStyle bodyStrong = detail::sansStyle(14, 500, 1.45, -0.05);
  static constexpr TextStyle button = detail::sansStyle(14, 600, 1.2, -0.1);
  static constexpr TextStyle small = detail::sansStyle(13, 400, 1.4, std::nullopt);
  static constexpr TextStyle caption = detail::sansStyle(12, 400, 1.35, std::nullopt);
  static constexpr TextStyle overline = detail::sansStyle(11, 600, 1.2, 1.1);
  static constexpr TextStyle mono = detail::monoStyle(15, 500, 1.3, 0.4);
  static constexpr TextStyle monoSmall = detail::monoStyle(12.5, 400, 1.3, 0.2);
  static constexpr TextStyle monoInput = detail::monoStyle(22, 500, 1.25, 0.6);
  static constexpr TextStyle monoHero = detail::monoStyle(26, 500, 1.2, 0.4);

  struct Token {
    const char* name;
    const TextStyle* style;
  };
  // All thirteen, by name.
  static const std::array<Token, 13>& tokens();
};

struct BoxShadow {
  Color color;
  double dx = 0, dy = 0, blur = 0, spread = 0;
  friend bool operator==(const BoxShadow&, const BoxShadow&) = default;
};

// Shadow lists, coloured from the palette's `shadow` at an opacity that
// depends on its brightness.
struct VqShadow {
  static std::vector<BoxShadow> card(const VqPalette& p);
  static std::vector<BoxShadow> dialog(const VqPalette& p);
  static std::vector<BoxShadow> popover(const VqPalette& p);
};

// The design enumerations shared by the blocks, in declared order. Their text
// form is the enumeration's name, a point and the value's name.
enum class VqButtonVariant { primary, secondary, ghost, danger, dangerGhost, onDark };
enum class VqButtonSize { sm, md, lg, xl };
enum class VqIconTone { normal, onDark };
enum class VqStatus { online, connecting, offline, error };
enum class VqTone { neutral, accent, success, warning, danger };
enum class VqFileKind { folder, file, drive };
enum class VqTransferKind { upload, download, delete_ };
enum class VqTransferState { waiting, running, paused, done, cancelled, error };
enum class VqCaptureState { idle, valid, warning, error };

std::string toString(VqButtonVariant v);
std::string toString(VqButtonSize v);
std::string toString(VqIconTone v);
std::string toString(VqStatus v);
std::string toString(VqTone v);
std::string toString(VqFileKind v);
std::string toString(VqTransferKind v);
std::string toString(VqTransferState v);
std::string toString(VqCaptureState v);

// The eleven colours of the older views.
struct ColorThemeExtension {
  Color border, controlBorder, subtleBorder, highlight, dragIndicator, shadow, errorBannerBg, selfBadge, toastBg,
      toastText, divider;

  static constexpr std::size_t kColorCount = 11;
  static const std::array<Color ColorThemeExtension::*, kColorCount>& members();
  static const ColorThemeExtension& light();
  static const ColorThemeExtension& dark();
  // Itself when `other` is of another type; otherwise each colour
  // interpolated at t.
  ColorThemeExtension lerp(const ThemeExtension& other, double t) const;
  friend bool operator==(const ColorThemeExtension&, const ColorThemeExtension&) = default;
};

// The tab bar's ten colours.
struct TabbarTheme {
  Color selectedTabIconColor, unselectedTabIconColor, selectedTextColor, unselectedTextColor, selectedCloseIconColor,
      unselectedIconColor, dividerColor, actionHoverColor, closeHoverColor, selectedTabBackgroundColor;

  static constexpr std::size_t kColorCount = 10;
  static const std::array<Color TabbarTheme::*, kColorCount>& members();
  static const TabbarTheme& light();
  static const TabbarTheme& dark();
  TabbarTheme lerp(const ThemeExtension& other, double t) const;
  friend bool operator==(const TabbarTheme&, const TabbarTheme&) = default;
};

struct ColorScheme {
  Brightness brightness = Brightness::light;
  Color primary, onPrimary, secondary, onSecondary, primaryContainer, onPrimaryContainer;
  Color surface, onSurface, background, onBackground, error, onError, outline, outlineVariant, shadow;
};

// The type-scale roles of a theme, coloured from the palette.
struct TextTheme {
  TextStyle displayLarge, displayMedium, displaySmall;
  TextStyle headlineLarge, headlineMedium, headlineSmall;
  TextStyle titleLarge, titleMedium, titleSmall;
  TextStyle bodyLarge, bodyMedium, bodySmall;
  TextStyle labelLarge, labelMedium, labelSmall;
};

// A complete theme: what every stock control is drawn with (theme_style.h
// turns it into GTK CSS) and the custom colour sets views look up by type.
struct ThemeData {
  Brightness brightness = Brightness::light;
  ColorScheme colorScheme;
  TextTheme textTheme;
  TextTheme primaryTextTheme;
  Color primaryColor, canvasColor, scaffoldBackgroundColor, dialogBackgroundColor, cardColor, dividerColor;
  Color hintColor, disabledColor, hoverColor, focusColor, unselectedWidgetColor;
  Color highlightColor, splashColor;
  std::vector<ThemeExtension> extensions;

  template <class T>
  const T* extension() const {
    for (const auto& e : extensions) {
      if (const T* t = std::get_if<T>(&e)) return t;
    }
    return nullptr;
  }
};

struct VqTheme {
  // The theme of a palette; it carries the palette as its one extension.
  static ThemeData build(const VqPalette& p);
  static ThemeData light() { return build(VqPalette::light()); }
  static ThemeData dark() { return build(VqPalette::dark()); }
  static TextTheme textTheme(const VqPalette& p);
};

// Which of the two themes a window shows.
enum class ThemeMode { system, light, dark };

// The two themes of one window (one MyTheme per engine), made on first use,
// and the theme-mode rules around the local option "theme".
class MyTheme {
 public:
  // VqTheme.light / .dark with the palette, ColorThemeExtension and
  // TabbarTheme of the same brightness as extensions.
  const ThemeData& lightTheme();
  const ThemeData& darkTheme();
  const ThemeData& themeFor(Brightness b) { return b == Brightness::dark ? darkTheme() : lightTheme(); }

  // The theme's TabbarTheme / ColorThemeExtension (both themes above carry
  // them; a theme without falls back to the built-in set of its brightness).
  static const TabbarTheme& tabbar(const ThemeData& theme);
  static const ColorThemeExtension& color(const ThemeData& theme);

  // The preference stored in the local option "theme": "light", "dark",
  // anything else follows the platform.
  static ThemeMode getThemeModePreference(std::string_view option);
  // A stored light or dark preference as it is; the system mode resolved by
  // the platform's brightness.
  static ThemeMode currentThemeMode(ThemeMode preference, bool platformDark);
  // The "dark" field of the core's "theme" event: "light", "dark", anything
  // else the system mode.
  static ThemeMode fromThemeEvent(std::string_view dark);
  // The option text stored for a mode: "light" or "dark"; for the system mode
  // the empty text, or "system" in a custom client.
  static std::string optionText(ThemeMode mode, bool customClient);
  // The mode's short name handed to the core's theme change.
  static std::string_view shortName(ThemeMode mode);
  static Brightness brightnessOf(ThemeMode resolved) {
    return resolved == ThemeMode::dark ? Brightness::dark : Brightness::light;
  }

 private:
  std::optional<ThemeData> light_, dark_;
};

}  // namespace app::theme

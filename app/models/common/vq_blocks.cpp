#include "models/common/vq_blocks.h"

#include <glib.h>
#include <pango/pango.h>

#include <algorithm>
#include <memory>

namespace app::theme {

VqButtonMetrics vqButtonMetrics(VqButtonSize size) {
  switch (size) {
    case VqButtonSize::sm: return {28, 10, 15, 13};
    case VqButtonSize::md: return {36, 14, 17, 14};
    case VqButtonSize::lg: return {44, 20, 17, 15};
    case VqButtonSize::xl: return {52, 24, 19, 16};
  }
  return {36, 14, 17, 14};
}

BlockColors vqButtonColors(const VqPalette& p, VqButtonVariant variant, bool hovered, bool pressed,
                           bool looksDisabled) {
  BlockColors c;
  switch (variant) {
    case VqButtonVariant::primary:
      c = pressed ? BlockColors{p.accentPressed, p.accentPressed, p.onAccent}
          : hovered ? BlockColors{p.accentHover, p.accentHover, p.onAccent}
                    : BlockColors{p.accent, p.accent, p.onAccent};
      break;
    case VqButtonVariant::secondary:
      c = hovered ? BlockColors{p.hover, p.textMuted, p.text} : BlockColors{p.surface, p.borderStrong, p.text};
      break;
    case VqButtonVariant::ghost:
      c = hovered ? BlockColors{p.hover, kTransparent, p.textSecondary}
                  : BlockColors{kTransparent, kTransparent, p.textSecondary};
      break;
    case VqButtonVariant::danger: {
      Color d = hovered ? Color::lerp(kVqDangerFill, kBlack, 0.12) : kVqDangerFill;
      c = {d, d, kWhite};
      break;
    }
    case VqButtonVariant::dangerGhost:
      c = hovered ? BlockColors{p.dangerSoft, p.danger.o(0.35), p.danger}
                  : BlockColors{kTransparent, p.borderStrong, p.danger};
      break;
    case VqButtonVariant::onDark:
      c = {kWhite.o(hovered ? 0.12 : 0.06), kWhite.o(0.16), p.panelText};
      break;
  }
  if (looksDisabled) {
    if (variant == VqButtonVariant::primary || variant == VqButtonVariant::danger) c.fill = c.border = p.active;
    c.content = p.textDisabled;
  }
  return c;
}

BlockColors vqIconButtonColors(const VqPalette& p, VqIconTone tone, bool hovered, bool enabled) {
  hovered = hovered && enabled;
  BlockColors c;
  if (tone == VqIconTone::onDark) {
    c = {hovered ? kWhite.o(0.08) : kTransparent, kTransparent, hovered ? p.panelText : p.panelTextMuted};
  } else {
    c = {hovered ? p.hover : kTransparent, kTransparent, hovered ? p.text : p.textSecondary};
  }
  if (!enabled) c.content = c.content.o(0.4);
  return c;
}

Color vqStatusColor(const VqPalette& p, VqStatus status) {
  switch (status) {
    case VqStatus::online: return p.signalGreen;
    case VqStatus::connecting: return p.signalAmber;
    case VqStatus::offline: return p.textDisabled;
    case VqStatus::error: return p.signalRed;
  }
  return p.textDisabled;
}

std::vector<BoxShadow> vqStatusGlow(const VqPalette& p, VqStatus status, double size, bool glow) {
  if (!glow || status == VqStatus::offline) return {};
  return {{vqStatusColor(p, status).o(0.22), 0, 0, 0, size / 2}};
}

BlockColors vqBadgeColors(const VqPalette& p, VqTone tone) {
  switch (tone) {
    case VqTone::neutral: return {p.surfaceAlt, p.border, p.textSecondary};
    case VqTone::accent:
      return {p.accent.o(p.isDark() ? 0.16 : 0.07), p.accent.o(p.isDark() ? 0.4 : 0.22), p.accentText};
    case VqTone::success: return {p.success.o(0.08), p.success.o(0.25), p.success};
    case VqTone::warning: return {p.warningSoft, p.warning.o(0.3), p.warning};
    case VqTone::danger: return {p.dangerSoft, p.danger.o(0.3), p.danger};
  }
  return {p.surfaceAlt, p.border, p.textSecondary};
}

BlockColors vqNoticeColors(const VqPalette& p, VqTone tone) {
  auto make = [](Color toneColor, Color fill) { return BlockColors{fill, toneColor.o(0.22), toneColor}; };
  switch (tone) {
    case VqTone::neutral: return make(p.textSecondary, p.surfaceAlt);
    case VqTone::accent: return make(p.accentText, p.surfaceAlt);
    case VqTone::success: return make(p.success, p.success.o(0.08));
    case VqTone::warning: return make(p.warning, p.warningSoft);
    case VqTone::danger: return make(p.danger, p.dangerSoft);
  }
  return make(p.textSecondary, p.surfaceAlt);
}

BlockColors vqSwitchColors(const VqPalette& p, bool value, bool enabled, bool hovered) {
  Color track = value ? (enabled ? p.accent : p.accent.o(0.4)) : (hovered && enabled ? p.textDisabled : p.borderStrong);
  return {track, kTransparent, enabled ? kWhite : p.surfaceAlt};
}

VqSegmentStyle vqSegmentStyle(const VqPalette& p, bool selected, bool hovered) {
  if (selected) return {p.text, p.text, p.surface, p.borderStrong, 600};
  return {hovered ? p.textSecondary : p.textMuted, p.textMuted, kTransparent, kTransparent, 500};
}

namespace {

// The white space of the name pattern includes U+FEFF, as in the usual regular-expression \s.
bool is_separator(gunichar c) {
  return g_unichar_isspace(c) || c == 0xFEFF || c == '@' || c == '.' || c == '_' || c == '-';
}

// The first user-perceived character (grapheme cluster) of a UTF-8 text.
std::string first_grapheme(const std::string& s) {
  glong chars = g_utf8_strlen(s.c_str(), -1);
  if (chars <= 1) return s;
  std::unique_ptr<PangoLogAttr[]> attrs(new PangoLogAttr[chars + 1]);
  pango_get_log_attrs(s.c_str(), int(s.size()), -1, pango_language_from_string("en"), attrs.get(), int(chars + 1));
  glong end = 1;
  while (end < chars && !attrs[end].is_cursor_position) ++end;
  const char* stop = g_utf8_offset_to_pointer(s.c_str(), end);
  return std::string(s.c_str(), stop);
}

}  // namespace

std::string vqAvatarInitials(std::string_view name) {
  gchar* valid = g_utf8_make_valid(name.data(), gssize(name.size()));
  std::string text(valid);
  g_free(valid);

  std::vector<std::string> parts;
  std::string cur;
  for (const char* q = text.c_str(); *q; q = g_utf8_next_char(q)) {
    const char* next = g_utf8_next_char(q);
    if (is_separator(g_utf8_get_char(q))) {
      if (!cur.empty()) parts.push_back(std::move(cur));
      cur.clear();
      if (parts.size() == 2) break;
    } else {
      cur.append(q, next);
    }
  }
  if (!cur.empty() && parts.size() < 2) parts.push_back(std::move(cur));
  if (parts.empty()) return "?";
  std::string initials = first_grapheme(parts[0]);
  if (parts.size() > 1) initials += first_grapheme(parts[1]);
  return vqUpper(initials);
}

std::string vqUpper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  gchar* made = g_utf8_make_valid(text.data(), gssize(text.size()));
  const std::string valid(made);
  g_free(made);
  for (const char* q = valid.c_str(); *q; q = g_utf8_next_char(q)) {
    const gunichar c = g_utf8_get_char(q);
    if (g_unichar_get_script(c) == G_UNICODE_SCRIPT_GEORGIAN) {
      out.append(q, static_cast<std::size_t>(g_utf8_next_char(q) - q));
      continue;
    }
    // A whole run up to the next Georgian letter, through GLib's rules
    // (which turn "ß" into "SS").
    const char* end = q;
    while (*end && g_unichar_get_script(g_utf8_get_char(end)) != G_UNICODE_SCRIPT_GEORGIAN) end = g_utf8_next_char(end);
    gchar* upper = g_utf8_strup(q, end - q);
    out += upper;
    g_free(upper);
    q = g_utf8_prev_char(end);
  }
  return out;
}

BlockColors vqDialogIconColors(const VqPalette& p, VqTone tone) {
  switch (tone) {
    case VqTone::neutral: return {p.surfaceAlt, p.border, p.textSecondary};
    case VqTone::accent: return {p.surfaceAlt, p.border, p.accentText};
    case VqTone::success: return {p.success.o(0.09), p.success.o(0.2), p.success};
    case VqTone::warning: return {p.warningSoft, p.warning.o(0.2), p.warning};
    case VqTone::danger: return {p.dangerSoft, p.danger.o(0.18), p.danger};
  }
  return {p.surfaceAlt, p.border, p.accentText};
}

VqInputOutline vqDialogInputOutline(const VqPalette& p, bool hasError, bool focused, bool enabled) {
  if (!enabled) return {p.border, 1};
  if (focused) return {hasError ? p.danger : p.focus, 1.5};
  return {hasError ? p.danger : p.borderStrong, 1};
}

VqRuleStyle vqRuleStyle(const VqPalette& p, bool met) {
  if (met) return {"check_circle", p.success, p.textSecondary};
  return {"radio_button_unchecked", p.textDisabled, p.textMuted};
}

VqStrengthStyle vqStrengthStyle(const VqPalette& p, int level) {
  const Color colour = level == 1 ? p.danger : level == 2 ? p.warning : level == 3 ? p.success : p.border;
  VqStrengthStyle s{};
  for (int n = 1; n <= 3; ++n) s.segments[n - 1] = level >= n && level <= 3 ? colour : p.border;
  s.label = level >= 1 && level <= 3 ? colour : p.textMuted;
  return s;
}

BlockColors vqCheckBoxColors(const VqPalette& p, bool checked, bool hovered) {
  if (checked) return {p.accent, p.accent, p.onAccent};
  return {p.surface, hovered ? p.textMuted : p.borderStrong, p.onAccent};
}

double vqDialogMinWidth(double windowWidth, double horizontalInset, double minWidth) {
  return std::clamp(windowWidth - 2 * horizontalInset, 0.0, std::max(minWidth, 0.0));
}

}  // namespace app::theme

// The rules of the core design blocks that do not need a display: colours by
// variant, tone and interaction state, sizes, and the avatar's initials. The
// gtkmm blocks (widgets/vq) draw what these answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "models/common/theme.h"

namespace app::theme {

// Fill, border and content (text and icon) colour of a block.
struct BlockColors {
  Color fill, border, content;
  friend bool operator==(const BlockColors&, const BlockColors&) = default;
};

struct VqButtonMetrics {
  double height, hPadding, iconSize, labelSize;
};
VqButtonMetrics vqButtonMetrics(VqButtonSize size);

// The danger button's fill in both themes (the light palette's danger).
inline constexpr Color kVqDangerFill = 0xFFC0362C;

// A VqButton's colours. `looksDisabled` is true without a press action (even
// when a tap-down action keeps it reacting); pressed wins over hovered only
// for the primary variant.
BlockColors vqButtonColors(const VqPalette& p, VqButtonVariant variant, bool hovered, bool pressed,
                           bool looksDisabled);

// A VqIconButton's icon colour (content) and fill; a button with no action
// paints its icon at 0.4 and never shows the hover fill.
BlockColors vqIconButtonColors(const VqPalette& p, VqIconTone tone, bool hovered, bool enabled);

// A VqStatusDot's colour, and its halo when glowing (never when offline).
Color vqStatusColor(const VqPalette& p, VqStatus status);
std::vector<BoxShadow> vqStatusGlow(const VqPalette& p, VqStatus status, double size, bool glow);

// VqBadge: text and icon (content), fill and border by tone.
BlockColors vqBadgeColors(const VqPalette& p, VqTone tone);
// VqNotice: the tone colour (icon; border at 0.22) and fill.
BlockColors vqNoticeColors(const VqPalette& p, VqTone tone);

// VqSwitch: the track (fill) and knob (content) colours.
BlockColors vqSwitchColors(const VqPalette& p, bool value, bool enabled, bool hovered);

// A VqSegmented segment: label colour and weight, icon colour, fill and
// border (selected segments also carry VqShadow::card).
struct VqSegmentStyle {
  Color label, icon, fill, border;
  int weight;
};
VqSegmentStyle vqSegmentStyle(const VqPalette& p, bool selected, bool hovered);

// The initials a VqAvatar shows for a name: "?" when nothing is left after
// splitting at white space, "@", ".", "_" and "-"; the first user-perceived
// character of the first part, followed by that of the second part when
// there is one, upper-cased. Text that is not valid UTF-8 is repaired first.
std::string vqAvatarInitials(std::string_view name);

// `text` in capitals, for an overline or initials. Georgian keeps its
// ordinary letters: their capitals (Mtavruli) are in no font the program
// draws with, and Georgian is not written in capitals anyway.
std::string vqUpper(std::string_view text);

// ---- dialog blocks ----

// A VqDialogIcon tile: icon colour (content), fill and border by tone.
BlockColors vqDialogIconColors(const VqPalette& p, VqTone tone);

// The outline of a dialog's text field: a disabled field keeps the plain
// border; an error wins over focus, and focus only thickens it.
struct VqInputOutline {
  Color color;
  double width;
  friend bool operator==(const VqInputOutline&, const VqInputOutline&) = default;
};
VqInputOutline vqDialogInputOutline(const VqPalette& p, bool hasError, bool focused, bool enabled);

// A VqRuleList entry: its icon glyph and colour, and its label colour.
struct VqRuleStyle {
  const char* icon;
  Color iconColor, label;
};
VqRuleStyle vqRuleStyle(const VqPalette& p, bool met);

// A VqStrengthMeter: the three segments' fills (a segment at or below the
// level takes the level's colour, the others border) and the label colour
// (textMuted at level 0). Levels outside 1..3 colour like 0.
struct VqStrengthStyle {
  Color segments[3];
  Color label;
};
VqStrengthStyle vqStrengthStyle(const VqPalette& p, int level);

// A VqCheckRow's box: fill, border and the tick's colour (content).
BlockColors vqCheckBoxColors(const VqPalette& p, bool checked, bool hovered);

// The least width of a dialog card in a window `windowWidth` wide: the
// window less the horizontal insets on both sides, within 0..`minWidth`.
double vqDialogMinWidth(double windowWidth, double horizontalInset, double minWidth);

}  // namespace app::theme

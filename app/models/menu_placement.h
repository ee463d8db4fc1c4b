// Where the application's popup menu goes: a menu opens with its top-left
// corner at the anchor point (its top-right in right-to-left text), keeps no
// margin from the edges beyond the system insets, and is pushed back inside
// the screen when it would pass an edge; a submenu opens beside its item and
// flips to the item's other side when there is no room on the right.
// Pure geometry, in logical pixels of the overlay the menu is shown in.
#pragma once

#include <optional>
#include <vector>

namespace app::models {

struct MenuRect {
  double left = 0, top = 0, right = 0, bottom = 0;  // edges (right >= left)
  double width() const { return right - left; }
  double height() const { return bottom - top; }
  friend bool operator==(const MenuRect&, const MenuRect&) = default;
};

// An anchor as its distances from the overlay's left, top, right and bottom
// edges.
struct RelativeRect {
  double left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const RelativeRect&, const RelativeRect&) = default;
  static RelativeRect fromRect(const MenuRect& r, double overlayWidth, double overlayHeight) {
    return {r.left, r.top, overlayWidth - r.right, overlayHeight - r.bottom};
  }
};

struct EdgeInsets {
  double left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const EdgeInsets&, const EdgeInsets&) = default;
};

enum class TextDirection { ltr, rtl };

// Extra distance a menu keeps from each screen edge beyond the insets.
inline constexpr double kMenuScreenInset = 0;

struct MenuLayout {
  RelativeRect position;
  std::optional<MenuRect> parentRect;  // the item that opened a submenu
  TextDirection direction = TextDirection::ltr;
  EdgeInsets insets;
  std::vector<MenuRect> avoidBounds;  // display features splitting the overlay
};

struct MenuPoint {
  double x = 0, y = 0;
  friend bool operator==(const MenuPoint&, const MenuPoint&) = default;
};

// The largest size a menu may take in an overlay of (W, H).
struct MenuSize {
  double width = 0, height = 0;
};
MenuSize menuMaxSize(const MenuLayout& layout, double W, double H);

// The top-left corner of a menu of (w, h) in an overlay of (W, H).
MenuPoint menuPosition(const MenuLayout& layout, double W, double H, double w, double h);

// A submenu's layout: anchored just right of its item (`itemRect`, in the
// overlay's coordinates), flipping when needed.
MenuLayout submenuLayout(const MenuRect& itemRect, double W, double H, TextDirection direction = TextDirection::ltr,
                         EdgeInsets insets = {});

// The sub-screens that `avoid` bounds split the overlay into (the whole
// overlay when there are none).
std::vector<MenuRect> subScreens(const MenuRect& overlay, const std::vector<MenuRect>& avoid);

}  // namespace app::models

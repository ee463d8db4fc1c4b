#include "models/menu_placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace app::models {

namespace {

// Cuts [lo, hi) by bands [a, b): the pieces between them.
std::vector<std::pair<double, double>> cut(double lo, double hi, std::vector<std::pair<double, double>> bands) {
  std::sort(bands.begin(), bands.end());
  std::vector<std::pair<double, double>> out;
  double at = lo;
  for (auto [a, b] : bands) {
    if (a > at) out.emplace_back(at, std::min(a, hi));
    at = std::max(at, b);
  }
  if (at < hi) out.emplace_back(at, hi);
  return out;
}

}  // namespace

std::vector<MenuRect> subScreens(const MenuRect& overlay, const std::vector<MenuRect>& avoid) {
  if (avoid.empty()) return {overlay};
  // A feature that spans the overlay's whole height splits it into columns;
  // one that spans its whole width into rows.
  std::vector<std::pair<double, double>> xBands, yBands;
  for (const MenuRect& r : avoid) {
    if (r.top <= overlay.top && r.bottom >= overlay.bottom) xBands.emplace_back(r.left, r.right);
    if (r.left <= overlay.left && r.right >= overlay.right) yBands.emplace_back(r.top, r.bottom);
  }
  std::vector<MenuRect> out;
  for (auto [y0, y1] : cut(overlay.top, overlay.bottom, yBands)) {
    for (auto [x0, x1] : cut(overlay.left, overlay.right, xBands)) out.push_back({x0, y0, x1, y1});
  }
  if (out.empty()) out.push_back(overlay);
  return out;
}

MenuSize menuMaxSize(const MenuLayout& l, double W, double H) {
  return {std::max(0.0, W - l.insets.left - l.insets.right - 2 * kMenuScreenInset),
          std::max(0.0, H - l.insets.top - l.insets.bottom - 2 * kMenuScreenInset)};
}

MenuPoint menuPosition(const MenuLayout& l, double W, double H, double w, double h) {
  double y = l.position.top;
  double x = l.direction == TextDirection::ltr ? l.position.left : W - l.position.right - w;

  const MenuRect anchor{l.position.left, l.position.top, W - l.position.right, H - l.position.bottom};
  const double ax = (anchor.left + anchor.right) / 2, ay = (anchor.top + anchor.bottom) / 2;
  MenuRect screen{0, 0, W, H};
  double best = std::numeric_limits<double>::infinity();
  for (const MenuRect& s : subScreens({0, 0, W, H}, l.avoidBounds)) {
    const double d = std::hypot((s.left + s.right) / 2 - ax, (s.top + s.bottom) / 2 - ay);
    if (d < best) {
      best = d;
      screen = s;
    }
  }

  const double inL = l.insets.left + kMenuScreenInset, inR = l.insets.right + kMenuScreenInset;
  const double inT = l.insets.top + kMenuScreenInset, inB = l.insets.bottom + kMenuScreenInset;
  if (l.parentRect && x + w > screen.right - inR) x = l.parentRect->left - w;
  if (x < screen.left + inL) {
    x = screen.left + inL;
  } else if (x + w > screen.right - inR) {
    x = screen.right - w - inR;
  }
  if (y < screen.top + inT) {
    y = inT;
  } else if (y + h > screen.bottom - inB) {
    y = screen.bottom - h - inB;
  }
  return {x, y};
}

MenuLayout submenuLayout(const MenuRect& itemRect, double W, double H, TextDirection direction, EdgeInsets insets) {
  MenuLayout l;
  const MenuRect anchor{itemRect.right, itemRect.top, itemRect.right + itemRect.width(), itemRect.bottom};
  l.position = RelativeRect::fromRect(anchor, W, H);
  l.parentRect = itemRect;
  l.direction = direction;
  l.insets = insets;
  return l;
}

}  // namespace app::models

#include "models/toolbar_screen_adjustor.h"

#include <algorithm>

namespace app::models {

void ScreenAdjustorFrame::updateCache(const AdjustInput& in, const ScreenInfo& screen) {
  if (in.wayland) {
    if (!(waylandScreenFrame_ && *waylandScreenFrame_ == screen.frame && waylandScaleFactor_ == screen.scaleFactor)) {
      waylandMaximizedSize_.reset();
      waylandScreenFrame_ = screen.frame;
      waylandScaleFactor_ = screen.scaleFactor;
    }
    if (in.forMenu && !in.window.fullscreen && in.windowMaximizedNow) {
      waylandMaximizedSize_ = std::pair(in.windowFrame.width(), in.windowFrame.height());
    }
  } else {
    if (!(x11ScreenFrame_ && *x11ScreenFrame_ == screen.frame && x11ScaleFactor_ == screen.scaleFactor)) {
      x11WorkArea_.reset();
      x11ScreenFrame_ = screen.frame;
      x11ScaleFactor_ = screen.scaleFactor;
    }
    if (in.forMenu && !in.window.fullscreen) x11WorkArea_ = screen.visibleFrame;
  }
}

Rect ScreenAdjustorFrame::effectiveScreenFrame(const AdjustInput& in, const ScreenInfo& screen) const {
  Rect area = screen.visibleFrame;
  if (!in.wayland && in.forMenu && in.window.fullscreen && x11WorkArea_ &&
      (x11WorkArea_->width() < area.width() || x11WorkArea_->height() < area.height())) {
    area = *x11WorkArea_;
  }
  if (in.wayland && screen.scaleFactor > 1.01 && in.gnomeMonitorLayoutMode == "physical") {
    const double s = screen.scaleFactor;
    area = Rect{area.left / s, area.top / s, area.right / s, area.bottom / s};
  }
  return area;
}

std::optional<Rect> ScreenAdjustorFrame::adjustedWindowFrame(const AdjustInput& in, const ScreenInfo& screen) {
  updateCache(in, screen);
  double extraW, extraH;
  if (in.forMenu) {
    extraW = 12;
    extraH = 40;
  } else {
    const double resize = (in.window.fullscreen || in.window.maximized) ? 0 : 5;
    extraW = windowBorderWidth(in.window) + resize + rightToEdge(in.window);
    extraH = topToEdge(in.window) + bottomToEdge(in.window);
  }
  const double chromeW = in.windowFrame.width() - in.viewWidth;
  const double chromeH = in.windowFrame.height() - in.viewHeight;
  const double w = in.displayWidth * in.scale + extraW + chromeW;
  const double h = in.displayHeight * in.scale + extraH + chromeH;
  const Rect area = effectiveScreenFrame(in, screen);
  double maxW = area.width(), maxH = area.height();
  if (in.wayland && in.forMenu && waylandMaximizedSize_) {
    maxW = std::min(maxW, waylandMaximizedSize_->first);
    maxH = std::min(maxH, waylandMaximizedSize_->second);
  }
  if (!(chromeW >= -0.1 && chromeH >= -0.1 && w >= 300 && h >= 300 && w <= maxW && h <= maxH)) return std::nullopt;
  double left = in.windowFrame.left + (in.windowFrame.width() - w) / 2;
  double top = in.windowFrame.top + (in.windowFrame.height() - h) / 2;
  left = std::max(left, area.left);
  top = std::max(top, area.top);
  if (left + w > area.right) left = area.right - w;
  if (top + h > area.bottom) top = area.bottom - h;
  return Rect{left, top, left + w, top + h};
}

}  // namespace app::models

namespace app::models {

Result<std::optional<Rect>> parseParamScreenRect(const Json& params) {
  if (!params.is_object()) return std::optional<Rect>();
  auto it = params.find("screen_rect");
  if (it == params.end()) return std::optional<Rect>();
  if (!it->is_object()) return Err(std::string("screen_rect is not an object"));
  double v[4];
  const char* keys[4] = {"l", "t", "r", "b"};
  for (int i = 0; i < 4; ++i) {
    auto f = it->find(keys[i]);
    if (f == it->end() || !f->is_number_float()) return Err(std::string("screen_rect.") + keys[i] + " is not a double");
    v[i] = f->get<double>();
  }
  return std::optional<Rect>(Rect{v[0], v[1], v[2], v[3]});
}

Rect screenPlacementTarget(const Rect& screen) {
  return Rect{screen.left + 30, screen.top + 30, screen.left + 30 + 600, screen.top + 30 + 400};
}

bool alreadyPlaced(bool fullscreen, const Rect& frame, const Rect& target) {
  return fullscreen && frame.left <= target.left && frame.top <= target.top && frame.width() >= 600 &&
         frame.height() >= 400;
}

}  // namespace app::models

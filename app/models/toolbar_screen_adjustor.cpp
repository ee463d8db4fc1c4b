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

// The window frame that shows the whole remote display at the canvas's
// current scale, centred on the window's present place and kept inside the
// screen's usable area ("Adjust Window" and the fit after a resolution
// change), with the per-screen caches of the usable area.
#pragma once

#include <optional>
#include <string>

#include "models/common/task.h"
#include "models/input_geometry.h"
#include "models/model_records.h"

namespace app::models {

struct ScreenInfo {
  Rect frame;
  Rect visibleFrame;  // without panels
  double scaleFactor = 1.0;
};

struct AdjustInput {
  bool forMenu = false;
  bool wayland = false;
  WindowFrameState window;  // fullscreen, maximised
  Rect windowFrame;         // the window's frame now
  double viewWidth = 0, viewHeight = 0;
  // The canvas's display size (1080 x 720 while unknown) and scale.
  double displayWidth = 1080, displayHeight = 720;
  double scale = 1.0;
  std::string gnomeMonitorLayoutMode;  // the core's "gnome-monitor-layout-mode"
  bool windowMaximizedNow = false;     // as the window system answers it
};

class ScreenAdjustorFrame {
 public:
  // None when no fit is possible: smaller than 300 x 300, larger than the
  // usable area, or a view larger than its window.
  std::optional<Rect> adjustedWindowFrame(const AdjustInput& in, const ScreenInfo& screen);

  void updateCache(const AdjustInput& in, const ScreenInfo& screen);
  Rect effectiveScreenFrame(const AdjustInput& in, const ScreenInfo& screen) const;

  std::optional<Rect> x11WorkArea() const { return x11WorkArea_; }
  std::optional<std::pair<double, double>> waylandMaximizedSize() const { return waylandMaximizedSize_; }

 private:
  std::optional<std::pair<double, double>> waylandMaximizedSize_;
  std::optional<Rect> waylandScreenFrame_;
  std::optional<double> waylandScaleFactor_;
  std::optional<Rect> x11WorkArea_;
  std::optional<Rect> x11ScreenFrame_;
  std::optional<double> x11ScaleFactor_;
};

}  // namespace app::models

namespace app::models {

// ---- placing a session window on a chosen screen ----

// The "screen_rect" {"l", "t", "r", "b"} of a window's parameters: none when
// absent; an error when it is not an object of four floating-point numbers
// (writers store doubles, so an integer marks a wrong writer).
Result<std::optional<Rect>> parseParamScreenRect(const Json& params);
// The frame a window takes on that screen before it goes fullscreen: 30 in
// from the screen's corner, 600 x 400.
Rect screenPlacementTarget(const Rect& screen);
// Whether a fullscreen window with `frame` already covers the target.
bool alreadyPlaced(bool fullscreen, const Rect& frame, const Rect& target);

}  // namespace app::models

#include "models/toolbar_positions.h"

#include <cmath>

#include "models/toolbar_core.h"
#include "models/toolbar_docking.h"

namespace app::models {

DragPoint parseDragPoint(std::string_view text) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos || text.find(',', comma + 1) != std::string_view::npos) return kUnsetDragPoint;
  const auto x = parseStoredDouble(text.substr(0, comma));
  const auto y = parseStoredDouble(text.substr(comma + 1));
  if (!x || !y) return kUnsetDragPoint;
  return {*x, *y};
}

std::string formatDragPoint(DragPoint p) { return formatStoredDouble(p.x) + "," + formatStoredDouble(p.y); }

DragPoint dragMoved(DragPoint p, double dx, double dy, double width, double height, double windowWidth,
                    double windowHeight) {
  const auto along = [](double v, double size, double extent) {
    if (v + size > extent) return extent - size;
    if (v < 0) return 0.0;
    return v;
  };
  return {along(p.x + dx, width, windowWidth), along(p.y + dy, height, windowHeight)};
}

void DraggableKeyPosition::load(CoreApi& calls, Scheduler& sched) {
  calls_ = &calls;
  sched_ = &sched;
  position_ = parseDragPoint(toolbar_core::read("getLocalUiOption", calls.getLocalUiOption(key_)));
}

void DraggableKeyPosition::update(DragPoint p) {
  position_ = p;
  if (!calls_ || !sched_) return;
  store_ = Timer(*sched_, sched_->schedule(kStoreDelay, [this] {
    toolbar_core::fire("setLocalUiOption " + key_, calls_->setLocalUiOption(key_, formatDragPoint(position_)));
  }));
}

void DraggableKeyPosition::tryAdjust(double screenW, double screenH, double width, double height, double scale) {
  DragPoint p = position_;
  if (p.x + width * scale > screenW) p.x = screenW - width * scale;
  const double bottom = screenH - 28;
  if (p.y + height * scale > bottom) p.y = bottom - height * scale;
  if (p.x < 0) p.x = 0;
  if (p.y < 0) p.y = 0;
  if (p != position_) update(p);
}

double mobileActionsScale(double canvasScale) {
  const double s = canvasScale * 2.0;
  return std::isfinite(s) && s >= 0.85 ? s : 0.85;
}

DragPoint mobileActionsStartPoint(double windowWidth, double windowHeight, double scale) {
  return {(windowWidth - kMobileActionsWidth * scale) / 2, windowHeight - 125 * scale};
}

}  // namespace app::models

// Where the floating views over a session's screen were left (the chat
// window, the mobile actions bar), kept per user in the UI's local options
// as "x,y" and written back half a second after the last move.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "models/common/scheduler.h"
#include "models/core_api.h"

namespace app::models {

struct DragPoint {
  double x = 0, y = 0;
  bool operator==(const DragPoint&) const = default;
};
// The position of a view not placed yet.
inline constexpr DragPoint kUnsetDragPoint{-999999.0, -999999.0};

// "120.0,45.5"; anything but two finite numbers joined by one "," is unset.
DragPoint parseDragPoint(std::string_view text);
std::string formatDragPoint(DragPoint p);
// A drag of the view's handle by (dx, dy), kept inside the window.
DragPoint dragMoved(DragPoint p, double dx, double dy, double width, double height, double windowWidth,
                    double windowHeight);

class DraggableKeyPosition {
 public:
  static constexpr Millis kStoreDelay{500};
  explicit DraggableKeyPosition(std::string key) : key_(std::move(key)) {}

  const std::string& key() const { return key_; }
  DragPoint position() const { return position_; }
  // Reads the stored position; later changes are stored through `calls`.
  void load(CoreApi& calls, Scheduler& sched);
  // Sets the position and stores it 500 ms after the last change.
  void update(DragPoint p);
  // Moves the view of (width, height) x scale inside a screen of (screenW,
  // screenH), keeping 28 free at the bottom.
  void tryAdjust(double screenW, double screenH, double width, double height, double scale);

 private:
  std::string key_;
  DragPoint position_ = kUnsetDragPoint;
  CoreApi* calls_ = nullptr;
  Scheduler* sched_ = nullptr;
  Timer store_;
};

// The mobile peer's action bar (back, home, recent apps, hide): 200 x 45
// drawn at twice the canvas scale, never below 0.85; a bar not placed yet
// goes to the bottom centre of the window.
inline constexpr double kMobileActionsWidth = 200, kMobileActionsHeight = 45;
double mobileActionsScale(double canvasScale);
DragPoint mobileActionsStartPoint(double windowWidth, double windowHeight, double scale);
// The local UI option that keeps whether the bar shows ("N": hidden).
inline constexpr const char* kShowMobileActionsOption = "showMobileActions";

// The positions of one window's floating views.
struct DraggablePositions {
  DraggableKeyPosition chat{"draggablePositionChat"};
  DraggableKeyPosition mobileActions{"draggablePositionMobile"};
  DraggableKeyPosition ios{"draggablePositionIOS"};
  void load(CoreApi& calls, Scheduler& sched) {
    chat.load(calls, sched);
    mobileActions.load(calls, sched);
    ios.load(calls, sched);
  }
};

}  // namespace app::models

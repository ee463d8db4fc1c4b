// Relative mouse mode of a session: pointer motion goes to the peer as
// deltas ("move_relative"), and the local cursor is kept inside the window by
// moving it back to a fixed centre whenever it nears the image view's edge.
// The peer is told when the mode starts and ends by a marker in the mouse
// message. Ctrl together with Alt leaves the mode.
//
// No widgets: the window supplies its frame, its view's metrics and the
// cursor move through `Deps`; the messages go to the session through the
// core; time comes from the Scheduler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "models/core_api.h"
#include "models/common/observable.h"
#include "models/common/scheduler.h"
#include "models/common/task.h"
#include "models/input_geometry.h"

namespace app::models {

struct RelativeMouseDelta {
  int x = 0, y = 0;
  bool operator==(const RelativeMouseDelta&) const = default;
};

// Fractional motion carried over until it makes whole pixels.
class RelativeMouseAccumulator {
 public:
  std::optional<RelativeMouseDelta> add(double dx, double dy);
  void reset() { x_ = y_ = 0; }

 private:
  double x_ = 0, y_ = 0;
};

class RelativeMouseModel {
 public:
  // The engine's first view: device pixel ratio and physical size.
  struct ViewMetrics {
    double ratio = 1;
    double width = 0, height = 0;
  };
  struct Deps {
    std::function<bool()> keyboardPerm;
    std::function<bool()> isCamera;
    std::function<std::string()> peerVersion;
    std::function<std::string()> peerPlatform;
    std::function<bool()> localWayland;
    // Adds the held modifier keys to a message.
    std::function<void(nlohmann::ordered_json&)> modify;
    std::function<bool()> pointerInside;
    std::function<void(bool)> setPointerInside;
    std::function<void()> onDisabled;
    std::function<void(const std::string& key)> toast;
    // The session window's frame in screen coordinates (none: no window).
    std::function<Task<std::optional<Rect>>()> windowFrame;
    std::function<std::optional<ViewMetrics>()> view;
    // Moves the OS cursor; whether it moved.
    std::function<Task<bool>(int x, int y)> setCursorPosition;
  };

  // The mouse messages go to `sessionId` through `core`, which outlives
  // the model.
  RelativeMouseModel(Deps deps, CoreApi& core, std::string sessionId, Observable<bool>& enabled, Scheduler& sched);
  ~RelativeMouseModel();
  RelativeMouseModel(const RelativeMouseModel&) = delete;
  RelativeMouseModel& operator=(const RelativeMouseModel&) = delete;

  bool isSupported() const;
  // Whether the request was accepted (turning on completes later).
  bool setRelativeMouseMode(bool on);
  // At most once per 150 ms; flips the mode.
  void toggleRelativeMouseMode();

  // True when relative mode took the event.
  bool handleRelativeMouseMove(Point local);
  void sendRelativeMouseMove(double dx, double dy);
  // "mousedown"/"mouseup" with a button mask.
  Task<void> sendRelativeMouseButton(const std::string& type, int buttons);
  void updatePointerRegionTopLeftGlobal(Point position, Point localPosition);
  Task<void> updatePointerLockCenter();
  void onEnterOrLeaveImage(bool entered);
  // The exit shortcut: true when the key was used by it.
  bool handleKeyEvent(bool press, bool release, bool isControl, bool isAlt, bool altHeld, bool ctrlHeld);
  void onWindowFocus();
  void onWindowBlur();
  void updateImageWidgetSize(Size size);
  void dispose();

  static double calculateEdgeThreshold(Size size);

  bool enabled() const { return enabled_.get(); }
  std::optional<Point> pointerLockCenterGlobal() const { return centerGlobal_; }
  std::uint64_t enableGeneration() const { return enableGeneration_; }

 private:
  Task<void> enableChain(std::uint64_t generation);
  Task<bool> recenterMouse();
  void recenterDetached();
  void completeEnable();
  void resetState();
  void performCleanupCore();
  void disableWithCleanup();
  bool send(const nlohmann::ordered_json& m, bool bypassPerm = false, bool disableOnError = true,
            bool useModify = true);
  void sendFailed(const std::string& error, bool disableOnError);
  void sendDeactivationMarker();
  void flushPendingDelta();
  void ensurePointerLockEngaged();
  bool nearEdge(Point p) const;
  bool call(const std::function<bool()>& f) const { return f && f(); }

  Deps d_;
  CoreApi& core_;
  std::string sessionId_;
  Observable<bool>& enabled_;
  Scheduler& sched_;
  RelativeMouseAccumulator acc_;
  std::optional<Point> centerLocal_, centerGlobal_, regionTopLeftGlobal_, lastLocal_;
  bool recentering_ = false;
  std::uint64_t enableGeneration_ = 0;
  int pendingDx_ = 0, pendingDy_ = 0;
  Scheduler::TimerId flushTimer_ = 0;
  std::optional<Size> imageSize_;
  std::optional<std::int64_t> lastToggleMs_;
  bool exitShortcutConsumed_ = false;
  bool skipNextDelta_ = false;
  bool disposed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The pointer-lock centre follows the session window: while relative mouse
// mode is on, a move or resize of the window computes the centre again 100 ms
// after the last one of a burst (a window dragged across the screen reports
// many). Leaving the mode cancels a pending computation.
class PointerLockRecentre {
 public:
  static constexpr Millis kDelay{100};
  // `modeOn` tells whether the mode is on; `update` computes the centre.
  PointerLockRecentre(Scheduler& sched, std::function<bool()> modeOn, std::function<void()> update)
      : sched_(sched), modeOn_(std::move(modeOn)), update_(std::move(update)) {}
  ~PointerLockRecentre() { cancel(); }
  PointerLockRecentre(const PointerLockRecentre&) = delete;
  PointerLockRecentre& operator=(const PointerLockRecentre&) = delete;

  void onWindowMoveOrResize();
  void cancel();
  bool pending() const { return timer_ != 0; }

 private:
  Scheduler& sched_;
  std::function<bool()> modeOn_;
  std::function<void()> update_;
  Scheduler::TimerId timer_ = 0;
};

}  // namespace app::models

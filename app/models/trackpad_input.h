// Mouse wheel and trackpad gestures of a session's image view: wheel steps,
// trackpad pans (with the per-session speed) and pinches, and the fling that
// carries a fast swipe on after the fingers lift. Android peers receive pans
// as touch pans.
//
// The model holds no widgets; the view's scroll and gesture controllers feed
// it, and it sends through the callbacks it is given. Time and the fling's
// 30 ms ticks come from the Scheduler.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "models/common/scheduler.h"
#include "models/input_geometry.h"

namespace app::models {

class TrackpadInput {
 public:
  struct Session {
    std::function<bool()> viewOnly;
    std::function<bool()> isCamera;
    std::function<std::string()> peerPlatform;  // "Mac OS", "Linux", "Android", ...
    // The mouse message (JSON text) and the touch pointer message (JSON text,
    // `modify` already applied where it belongs).
    std::function<void(const std::string&)> sendMouse;
    std::function<void(const std::string&)> sendPointer;
    // Android pans: the peer position of a touch at the view position (none:
    // dropped), and the control-protection check.
    std::function<std::optional<Point>(const std::string& kind, Point pos)> touchPosition;
    std::function<bool(Point)> controlProtected;
    // The modifier keys held ("alt", "ctrl", "shift", "command"), for pans.
    std::function<std::string(const std::string& json)> modify;
  };

  TrackpadInput(Session session, Scheduler& sched) : s_(std::move(session)), sched_(sched) {}
  ~TrackpadInput();
  TrackpadInput(const TrackpadInput&) = delete;
  TrackpadInput& operator=(const TrackpadInput&) = delete;

  // A scroll of the wheel (or a smooth-scroll delta).
  void onWheel(double dx, double dy);
  void onPanZoomStart(Point position);
  // `pan` is the delta since the last update, `scale` the scale since start.
  void onPanZoomUpdate(Point pan, double scale);
  void onPanZoomEnd(Point position);

  // Stops a running fling before a new one: its timer is cancelled, the
  // loop is never blocked.
  void waitLastFlingDone();
  // The pointer hovered, pressed, entered or left the view.
  void stopFling() { stopFling_ = true; }
  void cancelFlingTimer();
  // The pointer entered or left the view: the fling's next tick is dropped,
  // and the next wheel step is timed afresh.
  void onEnterOrLeave() {
    cancelFlingTimer();
    lastWheelMicros_ = 0;
  }

  // The session's trackpad speed (percent); none, or outside 10..1000: 100.
  void setTrackpadSpeed(std::optional<int> speed);
  int trackpadSpeed() const { return speed_; }
  bool flinging() const { return fling_; }

  static Point filterTrackpadDeltaAxis(Point d);

 private:
  void scheduleFling(double vx, double vy);
  void sendTrackpad(std::int64_t x, std::int64_t y);
  void sendScale(std::int64_t v);
  void sendPan(const std::string& kind, std::int64_t x, std::int64_t y);
  bool viewOnly() const { return s_.viewOnly && s_.viewOnly(); }
  bool camera() const { return s_.isCamera && s_.isCamera(); }
  std::string platform() const { return s_.peerPlatform ? s_.peerPlatform() : std::string(); }

  Session s_;
  Scheduler& sched_;
  Point lastDelta_{0, 0};
  bool stopFling_ = true;
  bool fling_ = false;
  Scheduler::TimerId flingTimer_ = 0;
  int speed_ = 100;
  double speedFactor_ = 1.0;
  Point adjustRemainder_{0, 0};
  double lastScale_ = 1.0;
  std::int64_t lastWheelMicros_ = 0;
};

// The trackpad speed control's rules (slider 10..1000 beside a numeric
// field): it edits the caller's value and reports settled values after 1 s.
class TrackpadSpeedControl {
 public:
  static constexpr int kMin = 10, kMax = 1000;
  struct Callbacks {
    std::function<void(int)> onDebouncer;                   // the value, 1 s after the last change
    std::function<void(const std::string&)> onTextChanged;  // every change of the field's text
    std::function<void(const std::string&)> onSubmit;       // Enter in the field
  };
  TrackpadSpeedControl(int& value, Callbacks callbacks, Scheduler& sched)
      : value_(value), cb_(std::move(callbacks)), sched_(sched) {}
  ~TrackpadSpeedControl();
  TrackpadSpeedControl(const TrackpadSpeedControl&) = delete;
  TrackpadSpeedControl& operator=(const TrackpadSpeedControl&) = delete;

  // An empty field shows the value.
  void build();
  // From the slider, or a submitted text: clamped into 10..1000.
  void updateValue(int v);
  void updateTextValue(const std::string& text);
  void submitTextValue(const std::string& text);

  int value() const { return value_; }
  const std::string& text() const { return text_; }

 private:
  int& value_;
  Callbacks cb_;
  Scheduler& sched_;
  std::string text_;
  Scheduler::TimerId debounce_ = 0;
};

}  // namespace app::models

// Touch and pen input on a session's picture: the gestures of
// touch_gestures.h become remote mouse input. A tap moves the remote pointer
// under the finger and clicks; a one-finger drag presses and moves it (or
// sends relative moves in relative mouse mode); two fingers pinch (touch
// scale messages), three scroll vertically; a long press right-clicks (an
// Android peer gets a held left button), a two-finger tap right-clicks.
// Mouse and trackpad events are left to the pointer handlers: every handler
// here acts only after a touch-based gesture.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/common/scheduler.h"
#include "models/common/task.h"
#include "models/input_geometry.h"
#include "models/input_model.h"
#include "models/other_windows.h"
#include "models/touch_gestures.h"

namespace app::models::touch {

// The pointer message for the core's sessionSendPointer.
struct PointerEventToCore {
  std::string k = "touch";
  std::string t;
  nlohmann::ordered_json v;
  // {"k": k, "v": {"t": t, "v": v}}
  nlohmann::ordered_json toJson() const;
};

// What the handlers use of their session: its input paths (through the input
// model, so that camera sessions and missing keyboard permission drop what
// they drop) and the geometry the remote pointer is moved in.
class TouchSession {
 public:
  virtual ~TouchSession() = default;
  virtual bool isCamera() const = 0;
  virtual bool keyboardPerm() const = 0;
  virtual std::string peerPlatform() const = 0;
  virtual std::string peerId() const = 0;
  virtual bool relativeMouseMode() const = 0;
  virtual bool relativeMouseSupported() const = 0;
  // The canvas, the current display's origin and the displays rectangle.
  virtual CanvasCoords canvas() const = 0;
  virtual Point displayOrigin() const = 0;
  virtual std::optional<Rect> displaysRect() const = 0;
  // The remote pointer's position as the cursor model keeps it.
  virtual Point cursorPos() const = 0;
  virtual void setCursorPos(Point p) = 0;
  // Through the input model: an absolute move, a button press or release.
  virtual void moveMouse(double x, double y) = 0;
  virtual void sendMouse(const std::string& type, MouseButtons button) = 0;
  // A mouse message with the held modifiers added, sent as it is.
  virtual void sendMouseMessage(nlohmann::ordered_json m) = 0;
  virtual void sendPointer(const std::string& json) = 0;
  // The coordinates of the peer's other session windows, asked at a pan
  // start, dropped at its end; a pan that crosses into one of them moves the
  // peer's pointer there (true when it did).
  virtual void trySetRemoteWindowCoords() = 0;
  virtual void clearRemoteWindowCoords() = 0;
  virtual bool panIntoOtherWindow(Point local) = 0;
};

// The touch session of a session window: its input model and session; the
// remote pointer's position is kept here (the cursor model's is the peer's).
// A pan that leaves the window for another session window of the peer moves
// the peer's pointer to the point under the finger in that window.
class InputTouchSession final : public TouchSession {
 public:
  // `sendPointer` is the bridge's sessionSendPointer for this session;
  // `windows` the other session windows (none: pans stay in this window, as
  // in a camera view).
  InputTouchSession(InputModel& input, InputSession& session, std::function<void(const std::string&)> sendPointer,
                    Scheduler& sched, SessionWindows* windows)
      : input_(input), session_(session), pointerSink_(std::move(sendPointer)), others_(sched, windows) {}
  bool isCamera() const override { return session_.isCamera(); }
  bool keyboardPerm() const override { return session_.keyboardPerm(); }
  std::string peerPlatform() const override { return session_.peerPlatform(); }
  std::string peerId() const override { return session_.peerId(); }
  bool relativeMouseMode() const override { return input_.relativeMouseMode().get(); }
  bool relativeMouseSupported() const override;
  CanvasCoords canvas() const override { return session_.canvas(); }
  Point displayOrigin() const override;
  std::optional<Rect> displaysRect() const override { return session_.displayRect(); }
  Point cursorPos() const override { return cursor_; }
  void setCursorPos(Point p) override { cursor_ = p; }
  void moveMouse(double x, double y) override { input_.moveMouse(x, y); }
  void sendMouse(const std::string& type, MouseButtons button) override { input_.sendMouse(type, button); }
  void sendMouseMessage(nlohmann::ordered_json m) override { input_.sendMouseMessage(std::move(m)); }
  void sendPointer(const std::string& json) override;
  void trySetRemoteWindowCoords() override;
  void clearRemoteWindowCoords() override;
  bool panIntoOtherWindow(Point local) override;

  // What the last pan start learnt (empty before, and after a pan's end).
  const std::optional<Rect>& windowRect() const { return others_.frame(); }
  const std::vector<RemoteWindowCoords>& remoteWindowCoords() const { return others_.others(); }

 private:
  InputModel& input_;
  InputSession& session_;
  Point cursor_;
  std::function<void(const std::string&)> pointerSink_;
  OtherWindowsSnapshot others_;
};

// The one-finger pan's new remote pointer position: the old one moved by
// the delta in remote pixels, clamped into the displays rectangle and then
// into the visible part when at least one axis lies inside each; none when
// the pointer stays.
std::optional<Point> touchPanTarget(Point cursor, Point delta, double scale, const Rect& displays,
                                    const Rect& visible);

// The touch region of one picture: the recognizers and their handlers.
class TouchRegion {
 public:
  TouchRegion(TouchSession& session, Scheduler& sched, bool isCamera);
  void dispatch(const TouchEvent& e) { detector_.dispatch(e); }

  // The handlers (public: the tests drive them with details directly).
  void onTapDown(const TapDownDetails& d);
  void onTapUp(const TapDownDetails& d);
  void onDoubleTapDown(const TapDownDetails& d);
  void onDoubleTap();
  void onDoubleFinerTapDown(const TapDownDetails& d);
  void onDoubleFinerTap(const TapDownDetails& d);
  void onLongPressDown(const LongPressDetails& d);
  void onLongPressMoveUpdate(const LongPressDetails& d);
  void onLongPress();
  void onLongPressUp();
  void onHoldDragStart(const DragStartDetails& d);
  void onOneFingerPanStart(const DragStartDetails& d);
  void onOneFingerPanUpdate(const DragUpdateDetails& d);
  void onOneFingerPanEnd();
  void onOneFingerPanCancel();
  void onTwoFingerScaleStart();
  void onTwoFingerScaleUpdate(const ScaleUpdateDetails& d);
  void onTwoFingerScaleEnd();
  void onThreeFingerVerticalDragUpdate(const DragUpdateDetails& d);

  bool isNotTouchBasedDevice() const { return !isTouchBased(lastDeviceKind_); }
  void setLastDeviceKind(DeviceKind k) { lastDeviceKind_ = k; }
  CustomTouchGestureRecognizer& multiFinger() { return *custom_; }

  // The remote rectangle test and the move of the cursor model.
  bool isInRemoteRect(Point local) const;
  bool move(Point local);
  void scroll(int y);
  void sendMobileRelativeMouseMove(double dx, double dy);
  void updatePan(Point delta, Point local);

 private:
  bool touch() const { return !isNotTouchBasedDevice(); }
  bool android() const { return session_.peerPlatform() == "Android"; }
  void sendPointerMessage(const std::string& type, nlohmann::ordered_json v);

  TouchSession& session_;
  Scheduler& sched_;
  bool isCamera_;
  GestureDetector detector_;
  CustomTouchGestureRecognizer* custom_ = nullptr;

  std::optional<DeviceKind> lastDeviceKind_;
  std::optional<TapDownDetails> lastTapDownDetails_;
  Point lastTapDownPosition_;
  Point longPressDownPosition_;
  std::int64_t longPressDownTimeMs_ = 0;
  bool touchModePanStarted_ = false;
  Point doubleFinerTapPosition_;
  double threeFingerVerticalDelta_ = 0;
  double lastPinchScale_ = 1;
  double relativeRemainderX_ = 0, relativeRemainderY_ = 0;
};

}  // namespace app::models::touch

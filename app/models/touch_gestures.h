// Touch gesture recognition on a session's picture: pointer events of
// fingers and pens go through an arena in which every recognizer that saw a
// pointer land competes for it; the winner's gesture reaches the touch
// handlers (touch_input.h). GTK's own gestures claim sequences as soon as
// they recognize them, so a tap there cannot wait for a possible double tap;
// this arena lets members hold a pointer past its release instead.
//
// Recognizers, in the order they join an arena: tap, double tap, long press
// (500 ms), hold-tap-move, two-finger tap, and the multi-finger recognizer
// (one-finger pan, two-finger scale, three-finger vertical drag). Time comes
// from the Scheduler, so the tests run them on a ManualScheduler. No widgets.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "models/common/scheduler.h"
#include "models/input_geometry.h"

namespace app::models::touch {

enum class DeviceKind { touch, mouse, stylus, invertedStylus, trackpad, unknown };
bool isTouchBased(std::optional<DeviceKind> k);

struct TouchEvent {
  enum class Type { down, move, up, cancel };
  Type type = Type::down;
  int pointer = 0;
  Point position;       // global (window) position
  Point localPosition;  // in the picture
  int buttons = 1;      // 1: the primary button (a finger, a pen's tip)
  DeviceKind kind = DeviceKind::touch;
};

// What the recognizers report.
struct TapDownDetails {
  Point globalPosition, localPosition;
  std::optional<DeviceKind> kind;
};
struct DragStartDetails {
  Point globalPosition, localPosition;
  std::optional<DeviceKind> kind;
};
struct DragUpdateDetails {
  Point globalPosition, localPosition, delta;
};
struct ScaleUpdateDetails {
  int pointerCount = 0;
  Point focalPoint, localFocalPoint, focalPointDelta;
  double scale = 1.0;
};
struct LongPressDetails {
  Point globalPosition, localPosition;
  std::optional<DeviceKind> kind;
};

// Tolerances in logical pixels, times in ms.
inline constexpr double kTouchSlop = 18.0;
inline constexpr double kDoubleTapSlop = 100.0;
inline constexpr double kPanSlop = 36.0;
inline constexpr double kScaleSlop = 18.0;
inline constexpr int kDoubleTapMinTimeMs = 40;
inline constexpr int kDoubleTapTimeoutMs = 300;
inline constexpr int kPressTimeoutMs = 100;
inline constexpr int kLongPressTimeoutMs = 500;
inline constexpr int kDebounceMs = 200;

class ArenaMember {
 public:
  virtual ~ArenaMember() = default;
  virtual void acceptGesture(int pointer) = 0;
  virtual void rejectGesture(int pointer) = 0;
};

// One arena per pointer. It stays open while the pointer's down event is
// dispatched, is swept when the pointer lifts (the first member left wins),
// unless a member holds it, in which case the sweep waits for the release.
// A member may resolve itself at any time: accepted wins at once (or when
// the arena closes), rejected leaves; a single member left wins.
class GestureArena {
 public:
  void add(int pointer, ArenaMember* m);
  void close(int pointer);
  void sweep(int pointer);
  void hold(int pointer);
  void release(int pointer);
  void resolve(int pointer, ArenaMember* m, bool accepted);
  bool has(int pointer) const { return arenas_.count(pointer) != 0; }

 private:
  struct State {
    std::vector<ArenaMember*> members;
    bool open = true, held = false, pendingSweep = false;
    ArenaMember* eagerWinner = nullptr;
  };
  void tryResolve(int pointer);
  void resolveInFavor(int pointer, ArenaMember* winner);
  std::map<int, State> arenas_;
};

// Routes a pointer's later events to the recognizers that follow it.
class PointerRouter {
 public:
  using Handler = std::function<void(const TouchEvent&)>;
  void add(int pointer, const void* owner, Handler h);
  void remove(int pointer, const void* owner);
  void route(const TouchEvent& e);

 private:
  std::map<int, std::vector<std::pair<const void*, std::shared_ptr<Handler>>>> routes_;
};

class Recognizer;

// The touch region's detector: owns the arena, the router and the
// recognizers; `dispatch` takes every pointer event of the picture.
class GestureDetector {
 public:
  explicit GestureDetector(Scheduler& sched) : sched_(sched) {}
  ~GestureDetector();
  GestureDetector(const GestureDetector&) = delete;
  GestureDetector& operator=(const GestureDetector&) = delete;

  template <class R, class... A>
  R& add(A&&... a) {
    auto r = std::make_unique<R>(*this, std::forward<A>(a)...);
    R& ref = *r;
    recognizers_.push_back(std::move(r));
    return ref;
  }
  void dispatch(const TouchEvent& e);

  GestureArena& arena() { return arena_; }
  PointerRouter& router() { return router_; }
  Scheduler& sched() { return sched_; }

 private:
  Scheduler& sched_;
  GestureArena arena_;
  PointerRouter router_;
  std::vector<std::unique_ptr<Recognizer>> recognizers_;
};

class Recognizer : public ArenaMember {
 public:
  explicit Recognizer(GestureDetector& d) : d_(d) {}
  virtual bool isPointerAllowed(const TouchEvent& e) = 0;
  virtual void addAllowedPointer(const TouchEvent& e) = 0;
  // The device kind last seen for a pointer this recognizer was given.
  std::optional<DeviceKind> kindOf(int pointer) const;

 protected:
  void noteKind(const TouchEvent& e) { kinds_[e.pointer] = e.kind; }
  GestureDetector& d_;
  std::map<int, DeviceKind> kinds_;
};

// A one-shot timer on the detector's scheduler; stopping it forgets it.
class OneShot {
 public:
  explicit OneShot(Scheduler& s) : s_(s) {}
  ~OneShot() { stop(); }
  // Not restarted while one is pending, unless `restart`.
  void start(int ms, std::function<void()> fn, bool restart = false);
  void stop();
  bool pending() const { return id_ != 0; }

 private:
  Scheduler& s_;
  Scheduler::TimerId id_ = 0;
};

// A pointer followed by one of the tap recognizers.
struct TapTracker {
  int pointer = 0;
  Point initialPosition;
  int initialButtons = 0;
  std::shared_ptr<bool> minTimeElapsed = std::make_shared<bool>(false);
  std::unique_ptr<OneShot> countdown;
  bool tracking = false;
  bool withinTolerance(const TouchEvent& e, double t) const;
};

// A recognizer that follows each of its pointers with a TapTracker, and may
// keep a first tap after it lifted (held in the arena) for a second one.
class TapTrackingRecognizer : public Recognizer {
 public:
  using Recognizer::Recognizer;
  // The pointer's tracker (or the first tap's) is rejected.
  void rejectGesture(int pointer) final;

 protected:
  virtual void handle(const TouchEvent& e) = 0;
  virtual void reject(std::shared_ptr<TapTracker> t) = 0;
  // Joins `e`'s arena and follows its pointer with a new tracker.
  std::shared_ptr<TapTracker> track(const TouchEvent& e);
  // Stops routing the tracker's pointer here.
  void stopRouting(TapTracker& t);
  // Forgets the tracker, loses its arena and stops routing its pointer.
  void drop(TapTracker& t);
  // Rejects every tracked pointer.
  void rejectAll();

  std::shared_ptr<TapTracker> firstTap_;
  std::map<int, std::shared_ptr<TapTracker>> trackers_;
};

// ---- the toolkit-style recognizers ---------------------------------------------------

// A single tap: reported once it wins its arena (a recognizer that waits for
// a second tap makes it wait); the tap-down comes after 100 ms of pressing or
// at the win. A second finger landing while the first is down ends it.
class TapRecognizer final : public Recognizer {
 public:
  using Recognizer::Recognizer;
  std::function<void(const TapDownDetails&)> onTapDown;
  std::function<void(const TapDownDetails&)> onTapUp;
  std::function<void()> onTap;

  bool isPointerAllowed(const TouchEvent& e) override;
  void addAllowedPointer(const TouchEvent& e) override;
  void acceptGesture(int pointer) override;
  void rejectGesture(int pointer) override;

 private:
  void handle(const TouchEvent& e);
  void checkDown();
  void checkUp();
  void reset();
  std::optional<TouchEvent> down_, up_;
  bool won_ = false, sentDown_ = false;
  OneShot deadline_{d_.sched()};
};

// Two taps within 300 ms, the second landing within 100 of the first and at
// least 40 ms after it: the double-tap-down at the second landing, the double
// tap when it lifts.
class DoubleTapRecognizer final : public TapTrackingRecognizer {
 public:
  using TapTrackingRecognizer::TapTrackingRecognizer;
  std::function<void(const TapDownDetails&)> onDoubleTapDown;
  std::function<void()> onDoubleTap;

  bool isPointerAllowed(const TouchEvent& e) override;
  void addAllowedPointer(const TouchEvent& e) override;
  void acceptGesture(int) override {}

 private:
  void trackTap(const TouchEvent& e);
  void handle(const TouchEvent& e) override;
  void registerFirstTap(int pointer);
  void registerSecondTap(int pointer);
  void reject(std::shared_ptr<TapTracker> t) override;
  void reset();
  OneShot timer_{d_.sched()};
};

// A finger held 500 ms without moving beyond the slop. The long-press-down
// comes with the landing; the press itself at the deadline. A second finger
// ends it (with the long-press-up once the press was made).
class LongPressRecognizer final : public Recognizer {
 public:
  using Recognizer::Recognizer;
  std::function<void(const LongPressDetails&)> onLongPressDown;
  std::function<void()> onLongPress;
  std::function<void(const LongPressDetails&)> onLongPressMoveUpdate;
  std::function<void()> onLongPressUp;

  bool isPointerAllowed(const TouchEvent& e) override;
  void addAllowedPointer(const TouchEvent& e) override;
  // Winning by a sweep is no long press; only the deadline makes one.
  void acceptGesture(int) override {}
  void rejectGesture(int pointer) override;

 private:
  void handle(const TouchEvent& e);
  void reset();
  std::optional<TouchEvent> down_;
  bool accepted_ = false;
  OneShot deadline_{d_.sched()};
};

// ---- the session's own recognizers ---------------------------------------------------

class HoldTapMoveGestureRecognizer final : public TapTrackingRecognizer {
 public:
  using TapTrackingRecognizer::TapTrackingRecognizer;
  std::function<void(const DragStartDetails&)> onHoldDragStart;
  std::function<void(const DragUpdateDetails&)> onHoldDragUpdate;
  std::function<void()> onHoldDragEnd;

  bool isPointerAllowed(const TouchEvent& e) override;
  void addAllowedPointer(const TouchEvent& e) override;
  void acceptGesture(int) override {}
  bool started() const { return isStart_; }

 private:
  void trackTap(const TouchEvent& e);
  void handle(const TouchEvent& e) override;
  void registerFirstTap(std::shared_ptr<TapTracker> t);
  void registerSecondTap(std::shared_ptr<TapTracker> t);
  void resolve();
  void reject(std::shared_ptr<TapTracker> t) override;
  void reset();
  bool isStart_ = false;
  OneShot firstTapUpTimer_{d_.sched()};
  OneShot secondTapDownTimer_{d_.sched()};
  std::shared_ptr<TapTracker> secondTap_;
  std::optional<TouchEvent> lastPointerDownEvent_;
};

// Two fingers that both land and lift within 300 ms of the first landing; no
// first tap is kept.
class DoubleFinerTapGestureRecognizer final : public TapTrackingRecognizer {
 public:
  using TapTrackingRecognizer::TapTrackingRecognizer;
  std::function<void(const TapDownDetails&)> onDoubleFinerTapDown;
  std::function<void(const TapDownDetails&)> onDoubleFinerTap;

  bool isPointerAllowed(const TouchEvent& e) override;
  void addAllowedPointer(const TouchEvent& e) override;
  void acceptGesture(int) override {}

 private:
  void handle(const TouchEvent& e) override;
  void timeoutCheck();
  void resolve();
  void reset();
  void reject(std::shared_ptr<TapTracker> t) override;
  OneShot firstTapDownTimer_{d_.sched()};
  bool isFirstTapDown_ = false;
  std::optional<TouchEvent> lastPointerDownEvent_;
  std::set<int> upTap_;
};

enum class GestureState { none, oneFingerPan, twoFingerScale, threeFingerVerticalDrag };

// The multi-finger recognizer: a scale recognizer underneath (focal point,
// span, start once the fingers moved past the slop, an end whenever the
// finger count changes) whose updates are classified by finger count.
class CustomTouchGestureRecognizer final : public Recognizer {
 public:
  explicit CustomTouchGestureRecognizer(GestureDetector& d);
  std::function<void(const DragStartDetails&)> onOneFingerPanStart;
  std::function<void(const DragUpdateDetails&)> onOneFingerPanUpdate;
  std::function<void()> onOneFingerPanEnd;
  std::function<void()> onOneFingerPanCancel;
  std::function<void(Point focalPoint)> onTwoFingerScaleStart;
  std::function<void(const ScaleUpdateDetails&)> onTwoFingerScaleUpdate;
  std::function<void()> onTwoFingerScaleEnd;
  std::function<void(const DragUpdateDetails&)> onThreeFingerVerticalDragUpdate;

  bool isPointerAllowed(const TouchEvent&) override { return true; }
  void addAllowedPointer(const TouchEvent& e) override;
  void acceptGesture(int pointer) override;
  void rejectGesture(int pointer) override;
  GestureState state() const { return currentState_; }

  // The classification of the base's notifications (public for the tests of
  // the state rules).
  void update(const ScaleUpdateDetails& d);
  void end();

 private:
  void handle(const TouchEvent& e);
  void recompute();
  void reconfigure();
  void advance(bool shouldStartIfAccepted);
  void stopTracking(int pointer);
  void oneFingerStartDebounce(const ScaleUpdateDetails& d);
  void twoFingerStartDebounce(const ScaleUpdateDetails& d);

  GestureState currentState_ = GestureState::none;
  OneShot debounceTimer_{d_.sched()};
  // The base scale recognizer.
  enum class Base { ready, possible, accepted, started } base_ = Base::ready;
  std::map<int, std::pair<Point, Point>> pointers_;  // global, local
  std::vector<int> order_;
  Point focal_, localFocal_, initialFocal_, lastFocal_;
  double span_ = 0, initialSpan_ = 0;
};

}  // namespace app::models::touch

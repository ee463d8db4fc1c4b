#include "models/touch_input.h"

#include <cmath>

#include "models/common/debug_print.h"

namespace app::models::touch {

nlohmann::ordered_json PointerEventToCore::toJson() const {
  nlohmann::ordered_json inner;
  inner["t"] = t;
  inner["v"] = v;
  nlohmann::ordered_json m;
  m["k"] = k;
  m["v"] = std::move(inner);
  return m;
}

namespace {
bool inSpan(double v, double lo, double hi) { return v >= lo && v <= hi; }
double clampTo(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }
}  // namespace

std::optional<Point> touchPanTarget(Point cursor, Point delta, double scale, const Rect& r, const Rect& v) {
  if (scale <= 0) return std::nullopt;
  Point n{cursor.x + delta.x / scale, cursor.y + delta.y / scale};
  if (!inSpan(n.x, r.left, r.right) && !inSpan(n.y, r.top, r.bottom)) return std::nullopt;
  n = {clampTo(n.x, r.left, r.right), clampTo(n.y, r.top, r.bottom)};
  if (!inSpan(n.x, v.left, v.right) && !inSpan(n.y, v.top, v.bottom)) return std::nullopt;
  return Point{clampTo(n.x, v.left, v.right), clampTo(n.y, v.top, v.bottom)};
}

bool InputTouchSession::relativeMouseSupported() const {
  auto* r = input_.relativeMouse();
  return r && r->isSupported();
}

Point InputTouchSession::displayOrigin() const {
  const auto r = session_.displayRect();
  return r ? Point{r->left, r->top} : Point{};
}

void InputTouchSession::sendPointer(const std::string& json) {
  if (pointerSink_) pointerSink_(json);
}

void InputTouchSession::trySetRemoteWindowCoords() { others_.fetch(); }

void InputTouchSession::clearRemoteWindowCoords() { others_.clear(); }

bool InputTouchSession::panIntoOtherWindow(Point p) {
  const RemoteWindowCoords* c = others_.windowUnder(p);
  if (!c || !(c->canvas.scale > 0)) return false;
  const Point o = c->relativeOffset;
  input_.moveMouse((p.x - o.x) / c->canvas.scale + c->cursor.offset.x,
                   (p.y - o.y) / c->canvas.scale + c->cursor.offset.y);
  return true;
}

TouchRegion::TouchRegion(TouchSession& session, Scheduler& sched, bool isCamera)
    : session_(session), sched_(sched), isCamera_(isCamera), detector_(sched) {
  auto& tap = detector_.add<TapRecognizer>();
  tap.onTapDown = [this](const TapDownDetails& d) { onTapDown(d); };
  tap.onTapUp = [this](const TapDownDetails& d) { onTapUp(d); };
  tap.onTap = [] {};
  auto& dtap = detector_.add<DoubleTapRecognizer>();
  dtap.onDoubleTapDown = [this](const TapDownDetails& d) { onDoubleTapDown(d); };
  dtap.onDoubleTap = [this] { onDoubleTap(); };
  auto& lp = detector_.add<LongPressRecognizer>();
  lp.onLongPressDown = [this](const LongPressDetails& d) { onLongPressDown(d); };
  lp.onLongPress = [this] { onLongPress(); };
  lp.onLongPressMoveUpdate = [this](const LongPressDetails& d) { onLongPressMoveUpdate(d); };
  lp.onLongPressUp = [this] { onLongPressUp(); };
  auto& hold = detector_.add<HoldTapMoveGestureRecognizer>();
  hold.onHoldDragStart = [this](const DragStartDetails& d) { onHoldDragStart(d); };
  hold.onHoldDragUpdate = [](const DragUpdateDetails&) {};
  hold.onHoldDragEnd = [] {};
  auto& two = detector_.add<DoubleFinerTapGestureRecognizer>();
  two.onDoubleFinerTapDown = [this](const TapDownDetails& d) { onDoubleFinerTapDown(d); };
  two.onDoubleFinerTap = [this](const TapDownDetails& d) { onDoubleFinerTap(d); };
  auto& c = detector_.add<CustomTouchGestureRecognizer>();
  c.onOneFingerPanStart = [this](const DragStartDetails& d) { onOneFingerPanStart(d); };
  c.onOneFingerPanUpdate = [this](const DragUpdateDetails& d) { onOneFingerPanUpdate(d); };
  c.onOneFingerPanEnd = [this] { onOneFingerPanEnd(); };
  c.onOneFingerPanCancel = [this] { onOneFingerPanCancel(); };
  c.onTwoFingerScaleStart = [this](Point) { onTwoFingerScaleStart(); };
  c.onTwoFingerScaleUpdate = [this](const ScaleUpdateDetails& d) { onTwoFingerScaleUpdate(d); };
  c.onTwoFingerScaleEnd = [this] { onTwoFingerScaleEnd(); };
  // An Android peer gets no three-finger scrolling.
  c.onThreeFingerVerticalDragUpdate = [this](const DragUpdateDetails& d) {
    if (!android()) onThreeFingerVerticalDragUpdate(d);
  };
  custom_ = &c;
}

bool TouchRegion::isInRemoteRect(Point local) const {
  return remotePosInRect(local, session_.canvas(), session_.displayOrigin(), session_.displaysRect()).has_value();
}

bool TouchRegion::move(Point local) {
  auto p = remotePosInRect(local, session_.canvas(), session_.displayOrigin(), session_.displaysRect());
  if (!p) return false;
  session_.setCursorPos(*p);
  session_.moveMouse(p->x, p->y);
  return true;
}

void TouchRegion::onTapDown(const TapDownDetails& d) {
  if (d.kind) lastDeviceKind_ = d.kind;
  if (!touch()) return;
  lastTapDownPosition_ = d.localPosition;
  lastTapDownDetails_ = d;
}

void TouchRegion::onTapUp(const TapDownDetails& d) {
  auto pending = lastTapDownDetails_;
  lastTapDownDetails_.reset();
  if (!touch()) return;
  if (move(d.localPosition)) {
    if (pending && !touchModePanStarted_) session_.sendMouse("down", MouseButtons::left);
    session_.sendMouse("up", MouseButtons::left);
  }
}

void TouchRegion::onDoubleTapDown(const TapDownDetails& d) {
  if (d.kind) lastDeviceKind_ = d.kind;
  if (!touch()) return;
  lastTapDownPosition_ = d.localPosition;
  move(lastTapDownPosition_);
}

void TouchRegion::onDoubleTap() {
  if (!touch() || !isInRemoteRect(lastTapDownPosition_)) return;
  for (int i = 0; i < 2; ++i) {
    session_.sendMouse("down", MouseButtons::left);
    session_.sendMouse("up", MouseButtons::left);
  }
}

void TouchRegion::onDoubleFinerTapDown(const TapDownDetails& d) {
  if (d.kind) lastDeviceKind_ = d.kind;
  if (touch()) doubleFinerTapPosition_ = d.localPosition;
}

void TouchRegion::onDoubleFinerTap(const TapDownDetails& d) {
  if (d.kind) lastDeviceKind_ = d.kind;
  if (!touch() || !isInRemoteRect(doubleFinerTapPosition_)) return;
  session_.sendMouse("down", MouseButtons::right);
  session_.sendMouse("up", MouseButtons::right);
}

void TouchRegion::onLongPressDown(const LongPressDetails& d) {
  if (d.kind) lastDeviceKind_ = d.kind;
  if (!touch()) return;
  lastTapDownPosition_ = longPressDownPosition_ = d.localPosition;
  if (!isInRemoteRect(longPressDownPosition_)) return;
  // Wall clock, as the pan start compares it.
  longPressDownTimeMs_ = sched_.unix_ms();
  if (android()) {
    move(longPressDownPosition_);
    session_.sendMouse("down", MouseButtons::left);
  }
}

void TouchRegion::onLongPressMoveUpdate(const LongPressDetails& d) {
  if (!android() || !touch()) return;
  if (isInRemoteRect(d.localPosition)) move(d.localPosition);
}

void TouchRegion::onLongPress() {
  if (!touch() || android()) return;
  if (move(longPressDownPosition_)) {
    session_.sendMouse("down", MouseButtons::right);
    session_.sendMouse("up", MouseButtons::right);
  }
}

void TouchRegion::onLongPressUp() {
  if (touch()) session_.sendMouse("up", MouseButtons::left);
}

void TouchRegion::onHoldDragStart(const DragStartDetails& d) {
  if (d.kind) lastDeviceKind_ = d.kind;
}

void TouchRegion::onOneFingerPanStart(const DragStartDetails& d) {
  auto pending = lastTapDownDetails_;
  lastTapDownDetails_.reset();
  if (d.kind) lastDeviceKind_ = d.kind;
  if (!touch()) return;
  if (pending) move(pending->localPosition);
  if (!isInRemoteRect(d.localPosition)) return;
  touchModePanStarted_ = true;
  session_.trySetRemoteWindowCoords();
  if (sched_.unix_ms() - longPressDownTimeMs_ < kLongPressTimeoutMs) move(longPressDownPosition_);
  if (!session_.relativeMouseMode()) session_.sendMouse("down", MouseButtons::left);
  move(d.localPosition);
}

void TouchRegion::onOneFingerPanUpdate(const DragUpdateDetails& d) {
  if (!touch() || !touchModePanStarted_) return;
  if (session_.relativeMouseMode()) {
    sendMobileRelativeMouseMove(d.delta.x, d.delta.y);
  } else {
    updatePan(d.delta, d.localPosition);
  }
}

void TouchRegion::onOneFingerPanEnd() {
  touchModePanStarted_ = false;
  if (!touch()) return;
  session_.clearRemoteWindowCoords();
  if (!session_.relativeMouseMode()) session_.sendMouse("up", MouseButtons::left);
}

void TouchRegion::onOneFingerPanCancel() { touchModePanStarted_ = false; }

void TouchRegion::onTwoFingerScaleStart() {
  lastTapDownDetails_.reset();
  lastPinchScale_ = 1;
}

void TouchRegion::onTwoFingerScaleUpdate(const ScaleUpdateDetails& d) {
  if (!touch()) return;
  const double s = d.scale;
  const auto n = static_cast<long long>(std::trunc((s - lastPinchScale_) * 1000));
  lastPinchScale_ = s;
  if (n != 0 && !isCamera_) sendPointerMessage("scale", n);
}

void TouchRegion::onTwoFingerScaleEnd() {
  lastPinchScale_ = 1;
  if (!touch() || isCamera_) return;
  sendPointerMessage("scale", 0);
  session_.sendMouse("up", MouseButtons::left);
}

void TouchRegion::onThreeFingerVerticalDragUpdate(const DragUpdateDetails& d) {
  threeFingerVerticalDelta_ += d.delta.y / 4;
  if (threeFingerVerticalDelta_ > 1) {
    scroll(1);
    threeFingerVerticalDelta_ = 0;
  } else if (threeFingerVerticalDelta_ < -1) {
    scroll(-1);
    threeFingerVerticalDelta_ = 0;
  }
}

void TouchRegion::sendPointerMessage(const std::string& type, nlohmann::ordered_json v) {
  PointerEventToCore m;
  m.t = type;
  m.v = std::move(v);
  session_.sendPointer(m.toJson().dump());
}

void TouchRegion::scroll(int y) {
  if (session_.isCamera()) return;
  nlohmann::ordered_json m;
  m["id"] = session_.peerId();
  m["type"] = "wheel";
  m["y"] = std::to_string(y);
  session_.sendMouseMessage(std::move(m));
}

void TouchRegion::sendMobileRelativeMouseMove(double dx, double dy) {
  if (!session_.keyboardPerm() || session_.isCamera() || !session_.relativeMouseSupported() ||
      !session_.relativeMouseMode()) {
    return;
  }
  relativeRemainderX_ += dx;
  relativeRemainderY_ += dy;
  const double x = std::trunc(relativeRemainderX_), y = std::trunc(relativeRemainderY_);
  relativeRemainderX_ -= x;
  relativeRemainderY_ -= y;
  if (x == 0 && y == 0) return;
  nlohmann::ordered_json m;
  m["type"] = "move_relative";
  m["x"] = std::to_string(static_cast<long long>(x));
  m["y"] = std::to_string(static_cast<long long>(y));
  session_.sendMouseMessage(std::move(m));
}

void TouchRegion::updatePan(Point delta, Point local) {
  if (session_.panIntoOtherWindow(local)) return;
  const auto r = session_.displaysRect();
  if (!r) return;
  const CanvasCoords c = session_.canvas();
  auto n = touchPanTarget(session_.cursorPos(), delta, c.scale, *r, visibleRemoteRect(c, session_.displayOrigin()));
  if (!n) return;
  session_.setCursorPos(*n);
  session_.moveMouse(n->x, n->y);
}

}  // namespace app::models::touch

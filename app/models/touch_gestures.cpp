#include "models/touch_gestures.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "models/common/debug_print.h"

namespace app::models::touch {

namespace {
double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }
}  // namespace

bool isTouchBased(std::optional<DeviceKind> k) {
  return k && (*k == DeviceKind::touch || *k == DeviceKind::stylus || *k == DeviceKind::invertedStylus);
}

// ---- arena -------------------------------------------------------------------------

void GestureArena::add(int pointer, ArenaMember* m) {
  auto& s = arenas_[pointer];
  s.members.push_back(m);
}

void GestureArena::close(int pointer) {
  auto it = arenas_.find(pointer);
  if (it == arenas_.end()) return;
  it->second.open = false;
  tryResolve(pointer);
}

void GestureArena::sweep(int pointer) {
  auto it = arenas_.find(pointer);
  if (it == arenas_.end()) return;
  if (it->second.held) {
    it->second.pendingSweep = true;
    return;
  }
  std::vector<ArenaMember*> members = std::move(it->second.members);
  arenas_.erase(it);
  if (members.empty()) return;
  members.front()->acceptGesture(pointer);
  for (std::size_t i = 1; i < members.size(); ++i) members[i]->rejectGesture(pointer);
}

void GestureArena::hold(int pointer) {
  auto it = arenas_.find(pointer);
  if (it != arenas_.end()) it->second.held = true;
}

void GestureArena::release(int pointer) {
  auto it = arenas_.find(pointer);
  if (it == arenas_.end()) return;
  it->second.held = false;
  if (it->second.pendingSweep) sweep(pointer);
}

void GestureArena::resolve(int pointer, ArenaMember* m, bool accepted) {
  auto it = arenas_.find(pointer);
  if (it == arenas_.end()) return;
  auto& s = it->second;
  auto pos = std::find(s.members.begin(), s.members.end(), m);
  if (pos == s.members.end()) return;
  if (!accepted) {
    s.members.erase(pos);
    m->rejectGesture(pointer);
    if (!s.open) tryResolve(pointer);
    return;
  }
  if (s.open) {
    if (!s.eagerWinner) s.eagerWinner = m;
    return;
  }
  resolveInFavor(pointer, m);
}

void GestureArena::tryResolve(int pointer) {
  auto it = arenas_.find(pointer);
  if (it == arenas_.end()) return;
  auto& s = it->second;
  if (s.members.empty()) {
    arenas_.erase(it);
  } else if (s.members.size() == 1) {
    ArenaMember* m = s.members.front();
    arenas_.erase(it);
    m->acceptGesture(pointer);
  } else if (s.eagerWinner) {
    resolveInFavor(pointer, s.eagerWinner);
  }
}

void GestureArena::resolveInFavor(int pointer, ArenaMember* winner) {
  auto it = arenas_.find(pointer);
  if (it == arenas_.end()) return;
  std::vector<ArenaMember*> members = std::move(it->second.members);
  arenas_.erase(it);
  for (ArenaMember* m : members) {
    if (m != winner) m->rejectGesture(pointer);
  }
  winner->acceptGesture(pointer);
}

// ---- router and detector -------------------------------------------------------------

void PointerRouter::add(int pointer, const void* owner, Handler h) {
  auto& list = routes_[pointer];
  for (auto& [o, _] : list) {
    if (o == owner) return;
  }
  list.emplace_back(owner, std::make_shared<Handler>(std::move(h)));
}

void PointerRouter::remove(int pointer, const void* owner) {
  auto it = routes_.find(pointer);
  if (it == routes_.end()) return;
  auto& list = it->second;
  list.erase(std::remove_if(list.begin(), list.end(), [&](auto& r) { return r.first == owner; }), list.end());
  if (list.empty()) routes_.erase(it);
}

void PointerRouter::route(const TouchEvent& e) {
  auto it = routes_.find(e.pointer);
  if (it == routes_.end()) return;
  const auto copy = it->second;
  for (const auto& entry : copy) {
    const auto& h = entry.second;
    // A handler removed by an earlier one of this round is not called.
    auto now = routes_.find(e.pointer);
    if (now == routes_.end()) return;
    const bool present = std::any_of(now->second.begin(), now->second.end(),
                                     [&](auto& r) { return r.second == h; });
    if (present) (*h)(e);
  }
}

GestureDetector::~GestureDetector() = default;

void GestureDetector::dispatch(const TouchEvent& e) {
  if (e.type == TouchEvent::Type::down) {
    for (auto& r : recognizers_) {
      if (r->isPointerAllowed(e)) r->addAllowedPointer(e);
    }
    router_.route(e);
    arena_.close(e.pointer);
    return;
  }
  router_.route(e);
  if (e.type == TouchEvent::Type::up || e.type == TouchEvent::Type::cancel) arena_.sweep(e.pointer);
}

std::optional<DeviceKind> Recognizer::kindOf(int pointer) const {
  auto it = kinds_.find(pointer);
  if (it == kinds_.end()) return std::nullopt;
  return it->second;
}

void OneShot::start(int ms, std::function<void()> fn, bool restart) {
  if (id_ != 0) {
    if (!restart) return;
    stop();
  }
  id_ = s_.schedule(Millis(ms), [this, fn = std::move(fn)] {
    id_ = 0;
    fn();
  });
}

void OneShot::stop() {
  if (id_ != 0) s_.cancel(id_);
  id_ = 0;
}

bool TapTracker::withinTolerance(const TouchEvent& e, double t) const {
  return distance(initialPosition, e.position) <= t;
}

namespace {
std::shared_ptr<TapTracker> makeTracker(Scheduler& s, const TouchEvent& e) {
  auto t = std::make_shared<TapTracker>();
  t->pointer = e.pointer;
  t->initialPosition = e.position;
  t->initialButtons = e.buttons;
  t->countdown = std::make_unique<OneShot>(s);
  t->countdown->start(kDoubleTapMinTimeMs, [flag = t->minTimeElapsed] { *flag = true; });
  return t;
}
}  // namespace

std::shared_ptr<TapTracker> TapTrackingRecognizer::track(const TouchEvent& e) {
  d_.arena().add(e.pointer, this);
  auto t = makeTracker(d_.sched(), e);
  trackers_[e.pointer] = t;
  t->tracking = true;
  d_.router().add(e.pointer, this, [this](const TouchEvent& ev) { handle(ev); });
  return t;
}

void TapTrackingRecognizer::stopRouting(TapTracker& t) {
  if (t.tracking) d_.router().remove(t.pointer, this);
  t.tracking = false;
}

void TapTrackingRecognizer::drop(TapTracker& t) {
  trackers_.erase(t.pointer);
  d_.arena().resolve(t.pointer, this, false);
  stopRouting(t);
}

void TapTrackingRecognizer::rejectAll() {
  // A copy: rejecting changes the map.
  std::vector<std::shared_ptr<TapTracker>> copy;
  for (auto& [_, t] : trackers_) copy.push_back(t);
  for (auto& t : copy) reject(t);
}

void TapTrackingRecognizer::rejectGesture(int pointer) {
  std::shared_ptr<TapTracker> t;
  if (auto it = trackers_.find(pointer); it != trackers_.end()) t = it->second;
  if (!t && firstTap_ && firstTap_->pointer == pointer) t = firstTap_;
  if (t) reject(t);
}

// ---- tap ---------------------------------------------------------------------------

bool TapRecognizer::isPointerAllowed(const TouchEvent& e) {
  return e.buttons == 1 && (onTapDown || onTapUp || onTap);
}

void TapRecognizer::addAllowedPointer(const TouchEvent& e) {
  noteKind(e);
  // A second finger while the first is down makes it no tap: both go.
  if (down_ && !up_) {
    const int p = down_->pointer;
    reset();
    d_.arena().resolve(p, this, false);
    return;
  }
  // A finished tap still waiting for its arena gives way to the new one.
  if (down_) {
    const int old = down_->pointer;
    reset();
    d_.arena().resolve(old, this, false);
  }
  down_ = e;
  won_ = false;
  sentDown_ = false;
  d_.arena().add(e.pointer, this);
  d_.router().add(e.pointer, this, [this](const TouchEvent& ev) { handle(ev); });
  deadline_.start(kPressTimeoutMs, [this] { checkDown(); });
}

void TapRecognizer::handle(const TouchEvent& e) {
  if (!down_ || e.pointer != down_->pointer) return;
  switch (e.type) {
    case TouchEvent::Type::down: break;
    case TouchEvent::Type::move:
      if (distance(down_->position, e.position) > kTouchSlop) {
        const int p = down_->pointer;
        reset();
        d_.arena().resolve(p, this, false);
      }
      break;
    case TouchEvent::Type::up:
      d_.router().remove(e.pointer, this);
      deadline_.stop();
      up_ = e;
      if (won_) {
        checkDown();
        checkUp();
      }
      break;
    case TouchEvent::Type::cancel: {
      const int p = down_->pointer;
      reset();
      d_.arena().resolve(p, this, false);
      break;
    }
  }
}

void TapRecognizer::acceptGesture(int pointer) {
  if (!down_ || pointer != down_->pointer) return;
  won_ = true;
  checkDown();
  if (up_) checkUp();
}

void TapRecognizer::rejectGesture(int pointer) {
  if (down_ && pointer == down_->pointer) reset();
}

void TapRecognizer::checkDown() {
  if (sentDown_ || !down_) return;
  sentDown_ = true;
  if (onTapDown) onTapDown({down_->position, down_->localPosition, down_->kind});
}

void TapRecognizer::checkUp() {
  const TouchEvent up = *up_;
  reset();
  if (onTapUp) onTapUp({up.position, up.localPosition, up.kind});
  if (onTap) onTap();
}

void TapRecognizer::reset() {
  if (down_) d_.router().remove(down_->pointer, this);
  deadline_.stop();
  down_.reset();
  up_.reset();
  won_ = false;
  sentDown_ = false;
}

// ---- double tap --------------------------------------------------------------------

bool DoubleTapRecognizer::isPointerAllowed(const TouchEvent& e) {
  if (!firstTap_ && e.buttons != 1) return false;
  return onDoubleTapDown || onDoubleTap;
}

void DoubleTapRecognizer::addAllowedPointer(const TouchEvent& e) {
  noteKind(e);
  if (firstTap_) {
    if (!firstTap_->withinTolerance(e, kDoubleTapSlop)) return;
    if (!*firstTap_->minTimeElapsed || firstTap_->initialButtons != e.buttons) {
      reset();
      trackTap(e);
      return;
    }
    if (onDoubleTapDown) onDoubleTapDown({e.position, e.localPosition, e.kind});
  }
  trackTap(e);
}

void DoubleTapRecognizer::trackTap(const TouchEvent& e) {
  timer_.stop();
  track(e);
}

void DoubleTapRecognizer::handle(const TouchEvent& e) {
  auto it = trackers_.find(e.pointer);
  if (it == trackers_.end()) return;
  auto t = it->second;
  if (e.type == TouchEvent::Type::up) {
    if (!firstTap_) {
      registerFirstTap(e.pointer);
    } else {
      registerSecondTap(e.pointer);
    }
  } else if (e.type == TouchEvent::Type::move) {
    if (!t->withinTolerance(e, kTouchSlop)) reject(t);
  } else if (e.type == TouchEvent::Type::cancel) {
    reject(t);
  }
}

void DoubleTapRecognizer::registerFirstTap(int pointer) {
  auto t = trackers_[pointer];
  timer_.start(kDoubleTapTimeoutMs, [this] { reset(); });
  d_.arena().hold(pointer);
  stopRouting(*t);
  trackers_.erase(pointer);
  rejectAll();
  firstTap_ = t;
}

void DoubleTapRecognizer::registerSecondTap(int pointer) {
  auto t = trackers_[pointer];
  auto first = firstTap_;
  d_.arena().resolve(first->pointer, this, true);
  d_.arena().resolve(t->pointer, this, true);
  stopRouting(*t);
  trackers_.erase(pointer);
  if (onDoubleTap) onDoubleTap();
  reset();
}

void DoubleTapRecognizer::reject(std::shared_ptr<TapTracker> t) {
  drop(*t);
  if (firstTap_) {
    if (t == firstTap_) {
      reset();
    } else if (trackers_.empty()) {
      reset();
    }
  }
}

void DoubleTapRecognizer::reset() {
  timer_.stop();
  if (firstTap_) {
    auto t = firstTap_;
    firstTap_.reset();
    reject(t);
    d_.arena().release(t->pointer);
  }
  rejectAll();
}

// ---- long press --------------------------------------------------------------------

bool LongPressRecognizer::isPointerAllowed(const TouchEvent& e) {
  return e.buttons == 1 && (onLongPressDown || onLongPress || onLongPressMoveUpdate || onLongPressUp);
}

void LongPressRecognizer::addAllowedPointer(const TouchEvent& e) {
  noteKind(e);
  // A second finger makes it no long press (an accepted one ends here).
  if (down_) {
    const int p = down_->pointer;
    const bool accepted = accepted_;
    reset();
    if (!accepted) d_.arena().resolve(p, this, false);
    if (accepted && onLongPressUp) onLongPressUp();
    return;
  }
  down_ = e;
  accepted_ = false;
  d_.arena().add(e.pointer, this);
  d_.router().add(e.pointer, this, [this](const TouchEvent& ev) { handle(ev); });
  deadline_.start(kLongPressTimeoutMs, [this] {
    if (!down_) return;
    accepted_ = true;
    d_.arena().resolve(down_->pointer, this, true);
    if (down_ && onLongPress) onLongPress();
  });
}

void LongPressRecognizer::handle(const TouchEvent& e) {
  if (!down_ || e.pointer != down_->pointer) return;
  switch (e.type) {
    case TouchEvent::Type::down:
      if (onLongPressDown) onLongPressDown({e.position, e.localPosition, e.kind});
      break;
    case TouchEvent::Type::move:
      if (accepted_) {
        if (onLongPressMoveUpdate) onLongPressMoveUpdate({e.position, e.localPosition, e.kind});
      } else if (distance(down_->position, e.position) > kTouchSlop) {
        const int p = down_->pointer;
        reset();
        d_.arena().resolve(p, this, false);
      }
      break;
    case TouchEvent::Type::up:
      if (accepted_) {
        reset();
        if (onLongPressUp) onLongPressUp();
      } else {
        const int p = down_->pointer;
        reset();
        d_.arena().resolve(p, this, false);
      }
      break;
    case TouchEvent::Type::cancel: {
      const int p = down_->pointer;
      reset();
      d_.arena().resolve(p, this, false);
      break;
    }
  }
}

void LongPressRecognizer::rejectGesture(int pointer) {
  if (down_ && down_->pointer == pointer) reset();
}

void LongPressRecognizer::reset() {
  if (down_) d_.router().remove(down_->pointer, this);
  deadline_.stop();
  down_.reset();
  accepted_ = false;
}

// ---- hold, tap and move ------------------------------------------------------------

bool HoldTapMoveGestureRecognizer::isPointerAllowed(const TouchEvent& e) {
  if (!firstTap_) {
    if (e.buttons != 1) return false;
    if (!onHoldDragStart && !onHoldDragUpdate && !onHoldDragEnd) return false;
  }
  return true;
}

void HoldTapMoveGestureRecognizer::addAllowedPointer(const TouchEvent& e) {
  noteKind(e);
  if (firstTap_) {
    if (!firstTap_->withinTolerance(e, kDoubleTapSlop)) return;
    if (!*firstTap_->minTimeElapsed || firstTap_->initialButtons != e.buttons) reset();
  }
  trackTap(e);
}

void HoldTapMoveGestureRecognizer::trackTap(const TouchEvent& e) {
  firstTapUpTimer_.stop();
  secondTapDownTimer_.stop();
  lastPointerDownEvent_ = e;
  track(e);
}

void HoldTapMoveGestureRecognizer::handle(const TouchEvent& e) {
  auto it = trackers_.find(e.pointer);
  if (it == trackers_.end()) return;
  auto t = it->second;
  switch (e.type) {
    case TouchEvent::Type::up:
      if (!firstTap_ && !secondTap_) {
        registerFirstTap(t);
      } else if (!secondTap_) {
        reject(t);
      } else if (e.pointer == secondTap_->pointer && onHoldDragEnd) {
        onHoldDragEnd();
        secondTap_.reset();
        isStart_ = false;
      }
      break;
    case TouchEvent::Type::down:
      if (firstTap_ && !secondTap_) registerSecondTap(t);
      break;
    case TouchEvent::Type::move:
      if (t->withinTolerance(e, kTouchSlop)) break;
      if (firstTap_ && e.pointer == firstTap_->pointer) {
        reject(t);
      } else if (secondTap_ && e.pointer == secondTap_->pointer) {
        if (!isStart_) resolve();
        if (onHoldDragUpdate) onHoldDragUpdate({e.position, e.localPosition, {}});
      }
      break;
    case TouchEvent::Type::cancel: reject(t); break;
  }
}

void HoldTapMoveGestureRecognizer::registerFirstTap(std::shared_ptr<TapTracker> t) {
  firstTapUpTimer_.start(kDoubleTapTimeoutMs, [this] { reset(); });
  d_.arena().hold(t->pointer);
  stopRouting(*t);
  trackers_.erase(t->pointer);
  firstTap_ = t;
}

void HoldTapMoveGestureRecognizer::registerSecondTap(std::shared_ptr<TapTracker> t) {
  if (firstTap_) {
    firstTapUpTimer_.stop();
    stopRouting(*firstTap_);
    firstTap_.reset();
  }
  secondTapDownTimer_.start(kDoubleTapTimeoutMs, [this] { resolve(); });
  d_.arena().hold(t->pointer);
  secondTap_ = t;
}

void HoldTapMoveGestureRecognizer::resolve() {
  secondTapDownTimer_.stop();
  if (firstTap_) d_.arena().resolve(firstTap_->pointer, this, true);
  if (secondTap_) d_.arena().resolve(secondTap_->pointer, this, true);
  isStart_ = true;
  if (onHoldDragStart) {
    DragStartDetails d;
    if (lastPointerDownEvent_) d.kind = lastPointerDownEvent_->kind;
    onHoldDragStart(d);
  }
}

void HoldTapMoveGestureRecognizer::reject(std::shared_ptr<TapTracker> t) {
  try {
    isStart_ = false;
    drop(*t);
    reset();
  } catch (const std::exception& e) {
    debugPrint(std::string("Failed to _reject:") + e.what());
  }
}

void HoldTapMoveGestureRecognizer::reset() {
  isStart_ = false;
  firstTapUpTimer_.stop();
  secondTapDownTimer_.stop();
  if (firstTap_) {
    auto t = firstTap_;
    firstTap_.reset();
    reject(t);
    d_.arena().release(t->pointer);
    if (secondTap_) {
      auto s = secondTap_;
      secondTap_.reset();
      reject(s);
      d_.arena().release(s->pointer);
    }
  }
  firstTap_.reset();
  secondTap_.reset();
  rejectAll();
}

// ---- two-finger tap ----------------------------------------------------------------

bool DoubleFinerTapGestureRecognizer::isPointerAllowed(const TouchEvent& e) {
  if (e.buttons != 1) return false;
  return onDoubleFinerTapDown || onDoubleFinerTap;
}

void DoubleFinerTapGestureRecognizer::addAllowedPointer(const TouchEvent& e) {
  debugPrint("addAllowedPointer");
  noteKind(e);
  if (!isFirstTapDown_) {
    isFirstTapDown_ = true;
    lastPointerDownEvent_ = e;
    firstTapDownTimer_.start(kDoubleTapTimeoutMs, [this] { timeoutCheck(); });
  } else if (onDoubleFinerTapDown) {
    onDoubleFinerTapDown({e.position, e.localPosition, kindOf(e.pointer)});
  }
  track(e);
  d_.arena().hold(e.pointer);
}

void DoubleFinerTapGestureRecognizer::handle(const TouchEvent& e) {
  auto it = trackers_.find(e.pointer);
  if (it == trackers_.end()) return;
  auto t = it->second;
  if (e.type == TouchEvent::Type::up) {
    debugPrint("PointerUpEvent");
    upTap_.insert(e.pointer);
  } else if (e.type == TouchEvent::Type::move) {
    if (!t->withinTolerance(e, kTouchSlop)) reject(t);
  } else if (e.type == TouchEvent::Type::cancel) {
    reject(t);
  }
}

void DoubleFinerTapGestureRecognizer::timeoutCheck() {
  isFirstTapDown_ = false;
  if (upTap_.size() == 2) {
    resolve();
  } else {
    reset();
  }
  upTap_.clear();
}

void DoubleFinerTapGestureRecognizer::resolve() {
  if (onDoubleFinerTap) {
    TapDownDetails d;
    if (lastPointerDownEvent_) d.kind = lastPointerDownEvent_->kind;
    onDoubleFinerTap(d);
  }
  std::vector<int> pointers;
  for (auto& [p, _] : trackers_) pointers.push_back(p);
  for (int p : pointers) d_.arena().resolve(p, this, true);
  reset();
}

void DoubleFinerTapGestureRecognizer::reset() {
  firstTapDownTimer_.stop();
  rejectAll();
}

void DoubleFinerTapGestureRecognizer::reject(std::shared_ptr<TapTracker> t) { drop(*t); }

// ---- several fingers ---------------------------------------------------------------

CustomTouchGestureRecognizer::CustomTouchGestureRecognizer(GestureDetector& d) : Recognizer(d) {
  debugPrint("CustomTouchGestureRecognizer init");
}

void CustomTouchGestureRecognizer::addAllowedPointer(const TouchEvent& e) {
  noteKind(e);
  d_.arena().add(e.pointer, this);
  d_.router().add(e.pointer, this, [this](const TouchEvent& ev) { handle(ev); });
  if (base_ == Base::ready) {
    base_ = Base::possible;
    span_ = initialSpan_ = 0;
    pointers_.clear();
    order_.clear();
  }
}

void CustomTouchGestureRecognizer::recompute() {
  if (pointers_.empty()) return;
  Point f, lf;
  for (auto& [_, p] : pointers_) {
    f.x += p.first.x;
    f.y += p.first.y;
    lf.x += p.second.x;
    lf.y += p.second.y;
  }
  const double n = static_cast<double>(pointers_.size());
  f = {f.x / n, f.y / n};
  lf = {lf.x / n, lf.y / n};
  double span = 0;
  for (auto& [_, p] : pointers_) span += distance(f, p.first);
  lastFocal_ = focal_;
  focal_ = f;
  localFocal_ = lf;
  span_ = span / n;
}

void CustomTouchGestureRecognizer::reconfigure() {
  initialFocal_ = focal_;
  lastFocal_ = focal_;
  initialSpan_ = span_;
  if (base_ == Base::started) {
    end();
    base_ = Base::accepted;
  }
}

void CustomTouchGestureRecognizer::handle(const TouchEvent& e) {
  bool changed = false;
  bool shouldStart = false;
  switch (e.type) {
    case TouchEvent::Type::down:
      pointers_[e.pointer] = {e.position, e.localPosition};
      order_.push_back(e.pointer);
      changed = true;
      break;
    case TouchEvent::Type::move:
      if (!pointers_.count(e.pointer)) return;
      pointers_[e.pointer] = {e.position, e.localPosition};
      shouldStart = true;
      break;
    case TouchEvent::Type::up:
    case TouchEvent::Type::cancel:
      pointers_.erase(e.pointer);
      order_.erase(std::remove(order_.begin(), order_.end(), e.pointer), order_.end());
      changed = true;
      break;
  }
  recompute();
  if (changed) reconfigure();
  advance(shouldStart);
  if (e.type == TouchEvent::Type::up || e.type == TouchEvent::Type::cancel) stopTracking(e.pointer);
}

void CustomTouchGestureRecognizer::advance(bool shouldStartIfAccepted) {
  if (pointers_.empty()) return;
  if (base_ == Base::ready) base_ = Base::possible;
  const int pointer = order_.empty() ? 0 : order_.front();
  if (base_ == Base::possible) {
    const double spanDelta = std::abs(span_ - initialSpan_);
    const double focalDelta = distance(focal_, initialFocal_);
    if (spanDelta > kScaleSlop || focalDelta > kPanSlop) {
      // Every finger's arena: the one that decides is the first still held.
      for (int p : std::vector<int>(order_)) d_.arena().resolve(p, this, true);
    }
  } else if (base_ == Base::accepted || base_ == Base::started) {
    for (int p : std::vector<int>(order_)) d_.arena().resolve(p, this, true);
  }
  (void)pointer;
  if (base_ == Base::accepted && shouldStartIfAccepted) base_ = Base::started;
  if (base_ == Base::started && shouldStartIfAccepted) {
    ScaleUpdateDetails d;
    d.pointerCount = static_cast<int>(pointers_.size());
    d.focalPoint = focal_;
    d.localFocalPoint = localFocal_;
    d.focalPointDelta = {focal_.x - lastFocal_.x, focal_.y - lastFocal_.y};
    d.scale = initialSpan_ > 0 ? span_ / initialSpan_ : 1.0;
    update(d);
  }
}

void CustomTouchGestureRecognizer::acceptGesture(int) {
  if (base_ == Base::possible) base_ = Base::started;
}

void CustomTouchGestureRecognizer::stopTracking(int pointer) {
  d_.router().remove(pointer, this);
  pointers_.erase(pointer);
  order_.erase(std::remove(order_.begin(), order_.end(), pointer), order_.end());
  if (pointers_.empty()) {
    // The last finger left: an end that the count change did not report.
    if (base_ == Base::started) end();
    base_ = Base::ready;
  }
}

void CustomTouchGestureRecognizer::rejectGesture(int pointer) {
  stopTracking(pointer);
  if (currentState_ == GestureState::oneFingerPan && onOneFingerPanCancel) onOneFingerPanCancel();
  currentState_ = GestureState::none;
}

void CustomTouchGestureRecognizer::update(const ScaleUpdateDetails& d) {
  debounceTimer_.stop();
  const int n = d.pointerCount;
  if (n == 1 && currentState_ != GestureState::oneFingerPan) {
    oneFingerStartDebounce(d);
  } else if (n == 2 && currentState_ != GestureState::twoFingerScale) {
    twoFingerStartDebounce(d);
  } else if (n == 3 && currentState_ != GestureState::threeFingerVerticalDrag) {
    currentState_ = GestureState::threeFingerVerticalDrag;
    debugPrint("start threeFingerScale");
  }
  const DragUpdateDetails drag{d.focalPoint, d.localFocalPoint, d.focalPointDelta};
  switch (currentState_) {
    case GestureState::oneFingerPan:
      if (onOneFingerPanUpdate) onOneFingerPanUpdate(drag);
      break;
    case GestureState::twoFingerScale:
      if (onTwoFingerScaleUpdate) onTwoFingerScaleUpdate(d);
      break;
    case GestureState::threeFingerVerticalDrag:
      if (onThreeFingerVerticalDragUpdate) onThreeFingerVerticalDragUpdate(drag);
      break;
    case GestureState::none: break;
  }
}

void CustomTouchGestureRecognizer::oneFingerStartDebounce(const ScaleUpdateDetails& d) {
  auto start = [this, d] {
    currentState_ = GestureState::oneFingerPan;
    if (onOneFingerPanStart) onOneFingerPanStart({d.focalPoint, d.localFocalPoint, std::nullopt});
  };
  if (currentState_ == GestureState::none) {
    start();
    debugPrint("start oneFingerPan");
  } else {
    debounceTimer_.start(kDebounceMs, [start] {
      start();
      debugPrint("debounce start oneFingerPan");
    }, true);
  }
}

void CustomTouchGestureRecognizer::twoFingerStartDebounce(const ScaleUpdateDetails& d) {
  auto start = [this, d] {
    currentState_ = GestureState::twoFingerScale;
    if (onTwoFingerScaleStart) onTwoFingerScaleStart(d.focalPoint);
  };
  if (currentState_ == GestureState::threeFingerVerticalDrag) {
    debounceTimer_.start(kDebounceMs, [start] {
      start();
      debugPrint("debounce start twoFingerScale");
    }, true);
  } else {
    start();
    debugPrint("start twoFingerScale");
  }
}

void CustomTouchGestureRecognizer::end() {
  debugPrint("ScaleGestureRecognizer onEnd");
  debounceTimer_.stop();
  switch (currentState_) {
    case GestureState::oneFingerPan:
      debugPrint("OneFingerState.pan onEnd");
      if (onOneFingerPanEnd) onOneFingerPanEnd();
      break;
    case GestureState::twoFingerScale:
      debugPrint("TwoFingerState.scale onEnd");
      if (onTwoFingerScaleEnd) onTwoFingerScaleEnd();
      break;
    case GestureState::threeFingerVerticalDrag: debugPrint("ThreeFingerState.vertical onEnd"); break;
    case GestureState::none: break;
  }
  debounceTimer_.start(kDebounceMs, [this] { currentState_ = GestureState::none; }, true);
}

}  // namespace app::models::touch

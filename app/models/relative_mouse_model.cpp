#include "models/relative_mouse_model.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "models/common/debug_print.h"
#include "models/model_records.h"

namespace app::models {

namespace {

constexpr Millis kFlushPeriod{16};
constexpr int kClamp = 10000;

Task<void> delayFor(Scheduler& sched, Millis d) {
  Completer<void> done;
  sched.schedule(d, [done] { done.complete(Result<void>()); });
  return done.task();
}

}  // namespace

std::optional<RelativeMouseDelta> RelativeMouseAccumulator::add(double dx, double dy) {
  x_ += dx;
  y_ += dy;
  const double ix = std::trunc(x_), iy = std::trunc(y_);
  if (ix == 0 && iy == 0) return std::nullopt;
  const int cx = static_cast<int>(std::clamp(ix, -double(kClamp), double(kClamp)));
  const int cy = static_cast<int>(std::clamp(iy, -double(kClamp), double(kClamp)));
  x_ -= cx;
  y_ -= cy;
  return RelativeMouseDelta{cx, cy};
}

RelativeMouseModel::RelativeMouseModel(Deps deps, CoreApi& core, std::string sessionId, Observable<bool>& enabled,
                                       Scheduler& sched)
    : d_(std::move(deps)), core_(core), sessionId_(std::move(sessionId)), enabled_(enabled), sched_(sched) {}

RelativeMouseModel::~RelativeMouseModel() {
  if (flushTimer_ != 0) sched_.cancel(flushTimer_);
  *alive_ = false;
}

bool RelativeMouseModel::isSupported() const {
  if (call(d_.localWayland)) return false;
  const std::string platform = d_.peerPlatform ? d_.peerPlatform() : std::string();
  if (platform == "Linux") return false;
  const std::string version = d_.peerVersion ? d_.peerVersion() : std::string();
  return !version.empty() && versionCmp(version, "1.4.5") >= 0;
}

double RelativeMouseModel::calculateEdgeThreshold(Size size) {
  return std::clamp(0.25 * std::min(size.w, size.h), 50.0, 200.0);
}

bool RelativeMouseModel::nearEdge(Point p) const {
  if (!imageSize_) return false;
  const double t = calculateEdgeThreshold(*imageSize_);
  return p.x < t || p.x > imageSize_->w - t || p.y < t || p.y > imageSize_->h - t;
}

// ---- sending ----------------------------------------------------------------------------

bool RelativeMouseModel::send(const nlohmann::ordered_json& m, bool bypassPerm, bool disableOnError,
                              bool useModify) {
  if ((!bypassPerm && !call(d_.keyboardPerm)) || call(d_.isCamera)) return false;
  nlohmann::ordered_json msg = m;
  if (useModify && d_.modify) d_.modify(msg);
  auto sent = core_.sessionSendMouse(sessionId_, msg.dump());
  if (const Status* r = sent.result()) {
    if (r->ok()) return true;
    sendFailed(r->error(), disableOnError);
    return false;
  }
  // Answered later: a failure is handled when it comes.
  std::weak_ptr<bool> alive = alive_;
  sent.then([this, alive, disableOnError](const Status& r) {
    if (!r.ok() && !alive.expired() && *alive.lock()) sendFailed(r.error(), disableOnError);
  });
  return true;
}

void RelativeMouseModel::sendFailed(const std::string& error, bool disableOnError) {
  debugPrint("[RelMouse] Error sending mouse message: " + error);
  if (disableOnError && enabled_.get()) disableWithCleanup();
}

void RelativeMouseModel::sendDeactivationMarker() {
  send(nlohmann::ordered_json{{"relative_mouse_mode", "0"}}, true, false);
}

// ---- turning on and off -----------------------------------------------------------------

bool RelativeMouseModel::setRelativeMouseMode(bool on) {
  if (!on) {
    // A disable while an enable chain still runs must win over its
    // completion: the chain checks the generation.
    ++enableGeneration_;
    sendDeactivationMarker();
    enabled_.set(false);
    resetState();
    if (d_.onDisabled) d_.onDisabled();
    return true;
  }
  if (!call(d_.keyboardPerm) || call(d_.isCamera)) return false;
  if (!imageSize_) {
    if (d_.toast) d_.toast("rel-mouse-not-ready-tip");
    return false;
  }
  if (!isSupported()) {
    if (d_.toast) d_.toast("rel-mouse-not-supported-peer-tip");
    return false;
  }
  const std::uint64_t g = ++enableGeneration_;
  try {
    enableChain(g).detachLogged();
  } catch (const std::exception&) {
    disableWithCleanup();
    return false;
  }
  return true;
}

Task<void> RelativeMouseModel::enableChain(std::uint64_t g) {
  std::weak_ptr<bool> alive = alive_;
  auto ok = co_await updatePointerLockCenter();
  if (alive.expired() || !*alive.lock()) co_return;
  const bool centred = ok.ok() && centerGlobal_.has_value();
  if (!centred) {
    if (enableGeneration_ == g) {
      debugPrint("[RelMouse] Platform setup failed: " + (ok.ok() ? std::string("no centre") : ok.error()));
      resetState();
    }
    co_return;
  }
  (void)co_await recenterMouse();
  if (alive.expired() || !*alive.lock()) co_return;
  if (enableGeneration_ == g) completeEnable();
}

void RelativeMouseModel::completeEnable() {
  enabled_.set(true);
  if (d_.toast) d_.toast("rel-mouse-exit-{Ctrl+Alt}-tip");
  // Sent bare: the core accepts the marker only without modifier keys, so a
  // held modifier must not make it drop the marker while the mode is on here.
  nlohmann::ordered_json marker{{"relative_mouse_mode", "1"}, {"type", "move_relative"}, {"x", "0"}, {"y", "0"}};
  if (!send(marker, false, false, false)) debugPrint("[RelMouse] Failed to send enable marker: not sent");
}

void RelativeMouseModel::resetState() {
  if (flushTimer_ != 0 || pendingDx_ != 0 || pendingDy_ != 0) {
    if (flushTimer_ != 0) sched_.cancel(flushTimer_);
    flushTimer_ = 0;
    if (pendingDx_ != 0 || pendingDy_ != 0) {
      const int dx = std::exchange(pendingDx_, 0), dy = std::exchange(pendingDy_, 0);
      send({{"type", "move_relative"}, {"x", std::to_string(dx)}, {"y", std::to_string(dy)}}, false, false);
    }
  }
  acc_.reset();
  centerLocal_.reset();
  centerGlobal_.reset();
  regionTopLeftGlobal_.reset();
  lastLocal_.reset();
  skipNextDelta_ = false;
  if (d_.setPointerInside) d_.setPointerInside(false);
  exitShortcutConsumed_ = false;
}

void RelativeMouseModel::performCleanupCore() {
  sendDeactivationMarker();
  resetState();
}

void RelativeMouseModel::disableWithCleanup() {
  ++enableGeneration_;
  performCleanupCore();
  enabled_.set(false);
  if (d_.onDisabled) d_.onDisabled();
}

void RelativeMouseModel::toggleRelativeMouseMode() {
  const std::int64_t now = sched_.monotonic_ms();
  if (lastToggleMs_ && now - *lastToggleMs_ < 150) return;
  lastToggleMs_ = now;
  setRelativeMouseMode(!enabled_.get());
}

void RelativeMouseModel::dispose() {
  if (disposed_) return;
  disposed_ = true;
  performCleanupCore();
  imageSize_.reset();
  lastToggleMs_.reset();
  enabled_.set(false);
  if (auto hook = std::exchange(d_.onDisabled, nullptr)) hook();
}

// ---- the centre and moving the cursor back ------------------------------------------------

Task<void> RelativeMouseModel::updatePointerLockCenter() {
  std::weak_ptr<bool> alive = alive_;
  auto fail = [&](const std::string& why) {
    if (enabled_.get()) disableWithCleanup();
    throw std::runtime_error(why);
  };
  if (!d_.windowFrame) fail("no window");
  auto frame = co_await d_.windowFrame();
  if (alive.expired() || !*alive.lock()) co_return;
  if (!frame.ok() || !frame.value()) fail("no window");
  const Rect f = **frame;
  const double left = f.left, top = f.top, w = f.right - f.left, h = f.bottom - f.top;
  if (w <= 0 || h <= 0) fail("empty window frame");
  if (!imageSize_) fail("image size unknown");
  centerLocal_ = Point{imageSize_->w / 2, imageSize_->h / 2};
  auto view = d_.view ? d_.view() : std::nullopt;
  if (!view) {
    debugPrint("[RelMouse] No view available for coordinate calculation");
    fail("no view");
  }
  const Point frameCentre{left + w / 2, top + h / 2};
  if (regionTopLeftGlobal_ && view->ratio > 0) {
    const Point p{regionTopLeftGlobal_->x + centerLocal_->x, regionTopLeftGlobal_->y + centerLocal_->y};
    const double c = w > view->width ? (w - view->width) / 2 : 0;
    const double d = h - view->height > c ? h - view->height - c : 0;
    const Point candidate{left + c + p.x * view->ratio, top + d + p.y * view->ratio};
    const bool inside = candidate.x >= left && candidate.x <= left + w && candidate.y >= top && candidate.y <= top + h;
    centerGlobal_ = inside ? candidate : frameCentre;
  } else {
    centerGlobal_ = frameCentre;
  }
  co_return;
}

Task<bool> RelativeMouseModel::recenterMouse() {
  if (recentering_) co_return false;
  recentering_ = true;
  std::weak_ptr<bool> alive = alive_;
  auto gone = [&] { return alive.expired() || !*alive.lock(); };
  if (!enabled_.get() || !call(d_.pointerInside) || !centerGlobal_ || !d_.setCursorPosition) {
    recentering_ = false;
    co_return true;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!enabled_.get() || !call(d_.pointerInside) || !centerGlobal_) {
      recentering_ = false;
      co_return true;
    }
    auto moved = co_await d_.setCursorPosition(static_cast<int>(std::trunc(centerGlobal_->x)),
                                               static_cast<int>(std::trunc(centerGlobal_->y)));
    if (gone()) co_return false;
    if (moved.ok() && *moved) {
      skipNextDelta_ = true;
      recentering_ = false;
      co_return true;
    }
    if (attempt < 2) {
      (void)co_await delayFor(sched_, Millis(100));
      if (gone()) co_return false;
    }
  }
  recentering_ = false;
  disableWithCleanup();
  if (d_.toast) d_.toast("rel-mouse-lock-failed-tip");
  co_return false;
}

void RelativeMouseModel::recenterDetached() {
  std::weak_ptr<bool> alive = alive_;
  recenterMouse().then([this, alive](const Result<bool>& r) {
    if (r.ok()) return;
    debugPrint("[RelMouse] Unexpected error in _recenterMouse: " + r.error() + "\n" + currentStack());
    // A recentring that threw is over too: the next one may run.
    if (!alive.expired() && *alive.lock()) recentering_ = false;
  });
}

void RelativeMouseModel::ensurePointerLockEngaged() {
  if (enabled_.get() && d_.setPointerInside) d_.setPointerInside(true);
  if (centerLocal_ && centerGlobal_) return;
  std::weak_ptr<bool> alive = alive_;
  updatePointerLockCenter().then([this, alive](const Result<void>& r) {
    if (alive.expired() || !*alive.lock()) return;
    if (!r.ok()) {
      debugPrint("[RelMouse] updatePointerLockCenter failed: " + r.error() + "\n" + currentStack());
      if (enabled_.get()) disableWithCleanup();
      return;
    }
    recenterDetached();
  });
}

// ---- motion, buttons and keys ---------------------------------------------------------------

bool RelativeMouseModel::handleRelativeMouseMove(Point p) {
  if (!enabled_.get()) return false;
  ensurePointerLockEngaged();
  if (skipNextDelta_) {
    skipNextDelta_ = false;
    lastLocal_ = p;
    return true;
  }
  const auto prev = lastLocal_;
  lastLocal_ = p;
  if (nearEdge(p)) recenterDetached();
  if (!prev) return true;
  const double dx = p.x - prev->x, dy = p.y - prev->y;
  if (dx == 0 && dy == 0) return true;
  sendRelativeMouseMove(dx, dy);
  return true;
}

void RelativeMouseModel::sendRelativeMouseMove(double dx, double dy) {
  auto delta = acc_.add(dx, dy);
  if (!delta) return;
  pendingDx_ += delta->x;
  pendingDy_ += delta->y;
  if (flushTimer_ == 0) flushTimer_ = sched_.schedule(kFlushPeriod, [this] { flushPendingDelta(); });
}

void RelativeMouseModel::flushPendingDelta() {
  flushTimer_ = 0;
  if (pendingDx_ == 0 && pendingDy_ == 0) return;
  const int dx = std::exchange(pendingDx_, 0), dy = std::exchange(pendingDy_, 0);
  if (send({{"type", "move_relative"}, {"x", std::to_string(dx)}, {"y", std::to_string(dy)}}) && lastLocal_ &&
      nearEdge(*lastLocal_))
    recenterDetached();
}

Task<void> RelativeMouseModel::sendRelativeMouseButton(const std::string& type, int buttons) {
  if (!enabled_.get()) co_return;
  ensurePointerLockEngaged();
  std::string t = type == "mousedown" ? "down" : type == "mouseup" ? "up" : "";
  if (t.empty()) co_return;
  std::string name;
  switch (buttons) {
    case 1: name = "left"; break;
    case 2: name = "right"; break;
    case 4: name = "wheel"; break;
    case 8: name = "back"; break;
    case 16: name = "forward"; break;
    default: break;
  }
  if (name.empty()) co_return;
  send({{"type", t}, {"buttons", name}});
  co_return;
}

void RelativeMouseModel::updatePointerRegionTopLeftGlobal(Point position, Point localPosition) {
  regionTopLeftGlobal_ = Point{position.x - localPosition.x, position.y - localPosition.y};
}

void RelativeMouseModel::onEnterOrLeaveImage(bool entered) {
  if (!enabled_.get()) return;
  if (d_.setPointerInside) d_.setPointerInside(entered);
  if (!entered) return;
  std::weak_ptr<bool> alive = alive_;
  updatePointerLockCenter().then([this, alive](const Result<void>&) {
    if (!alive.expired() && *alive.lock()) recenterDetached();
  });
}

bool RelativeMouseModel::handleKeyEvent(bool press, bool release, bool isControl, bool isAlt, bool altHeld,
                                        bool ctrlHeld) {
  if (!call(d_.keyboardPerm) || call(d_.isCamera) || !enabled_.get()) {
    // The mode may have ended with the press of the chord: its release is
    // still swallowed.
    if (release && exitShortcutConsumed_) {
      exitShortcutConsumed_ = false;
      return true;
    }
    return false;
  }
  if (release && exitShortcutConsumed_) {
    exitShortcutConsumed_ = false;
    return true;
  }
  if (!press) return false;
  if ((isControl && altHeld) || (isAlt && ctrlHeld)) {
    setRelativeMouseMode(false);
    exitShortcutConsumed_ = true;
    return true;
  }
  return false;
}

void RelativeMouseModel::onWindowFocus() {
  if (!enabled_.get()) return;
  if (!imageSize_) {
    disableWithCleanup();
    return;
  }
  if (d_.setPointerInside) d_.setPointerInside(false);
  updatePointerLockCenter().detachLogged();
}

void RelativeMouseModel::onWindowBlur() {
  if (enabled_.get() && d_.setPointerInside) d_.setPointerInside(false);
}

void RelativeMouseModel::updateImageWidgetSize(Size size) {
  imageSize_ = size;
  if (enabled_.get()) centerLocal_ = Point{size.w / 2, size.h / 2};
}

// ---- following the window ------------------------------------------------------------------

void PointerLockRecentre::onWindowMoveOrResize() {
  if (!modeOn_ || !modeOn_()) return;
  cancel();
  timer_ = sched_.schedule(kDelay, [this] {
    timer_ = 0;
    if (modeOn_() && update_) update_();
  });
}

void PointerLockRecentre::cancel() {
  if (timer_ != 0) sched_.cancel(timer_);
  timer_ = 0;
}

}  // namespace app::models

// The canvas: where and how large the remote image is drawn in the view, its
// scroll state, and the mapping of view points to remote coordinates.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "models/common/debug_print.h"
#include "models/model.h"
#include "models/toolbar_custom_scale.h"

namespace app::models {

ScrollStyle scrollStyleFromString(const std::string& text) {
  if (text == "scrollbar") return ScrollStyle::scrollbar;
  if (text == "scrollauto") return ScrollStyle::scrollauto;
  if (text == "scrolledge") return ScrollStyle::scrolledge;
  throw std::invalid_argument("Unknown ScrollStyle string value: '" + text + "'");
}

const char* scrollStyleName(ScrollStyle s) {
  switch (s) {
    case ScrollStyle::scrollauto: return "scrollauto";
    case ScrollStyle::scrollbar: return "scrollbar";
    case ScrollStyle::scrolledge: return "scrolledge";
  }
  return "scrollauto";
}

double ViewStyle::scale() const {
  if (style == kViewStyleAdaptive && width > 0 && height > 0 && displayWidth > 0 && displayHeight > 0) {
    return std::min(width / static_cast<double>(displayWidth), height / static_cast<double>(displayHeight));
  }
  return 1.0;
}

bool ViewStyle::operator==(const ViewStyle& o) const {
  return style == o.style && std::llround(width * 100) == std::llround(o.width * 100) &&
         std::llround(height * 100) == std::llround(o.height * 100) && displayWidth == o.displayWidth &&
         displayHeight == o.displayHeight;
}

CanvasModel::CanvasModel(std::weak_ptr<FFI> parent) : parent_(std::move(parent)) {
  if (auto p = parent_.lock()) sessionId_ = p->sessionId();
}

void CanvasModel::setViewSize(double width, double height, double devicePixelRatio) {
  viewWidth_ = width;
  viewHeight_ = height;
  devicePixelRatio_ = devicePixelRatio;
}

void CanvasModel::setScrollPercent(double x, double y) {
  auto finite = [](double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; };
  scrollX_ = finite(x);
  scrollY_ = finite(y);
  applyScrollToOffset();
  notifyListeners();
}

void CanvasModel::applyScrollToOffset() {
  // A view larger than the image keeps it centred; on an axis where the
  // image overflows, the scroll position picks the part shown (never past
  // its end).
  const double dw = getDisplayWidth() * scale_, dh = getDisplayHeight() * scale_;
  if (dw > viewWidth_ && dw > 0) {
    scrollX_ = std::min(scrollX_, (dw - viewWidth_) / dw);
    x_ = -dw * scrollX_;
  } else {
    scrollX_ = 0;  // nothing of it lies before the view
  }
  if (dh > viewHeight_ && dh > 0) {
    scrollY_ = std::min(scrollY_, (dh - viewHeight_) / dh);
    y_ = -dh * scrollY_;
  } else {
    scrollY_ = 0;
  }
}

CanvasModel::ScrollInfo CanvasModel::scrollInfo() const {
  ScrollInfo i;
  const double dw = getDisplayWidth() * scale_, dh = getDisplayHeight() * scale_;
  i.maxX = std::max(0.0, dw - viewWidth_);
  i.maxY = std::max(0.0, dh - viewHeight_);
  i.posX = std::clamp(dw * scrollX_, 0.0, i.maxX);
  i.posY = std::clamp(dh * scrollY_, 0.0, i.maxY);
  return i;
}

void CanvasModel::performEdgeScroll(double dx, double dy) {
  const ScrollInfo i = scrollInfo();
  const double tx = std::clamp(i.posX + dx, 0.0, i.maxX), ty = std::clamp(i.posY + dy, 0.0, i.maxY);
  const double dw = getDisplayWidth() * scale_, dh = getDisplayHeight() * scale_;
  setScrollPercent(dw > 0 ? tx / dw : 0.0, dh > 0 ? ty / dh : 0.0);
}

void CanvasModel::setEdgeScrollArmed(bool entered) {
  edgeScrollState_ = entered ? EdgeScrollState::armed : EdgeScrollState::inactive;
  if (!entered) stopEdgeScrollTimer();
}

Task<void> CanvasModel::edgeScrollMouse(double x, double y) {
  if (edgeScrollState_ == EdgeScrollState::inactive || viewWidth_ <= 0 || viewHeight_ <= 0) co_return;
  const ScrollInfo info = scrollInfo();
  if (info.maxX <= 0 && info.maxY <= 0) co_return;  // nothing to scroll
  const double t = static_cast<double>(edgeScrollEdgeThickness_);
  if (edgeScrollState_ == EdgeScrollState::armed) {
    // Entering straight into a band scrolls only once the pointer has been
    // in the inner part.
    if (!(x >= t && x < viewWidth_ - t && y >= t && y < viewHeight_ - t)) co_return;
    edgeScrollState_ = EdgeScrollState::active;
  }
  double dx = x < t ? x - t : (x >= viewWidth_ - t ? x - (viewWidth_ - t) : 0);
  double dy = y < t ? y - t : (y >= viewHeight_ - t ? y - (viewHeight_ - t) : 0);
  dx = std::clamp(dx, -info.posX, info.maxX - info.posX);
  dy = std::clamp(dy, -info.posY, info.maxY - info.posY);
  if (dx == 0 && dy == 0) {
    stopEdgeScrollTimer();
    co_return;
  }
  const auto away = [](double v) { return v == 0 ? 0.0 : std::round(v + (v > 0 ? 0.5 : -0.5)); };
  if (bumpMouseWorks_) {
    auto p = parent_.lock();
    if (!p) co_return;
    std::weak_ptr<FFI> weak = p;
    auto bumped = co_await p->ui().bumpMouse(-away(dx), -away(dy));
    if (weak.expired()) co_return;
    if (bumped && *bumped) {
      performEdgeScroll(dx, dy);
      co_return;
    }
    // The local pointer cannot be pushed back here (not X11): by timer from
    // now on.
    bumpMouseWorks_ = false;
  }
  startEdgeScrollTimer(dx, dy);
}

void CanvasModel::startEdgeScrollTimer(double vx, double vy) {
  edgeScrollVx_ = vx;
  edgeScrollVy_ = vy;
  if (edgeScrollTimerOn_) return;
  auto p = parent_.lock();
  if (!p || !p->env().sched) return;
  edgeScrollTimerOn_ = true;
  Scheduler* sched = p->env().sched;
  edgeScrollLastMs_.reset();
  const std::weak_ptr<FFI> weak = parent_;
  // A tenth of the vector per 60 Hz frame, by the time that really passed.
  edgeScrollTimer_ = Timer(*sched, sched->schedule(
                                       Millis(16),
                                       [this, weak, sched] {
                                         if (!weak.lock()) return;
                                         const std::int64_t now = sched->monotonic_ms();
                                         if (edgeScrollLastMs_) {
                                           const double k = static_cast<double>(now - *edgeScrollLastMs_) * 0.1 /
                                                            (1000.0 / 60.0);
                                           performEdgeScroll(edgeScrollVx_ * k, edgeScrollVy_ * k);
                                         }
                                         edgeScrollLastMs_ = now;
                                       },
                                       true));
}

void CanvasModel::update(double x, double y, double scale) {
  x_ = x;
  y_ = y;
  scale_ = scale;
  notifyListeners();
}

void CanvasModel::clear() {
  x_ = 0.0;
  y_ = 0.0;
  scale_ = 1.0;
  lastViewStyle_ = ViewStyle{};
}

Rect CanvasModel::displayRect() const {
  if (auto p = parent_.lock()) {
    if (const auto& r = p->ffiModel().rect()) return *r;
  }
  return Rect{0, 0, 1080, 720};
}

double CanvasModel::getDisplayWidth() const { return displayRect().width(); }
double CanvasModel::getDisplayHeight() const { return displayRect().height(); }

void CanvasModel::resetCanvasOffset(double displayWidth, double displayHeight) {
  x_ = (viewWidth_ - displayWidth * scale_) / 2;
  y_ = (viewHeight_ - displayHeight * scale_) / 2;
  imageOverflow_.set(x_ < 0 || y_ < 0);
}

Task<void> CanvasModel::updateViewStyle(bool refreshMousePos) {
  auto p = parent_.lock();
  if (!p) co_return;
  std::weak_ptr<FFI> weak = p;
  auto style = co_await p->env().core->sessionGetViewStyle(sessionId_);
  if (weak.expired()) co_return;
  const std::string s = (style && style->has_value()) ? **style : "";
  const double dw = getDisplayWidth(), dh = getDisplayHeight();
  ViewStyle vs{s, viewWidth_, viewHeight_, static_cast<std::int64_t>(dw), static_cast<std::int64_t>(dh)};
  const bool changed = !(vs == lastViewStyle_);
  const double ratio = devicePixelRatio_ > 0 && std::isfinite(devicePixelRatio_) ? devicePixelRatio_ : 1.0;
  double scale = vs.scale();
  if (s == kViewStyleCustom) {
    // The session's own zoom, read each time: the control may have stored a
    // new percent without anything else changing.
    auto pct = co_await p->env().core->sessionGetUiOption(sessionId_, kCustomScalePercentOption);
    if (weak.expired()) co_return;
    if (pct) {
      scale = percentToScale(parseCustomScalePercent(*pct));
    } else {
      debugPrint("Error in getSessionCustomScale: " + pct.error());
      scale = 1.0;
    }
    scale /= ratio;
  } else if (s == kViewStyleOriginal) {
    // One remote pixel per physical pixel of the screen.
    scale /= ratio;
  }
  scale_ = scale;
  lastViewStyle_ = vs;
  resetCanvasOffset(dw, dh);
  if (scrollStyle_ != ScrollStyle::scrollauto) {
    // The image moved under the scroll position: start again from the top left.
    if (changed) {
      scrollX_ = 0.0;
      scrollY_ = 0.0;
    }
    applyScrollToOffset();
  }
  notifyListeners();
  if (refreshMousePos)
    if (auto* in = p->inputModel()) in->refreshMousePos();
}

Task<void> CanvasModel::updateScrollStyle() {
  auto p = parent_.lock();
  if (!p) co_return;
  auto r = co_await p->env().core->sessionGetScrollStyle(sessionId_);
  ScrollStyle style = ScrollStyle::scrollauto;
  if (r && r->has_value()) {
    try {
      style = scrollStyleFromString(**r);
    } catch (const std::invalid_argument& e) {
      // A stored value this version does not know must not blank the view.
      debugPrint(std::string(e.what()) + ", using scrollauto");
    }
  }
  scrollStyle_ = style;
  if (style != ScrollStyle::scrollauto) setScrollPercent(scrollX_, scrollY_);
  notifyListeners();
}

void CanvasModel::tryUpdateScrollStyle(std::int64_t delayMs) {
  auto p = parent_.lock();
  if (!p) return;
  const std::weak_ptr<FFI> weak = parent_;
  scrollStyleTimer_ = Timer(*p->env().sched, p->env().sched->schedule(Millis(delayMs), [this, weak] {
    if (weak.lock()) updateScrollStyle().detachLogged();
  }));
}

void CanvasModel::resetOffset() {
  resetCanvasOffset(getDisplayWidth(), getDisplayHeight());
  notifyListeners();
}

void CanvasModel::activateLocalCursor() {
  auto p = parent_.lock();
  if (p && p->env().states) shared_state::RemoteCursorMovedState.trySet(*p->env().states, id, false);
}

Task<void> CanvasModel::initializeEdgeScrollEdgeThickness() {
  auto p = parent_.lock();
  if (!p) co_return;
  auto r = co_await p->env().core->sessionGetEdgeScrollEdgeThickness(sessionId_);
  if (r && r->has_value()) edgeScrollEdgeThickness_ = **r;
}

Task<void> CanvasModel::storeCanvas(std::int64_t currentDisplay, double xCursor, double yCursor) {
  auto p = parent_.lock();
  if (!p) co_return;
  nlohmann::ordered_json j;
  j["xCursor"] = xCursor;
  j["yCursor"] = yCursor;
  j["xCanvas"] = x_;
  j["yCanvas"] = y_;
  j["scale"] = scale_;
  j["currentDisplay"] = currentDisplay;
  (void)co_await p->env().core->sessionSetUiOption(sessionId_, "canvas", j.dump());
}

std::optional<std::pair<double, double>> CanvasModel::viewToRemote(double vx, double vy) const {
  const Rect r = displayRect();
  const double lx = (vx - x_) / scale_, ly = (vy - y_) / scale_;
  if (lx < 0 || ly < 0 || lx >= r.width() || ly >= r.height()) return std::nullopt;
  return std::make_pair(r.left + lx, r.top + ly);
}

std::pair<double, double> CanvasModel::remoteToView(double rx, double ry) const {
  const Rect r = displayRect();
  return {x_ + (rx - r.left) * scale_, y_ + (ry - r.top) * scale_};
}

std::pair<double, double> CanvasModel::viewToRemoteClamped(double vx, double vy) const {
  const Rect r = displayRect();
  const double lx = std::clamp((vx - x_) / scale_, 0.0, std::max(0.0, r.width() - 1));
  const double ly = std::clamp((vy - y_) / scale_, 0.0, std::max(0.0, r.height() - 1));
  return {r.left + lx, r.top + ly};
}

}  // namespace app::models

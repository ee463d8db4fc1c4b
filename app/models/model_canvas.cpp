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
  // The scrolled-off part as a share of the whole scaled image, which is how
  // the pointer is mapped under scroll bars: at most what leaves the view
  // filled. A view larger than the image keeps it centred and unscrolled.
  const double dw = getDisplayWidth() * scale_, dh = getDisplayHeight() * scale_;
  const auto share = [](double v, double image, double view) {
    if (!std::isfinite(v) || !(image > 0)) return 0.0;
    return std::clamp(v, 0.0, image > view ? (image - view) / image : 0.0);
  };
  scrollX_ = share(x, dw, viewWidth_);
  scrollY_ = share(y, dh, viewHeight_);
  if (dw > viewWidth_) x_ = -dw * scrollX_;
  if (dh > viewHeight_) y_ = -dh * scrollY_;
  notifyListeners();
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

Task<void> CanvasModel::updateViewStyle(bool /*refreshMousePos*/) {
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
  if (changed && scrollStyle_ != ScrollStyle::scrollauto) {
    // The image moved under the scroll bars: start again from the top left.
    scrollX_ = 0.0;
    scrollY_ = 0.0;
  }
  notifyListeners();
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

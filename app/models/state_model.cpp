#include "models/state_model.h"

#include <sstream>

#include "models/common.h"
#include "models/common/debug_print.h"

namespace app::models {

namespace {

constexpr double kResizeEdge = 5.0;

// A width as the log shows it: "5.0", "0.0".
std::string number_text(double v) {
  std::ostringstream s;
  s << v;
  std::string t = s.str();
  if (t.find_first_of(".einn") == std::string::npos) t += ".0";
  return t;
}

}  // namespace

StateGlobal::StateGlobal(bool windowResizable)
    : windowResizable_(windowResizable),
      resizeEdgeSize_(windowResizable ? kResizeEdge : 0.0),
      windowBorderWidth_(kWindowBorderWidth) {}

void StateGlobal::setResizable(bool resizable) {
  windowResizable_ = resizable;
  refreshResizeEdgeSize();
}

double StateGlobal::refreshResizeEdgeSize() {
  double edge = 0.0;
  if (!fullscreen_.get() && !isMaximized_.get() && windowResizable_) edge = kResizeEdge;
  resizeEdgeSize_.set(edge);
  return edge;
}

void StateGlobal::setFullscreen(bool value, bool procWnd) {
  if (value == fullscreen_.get()) return;
  fullscreen_.set(value);
  showTabBar_.set(!value);
  procFullscreenNative(procWnd);
}

void StateGlobal::procFullscreenNative(bool procWnd) {
  refreshResizeEdgeSize();
  debugPrint("fullscreen: " + std::string(fullscreen_.get() ? "true" : "false") +
             ", resizeEdgeSize: " + number_text(resizeEdgeSize_.get()));
  windowBorderWidth_.set(fullscreen_.get() ? 0.0 : kWindowBorderWidth);
  if (procWnd && nativeWindow_) nativeWindow_->setFullscreen(windowId_, fullscreen_.get());
}

void StateGlobal::setMaximized(bool value) {
  if (fullscreen_.get()) return;
  if (value != isMaximized_.get()) {
    isMaximized_.set(value);
    refreshResizeEdgeSize();
  }
  windowBorderWidth_.set(value ? 0.0 : kWindowBorderWidth);
}

void StateGlobal::setLastResolutionGroupValue(const std::string& peerId, int display,
                                              std::optional<std::string> value) {
  lastResolutionGroupValues_[peerId][display] = std::move(value);
}

void StateGlobal::resetLastResolutionGroupValues(const std::string& peerId) {
  lastResolutionGroupValues_[peerId].clear();
}

std::optional<std::string> StateGlobal::getLastResolutionGroupValue(const std::string& peerId, int display) const {
  const auto peer = lastResolutionGroupValues_.find(peerId);
  if (peer == lastResolutionGroupValues_.end()) return std::nullopt;
  const auto it = peer->second.find(display);
  if (it == peer->second.end()) return std::nullopt;
  return it->second;
}

std::string StateGlobal::getInputSource(bool force) {
  if (!inputSource_.empty() && !force) return inputSource_;
  if (!core_) return inputSource_;
  const auto source = core_->mainGetInputSource();
  if (!source) {
    debugPrint("Failed to get the input source: " + source.error());
    return inputSource_;
  }
  inputSource_ = *source;
  return inputSource_;
}

Task<void> StateGlobal::setInputSource(std::string sessionId, std::string value) {
  if (!core_) co_return;
  CoreApi& core = *core_;
  const std::weak_ptr<bool> alive = alive_;
  const auto set = co_await core.mainSetInputSource(sessionId, value);
  if (!set) debugPrint("Failed to set the input source: " + set.error());
  // The window may have closed while the core was busy.
  if (alive.expired()) co_return;
  const auto source = core.mainGetInputSource();
  if (source) {
    inputSource_ = *source;
  } else {
    debugPrint("Failed to get the input source: " + source.error());
  }
}

}  // namespace app::models

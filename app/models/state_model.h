// The state of one window that many of its views follow: full screen,
// maximized and minimized, the resize edges and border of the frameless
// window, focus, whether the tab strip is shown, the host service status of
// the main window, and a few per-peer choices of the session windows. One per
// engine (windows do not share it); touched only on the engine's loop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "models/core_api.h"
#include "models/common/observable.h"
#include "models/common/task.h"
#include "models/native_fullscreen.h"

namespace app::models {

enum class SvcStatus { notReady, connecting, ready };

class StateGlobal {
 public:
  // Session windows never set the resizable flag, so it starts true: a
  // session window can be resized from its edges.
  explicit StateGlobal(bool windowResizable = true);
  StateGlobal(const StateGlobal&) = delete;
  StateGlobal& operator=(const StateGlobal&) = delete;

  // What it needs of its engine: the core (for the input source) and the
  // native window that follows full screen (the window's manager attaches
  // its window platform for as long as it lives).
  void setCore(CoreApi* core) { core_ = core; }
  void setNativeWindow(NativeFullscreen* window) { nativeWindow_ = window; }

  // -1 until the entry of a sub-window sets it.
  std::int64_t windowId() const { return windowId_; }
  void setWindowId(std::int64_t id) { windowId_ = id; }

  // Changed only through setFullscreen / setMaximized.
  const Observable<bool>& fullscreen() const { return fullscreen_; }
  const Observable<bool>& isMaximized() const { return isMaximized_; }
  const Observable<bool>& showTabBar() const { return showTabBar_; }
  const Observable<double>& windowBorderWidth() const { return windowBorderWidth_; }

  bool isMinimized() const { return isMinimized_; }
  void setMinimized(bool v) { isMinimized_ = v; }

  // Written by the views that own the fact.
  Observable<double>& resizeEdgeSize() { return resizeEdgeSize_; }
  Observable<SvcStatus>& svcStatus() { return svcStatus_; }
  Observable<std::int64_t>& videoConnCount() { return videoConnCount_; }
  Observable<bool>& isFocused() { return isFocused_; }
  Observable<bool>& portraitLayout() { return portraitLayout_; }
  Observable<std::map<std::string, bool>>& relativeMouseModeState() { return relativeMouseModeState_; }
  const Observable<double>& resizeEdgeSize() const { return resizeEdgeSize_; }
  const Observable<SvcStatus>& svcStatus() const { return svcStatus_; }
  const Observable<std::int64_t>& videoConnCount() const { return videoConnCount_; }
  const Observable<bool>& isFocused() const { return isFocused_; }
  const Observable<bool>& portraitLayout() const { return portraitLayout_; }
  const Observable<std::map<std::string, bool>>& relativeMouseModeState() const { return relativeMouseModeState_; }

  // Counts the times the window's texts were to be read again (a change of
  // language rebuilds the window): the views it keeps across a rebuild, a
  // session's toolbar and the window's title, follow it.
  const Observable<std::uint64_t>& textsRevision() const { return textsRevision_; }
  void textsChanged() { textsRevision_.set(textsRevision_.get() + 1); }

  // The window offers resize edges (the entry's setResizable).
  bool windowResizable() const { return windowResizable_; }
  void setResizable(bool resizable);

  // Nothing when unchanged; else stores it, shows the tab strip only out of
  // full screen, recomputes the edge and border and (with procWnd) asks the
  // native window to follow. Pass procWnd false when the native window has
  // already changed.
  void setFullscreen(bool value, bool procWnd = true);
  void procFullscreenNative(bool procWnd);
  // Ignored in full screen; the border follows the value even when the
  // maximized flag did not change.
  void setMaximized(bool value);
  // 0 in full screen or maximized, else 5 when resizable, else 0.
  double refreshResizeEdgeSize();

  // Height of the tab strip: 0 in full screen, else 28.
  double tabBarHeight() const { return fullscreen_.get() ? 0.0 : 28.0; }

  // The resolution last chosen per peer and display; none for "nothing".
  void setLastResolutionGroupValue(const std::string& peerId, int display, std::optional<std::string> value);
  void resetLastResolutionGroupValues(const std::string& peerId);
  std::optional<std::string> getLastResolutionGroupValue(const std::string& peerId, int display) const;

  // The keyboard input source: the cached one unless empty or forced, else
  // read from the core and cached. Empty when the core cannot answer.
  const std::string& inputSource() const { return inputSource_; }
  std::string getInputSource(bool force = false);
  // Selects the source for a session, then caches what the core reports.
  Task<void> setInputSource(std::string sessionId, std::string value);

 private:
  CoreApi* core_ = nullptr;
  NativeFullscreen* nativeWindow_ = nullptr;
  std::int64_t windowId_ = -1;
  bool windowResizable_;
  Observable<bool> fullscreen_{false};
  bool isMinimized_ = false;
  Observable<bool> isMaximized_{false};
  Observable<bool> showTabBar_{true};
  Observable<double> resizeEdgeSize_;
  Observable<double> windowBorderWidth_;
  Observable<SvcStatus> svcStatus_{SvcStatus::notReady};
  Observable<std::int64_t> videoConnCount_{0};
  Observable<bool> isFocused_{false};
  Observable<bool> portraitLayout_{false};
  Observable<std::uint64_t> textsRevision_{0};
  std::string inputSource_;
  Observable<std::map<std::string, bool>> relativeMouseModeState_;
  std::map<std::string, std::map<int, std::optional<std::string>>> lastResolutionGroupValues_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::models

// The shell of a window of session tabs (file transfer, terminal, port
// forward): the window's tab controller, the sessions' shared state and core
// calls, its requests to the API server, the close of a tab after the
// current event and of the window with its last tab, and how the window
// leaves and comes forward. Each window's state derives from it and adds
// its pages.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "models/common/scheduler.h"
#include "models/common/shared_state.h"
#include "models/model.h"
#include "models/session_calls_bridge.h"
#include "models/tab_controller.h"
#include "models/http_service.h"
#include "models/common.h"

namespace app::models {
class PlatformFFI;
class StateGlobal;
}  // namespace app::models

namespace app::desktop {

class SessionTabWindow {
 public:
  SessionTabWindow(const SessionTabWindow&) = delete;
  SessionTabWindow& operator=(const SessionTabWindow&) = delete;

  models::DesktopTabController& controller() { return *controller_; }
  std::shared_ptr<models::DesktopTabController> controllerPtr() { return controller_; }

  // Title setter of the window (the multi-window layer by default).
  std::function<void(const std::string&)> setTitle;
  // The window's title for a peer's tab: the peer's tab label and the
  // window's name, as the window manager words them (engineWindowTitles).
  std::function<std::optional<std::string>(const std::string& peerId)> titleFor;
  // Runs the selection hook again for the selected tab: the window's
  // manager, which names the window, comes up after the first tab.
  void reselect();
  // How the window leaves and comes forward through its manager (so the
  // main window hands the next session to a window that is there); unset:
  // closed for good, or shown and focused directly.
  std::function<void()> closeWindow, onTop;
  // The window's keep-awake bookkeeping, whose keys its session pages hold.
  const WakelockManager& wakelock() const { return *wakelock_; }

 protected:
  SessionTabWindow(std::int64_t windowId, models::DesktopTabType type, models::PlatformFFI& ffi,
                   models::StateGlobal& state, std::shared_ptr<Scheduler> sched);
  ~SessionTabWindow();

  // What a session of this window is made with: the window's core calls,
  // scheduler, shared states and API requests.
  models::SessionEnv sessionEnv();
  // Titles the window for the tab of `peerId`; `fallback` while no window
  // manager can name it.
  void titleByPeer(const std::string& peerId, const std::string& fallback);
  // Closes tab `key` once the current event is handled.
  void closeTabLater(const std::string& key);
  // Whether tab `key` is there and not about to close.
  bool tabLive(const std::string& key) const { return controller_->widget(key) && !closeTimers_.contains(key); }
  // After a tab went: the window goes once its last tab has.
  void closeWindowWhenEmpty();
  // Every tab goes at once, without the removal handler; a window's state
  // calls it first in its destructor, while its pages' collaborators live.
  void clearTabs();

  std::int64_t windowId_;
  models::PlatformFFI& ffi_;
  models::StateGlobal& state_;
  std::shared_ptr<Scheduler> schedHolder_;
  // The window's requests to the API server.
  std::shared_ptr<http::HttpService> http_;
  Scheduler& sched_;
  std::shared_ptr<models::BridgeSessionCalls> sessionCalls_;
  std::shared_ptr<WakelockManager> wakelock_;
  SharedStates states_;
  ConnectionTypeStates connTypes_;
  std::shared_ptr<models::DesktopTabController> controller_;
  std::map<std::string, Timer> closeTimers_;
  Timer windowCloseTimer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::desktop

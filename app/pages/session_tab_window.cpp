#include "pages/session_tab_window.h"

#include "pages/engine_window.h"
#include "models/core_api_bridge.h"
#include "models/state_model.h"
#include "widgets/keep_awake.h"

namespace app::desktop {

SessionTabWindow::SessionTabWindow(std::int64_t windowId, models::DesktopTabType type, models::PlatformFFI& ffi,
                                   models::StateGlobal& state, std::shared_ptr<Scheduler> sched)
    : windowId_(windowId),
      ffi_(ffi),
      state_(state),
      schedHolder_(sched),
      http_(http::makeHttpService(std::make_shared<models::BridgeCoreApi>(ffi), sched)),
      sched_(*sched),
      sessionCalls_(std::make_shared<models::BridgeSessionCalls>(ffi)),
      wakelock_(windowWakelock(sessionCalls_)),
      controller_(makeWindowTabController(type, sched)) {
  state_.setWindowId(windowId);
  setTitle = windowTitleSetter(windowId);
}

SessionTabWindow::~SessionTabWindow() = default;

void SessionTabWindow::reselect() {
  const auto& st = controller_->state();
  if (!controller_->onSelected || st.selected < 0 || st.selected >= static_cast<int>(st.tabs.size())) return;
  controller_->onSelected(st.tabs[static_cast<std::size_t>(st.selected)].key);
}

void SessionTabWindow::titleByPeer(const std::string& peerId, const std::string& fallback) {
  if (!setTitle) return;
  const std::optional<std::string> title = titleFor ? titleFor(peerId) : std::nullopt;
  setTitle(title ? *title : fallback);
}

models::SessionEnv SessionTabWindow::sessionEnv() {
  models::SessionEnv env;
  env.core = sessionCalls_.get();
  env.frames = sessionCalls_.get();
  env.coreOwner = sessionCalls_;
  env.sched = &sched_;
  env.states = &states_;
  env.connTypes = &connTypes_;
  env.stateGlobal = &state_;
  env.http = http_;
  return env;
}

void SessionTabWindow::closeTabLater(const std::string& key) {
  closeTabAfterEvent(sched_, *controller_, closeTimers_, key);
}

void SessionTabWindow::closeWindowWhenEmpty() {
  desktop::closeWindowWhenEmpty(windowCloseTimer_, sched_, *controller_, windowId_, closeWindow);
}

void SessionTabWindow::clearTabs() {
  *alive_ = false;
  controller_->onRemoved = nullptr;
  controller_->onSelected = nullptr;
  controller_->clear();
}

}  // namespace app::desktop

// The port-forward window: one tab per peer, each a port-forward page. Other
// windows reach it through window calls: "new_port_forward" adds a tab (or
// only raises the window when the peer has one), "onDestroy" removes every
// tab. The window goes with its last tab.
#pragma once

#include <gtkmm/widget.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "utils/http_service.h"
#include "common/scheduler.h"
#include "common/shared_state.h"
#include "desktop/pages/port_forward_page.h"
#include "models/session_calls_bridge.h"
#include "models/tab_controller.h"
#include "models/core_api_bridge.h"

namespace host {
class Engine;
}

namespace app::models {
class PlatformFFI;
class StateGlobal;
}  // namespace app::models

namespace app::desktop {

class PortForwardTabState {
 public:
  PortForwardTabState(std::int64_t windowId, bool isRdp, models::PlatformFFI& ffi, models::StateGlobal& state,
                      std::shared_ptr<Scheduler> sched);
  ~PortForwardTabState();

  models::DesktopTabController& controller() { return *controller_; }
  std::shared_ptr<models::DesktopTabController> controllerPtr() { return controller_; }
  Status newPortForward(const nlohmann::json& args, std::optional<bool> isRdp = std::nullopt);
  PortForwardPage* page(const std::string& key) const;
  void handleWindowCall(const std::string& method, const std::string& arg);
  bool handleWindowCloseButton();
  std::function<void(const std::string&)> setTitle;
  std::function<void()> closeWindow, onTop;

 private:
  void closeTabLater(const std::string& key);

  std::int64_t windowId_;
  bool isRdp_;
  models::PlatformFFI& ffi_;
  models::StateGlobal& state_;
  std::shared_ptr<Scheduler> schedHolder_;
  // The window's requests to the API server.
  std::shared_ptr<http::HttpService> http_;
  Scheduler& sched_;
  std::shared_ptr<models::BridgeSessionCalls> sessionCalls_;
  models::BridgeCoreApi calls_;
  SharedStates states_;
  ConnectionTypeStates connTypes_;
  std::shared_ptr<models::DesktopTabController> controller_;
  std::map<std::string, Timer> closeTimers_;
  Timer windowCloseTimer_;
};

std::function<Gtk::Widget*()> portForwardTabPageBuilder(host::Engine& engine, models::PlatformFFI& ffi,
                                                        const nlohmann::json& startArgument);
void takePortForwardWindowCalls(host::Engine& engine, std::function<void()> reload);

}  // namespace app::desktop

// The port-forward window: one tab per peer, each a port-forward page. Other
// windows reach it through window calls: "new_port_forward" adds a tab (or
// only raises the window when the peer has one), "onDestroy" removes every
// tab. The window goes with its last tab.
#pragma once

#include <gtkmm/widget.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

#include "pages/port_forward_page.h"
#include "pages/session_tab_window.h"
#include "models/core_api_bridge.h"

namespace host {
class Engine;
}

namespace app::desktop {

class PortForwardTabState : public SessionTabWindow {
 public:
  PortForwardTabState(std::int64_t windowId, bool isRdp, models::PlatformFFI& ffi, models::StateGlobal& state,
                      std::shared_ptr<Scheduler> sched);
  ~PortForwardTabState();

  Status newPortForward(const nlohmann::json& args, std::optional<bool> isRdp = std::nullopt);
  PortForwardPage* page(const std::string& key) const;
  void handleWindowCall(const std::string& method, const std::string& arg);
  bool handleWindowCloseButton();

 private:
  bool isRdp_;
  models::BridgeCoreApi calls_;
};

std::function<Gtk::Widget*()> portForwardTabPageBuilder(host::Engine& engine, models::PlatformFFI& ffi,
                                                        const nlohmann::json& startArgument);
void takePortForwardWindowCalls(host::Engine& engine, std::function<void()> reload);

}  // namespace app::desktop

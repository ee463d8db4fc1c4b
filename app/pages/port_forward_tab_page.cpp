#include "pages/port_forward_tab_page.h"

#include "models/core_api_bridge.h"
#include "models/common/debug_print.h"
#include "widgets/dialog.h"
#include "pages/engine_window.h"
#include "pages/peer_login.h"
#include "widgets/tabbar_widget.h"
#include "host/engine.h"
#include "host/window_host.h"
#include "models/model.h"
#include "models/platform_model.h"
#include "models/state_model.h"
#include "models/multi_window_manager.h"

namespace app::desktop {

PortForwardTabState::PortForwardTabState(std::int64_t windowId, bool isRdp, models::PlatformFFI& ffi,
                                         models::StateGlobal& state, std::shared_ptr<Scheduler> sched)
    : SessionTabWindow(windowId, models::DesktopTabType::portForward, ffi, state, std::move(sched)),
      isRdp_(isRdp),
      calls_(ffi) {
  controller_->onSelected = [this](const std::string& key) { titleByPeer(key, "Port Forward - " + key); };
  controller_->onRemoved = [this](int, const std::string& key) {
    connTypes_.remove(key);
    closeWindowWhenEmpty();
  };
}

PortForwardTabState::~PortForwardTabState() { clearTabs(); }

PortForwardPage* PortForwardTabState::page(const std::string& key) const {
  return dynamic_cast<PortForwardPage*>(controller_->widget(key).get());
}

Status PortForwardTabState::newPortForward(const nlohmann::json& j, std::optional<bool> isRdp) {
  if (!j.is_object()) return Err("port forward arguments are not an object");
  const auto id = argText(j, "id");
  if (!id || id->empty()) return Err("no peer id");
  if (controller_->widget(*id)) {
    debugPrint("port forward " + *id + " exists");
    return {};
  }
  PortForwardPage::Args a;
  a.id = *id;
  a.isRdp = isRdp.value_or(isRdp_);
  readPeerLogin(j, a);
  const std::string key = *id;
  connTypes_.init(key);
  models::SessionEnv env = sessionEnv();
  auto page = std::make_shared<PortForwardPage>(std::move(a), env, ffi_, calls_, [this, key] { closeTabLater(key); });
  models::TabInfo tab;
  tab.key = key;
  tab.label = key;
  tab.selectedIcon = "forward";
  tab.unselectedIcon = "forward";
  tab.closable = true;
  tab.onTabCloseButton = [this, key] { controller_->closeBy(key); };
  tab.page = page;
  controller_->add(std::move(tab));
  titleByPeer(key, "Port Forward - " + key);
  return {};
}

void PortForwardTabState::handleWindowCall(const std::string& method, const std::string& arg) {
  debugPrint("[Port Forward] call " + method + " with args " + arg + " from window " + std::to_string(windowId_));
  if (method == "new_port_forward") {
    const auto j = nlohmann::json::parse(arg, nullptr, false);
    if (onTop) onTop();
    const auto rdp = j.is_object() ? argFlag(j, "isRDP") : std::nullopt;
    if (auto st = newPortForward(j, rdp.value_or(false)); !st) debugPrint("new_port_forward: " + st.error());
  } else if (method == "onDestroy") {
    controller_->clear();
  }
}

bool PortForwardTabState::handleWindowCloseButton() {
  controller_->clear();
  return true;
}

namespace {

struct PortForwardWindow {
  std::shared_ptr<Scheduler> sched;
  std::unique_ptr<PortForwardTabState> state;
};

}  // namespace

std::function<Gtk::Widget*()> portForwardTabPageBuilder(host::Engine& engine, models::PlatformFFI& ffi,
                                                        const nlohmann::json& startArgument) {
  return [&engine, &ffi, startArgument]() -> Gtk::Widget* {
    auto& w = engine.app_state<PortForwardWindow>();
    auto& state = engine.app_state<models::StateGlobal>();
    const std::int64_t id = engine.window_id();
    if (!w.state) {
      w.sched = std::make_shared<GlibScheduler>();
      const bool isRdp = startArgument.is_object() && startArgument.value("isRDP", false);
      w.state = std::make_unique<PortForwardTabState>(id, isRdp, ffi, state, w.sched);
      w.state->closeWindow = engineWindowCloser(engine, id);
      w.state->onTop = engineWindowRaiser(engine, id);
      w.state->titleFor = engineWindowTitles(engine, models::WindowType::PortForward);
      if (auto st = w.state->newPortForward(startArgument); !st) debugPrint("port forward window start: " + st.error());
    }
    PortForwardTabState* s = w.state.get();
    DesktopTabOptions o;
    o.tail = makeAddButton([] { host::WindowHost::instance().focus(0); });
    o.labelGetter = sessionTabLabelGetter(ffi);
    o.onWindowCloseButton = [s]() -> Task<std::optional<bool>> {
      return Task<std::optional<bool>>::ready(std::optional<bool>(s->handleWindowCloseButton()));
    };
    TabBarEnv env = engineTabBarEnv(engine, id, ffi);
    return Gtk::manage(new DesktopTab(s->controllerPtr(), std::move(o), std::move(env)));
  };
}

void takePortForwardWindowCalls(host::Engine& engine, std::function<void()> reload) {
  PortForwardTabState* s = engine.app_state<PortForwardWindow>().state.get();
  if (!s) return;
  s->reselect();  // the manager that names the window is up now
  takeEngineWindowCalls(engine, std::move(reload),
                        [s](const std::string& method, const std::string& arg, std::int64_t) {
                          s->handleWindowCall(method, arg);
                        });
}

}  // namespace app::desktop

#include "pages/engine_window.h"

#include "host/engine.h"
#include "models/core_api_bridge.h"
#include "host/window_host.h"
#include "models/state_model.h"
#include "models/tab_controller.h"
#include "models/multi_window_manager.h"

namespace app::desktop {

std::function<void()> engineWindowCloser(host::Engine& engine, std::int64_t id) {
  return [&engine, id] {
    if (auto* m = engine.app_state<utils::EngineWindowManager>().manager) {
      m->onWindowCloseRequested().detachLogged();
    } else {
      host::WindowHost::instance().close(id);
    }
  };
}

std::function<void()> engineWindowRaiser(host::Engine& engine, std::int64_t id) {
  return [&engine, id] {
    if (auto* m = engine.app_state<utils::EngineWindowManager>().manager) {
      m->windowOnTop(id).detachLogged();
    } else {
      host::WindowHost::instance().show(id);
      host::WindowHost::instance().focus(id);
    }
  };
}

TabBarEnv engineTabBarEnv(host::Engine& engine, std::int64_t id, models::PlatformFFI& ffi) {
  TabBarEnv env;
  env.windowId = id;
  env.core = std::make_shared<models::BridgeCoreApi>(ffi);
  env.state = &engine.app_state<models::StateGlobal>();
  env.clicks = &engine.app_state<models::BarClickDetector>();
  env.registry = &engine.app_state<models::InstanceRegistry>();
  return env;
}

std::function<std::shared_ptr<Observable<std::string>>(const std::string&)> sessionTabLabelGetter(
    models::PlatformFFI& ffi) {
  auto core = std::make_shared<models::BridgeCoreApi>(ffi);
  return [core](const std::string& label) { return DesktopTab::tablabelGetter(*core, label); };
}

std::shared_ptr<models::DesktopTabController> makeWindowTabController(models::DesktopTabType type,
                                                                      std::shared_ptr<Scheduler> sched) {
  return std::shared_ptr<models::DesktopTabController>(new models::DesktopTabController(type, *sched),
                                                       [sched](models::DesktopTabController* c) { delete c; });
}

std::function<void(int edge)> windowResizer(std::int64_t id) {
  return [id](int edge) { host::WindowHost::instance().start_resizing(id, static_cast<host::ResizeEdge>(edge)); };
}

Gtk::Widget* engineWindowFrame(host::Engine& engine, std::int64_t id, Gtk::Widget& content) {
  auto* frame = Gtk::manage(
      new ResizeEdgeFrame(&engine.app_state<models::StateGlobal>().resizeEdgeSize(), windowResizer(id)));
  frame->add(content);
  frame->show_all();
  return frame;
}

std::function<std::optional<std::string>(const std::string& peerId)> engineWindowTitles(
    host::Engine& engine, std::optional<models::WindowType> type) {
  return [&engine, type](const std::string& peerId) -> std::optional<std::string> {
    if (auto* m = engine.app_state<utils::EngineWindowManager>().manager)
      return m->getWindowNameWithId(peerId, type);
    return std::nullopt;
  };
}

std::function<void(const std::string&)> windowTitleSetter(std::int64_t id) {
  return [id](const std::string& t) { host::WindowHost::instance().set_title(id, t); };
}

void closeTabAfterEvent(Scheduler& sched, models::DesktopTabController& tabs,
                        std::map<std::string, Timer>& pending, const std::string& key) {
  pending[key] = Timer(sched, sched.schedule(Millis(0), [&tabs, &pending, key] {
                         pending.erase(key);
                         tabs.closeBy(key);
                       }));
}

void closeWindowWhenEmpty(Timer& slot, Scheduler& sched, models::DesktopTabController& tabs, std::int64_t id,
                          const std::function<void()>& closeWindow) {
  if (tabs.length() > 0) return;
  slot = Timer(sched, sched.schedule(Millis(0), [&tabs, id, &closeWindow] {
                 if (tabs.length() > 0) return;  // a tab came meanwhile
                 if (closeWindow) {
                   closeWindow();
                 } else {
                   host::WindowHost::instance().close(id);
                 }
               }));
}

void takeEngineWindowCalls(host::Engine& engine, std::function<void()> reload,
                           std::function<void(const std::string& method, const std::string& arg,
                                              std::int64_t caller)> handle) {
  host::WindowHost::instance().set_window_call_handler(
      engine.window_id(), [reload = std::move(reload), handle = std::move(handle)](
                              std::int64_t caller, const host::MethodCall& call, host::ReplyFn reply) {
        if (call.method == "rebuild") {
          if (reload) reload();
        } else {
          const std::string* arg = call.arguments.as_string();
          handle(call.method, arg ? *arg : std::string(), caller);
        }
        reply(host::MethodResponse::success());
      });
}

}  // namespace app::desktop

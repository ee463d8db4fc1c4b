#include "pages/home_page_entry.h"

#include <memory>
#include <string>

#include "models/common/debug_print.h"
#include "models/common/scheduler.h"
#include "pages/desktop_home_page.h"
#include "pages/home_settings_entries.h"
#include "pages/peer_core_bridge.h"
#include "host/window_host.h"
#include "models/announcement_model.h"
#include "models/core_api_bridge.h"
#include "models/state_model.h"

namespace app::desktop {

namespace {

// The window's home core: made once, over the binding.
struct HomeCoreHolder {
  std::unique_ptr<models::BridgeCoreApi> core;
};

// The announcements of the process, over the window's binding: made with the
// first home page and kept (with their 30-minute refresh) after it goes.
struct AnnouncementHolder {
  explicit AnnouncementHolder(models::PlatformFFI& ffi)
      : api(ffi),
        http(http::makeHttpService(api, glib_scheduler())),
        account(ffi),
        model(api, *http, glib_scheduler(), account) {}
  models::BridgeCoreApi api;
  std::unique_ptr<http::HttpService> http;
  BridgeAccountContext account;
  models::AnnouncementModel model;
};

}  // namespace

std::function<Gtk::Widget*()> homePageBuilder(host::Engine& engine, models::PlatformFFI& ffi,
                                              std::function<Gtk::Widget*()> connectionPage) {
  return [&engine, &ffi, connectionPage]() -> Gtk::Widget* {
    if (!ffi.hasFfiBind()) return nullptr;  // no core: nothing to show
    auto& holder = engine.app_state<HomeCoreHolder>();
    if (!holder.core) holder.core = std::make_unique<models::BridgeCoreApi>(ffi);
    auto& state = engine.app_state<models::StateGlobal>();
    state.setCore(holder.core.get());
    HomePageDeps deps;
    deps.core = holder.core.get();
    deps.sched = &glib_scheduler();
    deps.state = &state;
    deps.translate = [&ffi](const std::string& key) { return ffi.translatedOrKey(key); };
    deps.connectionPage = connectionPage;
    auto& announcements = engine.app_state<std::unique_ptr<AnnouncementHolder>>();
    if (!announcements) announcements = std::make_unique<AnnouncementHolder>(ffi);
    deps.announcements = &announcements->model;
    deps.isInHomePage = [] { return true; };
    const int64_t id = engine.window_id();
    deps.setWindowSize = [id](int w, int h) {
      auto& host = host::WindowHost::instance();
      host::Rect frame{0, 0, double(w), double(h)};
      if (auto current = host.frame(id)) {
        frame.x = current->x;
        frame.y = current->y;
      }
      host.set_frame(id, frame);
    };
    deps.quit = [id] { host::WindowHost::instance().close(id); };
    deps.openUrl = [](const std::string& url) {
      try {
        Gio::AppInfo::launch_default_for_uri(url);
      } catch (const Glib::Error& e) {
        debugPrint("Failed to open " + url + ": " + e.what());
      }
    };
    auto& registry = engine.app_state<models::InstanceRegistry>();
    openSettingsThroughTabs(deps, registry);
    Gtk::Widget* page = buildDesktopHomePage(std::move(deps));
    // The settings' Service card follows the home page's service-stopped flag.
    if (auto* home = dynamic_cast<DesktopHomePage*>(page)) registry.put(home->state().serviceStopped(), "stop-service");
    return page;
  };
}

}  // namespace app::desktop

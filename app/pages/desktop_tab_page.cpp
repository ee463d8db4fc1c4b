#include "pages/desktop_tab_page.h"

#include <algorithm>
#include <optional>

#include "widgets/window_account.h"
#include "widgets/toast.h"
#include "models/common/debug_print.h"
#include "widgets/dialog.h"
#include "pages/desktop_home_page.h"
#include "pages/settings/desktop_keyboard_shortcuts_page.h"
#include "pages/engine_window.h"
#include "pages/peer_core_bridge.h"
#include "pages/settings/wayland_card.h"
#include "widgets/vq/theme_scope.h"
#include "widgets/vq/vq_paint.h"
#include "models/generated_bridge/norvalis_impl.h"
#include "host/engine.h"
#include "host/window_host.h"
#include "models/core_api_bridge.h"
#include "models/platform_model.h"
#include "models/state_model.h"
#include "models/multi_window_manager.h"

namespace app::desktop {

using models::DesktopTabController;
using models::DesktopTabType;
using models::InstanceRegistry;
using models::TabInfo;

namespace {

constexpr const char* kSettingsKey = "Settings";
constexpr const char* kHomeKey = "Home";

}  // namespace

void DesktopTabPage::onAddSetting(InstanceRegistry& registry, SettingsTabKey initialPage) {
  try {
    auto controller = registry.find<DesktopTabController>();
    TabInfo tab;
    tab.key = kSettingsKey;
    tab.label = "Settings";
    tab.selectedIcon = "build";
    tab.unselectedIcon = "build";
    tab.closable = true;
    // An open Settings tab is only selected: its page stays as it is.
    if (!controller->widget(kSettingsKey)) tab.page = std::make_shared<DesktopSettingPage>(initialPage, &registry);
    controller->add(std::move(tab));
  } catch (const std::exception& e) {
    debugPrint(std::string("onAddSetting: ") + e.what());
  }
}

void switch2page(InstanceRegistry& registry, SettingsTabKey key) {
  try {
    const auto& keys = settingsTabKeys(registry);
    auto it = std::find(keys.begin(), keys.end(), key);
    if (it == keys.end()) return;
    auto pageController = registry.tryFind<SettingPageController>("settingPageController");
    auto tabKey = registry.tryFind<Observable<SettingsTabKey>>("settingPageTabKey");
    DesktopTabPage::onAddSetting(registry, key);
    if (pageController && tabKey) {
      tabKey->set(key);
      if (pageController->jumpToPage) pageController->jumpToPage(static_cast<int>(it - keys.begin()));
    }
  } catch (const std::exception& e) {
    debugPrint(std::string("switch2page: ") + e.what());
  }
}

// ---- the page ----------------------------------------------------------------------------------

DesktopTabPage::DesktopTabPage(std::function<Gtk::Widget*()> home, DesktopTabPageEnv env)
    : ResizeEdgeFrame(env.tabBar.state ? &env.tabBar.state->resizeEdgeSize() : nullptr, env.startResizing),
      env_(std::move(env)) {
  if (!env_.registry) throw std::invalid_argument("DesktopTabPage needs the window's registry");
  InstanceRegistry& reg = *env_.registry;
  Scheduler& sched = env_.tabBar.scheduler ? *env_.tabBar.scheduler : glib_scheduler();
  controller_ = std::make_shared<DesktopTabController>(
      DesktopTabType::main, sched, models::TabBuildFlags{env_.flags.incomingOnly, env_.flags.outgoingOnly});
  // This window's remote-tab counter starts at 1.
  if (auto count = reg.tryFind<Observable<int>>("remote_count_")) {
    count->set(1);
  } else {
    reg.put(std::make_shared<Observable<int>>(1), "remote_count_");
  }
  reg.put(controller_);
  if (!reg.isRegistered<MainBuildFlags>()) reg.put(std::make_shared<MainBuildFlags>(env_.flags));

  TabInfo homeTab;
  homeTab.key = kHomeKey;
  homeTab.label = "Home";
  homeTab.selectedIcon = "home";
  homeTab.unselectedIcon = "home";
  homeTab.closable = false;
  Gtk::Widget* homePage = home ? home() : nullptr;
  if (homePage) {
    // The tab owns its page (the tab bar takes pages out of its stack before
    // the stack goes, so nothing else destroys it).
    homeTab.page = std::shared_ptr<Gtk::Widget>(homePage, [](Gtk::Widget* w) { delete w; });
  } else {
    homeTab.page = std::make_shared<Gtk::Box>();
  }
  controller_->add(std::move(homeTab));

  if (env_.flags.incomingOnly) {
    controller_->onSelected = [this](const std::string& key) {
      if (key == kHomeKey) {
        if (env_.setWindowSize) {
          const auto [w, h] = DesktopHomePage::getIncomingOnlyHomeSize();
          env_.setWindowSize(w, h);
        }
        if (env_.setResizable) env_.setResizable(false);
      } else {
        if (env_.setWindowSize) env_.setWindowSize(768, 600);
        if (env_.setResizable) env_.setResizable(true);
      }
    };
  }

  ActionIcon::Options so;
  so.message = tr("Settings");
  so.glyph = kTabbarSettings;
  InstanceRegistry* regp = &reg;
  so.onTap = [regp] { DesktopTabPage::onAddSetting(*regp); };
  settingsIcon_ = Gtk::make_managed<ActionIcon>(std::move(so));
  settingsIcon_->set_no_show_all(true);
  settingsIcon_->set_visible(!(env_.flags.incomingOnly || env_.flags.disableSettings));

  DesktopTabOptions options;
  options.tail = settingsIcon_;
  tab_ = std::make_unique<DesktopTab>(controller_, std::move(options), env_.tabBar);

  add(*tab_);
  show_all();
}

DesktopTabPage::~DesktopTabPage() {
  remove();
  tab_.reset();
  // The registration stays until a rebuilt page replaces it or the window's
  // registry goes (which may already have happened: the engine's objects go
  // newest first). The controller must not call back into this page.
  controller_->onSelected = nullptr;
}

// ---- wiring into the main window ---------------------------------------------------------------

namespace {

// A synchronous flag of the build; false without a core.
bool coreFlag(models::PlatformFFI& ffi, bool (generated_bridge::NorvalisImpl::*call)()) {
  if (!ffi.hasFfiBind()) return false;
  try {
    return (ffi.ffiBind().*call)();
  } catch (const std::exception& e) {
    debugPrint(std::string("build flag unavailable: ") + e.what());
    return false;
  }
}

}  // namespace

std::function<Gtk::Widget*()> mainTabPageBuilder(host::Engine& engine, models::PlatformFFI& ffi,
                                                 std::function<Gtk::Widget*()> home) {
  return [&engine, &ffi, home = std::move(home)]() -> Gtk::Widget* {
    auto& registry = engine.app_state<InstanceRegistry>();
    auto& state = engine.app_state<models::StateGlobal>();
    auto& clicks = engine.app_state<models::BarClickDetector>();
    const std::int64_t id = engine.window_id();
    DesktopTabPageEnv env;
    env.registry = &registry;
    env.flags.incomingOnly = coreFlag(ffi, &generated_bridge::NorvalisImpl::isIncomingOnly);
    env.flags.outgoingOnly = coreFlag(ffi, &generated_bridge::NorvalisImpl::isOutgoingOnly);
    env.flags.disableSettings = coreFlag(ffi, &generated_bridge::NorvalisImpl::isDisableSettings);
    env.flags.disableAccount = coreFlag(ffi, &generated_bridge::NorvalisImpl::isDisableAccount);
    env.tabBar.windowId = id;
    env.tabBar.state = &state;
    env.tabBar.clicks = &clicks;
    env.tabBar.core = std::make_shared<models::BridgeCoreApi>(ffi);
    env.setWindowSize = [id](double w, double h) {
      auto& host = host::WindowHost::instance();
      if (auto f = host.frame(id)) host.set_frame(id, host::Rect{f->x, f->y, w, h});
    };
    env.setResizable = [&engine, &state](bool r) {
      state.setResizable(r);
      engine.window().set_resizable(r);
    };
    // Moves and resizes of the main window are saved through the window
    // manager (debounced; flushed when asked).
    env.tabBar.saveFrame = [&engine](bool flush) {
      if (auto* manager = engine.app_state<utils::EngineWindowManager>().manager)
        manager->saveWindowPosition(models::WindowType::Main, std::nullopt, flush).detachLogged();
    };
    env.startResizing = windowResizer(id);
    // The settings pages reach the core through the window's registry.
    // The settings window's remote-control guard reads the count of
    // incoming video sessions (the engine's state outlives the pages).
    if (!registry.isRegistered<models::StateGlobal>()) {
      registry.put(std::shared_ptr<models::StateGlobal>(std::shared_ptr<void>(), &state));
    }
    // The signed-in user of this window, confirmed with the server once.
    if (!registry.isRegistered<WindowAccount>()) {
      auto account = registry.put(std::make_shared<WindowAccount>(ffi, [&engine](const std::string& text) {
        showToast(engine.window(), text, 2000, true);
      }));
      account->user.refreshCurrentUser().detachLogged();
    }
    if (!registry.isRegistered<CoreApi>()) {
      registry.put(std::shared_ptr<CoreApi>(std::make_shared<models::BridgeCoreApi>(ffi)));
    }
    // A window built again (a language change) keeps its Settings tab open
    // on the same page, selected as it was: the tab state is read from the
    // registry, which outlives the rebuilt content, before the new page
    // replaces the registrations.
    std::optional<SettingsTabKey> settingsPage;
    bool settingsSelected = false;
    if (auto old = registry.tryFind<DesktopTabController>(); old && old->widget(kSettingsKey)) {
      auto key = registry.tryFind<Observable<SettingsTabKey>>("settingPageTabKey");
      settingsPage = key ? key->get() : SettingsTabKey::general;
      const auto& st = old->state();
      settingsSelected = st.selected >= 0 && st.selected < static_cast<int>(st.tabs.size()) &&
                         st.tabs[static_cast<std::size_t>(st.selected)].key == kSettingsKey;
    }
    auto* page = Gtk::make_managed<DesktopTabPage>(home, std::move(env));
    if (settingsPage) {
      DesktopTabPage::onAddSetting(registry, *settingsPage);
      if (!settingsSelected) page->controller().jumpToByKey(kHomeKey);
    }
    return page;
  };
}

}  // namespace app::desktop

// The main window's root screen: a tab bar with the permanent Home tab and a
// Settings tab opened on demand (from the strip's Settings icon or from the
// home page). The tab controller is registered without a tag in the window's
// registry, where the home page and the settings entry points find it.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pages/desktop_setting_page.h"
#include "widgets/tabbar_widget.h"
#include "models/instance_registry.h"
#include "models/settings_model.h"
#include "models/tab_controller.h"

namespace host {
class Engine;
}  // namespace host
namespace app::models {
class PlatformFFI;
}  // namespace app::models

namespace app::desktop {

using models::computeSettingsTabKeys;
using models::MainBuildFlags;
using models::SettingsTabKey;

struct DesktopTabPageEnv {
  TabBarEnv tabBar;
  models::InstanceRegistry* registry = nullptr;  // the window's registry (required)
  MainBuildFlags flags;
  // Incoming-only builds: the window's size (back at the home page's last
  // measured size when Home is selected) and resizability.
  std::function<void(double w, double h)> setWindowSize;
  std::function<void(bool)> setResizable;
  // Resize from the frameless window's edges.
  std::function<void(int edge)> startResizing;
};

class DesktopTabPage : public ResizeEdgeFrame {
 public:
  // `home` builds the Home tab's page (null: an empty page).
  DesktopTabPage(std::function<Gtk::Widget*()> home, DesktopTabPageEnv env);
  ~DesktopTabPage() override;

  models::DesktopTabController& controller() { return *controller_; }
  DesktopTab& tabBar() { return *tab_; }
  Gtk::Widget& settingsIcon() { return *settingsIcon_; }

  // Adds the Settings tab (or selects it when open) in the window of
  // `registry`. Errors are printed and otherwise ignored.
  static void onAddSetting(models::InstanceRegistry& registry,
                           SettingsTabKey initialPage = SettingsTabKey::general);

 private:
  DesktopTabPageEnv env_;
  std::shared_ptr<models::DesktopTabController> controller_;
  std::unique_ptr<DesktopTab> tab_;
  ActionIcon* settingsIcon_ = nullptr;
};

// Shows the settings at `key`, adding the Settings tab when needed; nothing
// when this build hides that page.
void switch2page(models::InstanceRegistry& registry, SettingsTabKey key);

// The main window's content for the application root: a DesktopTabPage over
// the engine's core binding, window state and registry, whose Home tab shows
// what `home` builds.
std::function<Gtk::Widget*()> mainTabPageBuilder(host::Engine& engine, models::PlatformFFI& ffi,
                                                 std::function<Gtk::Widget*()> home);

}  // namespace app::desktop

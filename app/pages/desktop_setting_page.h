// The settings window: the "Settings" tab of the main window. A navigation
// column on the left (one entry per tab of the build), a one-pixel divider,
// and on the right the selected tab's title over the tab's page. While it
// lives it registers its page switcher and selected tab ("settingPageController",
// "settingPageTabKey") in the window's registry, so that other parts of the
// main window can move it to a tab.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <vector>

#include "models/common/observable.h"
#include "models/common/scheduler.h"
#include "models/instance_registry.h"
#include "models/settings_model.h"
#include "pages/settings/settings_tab_context.h"

namespace app::desktop {

// The settings pages of the window's build (computed once per window).
const std::vector<SettingsTabKey>& settingsTabKeys(models::InstanceRegistry& registry);

class OverlayDialogManager;
class LoginDialogs;
class RemoteBlock;
class VqSettingsNav;
class WaylandCard;
class GeneralSettingsTab;
class NetworkSettingsTab;
class DisplaySettingsTab;
class SecuritySettingsTab;
class AccountSettingsTab;

// The registered page switcher: jumps to the page at a position.
struct SettingPageController {
  std::function<void(int index)> jumpToPage;
};

// Each tab is built by its own builder in pages/settings/ from the page's
// context; the page holds the navigation, the tabs' holders and the guards.
class DesktopSettingPage : public Gtk::Overlay, private SettingsTabHost {
 public:
  // The tabs reach the core through the registry's CoreApi and the window
  // through its SettingsWindowActions; a tab whose calls are
  // not registered stays empty. Dialogs go to the window's dialog manager
  // when the registry has one, else to the page's own.
  explicit DesktopSettingPage(SettingsTabKey initialPage, models::InstanceRegistry* registry = nullptr);
  ~DesktopSettingPage() override;

  SettingsTabKey initialPage() const { return initialPage_; }
  SettingsTabKey selectedTab() const { return selectedTab_->get(); }
  // Selects the tab at `index` of the build's tabs as the navigation does.
  void select(int index);
  WaylandCard* waylandCard();
  OverlayDialogManager& dialogs() { return *context_.dialogs; }
  VqSettingsNav* nav() { return nav_; }
  const Gtk::Label& title() const { return title_; }
  // The remote-mouse guard is up: no input.
  bool inputBlocked() const;

 private:
  void buildNav();
  void showPage(int index);
  Gtk::Widget* buildPage(SettingsTabKey key);
  void rebuildPage(SettingsTabKey key) override;
  void rebuildLater(SettingsTabKey key) override;
  LoginDialogs& loginDialogs() override;

  SettingsTabKey initialPage_;
  models::InstanceRegistry* registry_;
  std::vector<SettingsTabKey> keys_;
  std::shared_ptr<Observable<SettingsTabKey>> selectedTab_;
  std::shared_ptr<SettingPageController> controller_;
  Subscription selectedSub_;
  // What the tabs reach of the page and the window.
  SettingsTabContext context_{*this, *this, registry_};
  // The tabs that keep state across their builds (About keeps none).
  std::unique_ptr<GeneralSettingsTab> generalTab_;
  std::unique_ptr<NetworkSettingsTab> networkTab_;
  std::unique_ptr<DisplaySettingsTab> displayTab_;
  std::unique_ptr<SecuritySettingsTab> securityTab_;
  std::unique_ptr<AccountSettingsTab> accountTab_;

  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Box navHolder_{Gtk::ORIENTATION_VERTICAL};
  VqSettingsNav* nav_ = nullptr;
  Gtk::Separator divider_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box right_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Label title_;
  Gtk::Stack stack_;
  std::vector<Gtk::Box*> holders_;

  std::unique_ptr<RemoteBlock> mouseBlock_;

  std::unique_ptr<OverlayDialogManager> ownDialogs_;
  std::unique_ptr<LoginDialogs> login_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::desktop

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
#include "models/common/theme.h"
#include "models/instance_registry.h"
#include "models/settings_model.h"
#include "models/settings_model_security.h"

namespace app::desktop {

using models::SettingsTabKey;

// The settings pages of the window's build (computed once per window).
const std::vector<SettingsTabKey>& settingsTabKeys(models::InstanceRegistry& registry);

class OverlayDialogManager;
class LoginDialogs;
struct WindowAccount;
class RemoteBlock;
class VqSettingsNav;
class WaylandCard;

// What the settings change in the window beyond the core: the main window's
// theme (it stores "theme" and tells the other windows) and the rebuild of
// every window. The main program registers one in the window's registry.
class SettingsWindowActions {
 public:
  virtual ~SettingsWindowActions() = default;
  virtual void changeDarkMode(theme::ThemeMode mode) = 0;
  virtual theme::ThemeMode themePreference() = 0;
  virtual void reloadAllWindows() = 0;
};

// The registered page switcher: jumps to the page at a position.
struct SettingPageController {
  std::function<void(int index)> jumpToPage;
};

class DesktopSettingPage : public Gtk::Overlay {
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
  WaylandCard* waylandCard() { return wayland_; }
  OverlayDialogManager& dialogs() { return *dialogs_; }
  VqSettingsNav* nav() { return nav_; }
  const Gtk::Label& title() const { return title_; }
  // The remote-control guard is up: dimmed, no input.
  bool controlBlocked() const { return dim_.get_visible(); }

  // The rows and cards of the General tab, and its relay-delay field.
  static constexpr const char* kRelayDelayFieldName = "relay-fallback-delay";

 private:
  void buildNav();
  void showPage(int index);
  Gtk::Widget* buildPage(SettingsTabKey key);
  Gtk::Widget* buildGeneral();
  Gtk::Widget* buildAbout();
  Gtk::Widget* buildAccount();
  void logOutConfirmDialog();
  // The page's login dialog (needs the window's account).
  LoginDialogs& loginDialogs();
  Gtk::Widget* relayDelayRow();
  Gtk::Widget* serviceCard();
  Gtk::Widget* languageCard();
  Gtk::Widget* recordingCard(const models::MainBuildFlags& flags);
  // The host's sound input; none without the selector's calls.
  Gtk::Widget* audioInputCard();
  // Shown only once the core says the desktop's wallpaper can be removed.
  Gtk::Widget* wallpaperRow();
  Gtk::Widget* buildDisplay();
  Gtk::Widget* buildNetwork();
  Gtk::Widget* buildSafety();
  Gtk::Widget* passwordCard();
  Gtk::Widget* permissionsCard();
  Gtk::Widget* securityCard();
  // The "2FA" card: the second factor, and with it the trusted devices.
  Gtk::Widget* twoFactorCard();
  // The "ID" card: "Change ID" follows the lock and the service status.
  Gtk::Widget* idCard();
  // The port and timeout rows: a field of whole numbers and its "Apply".
  Gtk::Widget* numberRow(const std::string& switchKey, const std::string& valueKey, const std::string& labelKey,
                         const std::string& hint);
  Gtk::Widget* whitelistRow(bool ipList);
  Gtk::Widget* unlockPinRow();
  // The banner of a locked tab; its button runs the unlock flow, then `unlock`.
  Gtk::Widget* lockBanner(const std::string& labelKey, std::function<void()> unlock);
  // The Password card's options and build flags, read now.
  models::PasswordCardInputs readPasswordInputs();
  Task<models::PasswordCardInputs> fetchPasswordInputs();
  void changeVerificationMethod(const std::string& method);
  Gtk::Widget* networkRow(const std::string& icon, const std::string& titleKey, const std::string& helpKey,
                          Gtk::Widget* trailing, std::function<void()> onTap);
  void showServerSettings(std::function<void()> onSaved);
  void changeSocks5Proxy();
  Gtk::Widget* customQualityBlock();
  Gtk::Widget* radioGroup(const std::vector<std::pair<std::string, std::string>>& choices, const std::string& current,
                          bool enabled, std::function<void(const std::string&)> onPick);
  // Stores a default of new sessions; with `rebuild` the Display tab is
  // built again once it is stored.
  void storeUserDefault(const std::string& key, const std::string& value, bool rebuild);
  struct RelayDelayState {
    std::string edited, saved;
    std::function<void()> onApply;
  };
  void rebuildPage(SettingsTabKey key);
  void rebuildLater(SettingsTabKey key);
  // A vertically scrolling page and its list of cards.
  static Gtk::ScrolledWindow* scrollingList(Gtk::Box*& list);
  void applyControlBlock();

  SettingsTabKey initialPage_;
  models::InstanceRegistry* registry_;
  std::vector<SettingsTabKey> keys_;
  std::shared_ptr<Observable<SettingsTabKey>> selectedTab_;
  std::shared_ptr<SettingPageController> controller_;
  Subscription selectedSub_;
  // The Service card's button follows the service-stopped flag.
  std::shared_ptr<std::function<void()>> serviceDraw_;
  Subscription serviceSub_;
  // The Display tab's trackpad speed and custom quality, for one build of it.
  int trackpadSpeed_ = 100;
  Glib::RefPtr<Gtk::FileChooserNative> recordingChooser_;
  // The Network tab starts locked on an installed program, for this window.
  bool networkLocked_ = false, networkLockRead_ = false;
  // The Security tab starts locked on an installed program, for this window.
  bool safetyLocked_ = false;
  // What the Password card shows; it is built again when a read differs.
  models::PasswordCardInputs passwordInputs_;
  Timer passwordTimer_;
  std::unique_ptr<models::CustomQualityModel> customQuality_;
  std::shared_ptr<CoreApi> calls_;
  std::shared_ptr<SettingsWindowActions> actions_;

  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Box navHolder_{Gtk::ORIENTATION_VERTICAL};
  VqSettingsNav* nav_ = nullptr;
  Gtk::Separator divider_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box right_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Label title_;
  Gtk::Stack stack_;
  std::vector<Gtk::Box*> holders_;

  std::unique_ptr<RemoteBlock> mouseBlock_;
  Gtk::EventBox dim_;
  bool controlBlocked_ = false;
  Timer controlTimer_;
  Subscription videoSub_;
  Subscription idStatusSub_;

  std::unique_ptr<OverlayDialogManager> ownDialogs_;
  std::shared_ptr<WindowAccount> account_;
  std::unique_ptr<LoginDialogs> login_;
  std::vector<Subscription> accountSubs_;
  // The Account tab's API server: read again each second, asked whether it
  // answers when it changes and while it does not.
  Timer accountTimer_;
  OverlayDialogManager* dialogs_ = nullptr;
  WaylandCard* wayland_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::desktop

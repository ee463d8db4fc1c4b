// What the settings window gives each of its tabs: the window's calls,
// actions, account and dialogs, the page's life and the rebuild of a tab,
// and the pieces more than one tab builds (the scrolling list of cards, the
// banner of a locked tab, opening an address). Each tab is built in a file of
// its own in this folder from this context alone.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>

#include "models/core_api.h"
#include "models/common/theme.h"
#include "models/instance_registry.h"
#include "models/settings_model.h"

namespace app::desktop {

using models::SettingsTabKey;

class OverlayDialogManager;
class LoginDialogs;
struct WindowAccount;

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

// What a tab asks of the page that holds it.
class SettingsTabHost {
 public:
  virtual ~SettingsTabHost() = default;
  // Builds the tab again at once, keeping where it was scrolled to.
  virtual void rebuildPage(SettingsTabKey key) = 0;
  // Builds the tab again after the current event: the control that asked
  // goes with its page.
  virtual void rebuildLater(SettingsTabKey key) = 0;
  // The page's login dialog (needs the window's account).
  virtual LoginDialogs& loginDialogs() = 0;
};

// The page's collaborators as its tabs reach them. A tab whose calls are not
// registered stays empty; `alive` expires with the page, so that an answer
// that comes later touches nothing of it.
struct SettingsTabContext {
  SettingsTabContext(SettingsTabHost& host, Gtk::Overlay& page, models::InstanceRegistry* registry)
      : host(host), page(page), registry(registry) {}

  SettingsTabHost& host;
  // The page itself: its window, its palette, where its toasts show.
  Gtk::Overlay& page;
  models::InstanceRegistry* registry;
  std::shared_ptr<CoreApi> calls;
  std::shared_ptr<SettingsWindowActions> actions;
  std::shared_ptr<WindowAccount> account;
  OverlayDialogManager* dialogs = nullptr;
  std::weak_ptr<bool> alive;
};

// A vertically scrolling page and its list of cards.
Gtk::ScrolledWindow* settingsScrollingList(Gtk::Box*& list);

// The banner of a locked tab; its button runs the unlock flow, then `unlock`.
Gtk::Widget* settingsLockBanner(const SettingsTabContext& ctx, const std::string& labelKey,
                                std::function<void()> unlock);

// Opens an address with the desktop's handler; one that none takes is logged.
void openSettingsUri(const std::string& uri);

}  // namespace app::desktop

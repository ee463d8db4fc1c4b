// The settings window's Network tab: the ID/relay server and proxy dialogs,
// WebSocket, and on a private server the insecure TLS fallback and UDP. An
// installed program shows it locked until it is unlocked.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <string>

#include "pages/settings/settings_tab_context.h"

namespace app::desktop {

class NetworkSettingsTab {
 public:
  explicit NetworkSettingsTab(SettingsTabContext& ctx) : ctx_(ctx) {}

  // Empty without the core's calls.
  Gtk::Widget* build();

 private:
  Gtk::Widget* networkRow(const std::string& icon, const std::string& titleKey, const std::string& helpKey,
                          Gtk::Widget* trailing, std::function<void()> onTap);
  void showServerSettings(std::function<void()> onSaved);
  void changeSocks5Proxy();

  SettingsTabContext& ctx_;
  // Starts locked on an installed program, for this window.
  bool networkLocked_ = false, networkLockRead_ = false;
};

}  // namespace app::desktop

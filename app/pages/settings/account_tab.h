// The settings window's Account tab: signing in and out, the signed-in
// user, and the API server the account's requests go to, with why it cannot
// be reached.
#pragma once

#include <gtkmm.h>

#include <vector>

#include "models/common/observable.h"
#include "models/common/scheduler.h"
#include "pages/settings/settings_tab_context.h"

namespace app::desktop {

class AccountSettingsTab {
 public:
  // Built only for a window that holds an account.
  explicit AccountSettingsTab(SettingsTabContext& ctx) : ctx_(ctx) {}

  Gtk::Widget* build();

 private:
  void logOutConfirmDialog();

  SettingsTabContext& ctx_;
  // The button and the user follow the account; one build's listeners.
  std::vector<Subscription> accountSubs_;
  // The API server: read again each second, asked whether it answers when
  // it changes and while it does not.
  Timer accountTimer_;
};

}  // namespace app::desktop

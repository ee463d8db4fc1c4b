// The settings window's Security tab: permissions, the password and how a
// session is accepted, the second factor with the trusted devices, the ID,
// and the security options. An installed program shows it locked until it is
// unlocked; the Password card follows its options however they change.
#pragma once

#include <gtkmm.h>

#include <string>

#include "models/common/observable.h"
#include "models/common/scheduler.h"
#include "models/common/task.h"
#include "models/settings_model_security.h"
#include "pages/settings/settings_tab_context.h"

namespace app::desktop {

class SecuritySettingsTab {
 public:
  explicit SecuritySettingsTab(SettingsTabContext& ctx) : ctx_(ctx) {}

  // Whether the tab starts locked and what the Password card shows, read
  // before it is first built.
  void readLockAndPassword();
  // Reads the Password card's options again and again, building the tab
  // again when they differ from what it shows.
  void followPasswordOptions();
  // Empty without the core's calls.
  Gtk::Widget* build();

 private:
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
  // The Password card's options and build flags, read now.
  models::PasswordCardInputs readPasswordInputs();
  Task<models::PasswordCardInputs> fetchPasswordInputs();
  void changeVerificationMethod(const std::string& method);

  SettingsTabContext& ctx_;
  // Starts locked on an installed program, for this window.
  bool safetyLocked_ = false;
  // What the Password card shows; it is built again when a read differs.
  models::PasswordCardInputs passwordInputs_;
  Timer passwordTimer_;
  Subscription idStatusSub_;
};

}  // namespace app::desktop

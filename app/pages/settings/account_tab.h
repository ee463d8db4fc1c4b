// The settings window's Account tab: signing in and out, the signed-in
// user, and the API server the account's requests go to, with why it cannot
// be reached.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "models/common/observable.h"
#include "models/common/scheduler.h"
#include "pages/settings/settings_tab_context.h"
#include "widgets/vq/vq_paint.h"

namespace app::models {
class UserModel;
}  // namespace app::models

namespace app::desktop {

class AccountSettingsTab {
 public:
  // Built only for a window that holds an account.
  explicit AccountSettingsTab(SettingsTabContext& ctx) : ctx_(ctx) {}

  Gtk::Widget* build();

 private:
  // What the tab knows of whether the API server answers.
  struct ApiServerReach;

  void fillAccountButton(Gtk::Box& holder, models::UserModel& user, std::weak_ptr<bool> alive);
  void fillAccountUser(Gtk::Box& holder, models::UserModel& user);
  void fillApiServer(Gtk::Box& server, const std::string& address, const ApiServerReach& reach,
                     const models::UserModel& user);
  static Task<void> askApiServer(AccountSettingsTab* self, std::weak_ptr<bool> alive,
                                 std::shared_ptr<std::string> address, std::shared_ptr<ApiServerReach> reach,
                                 std::function<void()> rebuild);
  void logOutConfirmDialog();

  SettingsTabContext& ctx_;
  // The button and the user follow the account; one build's listeners.
  std::vector<Subscription> accountSubs_;
  // The API server: read again each second, asked whether it answers when
  // it changes and while it does not.
  Timer accountTimer_;
  // The account buttons replaced; last, so it goes first.
  DroppedWidgets dropped_;
};

}  // namespace app::desktop

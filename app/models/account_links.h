// The account models of a window tied together: the user model tells the
// address books and groups to reload after a sign-in and to empty after a
// sign-out; they ask it who is signed in and sign out through it when the
// server refuses the token.
#pragma once

#include <functional>
#include <string>

#include "models/ab_model.h"
#include "models/account_context.h"
#include "models/group_model.h"
#include "models/user_model.h"

namespace app::models {

// What the user model drives: the books, then the groups.
class BookAndGroupReload final : public AccountDependents {
 public:
  BookAndGroupReload(AbModel& ab, GroupModel& group) : ab_(ab), group_(group) {}
  Task<void> reloadAfterLoginChange() override;
  Task<void> resetAfterLogout() override;

 private:
  AbModel& ab_;
  GroupModel& group_;
};

// The signed-in account over the user model, with the window's text lookup
// and toast.
class UserAccountContext final : public AccountContext {
 public:
  UserAccountContext(UserModel& user, std::function<std::string(const std::string&)> translate,
                     std::function<void(const std::string&, bool)> toast, std::function<void()> openLogin = {})
      : user_(user), translate_(std::move(translate)), toast_(std::move(toast)), openLogin_(std::move(openLogin)) {}

  std::string userName() override { return user_.userName.get(); }
  std::string networkError() override { return user_.networkError.get(); }
  bool serverReportedError() override { return user_.serverReportedError.get(); }
  void retryCurrentUser() override { user_.refreshCurrentUser().detachLogged(); }
  void resetUserWithModels() override { user_.reset(true).detachLogged(); }
  std::string translate(const std::string& text) override { return translate_ ? translate_(text) : text; }
  void showToast(const std::string& text, bool error) override {
    if (toast_) toast_(text, error);
  }
  void openLoginDialog() override {
    if (openLogin_) openLogin_();
  }

 private:
  UserModel& user_;
  std::function<std::string(const std::string&)> translate_;
  std::function<void(const std::string&, bool)> toast_;
  std::function<void()> openLogin_;
};

}  // namespace app::models

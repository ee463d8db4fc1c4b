// The sign-in dialogs: the login dialog (e-mail and password) and the
// verification dialog that follows when the server asks for an e-mailed or
// a second-factor code. One LoginDialogs per window; `loginDialog` shows one
// dialog however often it is called while open, and every caller gets its
// result: true signed in, false cancelled, none closed otherwise.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "models/core_api.h"
#include "models/common/scheduler.h"
#include "models/common/task.h"
#include "widgets/dialog.h"
#include "models/user_model.h"

namespace app::desktop {

struct LoginDeps {
  models::UserModel& user;
  CoreApi& core;
  OverlayDialogManager& dialogs;
  Scheduler& sched;
  // Opens an address in the desktop's default way (the single sign-on's
  // authorization address only when it is a web address).
  std::function<void(const std::string&)> openUrl;
};

class LoginDialogs {
 public:
  explicit LoginDialogs(LoginDeps deps) : d_(std::move(deps)) {}
  ~LoginDialogs() { *alive_ = false; }
  LoginDialogs(const LoginDialogs&) = delete;
  LoginDialogs& operator=(const LoginDialogs&) = delete;

  Task<std::optional<bool>> loginDialog();
  // True after a code login; none when cancelled.
  Task<std::optional<bool>> verificationCodeDialog(std::optional<models::UserPayload> user, std::string secret,
                                                   bool isEmailCheck);

 private:
  struct LoginState;
  static Task<std::optional<bool>> openLoginDialog(LoginDialogs* self, std::weak_ptr<bool> alive);
  static Task<void> onLogin(LoginDialogs* self, std::weak_ptr<bool> alive, std::shared_ptr<LoginState> s);
  static Task<void> handleLoginResponse(LoginDialogs* self, std::weak_ptr<bool> alive, std::shared_ptr<LoginState> s,
                                        models::LoginResponse r, bool storeToken, bool close);
  static Task<void> fetchLoginOptions(LoginDialogs* self, std::weak_ptr<bool> alive, std::shared_ptr<LoginState> s);
  static Task<void> startProvider(LoginDialogs* self, std::weak_ptr<bool> alive, std::shared_ptr<LoginState> s,
                                  std::string name, int attempt);
  static Task<void> queryState(LoginDialogs* self, std::weak_ptr<bool> alive, std::shared_ptr<LoginState> s,
                               std::string name, int attempt);
  static Task<void> handleAuthFailure(LoginDialogs* self, std::weak_ptr<bool> alive, std::shared_ptr<LoginState> s,
                                      std::string name, int attempt, std::string error, std::string action);

  LoginDeps d_;
  std::optional<Task<std::optional<bool>>> open_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::desktop

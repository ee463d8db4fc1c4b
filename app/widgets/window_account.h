// The main window's account: the user model over the window's core binding
// and its own HTTP service, registered in the window's registry so that the
// home page and the settings window share one signed-in user.
#pragma once

#include <memory>

#include "widgets/avatar.h"
#include "host/engine.h"
#include "models/core_api_bridge.h"
#include "models/user_model.h"
#include "models/http_service.h"
#include "models/multi_window_manager.h"

namespace app::desktop {

// What a change of login asks of the address books and groups: their caches
// in the core go on sign-out, and the home page's lists, once it has them,
// pull after a sign-in and empty after a sign-out.
class CoreCacheDependents final : public models::AccountDependents {
 public:
  explicit CoreCacheDependents(CoreApi& core) : core_(core) {}
  Task<void> reloadAfterLoginChange() override;
  Task<void> resetAfterLogout() override;
  // The home page's lists (null: none, or they went).
  void follow(models::AccountDependents* lists) { lists_ = lists; }

 private:
  CoreApi& core_;
  models::AccountDependents* lists_ = nullptr;
};

struct WindowAccount {
  // `errorToast` shows a red toast in the window.
  WindowAccount(models::PlatformFFI& ffi, std::function<void(const std::string&)> errorToast);
  // Over any core (tests give a fake one).
  WindowAccount(std::shared_ptr<CoreApi> core, std::function<void(const std::string&)> errorToast);
  std::shared_ptr<CoreApi> core;
  std::shared_ptr<http::HttpService> http;
  CoreCacheDependents others;
  models::UserModel user;
  // The avatars shown in this window, by address, for the window's life.
  AvatarImages avatars;
};

// The main window's answer to "refresh_current_user": its account reads the
// signed-in user again, as another window signed in (or out) on its own.
void refreshUserOnRequest(host::Engine& engine, utils::NorValisMultiWindowManager& manager);

}  // namespace app::desktop

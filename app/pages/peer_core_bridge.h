// The peer models' event registry and signed-in account over a window's
// binding: events go through PlatformFFI's handler table, the account's
// options through the UI's one interface to the core.
#pragma once

#include <functional>

#include "models/account_context.h"
#include "models/core_api_bridge.h"
#include "models/peer_core.h"
#include "models/platform_model.h"
#include "models/user_model.h"

namespace app::desktop {

class PlatformEventRegistry final : public models::EventRegistry {
 public:
  explicit PlatformEventRegistry(models::PlatformFFI& ffi) : ffi_(ffi) {}
  bool registerEventHandler(const std::string& event, const std::string& name,
                            models::PeerEventHandler h) override {
    return ffi_.registerEventHandler(event, name, std::move(h));
  }
  void unregisterEventHandler(const std::string& event, const std::string& name) override {
    ffi_.unregisterEventHandler(event, name);
  }
  bool tryHandle(const models::PeerEvent& event) override { return ffi_.tryHandle(event); }

 private:
  models::PlatformFFI& ffi_;
};

// The signed-in account as the address-book and group models see it, over
// the options the login stores ("access_token", "user_info") and the
// binding's translations. A refused token signs out locally: the stored
// login goes and `resetModels` empties the account models and their caches.
class BridgeAccountContext final : public models::AccountContext {
 public:
  explicit BridgeAccountContext(models::PlatformFFI& ffi) : ffi_(ffi), api_(ffi) {}

  std::function<void()> resetModels;
  // The page's toast (set with the page; until then toasts are logged).
  std::function<void(const std::string&, bool)> toast;

  std::string userName() override;
  // The window's signed-in user, once the window has one (its network
  // error is the panel the account tabs show).
  models::UserModel* user = nullptr;

  std::string networkError() override { return user ? user->networkError.get() : ""; }
  bool serverReportedError() override { return user && user->serverReportedError.get(); }
  void retryCurrentUser() override {
    if (user) user->refreshCurrentUser().detachLogged();
  }
  void resetUserWithModels() override;
  std::string translate(const std::string& text) override;
  void showToast(const std::string& text, bool error) override;
  // The window's login dialog (set with the window's account; until then
  // the press is logged).
  std::function<void()> login;
  void openLoginDialog() override;

 private:
  models::PlatformFFI& ffi_;
  models::BridgeCoreApi api_;
};

}  // namespace app::desktop

// Single sign-on from the login dialog: the controller that orders the
// core's provider logins (one at a time; a later start, cancel or close
// overtakes every earlier step), the providers' branding, and which
// authorization addresses may go to the desktop's browser.
#pragma once

#include <memory>
#include <string>

#include "models/core_api.h"
#include "models/common/observable.h"
#include "models/common/task.h"

namespace app::models {

struct OidcBranding {
  std::string displayName, iconKey;
};
// "azure" is Microsoft's; GitHub and GitLab are spelt so; any other name
// shows with a capital first letter.
OidcBranding oidcProviderBranding(const std::string& name);
// Only web addresses go to the desktop's default handler; anything else the
// server sends stays in the dialog for the user to copy.
bool isLaunchableAuthUrl(const std::string& url);

class OidcAuthController {
 public:
  // The password login's mark in currentOp.
  static constexpr const char* kPasswordLogin = "norvalis";

  explicit OidcAuthController(CoreApi& core) : core_(core) {}
  ~OidcAuthController() { *alive_ = false; }
  OidcAuthController(const OidcAuthController&) = delete;
  OidcAuthController& operator=(const OidcAuthController&) = delete;

  Observable<std::string> currentOp;
  Observable<bool> cancelling{false};

  bool canStart() const { return !closed_ && !cancelling.get(); }
  // Cancels any login in the core, then starts `op`'s; true when this start
  // is still the current one after it.
  Task<bool> start(std::string op);
  // Cancels `op`'s login when it is the current one.
  Task<bool> cancelCurrent(std::string op);
  // Once: refuses everything from now on and cancels a running provider
  // login in the core, before and after the steps still queued.
  Task<void> close();

 private:
  bool isCurrent(int g, const std::string& op) const { return !closed_ && g == generation_ && currentOp.get() == op; }
  Task<void> cancelBackend();

  CoreApi& core_;
  Task<void> chain_ = Task<void>::ready(Status());
  int generation_ = 0;
  bool closed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::models

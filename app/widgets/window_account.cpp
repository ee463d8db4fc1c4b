/*
 * Builds the window's account and carries login changes to whatever holds address books and
 * groups. The user model is given the dependents object, which forwards to the followed lists or,
 * on sign-out without lists, clears the core's caches itself. Refresh requests reach the user
 * model through the window's registry.
 */
#include "widgets/window_account.h"

#include "models/common/debug_print.h"
#include "models/instance_registry.h"

namespace app::desktop {

Task<void> CoreCacheDependents::reloadAfterLoginChange() {
  if (!lists_) return Task<void>::ready(Status());
  return lists_->reloadAfterLoginChange();
}

Task<void> CoreCacheDependents::resetAfterLogout() {
  if (lists_) {
    // The lists' reset clears the core's caches with them.
    auto reset = lists_->resetAfterLogout();
    (void)co_await reset;
    co_return;
  }
  auto ab = core_.mainClearAb();
  // A failure here is only logged, so the group cache is still cleared.
  if (const auto r = co_await ab; !r) debugPrint("Failed to clear the address book cache: " + r.error());
  auto group = core_.mainClearGroup();
  if (const auto r = co_await group; !r) debugPrint("Failed to clear the group cache: " + r.error());
}

WindowAccount::WindowAccount(models::PlatformFFI& ffi, std::function<void(const std::string&)> errorToast)
    : WindowAccount(std::make_shared<models::BridgeCoreApi>(ffi), std::move(errorToast)) {}

// Members are built in declaration order, so `core` is set before the others use it. The scheduler
// pointer has an empty owner and never deletes the scheduler it points to.
WindowAccount::WindowAccount(std::shared_ptr<CoreApi> c, std::function<void(const std::string&)> errorToast)
    : core(std::move(c)),
      http(http::makeHttpService(core, std::shared_ptr<Scheduler>(std::shared_ptr<void>(), &glib_scheduler()))),
      others(*core),
      user(*core, *http, others, glib_scheduler(), std::move(errorToast)),
      avatars(http::makeDirectFetcher()) {}

// The callback keeps a reference to `engine`, which must outlive it.
void refreshUserOnRequest(host::Engine& engine, utils::NorValisMultiWindowManager& manager) {
  manager.refreshCurrentUser = [&engine]() -> Task<void> {
    // The window registers its account with its first page.
    auto account = engine.app_state<models::InstanceRegistry>().tryFind<WindowAccount>();
    if (!account) {
      debugPrint("refresh_current_user: the window has no account yet");
      return Task<void>::ready(Status());
    }
    return account->user.refreshCurrentUser();
  };
}

}  // namespace app::desktop

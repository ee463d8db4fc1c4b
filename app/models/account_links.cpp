#include "models/account_links.h"

namespace app::models {

Task<void> BookAndGroupReload::reloadAfterLoginChange() {
  // Both start before either is awaited: they go together.
  auto books = ab_.pullAb(ForcePullAb::listAndCurrent);
  auto groups = group_.pull(true);
  (void)co_await books;
  (void)co_await groups;
}

Task<void> BookAndGroupReload::resetAfterLogout() {
  (void)co_await ab_.reset();
  (void)co_await group_.reset();
}

}  // namespace app::models

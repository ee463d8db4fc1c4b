#include "models/wayland_card.h"

#include <algorithm>

#include "models/common/debug_print.h"

namespace app::models {

bool WaylandCardModel::has(Row row) const { return std::find(rows_.begin(), rows_.end(), row) != rows_.end(); }

void WaylandCardModel::collect(bool tokenSaved) {
  std::vector<Row> rows;
  const auto flag = [](const char* what, Result<bool> r) { return coreAnswer({"WaylandCard", what}, std::move(r)); };
  if (flag("mainIsInstalled", core_.mainIsInstalled()) && !flag("isOutgoingOnly", core_.isOutgoingOnly()) &&
      !flag("isDisableSettings", core_.isDisableSettings()) &&
      coreAnswer({"WaylandCard", "mainGetCommonSync"}, core_.mainGetCommonSync("is-drm-capture-supported")) ==
          "true") {
    rows.push_back(Row::drmCapture);
  }
  if (tokenSaved) rows.push_back(Row::clearScreenSelection);
  rows_ = std::move(rows);
  if (onChanged) onChanged();
}

void WaylandCardModel::load() {
  const unsigned generation = ++generation_;
  std::weak_ptr<bool> alive = alive_;
  core_.mainHandleWaylandScreencastRestoreToken(kRestoreTokenKey, "get")
      .then([this, alive, generation](const Result<std::string>& token) {
        if (alive.expired() || generation != generation_) return;
        if (!token) {
          // Only logged: the card shows what applies without the token.
          debugPrint("Failed to get the Wayland screencast restore token: " + token.error());
          collect(false);
          return;
        }
        collect(!token->empty());
      });
}

Task<std::string> WaylandCardModel::clear() {
  Completer<std::string> done;
  std::weak_ptr<bool> alive = alive_;
  core_.mainHandleWaylandScreencastRestoreToken(kRestoreTokenKey, "clear")
      .then([this, alive, done](const Result<std::string>& answer) {
        // A failed call is a failure to clear too: its text is shown.
        std::string error = answer ? *answer : answer.error();
        if (!alive.expired() && error.empty()) load();
        done.complete(std::move(error));
      });
  return done.task();
}

}  // namespace app::models

#include "models/oidc_auth.h"

#include <glib.h>

#include <map>

#include "models/common/debug_print.h"

namespace app::models {

OidcBranding oidcProviderBranding(const std::string& name) {
  gchar* low = g_ascii_strdown(name.c_str(), static_cast<gssize>(name.size()));
  const std::string lower(low);
  g_free(low);
  if (lower == "azure") return {"Microsoft", "microsoft"};
  static const std::map<std::string, std::string> kNames = {{"github", "GitHub"}, {"gitlab", "GitLab"}};
  if (const auto it = kNames.find(lower); it != kNames.end()) return {it->second, lower};
  std::string shown = name;
  if (!shown.empty()) shown[0] = g_ascii_toupper(shown[0]);
  return {shown, lower};
}

bool isLaunchableAuthUrl(const std::string& url) {
  return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
}

namespace {

// Steps of the controller run one after another: each waits for the one
// before it and lets the next go when it ends, whatever its outcome.
struct Turn {
  Task<void> before;
  Completer<void> mine;
};

Turn takeTurn(Task<void>& chain) {
  Turn t{chain, {}};
  chain = t.mine.task();
  return t;
}

}  // namespace

Task<bool> OidcAuthController::start(std::string op) {
  if (!canStart()) co_return false;
  const int g = ++generation_;
  currentOp.set(op);
  std::weak_ptr<bool> alive = alive_;
  Turn turn = takeTurn(chain_);
  (void)co_await turn.before;
  Result<bool> out = false;
  if (!alive.expired() && isCurrent(g, op)) {
    auto cancel = core_.mainAccountAuthCancel();
    const auto c = co_await cancel;
    if (!c) {
      out = c.err();
    } else if (!alive.expired() && isCurrent(g, op)) {
      auto begin = core_.mainAccountAuth(op, true);
      const auto b = co_await begin;
      if (!b) {
        out = b.err();
      } else {
        out = !alive.expired() && isCurrent(g, op);
      }
    }
  }
  turn.mine.complete(Status());
  co_return out;
}

Task<bool> OidcAuthController::cancelCurrent(std::string op) {
  if (!canStart() || currentOp.get() != op) co_return false;
  const int g = ++generation_;
  cancelling.set(true);
  std::weak_ptr<bool> alive = alive_;
  Turn turn = takeTurn(chain_);
  (void)co_await turn.before;
  auto cancel = core_.mainAccountAuthCancel();
  const auto c = co_await cancel;
  turn.mine.complete(Status());
  if (alive.expired()) co_return false;
  cancelling.set(false);
  if (!c) co_return c.err();
  co_return isCurrent(g, op);
}

Task<void> OidcAuthController::cancelBackend() {
  auto cancel = core_.mainAccountAuthCancel();
  if (const auto r = co_await cancel; !r) debugPrint("Failed to cancel account authentication " + r.error());
}

Task<void> OidcAuthController::close() {
  if (closed_) co_return;
  const std::string op = currentOp.get();
  const bool providerRan = !op.empty() && op != kPasswordLogin;
  closed_ = true;
  ++generation_;
  currentOp.set("");
  std::weak_ptr<bool> alive = alive_;
  if (providerRan) {
    auto first = cancelBackend();
    (void)co_await first;
    if (alive.expired()) co_return;
  }
  auto drained = chain_;
  (void)co_await drained;
  if (alive.expired()) co_return;
  if (providerRan) {
    auto second = cancelBackend();
    (void)co_await second;
  }
}

}  // namespace app::models

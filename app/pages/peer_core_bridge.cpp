#include "pages/peer_core_bridge.h"

#include "models/common/debug_print.h"

namespace app::desktop {

namespace {

// A synchronous read; a failed call reads as `fallback` (logged unless there
// is no core yet).
template <class T>
T orFallback(const models::PlatformFFI& ffi, const char* what, Result<T> r, T fallback) {
  if (!ffi.hasFfiBind()) return r.value_or(std::move(fallback));
  return coreAnswer(what, std::move(r), std::move(fallback));
}

}  // namespace

std::string BridgeAccountContext::userName() {
  try {
    const auto info =
        nlohmann::json::parse(orFallback(ffi_, "mainGetLocalOption", api_.mainGetLocalOption("user_info"), std::string()));
    if (info.is_object() && info.contains("name") && info["name"].is_string()) return info["name"].get<std::string>();
  } catch (const std::exception&) {
  }
  return "";
}

void BridgeAccountContext::resetUserWithModels() {
  api_.mainSetLocalOption("access_token", "").detachLogged();
  api_.mainSetLocalOption("user_info", "").detachLogged();
  if (resetModels) resetModels();
}

std::string BridgeAccountContext::translate(const std::string& text) { return ffi_.translatedOrKey(text); }

void BridgeAccountContext::showToast(const std::string& text, bool error) {
  if (toast) {
    toast(text, error);
  } else {
    debugPrint("toast: " + text);
  }
}

void BridgeAccountContext::openLoginDialog() {
  if (login) {
    login();
  } else {
    debugPrint("login: no account in this window");
  }
}

}  // namespace app::desktop

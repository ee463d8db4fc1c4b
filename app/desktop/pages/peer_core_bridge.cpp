#include "desktop/pages/peer_core_bridge.h"

#include "common/debug_print.h"

namespace app::desktop {

namespace {

// A synchronous read; a failed call reads as `fallback` (logged unless there
// is no core yet).
template <class T>
T orFallback(const models::PlatformFFI& ffi, const char* what, Result<T> r, T fallback) {
  if (r) return std::move(*r);
  if (ffi.hasFfiBind()) debugPrint(std::string(what) + " failed: " + r.error());
  return fallback;
}

}  // namespace

std::string BridgePeerCore::getLocalUiOption(const std::string& k) {
  return orFallback(ffi_, "getLocalUiOption", api_.getLocalUiOption(k), std::string());
}
std::string BridgePeerCore::mainGetLocalOption(const std::string& k) {
  return orFallback(ffi_, "mainGetLocalOption", api_.mainGetLocalOption(k), std::string());
}
std::string BridgePeerCore::mainGetBuildinOption(const std::string& k) {
  return orFallback(ffi_, "mainGetBuildinOption", api_.mainGetBuildinOption(k), std::string());
}
bool BridgePeerCore::isDisableAb() {
  return orFallback(ffi_, "isDisableAb", api_.isDisableAb(), false);
}
bool BridgePeerCore::isDisableAccount() {
  return orFallback(ffi_, "isDisableAccount", api_.isDisableAccount(), false);
}
bool BridgePeerCore::isDisableGroupPanel() {
  return orFallback(ffi_, "isDisableGroupPanel", api_.isDisableGroupPanel(), false);
}
bool BridgePeerCore::isCustomClient() {
  return orFallback(ffi_, "isCustomClient", api_.isCustomClient(), false);
}
bool BridgePeerCore::isOptionFixed(const std::string& k) {
  return orFallback(ffi_, "mainIsOptionFixed", api_.mainIsOptionFixed(k), false);
}
std::string BridgePeerCore::mainGetPeerOption(const std::string& id, const std::string& k) {
  return orFallback(ffi_, "mainGetPeerOptionSync", api_.mainGetPeerOptionSync(id, k), std::string());
}

Task<void> BridgePeerCore::setLocalUiOption(const std::string& k, const std::string& v) {
  return api_.setLocalUiOption(k, v);
}
Task<void> BridgePeerCore::queryOnlines(const std::vector<std::string>& ids) {
  return api_.queryOnlines(ids);
}
Task<void> BridgePeerCore::mainLoadRecentPeers() {
  return api_.mainLoadRecentPeers();
}
Task<void> BridgePeerCore::mainLoadFavPeers() {
  return api_.mainLoadFavPeers();
}
Task<void> BridgePeerCore::mainLoadLanPeers() {
  return api_.mainLoadLanPeers();
}
Task<std::string> BridgePeerCore::mainGetLastRemoteId() {
  return api_.mainGetLastRemoteId();
}
Task<std::string> BridgePeerCore::mainLoadAb() {
  return api_.mainLoadAb();
}
Task<std::string> BridgePeerCore::mainLoadGroup() {
  return api_.mainLoadGroup();
}
Task<void> BridgePeerCore::mainSetLocalOption(const std::string& k, const std::string& v) {
  return api_.mainSetLocalOption(k, v);
}
Task<std::vector<std::string>> BridgePeerCore::mainGetFav() {
  return api_.mainGetFav();
}
Task<void> BridgePeerCore::mainStoreFav(const std::vector<std::string>& favs) {
  return api_.mainStoreFav(favs);
}
Task<void> BridgePeerCore::mainRemovePeer(const std::string& id) {
  return api_.mainRemovePeer(id);
}
Task<void> BridgePeerCore::mainRemoveDiscovered(const std::string& id) {
  return api_.mainRemoveDiscovered(id);
}
Task<std::string> BridgePeerCore::mainTestIfValidServer(const std::string& server, bool proxy) {
  return api_.mainTestIfValidServer(server, proxy);
}
Task<std::string> BridgePeerCore::mainGetApiServer() {
  return api_.mainGetApiServer();
}
Task<void> BridgePeerCore::mainSetOption(const std::string& k, const std::string& v) {
  return api_.mainSetOption(k, v);
}
Task<void> BridgePeerCore::mainSetPeerOption(const std::string& id, const std::string& k, const std::string& v) {
  return api_.mainSetPeerOption(id, k, v);
}
Task<void> BridgePeerCore::mainSetPeerAlias(const std::string& id, const std::string& alias) {
  return api_.mainSetPeerAlias(id, alias);
}
Task<void> BridgePeerCore::mainForgetPassword(const std::string& id) {
  return api_.mainForgetPassword(id);
}
Task<bool> BridgePeerCore::mainPeerHasPassword(const std::string& id) {
  return api_.mainPeerHasPassword(id);
}
Task<void> BridgePeerCore::mainWol(const std::string& id) {
  return api_.mainWol(id);
}
Task<void> BridgePeerCore::mainDiscover() {
  return api_.mainDiscover();
}

Task<bool> BridgePeerCore::mainIsUsingPublicServer() {
  return api_.mainIsUsingPublicServer();
}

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
  api_.mainSetLocalOption("access_token", "").detach();
  api_.mainSetLocalOption("user_info", "").detach();
  if (resetModels) resetModels();
}

std::string BridgeAccountContext::translate(const std::string& text) {
  try {
    return ffi_.translate(text, "");
  } catch (const std::exception&) {
    return text;
  }
}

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

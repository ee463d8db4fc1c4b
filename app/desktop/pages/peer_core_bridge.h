// The peer models' core interface and event registry over a window's
// binding: each operation forwards to the CoreApi method of the same name,
// and events go through PlatformFFI's handler table.
#pragma once

#include <functional>

#include "models/account_context.h"
#include "models/core_api_bridge.h"
#include "models/peer_core.h"
#include "models/platform_model.h"
#include "models/user_model.h"

namespace app::desktop {

class BridgePeerCore final : public models::PeerCore {
 public:
  explicit BridgePeerCore(models::PlatformFFI& ffi) : ffi_(ffi), api_(ffi) {}

  std::string getLocalUiOption(const std::string& key) override;
  std::string mainGetLocalOption(const std::string& key) override;
  std::string mainGetBuildinOption(const std::string& key) override;
  bool isDisableAb() override;
  bool isDisableAccount() override;
  bool isDisableGroupPanel() override;
  bool isCustomClient() override;
  bool isOptionFixed(const std::string& key) override;
  Task<std::string> mainLoadAb() override;
  Task<std::string> mainLoadGroup() override;
  Task<void> mainSaveAb(const std::string& json) override { return api_.mainSaveAb(json); }
  Task<void> mainClearAb() override { return api_.mainClearAb(); }
  Task<void> mainSaveGroup(const std::string& json) override { return api_.mainSaveGroup(json); }
  Task<void> mainClearGroup() override { return api_.mainClearGroup(); }
  Task<std::string> mainGetNewStoredPeers() override { return api_.mainGetNewStoredPeers(); }
  Task<std::string> mainLoadRecentPeersForAb(const std::string& filter) override {
    return api_.mainLoadRecentPeersForAb(filter);
  }
  Task<void> mainSetLocalOption(const std::string& key, const std::string& value) override;
  std::string mainGetPeerOption(const std::string& id, const std::string& key) override;

  Task<void> setLocalUiOption(const std::string& key, const std::string& value) override;
  Task<void> queryOnlines(const std::vector<std::string>& ids) override;
  Task<void> mainLoadRecentPeers() override;
  Task<void> mainLoadFavPeers() override;
  Task<void> mainLoadLanPeers() override;
  Task<std::string> mainGetLastRemoteId() override;
  Task<std::vector<std::string>> mainGetFav() override;
  Task<void> mainStoreFav(const std::vector<std::string>& favs) override;
  Task<void> mainRemovePeer(const std::string& id) override;
  Task<void> mainRemoveDiscovered(const std::string& id) override;
  Task<std::string> mainTestIfValidServer(const std::string& server, bool testWithProxy) override;
  Task<std::string> mainGetApiServer() override;
  Task<void> mainSetOption(const std::string& key, const std::string& value) override;
  Task<void> mainSetPeerOption(const std::string& id, const std::string& key, const std::string& value) override;
  Task<void> mainSetPeerAlias(const std::string& id, const std::string& alias) override;
  Task<void> mainForgetPassword(const std::string& id) override;
  Task<bool> mainPeerHasPassword(const std::string& id) override;
  Task<void> mainWol(const std::string& id) override;
  Task<void> mainDiscover() override;
  Task<bool> mainIsUsingPublicServer() override;

 private:
  models::PlatformFFI& ffi_;
  models::BridgeCoreApi api_;
};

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
    if (user) user->refreshCurrentUser().detach();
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

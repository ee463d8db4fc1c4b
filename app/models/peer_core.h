// The core operations the peer lists, the tab model, the autocomplete and the
// server settings use, by their bridge names. The main window's binding
// implements it over NorvalisImpl; tests give a fake, so the models run
// without the core library. Synchronous reads answer the empty text (or
// false) when the call fails; asynchronous ones answer a Task completed on
// the GLib loop.
//
// Also here: the event registry the lists subscribe to (PlatformFFI's
// handler table has this shape).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/observable.h"
#include "common/task.h"
#include "models/model_records.h"  // ChangeNotifier

namespace app::models {

class PeerCore {
 public:
  virtual ~PeerCore() = default;

  // synchronous
  virtual std::string getLocalUiOption(const std::string& key) = 0;
  virtual std::string mainGetLocalOption(const std::string& key) = 0;
  virtual std::string mainGetBuildinOption(const std::string& key) = 0;
  virtual bool isDisableAb() = 0;
  virtual bool isDisableAccount() = 0;
  virtual bool isDisableGroupPanel() = 0;
  virtual bool isCustomClient() = 0;
  virtual std::string mainGetPeerOption(const std::string& id, const std::string& key) = 0;
  // Fixed by the build's settings: shown but not changeable.
  virtual bool isOptionFixed(const std::string& /*key*/) { return false; }

  // asynchronous
  virtual Task<void> setLocalUiOption(const std::string& key, const std::string& value) = 0;
  virtual Task<void> queryOnlines(const std::vector<std::string>& ids) = 0;
  virtual Task<void> mainLoadRecentPeers() = 0;
  virtual Task<void> mainLoadFavPeers() = 0;
  virtual Task<void> mainLoadLanPeers() = 0;
  virtual Task<std::string> mainGetLastRemoteId() = 0;
  virtual Task<std::vector<std::string>> mainGetFav() = 0;
  virtual Task<void> mainStoreFav(const std::vector<std::string>& favs) = 0;
  virtual Task<void> mainRemovePeer(const std::string& id) = 0;
  virtual Task<void> mainRemoveDiscovered(const std::string& id) = 0;
  virtual Task<std::string> mainTestIfValidServer(const std::string& server, bool testWithProxy) = 0;
  virtual Task<std::string> mainGetApiServer() = 0;
  virtual Task<void> mainSetOption(const std::string& key, const std::string& value) = 0;
  virtual Task<void> mainSetPeerOption(const std::string& id, const std::string& key, const std::string& value) = 0;
  virtual Task<void> mainSetPeerAlias(const std::string& id, const std::string& alias) = 0;
  virtual Task<void> mainForgetPassword(const std::string& id) = 0;
  virtual Task<bool> mainPeerHasPassword(const std::string& id) = 0;
  virtual Task<void> mainWol(const std::string& id) = 0;
  virtual Task<void> mainDiscover() = 0;
  virtual Task<bool> mainIsUsingPublicServer() = 0;
  // The address-book and group caches (JSON texts of the last pulls), kept
  // by the core between runs; the empty text when none is stored.
  virtual Task<std::string> mainLoadAb() = 0;
  virtual Task<void> mainSaveAb(const std::string& json) = 0;
  virtual Task<void> mainClearAb() = 0;
  virtual Task<std::string> mainLoadGroup() = 0;
  virtual Task<void> mainSaveGroup(const std::string& json) = 0;
  virtual Task<void> mainClearGroup() = 0;
  // The ids (a JSON list) of peers stored as recent ones since the last
  // call, or the empty text; the recent peers of a JSON list of ids (all
  // for an empty list) in their full form, or the empty text.
  virtual Task<std::string> mainGetNewStoredPeers() = 0;
  virtual Task<std::string> mainLoadRecentPeersForAb(const std::string& filter) = 0;
  virtual Task<void> mainSetLocalOption(const std::string& /*key*/, const std::string& /*value*/) {
    return Task<void>::ready({});
  }
};

// Handlers of the main event stream by event name and handler name.
// Registration never replaces: a second handler under a taken name is
// refused (false) and gets no events.
using PeerEvent = nlohmann::json;
using PeerEventHandler = std::function<void(const PeerEvent&)>;

class EventRegistry {
 public:
  virtual ~EventRegistry() = default;
  virtual bool registerEventHandler(const std::string& event, const std::string& name, PeerEventHandler h) = 0;
  virtual void unregisterEventHandler(const std::string& event, const std::string& name) = 0;
  // Runs the handlers of the event's "name" in registration order; false
  // when there is none. A handler that throws is logged and the others run.
  virtual bool tryHandle(const PeerEvent& event) = 0;
};

// The registry on its own (tests, and windows that post events locally).
class LocalEventRegistry final : public EventRegistry {
 public:
  bool registerEventHandler(const std::string& event, const std::string& name, PeerEventHandler h) override;
  void unregisterEventHandler(const std::string& event, const std::string& name) override;
  bool tryHandle(const PeerEvent& event) override;

 private:
  std::map<std::string, std::vector<std::pair<std::string, PeerEventHandler>>> handlers_;
};

}  // namespace app::models

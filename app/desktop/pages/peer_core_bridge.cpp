#include "desktop/pages/peer_core_bridge.h"

#include "common/debug_print.h"

namespace app::desktop {

namespace {

using generated_bridge::BridgeResult;

// A synchronous read; a failed call (or no core) reads as `fallback`.
template <class F, class T>
T sync(models::PlatformFFI& ffi, const char* what, F&& call, T fallback) {
  if (!ffi.hasFfiBind()) return fallback;
  try {
    return call(ffi.ffiBind());
  } catch (const std::exception& e) {
    debugPrint(std::string(what) + " failed: " + e.what());
    return fallback;
  }
}

// An asynchronous call as a Task: the bridge's reply completes it.
template <class T, class F>
Task<T> async(models::PlatformFFI& ffi, F&& start) {
  Completer<T> c;
  if (!ffi.hasFfiBind()) {
    c.complete(Err("no core"));
    return c.task();
  }
  try {
    start(ffi.ffiBind(), c);
  } catch (const std::exception& e) {
    c.complete(Err(e.what()));
  }
  return c.task();
}

template <class R>
auto unit(Completer<void> c) {
  return [c](BridgeResult<R> r) {
    if (r) {
      c.complete({});
    } else {
      c.complete(Err(r.error().message()));
    }
  };
}

template <class T>
auto val(Completer<T> c) {
  return [c](BridgeResult<T> r) {
    if (r) {
      c.complete(r.value());
    } else {
      c.complete(Err(r.error().message()));
    }
  };
}

using generated_bridge::Unit;
using B = generated_bridge::NorvalisImpl;

}  // namespace

std::string BridgePeerCore::getLocalUiOption(const std::string& k) {
  return sync(ffi_, "getLocalUiOption", [&](B& b) { return b.getLocalUiOption(k); }, std::string());
}
std::string BridgePeerCore::mainGetLocalOption(const std::string& k) {
  return sync(ffi_, "mainGetLocalOption", [&](B& b) { return b.mainGetLocalOption(k); }, std::string());
}
std::string BridgePeerCore::mainGetBuildinOption(const std::string& k) {
  return sync(ffi_, "mainGetBuildinOption", [&](B& b) { return b.mainGetBuildinOption(k); }, std::string());
}
bool BridgePeerCore::isDisableAb() {
  return sync(ffi_, "isDisableAb", [](B& b) { return b.isDisableAb(); }, false);
}
bool BridgePeerCore::isDisableAccount() {
  return sync(ffi_, "isDisableAccount", [](B& b) { return b.isDisableAccount(); }, false);
}
bool BridgePeerCore::isDisableGroupPanel() {
  return sync(ffi_, "isDisableGroupPanel", [](B& b) { return b.isDisableGroupPanel(); }, false);
}
bool BridgePeerCore::isCustomClient() {
  return sync(ffi_, "isCustomClient", [](B& b) { return b.isCustomClient(); }, false);
}
bool BridgePeerCore::isOptionFixed(const std::string& k) {
  return sync(ffi_, "mainIsOptionFixed", [&](B& b) { return b.mainIsOptionFixed(k); }, false);
}
std::string BridgePeerCore::mainGetPeerOption(const std::string& id, const std::string& k) {
  return sync(ffi_, "mainGetPeerOptionSync", [&](B& b) { return b.mainGetPeerOptionSync(id, k); }, std::string());
}

Task<void> BridgePeerCore::setLocalUiOption(const std::string& k, const std::string& v) {
  return async<void>(ffi_, [&](B& b, Completer<void> c) { b.setLocalUiOption(k, v, unit<Unit>(c)); });
}
Task<void> BridgePeerCore::queryOnlines(const std::vector<std::string>& ids) {
  return async<void>(ffi_, [&](B& b, Completer<void> c) { b.queryOnlines(ids, unit<Unit>(c)); });
}
Task<void> BridgePeerCore::mainLoadRecentPeers() {
  return async<void>(ffi_, [](B& b, Completer<void> c) { b.mainLoadRecentPeers(unit<Unit>(c)); });
}
Task<void> BridgePeerCore::mainLoadFavPeers() {
  return async<void>(ffi_, [](B& b, Completer<void> c) { b.mainLoadFavPeers(unit<Unit>(c)); });
}
Task<void> BridgePeerCore::mainLoadLanPeers() {
  return async<void>(ffi_, [](B& b, Completer<void> c) { b.mainLoadLanPeers(unit<Unit>(c)); });
}
Task<std::string> BridgePeerCore::mainGetLastRemoteId() {
  return async<std::string>(ffi_, [](B& b, Completer<std::string> c) { b.mainGetLastRemoteId(val(c)); });
}
Task<std::string> BridgePeerCore::mainLoadAb() {
  return async<std::string>(ffi_, [](B& b, Completer<std::string> c) { b.mainLoadAb(val(c)); });
}
Task<std::string> BridgePeerCore::mainLoadGroup() {
  return async<std::string>(ffi_, [](B& b, Completer<std::string> c) { b.mainLoadGroup(val(c)); });
}
Task<void> BridgePeerCore::mainSetLocalOption(const std::string& k, const std::string& v) {
  return async<void>(ffi_, [&](B& b, Completer<void> c) { b.mainSetLocalOption(k, v, unit<Unit>(c)); });
}
Task<std::vector<std::string>> BridgePeerCore::mainGetFav() {
  return async<std::vector<std::string>>(ffi_,
                                         [](B& b, Completer<std::vector<std::string>> c) { b.mainGetFav(val(c)); });
}
Task<void> BridgePeerCore::mainStoreFav(const std::vector<std::string>& favs) {
  return async<void>(ffi_, [&](B& b, Completer<void> c) { b.mainStoreFav(favs, unit<Unit>(c)); });
}
Task<void> BridgePeerCore::mainRemovePeer(const std::string& id) {
  return async<void>(ffi_, [&](B& b, Completer<void> c) { b.mainRemovePeer(id, unit<Unit>(c)); });
}
Task<void> BridgePeerCore::mainRemoveDiscovered(const std::string& id) {
  return async<void>(ffi_, [&](B& b, Completer<void> c) { b.mainRemoveDiscovered(id, unit<Unit>(c)); });
}
Task<std::string> BridgePeerCore::mainTestIfValidServer(const std::string& server, bool proxy) {
  return async<std::string>(ffi_,
                            [&](B& b, Completer<std::string> c) { b.mainTestIfValidServer(server, proxy, val(c)); });
}
Task<std::string> BridgePeerCore::mainGetApiServer() {
  return async<std::string>(ffi_, [](B& b, Completer<std::string> c) { b.mainGetApiServer(val(c)); });
}
Task<void> BridgePeerCore::mainSetOption(const std::string& k, const std::string& v) {
  return async<void>(ffi_, [&](B& b, Completer<void> c) { b.mainSetOption(k, v, unit<Unit>(c)); });
}
Task<void> BridgePeerCore::mainSetPeerOption(const std::string& id, const std::string& k, const std::string& v) {
  return async<void>(ffi_, [&](B& b, Completer<void> c) { b.mainSetPeerOption(id, k, v, unit<Unit>(c)); });
}
Task<void> BridgePeerCore::mainSetPeerAlias(const std::string& id, const std::string& alias) {
  return async<void>(ffi_, [&](B& b, Completer<void> c) { b.mainSetPeerAlias(id, alias, unit<Unit>(c)); });
}
Task<void> BridgePeerCore::mainForgetPassword(const std::string& id) {
  return async<void>(ffi_, [&](B& b, Completer<void> c) { b.mainForgetPassword(id, unit<Unit>(c)); });
}
Task<bool> BridgePeerCore::mainPeerHasPassword(const std::string& id) {
  return async<bool>(ffi_, [&](B& b, Completer<bool> c) { b.mainPeerHasPassword(id, val(c)); });
}
Task<void> BridgePeerCore::mainWol(const std::string& id) {
  return async<void>(ffi_, [&](B& b, Completer<void> c) { b.mainWol(id, unit<Unit>(c)); });
}
Task<void> BridgePeerCore::mainDiscover() {
  return async<void>(ffi_, [](B& b, Completer<void> c) { b.mainDiscover(unit<Unit>(c)); });
}

Task<bool> BridgePeerCore::mainIsUsingPublicServer() {
  return async<bool>(ffi_, [](B& b, Completer<bool> c) { b.mainIsUsingPublicServer(val(c)); });
}

}  // namespace app::desktop

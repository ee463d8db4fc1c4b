// A stand-in for the main window's core binding as the peer models see it:
// options from maps, asynchronous answers delivered by the scheduler after
// the current event, as bridge replies arrive on the loop; the core's other
// calls are the generated fake's. A fake because the models reach the core
// only through this interface; the binding itself is tested against the real
// core library.
#pragma once

#include <algorithm>
#include <map>
#include <utility>
#include <set>
#include <string>
#include <vector>

#include "../support/fake_core_api.h"
#include "models/common/scheduler.h"
#include "models/peer_core.h"

namespace app::testing {

// Answers core calls from public maps and fields that a test fills in beforehand and inspects
// afterwards. Synchronous getters return at once and leave no trace in the record. Asynchronous
// calls change or read the state and add a line to the record immediately, then hand back a task
// that completes on a later scheduler turn, so a test must run the scheduler before it looks at a
// result. An operation named in the set of failing ones completes with an error instead.
class FakePeerCore : public app_test::FakeCoreApi {
 public:
  // The scheduler is kept by reference and must outlive this object; an owner holding both should
  // declare the scheduler first, as the settings fixture does.
  explicit FakePeerCore(Scheduler& s) : sched_(s) {}

  std::map<std::string, std::string> peerOptions;  // "id/key"
  std::set<std::string> savedPasswords;
  // invalidServers maps a server to the error text its check returns. A server without an entry
  // passes.
  std::map<std::string, std::string> uiOptions, localOptions, options, buildin, invalidServers;
  std::vector<std::string> favs;
  std::string apiServer, lastRemoteId;
  bool disableAb = false, disableAccount = false, disableGroup = false, customClient = false;
  // Holds bare operation names such as "mainSetOption", without arguments, so an entry fails that
  // operation for any key or id.
  std::set<std::string> failing;
  // The calls this fake answers itself (the generated fake's record is
  // hidden by this one).
  std::vector<std::string> calls;

  // The core's preview of the API server for unsaved fields: "api|id" (as
  // sent, trimmed) -> the URL it answers; an error answer for any other.
  std::map<std::string, std::string> resolvedApi;
  Result<std::string> mainGetCommonSync(const std::string& k) override {
    constexpr std::string_view kResolve = "resolve-api-server:";
    // Other keys keep the behaviour of the base class.
    if (!k.starts_with(kResolve)) return FakeCoreApi::mainGetCommonSync(k);
    // What follows the prefix is a JSON array of two strings: ["a","b"] is looked up as "a|b". A
    // malformed argument throws instead of giving an error answer.
    const auto args = nlohmann::json::parse(k.substr(kResolve.size()));
    const auto it = resolvedApi.find(args.at(0).get<std::string>() + "|" + args.at(1).get<std::string>());
    // The error travels inside a successful Result as JSON, so the caller has to look into the
    // text to notice it.
    if (it == resolvedApi.end()) return nlohmann::json{{"error", "not scripted"}}.dump();
    return nlohmann::json{{"url", it->second}}.dump();
  }

  Result<std::string> getLocalUiOption(const std::string& k) override { return get(uiOptions, k); }
  Result<std::string> mainGetLocalOption(const std::string& k) override { return get(localOptions, k); }
  Result<std::string> mainGetBuildinOption(const std::string& k) override { return get(buildin, k); }
  Result<bool> isDisableAb() override { return disableAb; }
  Result<bool> isDisableAccount() override { return disableAccount; }
  Result<bool> isDisableGroupPanel() override { return disableGroup; }
  Result<bool> isCustomClient() override { return customClient; }
  Result<std::string> mainGetPeerOptionSync(const std::string& id, const std::string& k) override {
    return get(peerOptions, id + "/" + k);
  }

  // The map is changed before the outcome is decided, so a call listed as failing reports an error
  // while the new value is already there. The other setters work in the same order.
  Task<void> setLocalUiOption(const std::string& k, const std::string& v) override {
    uiOptions[k] = v;
    return done("setLocalUiOption " + k + "=" + v);
  }
  Task<void> queryOnlines(const std::vector<std::string>& ids) override {
    std::string s;
    // Joins the ids with commas and no spaces: "a" and "b" are recorded as "queryOnlines a,b".
    for (const auto& id : ids) s += (s.empty() ? "" : ",") + id;
    return done("queryOnlines " + s);
  }
  Task<void> mainLoadRecentPeers() override { return done("mainLoadRecentPeers"); }
  Task<void> mainLoadFavPeers() override { return done("mainLoadFavPeers"); }
  Task<void> mainLoadLanPeers() override { return done("mainLoadLanPeers"); }
  Task<std::string> mainGetLastRemoteId() override { return value<std::string>("mainGetLastRemoteId", lastRemoteId); }
  Task<std::vector<std::string>> mainGetFav() override { return value("mainGetFav", favs); }
  Task<void> mainStoreFav(const std::vector<std::string>& f) override {
    favs = f;
    // The record carries no ids; a test reads the stored list from favs.
    return done("mainStoreFav");
  }
  Task<void> mainRemovePeer(const std::string& id) override { return done("mainRemovePeer " + id); }
  Task<void> mainRemoveDiscovered(const std::string& id) override { return done("mainRemoveDiscovered " + id); }
  Task<std::string> mainTestIfValidServer(const std::string& server, bool) override {
    return value("mainTestIfValidServer " + server, get(invalidServers, server));
  }
  Task<std::string> mainGetApiServer() override {
    // The effective API server: the stored one, else derived from the ID server.
    std::string api = get(options, "api-server");
    if (api.empty() && !get(options, "custom-rendezvous-server").empty()) {
      api = "http://" + get(options, "custom-rendezvous-server") + ":21114";
    }
    if (api.empty()) api = apiServer;
    return value("mainGetApiServer", api);
  }
  Task<void> mainSetOption(const std::string& k, const std::string& v) override {
    options[k] = v;
    return done("mainSetOption " + k + "=" + v);
  }

  Task<void> mainSetPeerOption(const std::string& id, const std::string& k, const std::string& v) override {
    peerOptions[id + "/" + k] = v;
    return done("mainSetPeerOption " + id + " " + k + "=" + v);
  }
  Task<void> mainSetPeerAlias(const std::string& id, const std::string& a) override {
    // The alias shares the map of peer options, so asking for the option "alias" of the same id
    // returns it.
    peerOptions[id + "/alias"] = a;
    return done("mainSetPeerAlias " + id + " " + a);
  }
  Task<void> mainForgetPassword(const std::string& id) override {
    savedPasswords.erase(id);
    return done("mainForgetPassword " + id);
  }
  Task<bool> mainPeerHasPassword(const std::string& id) override {
    // Reads the same set that mainForgetPassword erases from, so a forgotten password shows at the
    // next question.
    return value("mainPeerHasPassword " + id, savedPasswords.count(id) > 0);
  }
  Task<void> mainWol(const std::string& id) override { return done("mainWol " + id); }
  Task<void> mainDiscover() override { return done("mainDiscover"); }
  Task<bool> mainIsUsingPublicServer() override { return value("mainIsUsingPublicServer", publicServer); }
  bool publicServer = true;
  std::string abCache, groupCache;
  std::set<std::string> fixedOptions;
  Result<bool> mainIsOptionFixed(const std::string& k) override { return fixedOptions.count(k) > 0; }
  Task<std::string> mainLoadAb() override { return value("mainLoadAb", abCache); }
  Task<std::string> mainLoadGroup() override { return value("mainLoadGroup", groupCache); }
  Task<void> mainSaveAb(const std::string& j) override {
    abCache = j;
    return done("mainSaveAb");
  }
  Task<void> mainClearAb() override {
    abCache.clear();
    return done("mainClearAb");
  }
  Task<void> mainSaveGroup(const std::string& j) override {
    groupCache = j;
    return done("mainSaveGroup");
  }
  Task<void> mainClearGroup() override {
    groupCache.clear();
    return done("mainClearGroup");
  }
  // The recent peers the core keeps (full form) and the ids stored since
  // the last question.
  std::vector<nlohmann::json> recentPeers;
  std::vector<std::string> newStored;
  Task<std::string> mainGetNewStoredPeers() override {
    // Takes the ids and leaves the list empty in one step, so they are reported once; asking again
    // gives an empty string, not "[]".
    const auto ids = std::exchange(newStored, {});
    return value<std::string>("mainGetNewStoredPeers", ids.empty() ? "" : nlohmann::json(ids).dump());
  }
  Task<std::string> mainLoadRecentPeersForAb(const std::string& filter) override {
    // The filter is a JSON array of ids, and an empty array selects all peers. If nothing matches,
    // the answer is an empty string.
    const auto ids = nlohmann::json::parse(filter).get<std::vector<std::string>>();
    nlohmann::json out = nlohmann::json::array();
    for (const auto& p : recentPeers) {
      if (ids.empty() || std::find(ids.begin(), ids.end(), p.value("id", "")) != ids.end()) out.push_back(p);
    }
    return value<std::string>("mainLoadRecentPeersForAb " + filter, out.empty() ? "" : out.dump());
  }
  Task<void> mainSetLocalOption(const std::string& k, const std::string& v) override {
    localOptions[k] = v;
    return done("mainSetLocalOption " + k + "=" + v);
  }

  // Matches by leading text and keeps the order of the calls. A short prefix can catch more than
  // one operation: "mainLoadRecentPeers" also finds "mainLoadRecentPeersForAb".
  std::vector<std::string> callsOf(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }

 private:
  // Looks up with find because operator[] would insert the missing key, which a const map does not
  // allow and which would spoil checks for an empty map.
  static std::string get(const std::map<std::string, std::string>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? "" : it->second;
  }
  Task<void> done(std::string call) {
    // Takes the word before the first space, or the whole text if there is none. It must be copied
    // out before the text is moved into the record.
    const auto op = call.substr(0, call.find(' '));
    calls.push_back(std::move(call));
    Completer<void> c;
    // Decided when the call is made, so editing the failing set later does not alter an answer
    // already on its way.
    const bool fail = failing.count(op) > 0;
    // Even with no delay the answer comes from the scheduler, not from inside the call. The lambda
    // holds its own copy of the completer because the local one is gone by then.
    sched_.schedule(Millis(0), [c, fail, op] { fail ? c.complete(Err(op + " failed")) : c.complete({}); });
    return c.task();
  }
  // The result is captured at the time of the call, so later changes to the maps do not reach a
  // pending answer. On failure it is dropped and the error is sent instead.
  template <class T>
  Task<T> value(std::string call, T v) {
    const auto op = call.substr(0, call.find(' '));
    calls.push_back(std::move(call));
    Completer<T> c;
    const bool fail = failing.count(op) > 0;
    sched_.schedule(Millis(0), [c, fail, op, v] { fail ? c.complete(Err(op + " failed")) : c.complete(v); });
    return c.task();
  }

  Scheduler& sched_;
};

}  // namespace app::testing

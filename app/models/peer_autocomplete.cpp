#include "models/peer_autocomplete.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include "models/common/debug_print.h"
#include "models/ab_model.h"
#include "models/group_model.h"

namespace app::models {

PeerList mergeAutocompletePeers(const PeerList& ab, const PeerList& group, const PeerList& lan,
                                const PeerList& recent, const std::vector<std::string>& recentIds) {
  PeerList out;
  std::map<std::string, std::size_t> at;
  for (const PeerList* src : {&ab, &group, &lan, &recent}) {
    for (const auto& p : *src) {
      if (p.id.empty()) continue;
      auto it = at.find(p.id);
      if (it == at.end()) {
        at.emplace(p.id, out.size());
        out.push_back(Peer::copy(p));
      } else if (p.online) {
        out[it->second].online = true;
      }
    }
  }
  for (const auto& id : recentIds) {
    if (id.empty() || at.count(id)) continue;
    at.emplace(id, out.size());
    Peer p;
    p.id = id;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> autocompleteOnlineQueryIds(const PeerList& peers) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : peers) {
    if (out.size() >= 20) break;
    if (p.id.empty() || !seen.insert(p.id).second) continue;
    out.push_back(p.id);
  }
  return out;
}

bool updateAutocompletePeerOnlineStates(PeerList& peers, const std::set<std::string>& offline,
                                        const std::set<std::string>& online) {
  bool changed = false;
  for (auto& p : peers) {
    if (online.count(p.id)) {
      if (!p.online) {
        p.online = true;
        changed = true;
      }
    } else if (offline.count(p.id) && p.online) {
      p.online = false;
      changed = true;
    }
  }
  return changed;
}

PeerList autocompleteOptions(const PeerList& peers, const std::string& fieldText) {
  if (fieldText.empty()) return {};
  std::string noSpaces;
  for (char c : fieldText) {
    if (c != ' ') noSpaces.push_back(c);
  }
  // "parses as an integer": an optional sign and digits only.
  auto isInt = [](const std::string& s) {
    if (s.empty()) return false;
    std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (i == s.size()) return false;
    return std::all_of(s.begin() + static_cast<long>(i), s.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  };
  const std::string search = toLower(isInt(noSpaces) ? noSpaces : fieldText);
  PeerList out;
  for (const auto& p : peers) {
    auto has = [&](const std::string& f) { return toLower(f).find(search) != std::string::npos; };
    if (has(p.id) || has(p.username) || has(p.hostname) || has(p.alias)) out.push_back(p);
  }
  return out;
}

std::string autocompleteTooltip(const Peer& peer, const std::string& tagsWord) {
  if (peer.tags.empty()) return {};
  std::string tip = tagsWord + ": ";
  for (std::size_t i = 0; i < peer.tags.size(); ++i) tip += (i ? ", " : "") + peer.tags[i];
  return tip;
}

int autocompleteDropdownHeight(std::size_t count) {
  switch (count) {
    case 1: return 52;
    case 3: return 146;
    case 4: return 193;
    default: return static_cast<int>(std::min<std::size_t>(count, 4) * 50);
  }
}

// ---- AccountListsPeerSources ------------------------------------------------------------

PeerList AccountListsPeerSources::abAllPeers() const { return ab_.allPeers(); }

PeerList AccountListsPeerSources::groupPeers() const { return group_.peers; }

Subscription AccountListsPeerSources::onAbUpdate(std::function<void()> listener) {
  ab_.addPeerUpdateListener(std::move(listener));
  std::weak_ptr<bool> alive = alive_;
  return Subscription([this, alive] {
    if (!alive.expired()) ab_.removePeerUpdateListener();
  });
}

Subscription AccountListsPeerSources::onGroupUpdate(std::function<void()> listener) {
  group_.addPeerUpdateListener(std::move(listener));
  std::weak_ptr<bool> alive = alive_;
  return Subscription([this, alive] {
    if (!alive.expired()) group_.removePeerUpdateListener();
  });
}

// ---- AllPeersLoader ------------------------------------------------------------------

AllPeersLoader::AllPeersLoader(CoreApi& core, Scheduler& sched, EventRegistry& registry, Peers& recent, Peers& lan,
                               AccountPeerSources& account)
    : core_(core), sched_(sched), registry_(registry), recent_(recent), lan_(lan), account_(account) {
  queryFunction = [this](std::vector<std::string> ids) { return core_.queryOnlines(ids); };
}

AllPeersLoader::~AllPeersLoader() {
  *alive_ = false;
  if (!cleared_) clear();
}

void AllPeersLoader::init(Rebuild rebuild) {
  rebuild_ = std::move(rebuild);
  cleared_ = false;
  recentSub_ = recent_.addListener([this] { merge(); });
  lanSub_ = lan_.addListener([this] { merge(); });
  abSub_ = account_.onAbUpdate([this] { merge(); });
  groupSub_ = account_.onGroupUpdate([this] { merge(); });
  registered_ = registry_.registerEventHandler("callback_query_onlines", "AllPeersLoader",
                                               [this](const PeerEvent& e) { onOnlines(e); });
}

void AllPeersLoader::getAllPeers() {
  if (isPeersLoaded_ || isPeersLoading_) return;
  isPeersLoading_ = true;
  if (recent_.peers().empty()) core_.mainLoadRecentPeers().detachLogged();
  if (lan_.peers().empty()) core_.mainLoadLanPeers().detachLogged();
  merge();
}

void AllPeersLoader::merge() {
  if (cleared_) return;
  peers_ = mergeAutocompletePeers(account_.abAllPeers(), account_.groupPeers(), lan_.peers(), recent_.peers(),
                                  recent_.ids());
  updateAutocompletePeerOnlineStates(peers_, offlineIds_, onlineIds_);
  scheduleRebuild([this] {
    isPeersLoading_ = false;
    isPeersLoaded_ = true;
  });
}

void AllPeersLoader::scheduleRebuild(std::function<void()> change) {
  if (cleared_) return;
  if (!rebuild_) {
    if (change) change();
    return;
  }
  rebuild_(change ? std::move(change) : [] {});
}

void AllPeersLoader::queryOnlines(const PeerList& options) {
  if (cleared_) return;
  lastOptions_ = options;
  const auto list = autocompleteOnlineQueryIds(options);
  std::set<std::string> ids(list.begin(), list.end());
  queryTimer_.cancel();
  if (ids.empty()) return;
  const auto now = sched_.monotonic_ms();
  if (ids == lastQueriedIds_ && now - lastQueryTime_ < 5000) return;
  std::weak_ptr<bool> alive = alive_;
  queryTimer_ = Timer(sched_, sched_.schedule(queryDelay, [this, alive, ids, list] {
    if (alive.expired() || cleared_) return;
    queryFunction(list).then([this, alive, ids](const Result<void>& r) {
      if (alive.expired() || cleared_) return;
      if (!r) {
        debugPrint("query autocomplete online state failed: " + r.error());
        return;
      }
      lastQueriedIds_ = ids;
      lastQueryTime_ = sched_.monotonic_ms();
    });
  }));
}

void AllPeersLoader::onOnlines(const PeerEvent& evt) {
  if (cleared_) return;
  auto idsOf = [&](const char* key) {
    std::set<std::string> out;
    auto it = evt.find(key);
    if (it == evt.end() || !it->is_string()) return out;
    for (auto& id : splitIds(it->get<std::string>())) {
      if (!id.empty()) out.insert(id);
    }
    return out;
  };
  onlineIds_ = idsOf("onlines");
  offlineIds_ = idsOf("offlines");
  const bool a = updateAutocompletePeerOnlineStates(peers_, offlineIds_, onlineIds_);
  const bool b = updateAutocompletePeerOnlineStates(lastOptions_, offlineIds_, onlineIds_);
  if (a || b) scheduleRebuild({});
}

void AllPeersLoader::abandon() {
  registered_ = false;
  recentSub_ = Subscription();
  lanSub_ = Subscription();
  abSub_ = Subscription();
  groupSub_ = Subscription();
  queryTimer_.cancel();
  lastOptions_.clear();
  rebuild_ = nullptr;
  cleared_ = true;
}

void AllPeersLoader::clear() {
  recentSub_.cancel();
  lanSub_.cancel();
  abSub_.cancel();
  groupSub_.cancel();
  if (registered_) {
    registry_.unregisterEventHandler("callback_query_onlines", "AllPeersLoader");
    registered_ = false;
  }
  queryTimer_.cancel();
  lastOptions_.clear();
  rebuild_ = nullptr;
  cleared_ = true;
}

}  // namespace app::models

#include "models/ab_model.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <stdexcept>

#include "models/ab_model_parts.h"
#include "models/common/debug_print.h"

namespace app::models {

using http::HttpMethod;

namespace {

constexpr const char* kNoSharedBooks = "HTTP 404, api server doesn't support shared address book";

}  // namespace

// ---- the model -------------------------------------------------------------------------------

bool shouldSyncAb(CoreApi& core) { return readLocalOption(core, "sync-ab-with-recent-sessions") == "Y"; }
bool shouldSortTags(CoreApi& core) { return readLocalOption(core, "sync-ab-tags") == "Y"; }
bool filterAbTagByIntersection(CoreApi& core) { return readLocalOption(core, "filter-ab-by-intersection") == "Y"; }

AbModel::AbModel(CoreApi& core, EventRegistry& registry, http::HttpService& http, AccountContext& account,
                 Scheduler& sched, const PeerList& groupPeers, bool mainWindow)
    : sortTags(shouldSortTags(core)),
      filterByIntersection(filterAbTagByIntersection(core)),
      placeholderBook(std::make_shared<DummyAb>(*this)),
      peersModel(registry, "address book peer", "load_address_book_peers",
                 [this] {
                   shownBefore_ = std::exchange(shownBook_, currentPtr());
                   return &shownBook_->peers;
                 }),
      core_(core),
      registry_(registry),
      http_(http),
      account_(account),
      sched_(sched),
      groupPeers_(groupPeers) {
  if (!mainWindow) return;
  syncTimer_ = sched_.schedule(Millis(500), [this] { onSyncTick(); }, true);
  // A session that logged in with a password the user asked to remember
  // offers its hash to the personal book, whether or not the book follows
  // the recent sessions.
  hashHandler_ = registry_.registerEventHandler(kHashEvent, "address book", [this](const PeerEvent& e) {
    const auto id = e.find("id");
    const auto hash = e.find("hash");
    if (id == e.end() || hash == e.end() || !id->is_string() || !hash->is_string()) return;
    const std::string peer = id->get<std::string>();
    changePersonalHashPassword(peer, hash->get<std::string>()).then([peer](const Result<bool>& r) {
      if (!r || !*r)
        debugPrint("Failed to store the remembered password of " + peer + " in the personal address book" +
                   (r ? std::string() : ": " + r.error()));
    });
  });
}

AbModel::~AbModel() {
  if (syncTimer_) sched_.cancel(syncTimer_);
  if (hashHandler_) registry_.unregisterEventHandler(kHashEvent, "address book");
}

http::Headers AbModel::headers(bool emptyBody) const {
  http::Headers h{{"Authorization", "Bearer " + readLocalOption(core_, "access_token")},
                  {"Content-Type", "application/json"}};
  if (emptyBody) h["Content-Length"] = "0";
  return h;
}

std::shared_ptr<BaseAb> AbModel::book(const std::string& name) const {
  for (const auto& [n, b] : books) {
    if (n == name) return b;
  }
  return nullptr;
}

std::shared_ptr<BaseAb> AbModel::currentPtr() const {
  auto b = book(currentName);
  return b ? b : placeholderBook;
}
BaseAb& AbModel::current() { return *currentPtr(); }
const BaseAb& AbModel::current() const { return *currentPtr(); }

std::string AbModel::abPullError() const { return listPullError.empty() ? current().pullError : listPullError; }
bool AbModel::currentAbEmpty() const { return current().peers.empty() && current().tags.empty(); }

void AbModel::refreshTab() {
  registry_.tryHandle({{"name", "load_address_book_peers"}});
  notifyListeners();
}

void AbModel::callbackPeerUpdate() {
  const auto listeners = peerUpdateListeners_;
  for (const auto& [_, fn] : listeners) fn();
}

void AbModel::setListPullError(const std::string& error, bool quiet, int statusCode) {
  if (!quiet) listPullError = tr("pull_ab_failed_tip") + ": " + tr(error);
  if (statusCode == 401) account_.resetUserWithModels();
}

Task<void> AbModel::pullAb(std::optional<ForcePullAb> force) {
  if (readFlag("isDisableAb", core_.isDisableAb()) || account_.userName().empty() || !account_.networkError().empty() || listPulling_ ||
      (!force && pulledOnce)) {
    co_return;
  }
  listPulling_ = true;
  listPullError.clear();
  current().pullError.clear();
  (void)co_await pullAbInner(force, false);
  refreshTab();
  listPulling_ = false;
  pulledOnce = true;
  notifyListeners();
}

Task<void> AbModel::pullAbInner(std::optional<ForcePullAb> force, bool quiet) {
  if (!force && listReady && current().initialized) co_return;
  debugPrint(std::string("pullAb, force: ") +
             (!force ? "null" : *force == ForcePullAb::listAndCurrent ? "listAndCurrent" : "current") +
             ", quiet: " + (quiet ? "true" : "false"));
  if (!listReady || force == ForcePullAb::listAndCurrent) {
    std::string error;
    try {
      personalGuid.reset();
      if (!isTrue(co_await getPersonalAbGuid(quiet))) co_return;
      legacyMode = !personalGuid;
      if (!legacyMode && maxPeersPerBook == 0) (void)co_await getAbSettings(quiet);
      if (legacyMode) {
        std::erase_if(books, [](const auto& e) { return e.first != kLegacyBook; });
        if (books.empty()) books.emplace_back(kLegacyBook, std::make_shared<LegacyAb>(*this));
      } else {
        debugPrint("pull ab list");
        std::vector<AbProfile> profiles{{*personalGuid, kPersonalBook, account_.userName(), nullptr, 1}};
        (void)co_await getSharedAbProfiles(profiles, quiet);
        auto listed = [&](const std::string& n) {
          return std::any_of(profiles.begin(), profiles.end(), [&](const AbProfile& p) { return p.name == n; });
        };
        std::erase_if(books, [&](const auto& e) { return !listed(e.first) || e.second->isLegacy(); });
        for (const auto& p : profiles) {
          auto existing = std::dynamic_pointer_cast<Ab>(book(p.name));
          if (existing) {
            existing->setSharedProfile(p);
          } else {
            books.emplace_back(p.name, std::make_shared<Ab>(*this, p, p.guid == *personalGuid));
          }
        }
      }
      if (!listReady) {
        listReady = true;
        trySetCurrentToLast();
      }
      if (!book(currentName)) setCurrentName(legacyMode ? kLegacyBook : kPersonalBook).detachLogged();
      (void)co_await currentPtr()->pullAb(quiet);
      if (!current().isPersonal()) {
        if (auto mine = book(kPersonalBook); mine && !mine->initialized) (void)co_await mine->pullAb(quiet);
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) {
      debugPrint("pull ab list error: " + error);
      setListPullError(error, quiet, 0);
    }
  } else if (!current().initialized || force == ForcePullAb::current) {
    auto r = co_await currentPtr()->pullAb(quiet);
    if (!r.ok()) debugPrint("pull current Ab error: " + r.error());
  }
  callbackPeerUpdate();
  if (listReady && current().initialized) saveCache();
}

Task<std::optional<nlohmann::json>> AbModel::postForList(std::string path, std::string on404, int* status) {
  const std::string api = take(co_await apiServer());
  auto resp = take(co_await http_.sendRequest(api + path, HttpMethod::post, headers(true), std::nullopt));
  *status = resp.statusCode;
  if (*status == 404) {
    debugPrint(on404);
    co_return std::nullopt;
  }
  auto j = jsonDecodeRespMap(http::decode_http_response(resp), *status);
  throwIfError(j);
  if (*status != 200) throw std::runtime_error("HTTP " + std::to_string(*status));
  co_return j;
}

Task<bool> AbModel::getPersonalAbGuid(bool quiet) {
  int status = 0;
  std::string error;
  try {
    const auto j = take(co_await postForList("/api/ab/personal", "HTTP 404, current api server is legacy mode", &status));
    if (!j) co_return true;
    if (auto g = j->find("guid"); g != j->end() && g->is_string()) personalGuid = g->get<std::string>();
    co_return true;
  } catch (const std::exception& e) {
    error = e.what();
  }
  debugPrint("get personal ab err: " + error);
  setListPullError(error, quiet, status);
  co_return false;
}

Task<bool> AbModel::getAbSettings(bool quiet) {
  int status = 0;
  std::string error;
  try {
    const auto j = take(co_await postForList("/api/ab/settings", kNoSharedBooks, &status));
    if (!j) co_return false;
    auto m = j->find("max_peer_one_ab");
    maxPeersPerBook = m == j->end() || m->is_null() ? 0 : replyInt(*m, "max_peer_one_ab");
    co_return true;
  } catch (const std::exception& e) {
    error = e.what();
  }
  debugPrint("get ab settings err: " + error);
  setListPullError(error, quiet, status);
  co_return false;
}

Task<bool> AbModel::getSharedAbProfiles(std::vector<AbProfile>& profiles, bool quiet) {
  int status = 0;
  std::string error;
  try {
    int total = 0;
    for (int page = 1;; ++page) {
      const auto reply = take(co_await postForList("/api/ab/shared/profiles" + pagedQuery(page), kNoSharedBooks, &status));
      if (!reply) co_return false;
      const auto& j = *reply;
      if (j.contains("total")) {
        if (total == 0) total = replyInt(j.at("total"), "total");
        if (auto data = j.find("data"); data != j.end() && data->is_array()) {
          for (const auto& e : *data) {
            AbProfile p = AbProfile::fromJson(e);
            auto same = std::find_if(profiles.begin(), profiles.end(), [&](const AbProfile& q) { return q.name == p.name; });
            if (same != profiles.end()) {
              *same = std::move(p);
            } else {
              profiles.push_back(std::move(p));
            }
          }
        }
      }
      if (page * 100 >= total) co_return true;
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  debugPrint("_getSharedAbProfiles err: " + error);
  setListPullError(error, quiet, status);
  co_return false;
}

Task<void> AbModel::setCurrentName(std::string name) {
  const std::string old = currentName;
  if (book(name)) {
    currentName = name;
  } else if (book(kPersonalBook)) {
    currentName = kPersonalBook;
  } else if (book(kLegacyBook)) {
    currentName = kLegacyBook;
  } else {
    currentName.clear();
  }
  notifyListeners();
  auto cur = currentPtr();
  if (!cur->initialized) (void)co_await cur->pullAb(false);
  refreshTab();
  if (currentName != old) {
    syncAllFromRecent = true;
    saveCache();
  }
}

void AbModel::trySetCurrentToLast() {
  const std::string last = readUiOption(core_, "current-ab-name");
  if (book(last)) currentName = last;
}

void AbModel::resetInMemory() {
  books.clear();
  currentName.clear();
  listPullError.clear();
  pulledOnce = false;
  listReady = false;
}

Task<void> AbModel::reset() {
  debugPrint("reset ab model");
  books.clear();
  currentName.clear();
  listPullError.clear();
  pulledOnce = false;
  refreshTab();
  (void)co_await core_.mainClearAb();
  listReady = false;
}

nlohmann::ordered_json AbModel::cacheDocument() const {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& [name, b] : books) {
    if (!b->isPersonal() && name != currentName) continue;
    const auto* item = dynamic_cast<const Ab*>(b.get());
    nlohmann::ordered_json peerList = nlohmann::ordered_json::array();
    for (const auto& p : b->peers) peerList.push_back(p.toCustomJson(b->isPersonal()));
    nlohmann::ordered_json e;
    e["guid"] = item ? item->profile.guid : "";
    e["name"] = name;
    e["tags"] = b->tags;
    e["peers"] = peerList;
    e["tag_colors"] = nlohmann::json(b->tagColors).dump();
    entries.push_back(std::move(e));
  }
  nlohmann::ordered_json doc;
  doc["access_token"] = readLocalOption(core_, "access_token");
  doc["ab_entries"] = std::move(entries);
  return doc;
}

void AbModel::saveCache() {
  try {
    core_.mainSaveAb(cacheDocument().dump()).detachLogged();
  } catch (const std::exception& e) {
    debugPrint(std::string("ab save:") + e.what());
  }
}

void AbModel::deserializeCache(const nlohmann::json& doc) {
  // Only the memory: the stored copy is what is being read, and an offline
  // start must keep it.
  resetInMemory();
  auto entries = doc.find("ab_entries");
  if (entries == doc.end() || !entries->is_array()) return;
  for (const auto& e : *entries) {
    if (!e.is_object()) continue;
    const auto name = e.find("name");
    const auto guid = e.find("guid");
    const std::string nameText = name != e.end() && name->is_string() ? name->get<std::string>() : "";
    std::shared_ptr<BaseAb> b;
    if (nameText == kLegacyBook) {
      b = std::make_shared<LegacyAb>(*this);
    } else {
      if (name == e.end() || guid == e.end()) continue;
      // Read-only until the next pull brings the profile.
      AbProfile p{guid->is_string() ? guid->get<std::string>() : guid->dump(), nameText, "", nullptr, 1};
      b = std::make_shared<Ab>(*this, std::move(p), nameText == kPersonalBook);
    }
    std::erase_if(books, [&](const auto& x) { return x.first == nameText; });
    books.emplace_back(nameText, b);
    if (auto t = e.find("tags"); t != e.end() && t->is_array()) b->tags = textList(*t);
    if (auto ps = e.find("peers"); ps != e.end() && ps->is_array()) {
      for (const auto& p : *ps) {
        if (!p.is_object()) throw std::runtime_error("address book peer is not an object");
        b->peers.push_back(Peer::fromJson(p));
      }
    }
    if (auto tc = e.find("tag_colors"); tc != e.end() && tc->is_string()) {
      const auto colors = nlohmann::json::parse(tc->get<std::string>());
      if (colors.is_object()) {
        for (const auto& [tag, value] : colors.items()) {
          if (value.is_number_integer()) b->tagColors[tag] = value.get<std::int64_t>();
        }
      }
    }
  }
  if (!entries->empty()) callbackPeerUpdate();
}

Task<void> AbModel::loadCache() {
  if (cacheLoadOnce_ || current().loading) co_return;
  cacheLoadOnce_ = true;
  const std::string token = readLocalOption(core_, "access_token");
  if (token.empty()) co_return;
  auto text = co_await core_.mainLoadAb();
  if (current().loading) co_return;
  try {
    if (!text) throw std::runtime_error(text.error());
    const auto doc = nlohmann::json::parse(*text);
    auto t = doc.is_object() ? doc.find("access_token") : doc.end();
    if (doc.is_object() && t != doc.end() && t->is_string() && t->get<std::string>() == token) {
      try {
        deserializeCache(doc);
      } catch (...) {
        legacyMode = book(kLegacyBook) != nullptr;
        throw;
      }
      legacyMode = book(kLegacyBook) != nullptr;
      trySetCurrentToLast();
      // No book chosen yet: show the personal (or legacy) one rather than
      // the empty placeholder until the pull decides.
      if (!book(currentName)) currentName = book(kPersonalBook) ? kPersonalBook : book(kLegacyBook) ? kLegacyBook : "";
    }
  } catch (const std::exception& e) {
    debugPrint(std::string("load ab cache: ") + e.what());
  }
  refreshTab();
}

// ---- sync with recent sessions

void AbModel::onSyncTick() {
  const auto n = syncTick++;
  if (n % 6 != 0) return;
  if (account_.userName().empty() || !listReady || !current().initialized || !current().canWrite()) return;
  syncFromRecentLocked().detachLogged();
}

Task<void> AbModel::syncFromRecentLocked() {
  if (syncRunning) co_return;
  syncRunning = true;
  try {
    if (shouldSyncAb(core_)) {
      auto recent = co_await getRecentPeers();
      if (recent.ok() && !recent->empty()) {
        debugPrint("sync from recent, len: " + std::to_string(recent->size()));
        auto cur = currentPtr();
        if (!cur->isPlaceholder() && cur->canWrite() && cur->initialized) (void)co_await cur->syncFromRecent(*recent);
      }
    }
  } catch (const std::exception& e) {
    debugPrint(std::string("_syncFromRecentWithoutLock: ") + e.what());
  }
  syncRunning = false;
}

Task<PeerList> AbModel::getRecentPeers() {
  PeerList out;
  try {
    std::vector<std::string> ids;
    if (syncAllFromRecent) {
      syncAllFromRecent = false;
    } else {
      const std::string text = take(co_await core_.mainGetNewStoredPeers());
      if (text.empty()) co_return out;
      const auto list = nlohmann::json::parse(text);
      if (!list.is_array()) throw std::runtime_error("type error: the new peers are not a list");
      ids = textList(list);
      if (ids.empty()) co_return out;
    }
    const std::string text = take(co_await core_.mainLoadRecentPeersForAb(nlohmann::json(ids).dump()));
    if (text.empty()) co_return out;
    const auto list = nlohmann::json::parse(text);
    if (!list.is_array()) throw std::runtime_error("type error: the recent peers are not a list");
    for (const auto& e : list) {
      if (e.is_object()) out.push_back(Peer::fromJson(e));
    }
  } catch (const std::exception& e) {
    debugPrint(std::string("getRecentPeers: ") + e.what());
    out.clear();
  }
  co_return out;
}

void AbModel::setShouldAsync(bool on) {
  core_.mainSetLocalOption("sync-ab-with-recent-sessions", on ? "Y" : readFlag("isCustomClient", core_.isCustomClient()) ? "N" : "").detachLogged();
  syncAllFromRecent = true;
  syncTick = 0;
}

// ---- edits

Task<std::optional<std::string>> AbModel::addIdToCurrent(std::string id, std::string alias, std::string password,
                                                         std::vector<std::string> tags, std::string note) {
  if (idContainByCurrent(id)) co_return std::optional<std::string>(id + " already exists in address book " + currentName);
  nlohmann::json map{{"id", id}, {"alias", alias}, {"tags", tags}};
  if (!password.empty()) map["password"] = password;
  if (!note.empty()) map["note"] = note;
  std::vector<nlohmann::json> maps{std::move(map)};
  auto r = co_await addPeersTo(std::move(maps), std::string(currentName));
  syncAllFromRecent = true;
  co_return r.ok() ? *r : std::optional<std::string>(r.error());
}

Task<std::optional<std::string>> AbModel::addPeersTo(std::vector<nlohmann::json> peerMaps, std::string name) {
  auto b = book(name);
  if (!b) co_return std::optional<std::string>("no such addressbook: " + name);
  for (auto& m : peerMaps) b->removeNonExistentTags(m);
  auto r = co_await b->addPeers(std::move(peerMaps));
  (void)co_await pullNonLegacyAfterChange(name);
  if (name == currentName) refreshTab();
  syncAllFromRecent = true;
  saveCache();
  co_return r.ok() ? *r : std::optional<std::string>(r.error());
}

Task<bool> AbModel::editCurrent(std::function<Task<bool>(BaseAb&)> edit, bool refresh, bool save) {
  auto cur = currentPtr();
  const bool r = isTrue(co_await edit(*cur));
  (void)co_await pullNonLegacyAfterChange();
  if (refresh) refreshTab();
  if (save) saveCache();
  co_return r;
}

Task<bool> AbModel::addTags(std::vector<std::string> tags) {
  std::erase(tags, std::string(kUntagged));
  co_return isTrue(co_await editCurrent([&tags](BaseAb& b) { return b.addTags(std::move(tags), {}); }, false, true));
}

Task<bool> AbModel::deleteTag(std::string tag) {
  co_return isTrue(co_await editCurrent([&](BaseAb& b) { return b.deleteTag(tag); }, false, true));
}

Task<bool> AbModel::setTagColor(std::string tag, Argb color) {
  co_return isTrue(co_await editCurrent([&](BaseAb& b) { return b.setTagColor(tag, color); }, false, true));
}

Task<bool> AbModel::renameTag(std::string oldName, std::string newName) {
  const bool r = isTrue(co_await editCurrent([&](BaseAb& b) { return b.renameTag(oldName, newName); }, false, false));
  auto& sel = current().selectedTags;
  std::replace(sel.begin(), sel.end(), oldName, newName);
  saveCache();
  co_return r;
}

Task<bool> AbModel::changeNote(std::string id, std::string note) {
  co_return isTrue(co_await editCurrent([&](BaseAb& b) { return b.changeNote(id, note); }, true, false));
}

Task<bool> AbModel::changeSharedPassword(std::string bookName, std::string id, std::string password) {
  auto b = book(bookName);
  if (!b) co_return false;
  const bool r = isTrue(co_await b->changeSharedPassword(id, password));
  (void)co_await b->pullAb(true);
  co_return r;
}

Task<bool> AbModel::changePersonalHashPassword(std::string id, std::string hash) {
  auto b = book(kPersonalBook);
  if (!b) b = book(kLegacyBook);
  if (!b) co_return false;
  const bool r = isTrue(co_await b->changePersonalHashPassword(id, hash));
  if (!b->isLegacy()) (void)co_await b->pullAb(true);
  saveCache();
  co_return r;
}

Task<bool> AbModel::deletePeers(std::vector<std::string> ids) {
  auto cur = currentPtr();
  const bool r = isTrue(co_await editCurrent([&](BaseAb& b) { return b.deletePeers(ids); }, true, true));
  if (legacyMode && cur->isLegacy() && shouldSyncAb(core_)) {
    // The sync would bring a peer that is still a recent one back: say so,
    // and let the next sync take them all.
    Completer<void> later;
    sched_.schedule(Millis(2000), [later] { later.complete({}); });
    (void)co_await later.task();
    auto still = co_await core_.mainLoadRecentPeersForAb(nlohmann::json(ids).dump());
    bool stored = false;
    if (still.ok() && !still->empty()) {
      try {
        const auto list = nlohmann::json::parse(*still);
        stored = list.is_array() && std::any_of(list.begin(), list.end(), [&](const nlohmann::json& e) {
                   return e.is_object() && std::find(ids.begin(), ids.end(), abModelIdOf(e)) != ids.end();
                 });
      } catch (const std::exception& e) {
        debugPrint(std::string("deletePeers: ") + e.what());
      }
    }
    if (stored) {
      account_.showToast(tr("synced_peer_readded_tip"), false);
      syncAllFromRecent = true;
    }
  }
  callbackPeerUpdate();
  co_return r;
}

Task<bool> AbModel::changeTagForPeers(std::vector<std::string> ids, std::vector<std::string> tags) {
  co_return isTrue(co_await editCurrent([&](BaseAb& b) { return b.changeTagForPeers(std::move(ids), std::move(tags)); },
                                 true, true));
}

Task<bool> AbModel::changeAlias(std::string alias, std::string id) {
  co_return isTrue(co_await editCurrent([&](BaseAb& b) { return b.changeAlias(alias, id); }, true, true));
}

Task<void> AbModel::pullNonLegacyAfterChange(std::optional<std::string> name) {
  std::shared_ptr<BaseAb> b;
  if (!name) {
    b = currentPtr();
    if (b->name() == kLegacyBook) co_return;
  } else {
    if (*name == kLegacyBook) co_return;
    b = book(*name);
    if (!b) co_return;
  }
  (void)co_await b->pullAb(true);
}

bool AbModel::isCurrentAbFull() {
  const auto& cur = current();
  if (cur.isPlaceholder() || cur.isLegacy()) return false;
  if (maxPeersPerBook < 1 || static_cast<int>(cur.peers.size()) < maxPeersPerBook) return false;
  account_.showToast(tr("exceed_max_devices"), true);
  return true;
}

// ---- queries

const Peer* AbModel::find(const std::string& id) const { return findPeer(current().peers, id); }

std::vector<std::string> AbModel::idExistIn(const std::string& id) const {
  std::vector<std::string> out;
  for (const auto& [name, b] : books) {
    if (findPeer(b->peers, id)) out.push_back(name);
  }
  return out;
}

std::vector<std::string> AbModel::getPeerTags(const std::string& id) const {
  const Peer* p = find(id);
  return p ? p->tags : std::vector<std::string>{};
}

std::optional<std::string> AbModel::getdefaultSharedPassword() const {
  const auto* b = dynamic_cast<const Ab*>(&current());
  if (!b || b->personal || !b->profile.info.is_object()) return std::nullopt;
  const auto it = b->profile.info.find("password");
  if (it == b->profile.info.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::string AbModel::translatedName(const std::string& name) const {
  return name == kPersonalBook || name == kLegacyBook ? tr(name) : name;
}

std::vector<std::string> AbModel::addressBookNames() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : books) out.push_back(name);
  return out;
}

PeerList AbModel::allPeers() const {
  PeerList out;
  for (const auto& [_, b] : books) {
    for (const auto& p : b->peers) out.push_back(Peer::copy(p));
  }
  return out;
}

std::vector<std::string> AbModel::addressBooksCanWrite() const {
  std::vector<std::string> out;
  for (const auto& [name, b] : books) {
    if (b->canWrite()) out.push_back(name);
  }
  return out;
}

std::string AbModel::getPeerNote(const std::string& id) const {
  const Peer* p = find(id);
  return p ? p->note : "";
}

void AbModel::clearPullErrors() {
  listPullError.clear();
  current().pullError.clear();
  notifyListeners();
}

void AbModel::unsetSelectedTags() {
  current().selectedTags.clear();
  notifyListeners();
}

std::vector<std::string> AbModel::tagPanel() const {
  std::vector<std::string> tags = current().tags;
  if (sortTags) std::sort(tags.begin(), tags.end());
  tags.insert(tags.begin(), kUntagged);
  return tags;
}

void AbModel::toggleTag(const std::string& tag) {
  auto& sel = current().selectedTags;
  if (auto it = std::find(sel.begin(), sel.end(), tag); it != sel.end()) {
    sel.erase(it);
  } else {
    sel.push_back(tag);
  }
  notifyListeners();
}

Argb AbModel::getCurrentAbTagColor(const std::string& tag) const {
  if (tag == kUntagged) return kUntaggedColor;
  const auto& b = current();
  if (auto it = b.tagColors.find(tag); it != b.tagColors.end()) return static_cast<Argb>(it->second);
  return str2color2(tag, b.colorValues());
}

std::vector<Argb> AbModel::tagDotColors(const std::vector<std::string>& tags) const {
  constexpr std::size_t kMaxDots = 25;
  std::vector<Argb> colors;
  for (std::size_t i = 0; i < tags.size() && i < kMaxDots; ++i) colors.push_back(getCurrentAbTagColor(tags[i]));
  return colors;
}

void AbModel::applySharedPassword(const Peer& peer, ConnectRequest& request) const {
  const auto& cur = current();
  if (cur.isPersonal() || cur.isPlaceholder()) return;
  request.password = !peer.password.empty() ? peer.password : getdefaultSharedPassword().value_or("");
  request.isSharedPassword = !request.password.empty();
}

// ---- what the address-book tab offers

std::vector<std::string> bookSelectorItems(std::vector<std::string> names) {
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return toLower(a) < toLower(b); });
  auto it = std::find(names.begin(), names.end(), kPersonalBook);
  if (it == names.end()) return names;
  std::rotate(names.begin(), it, it + 1);
  if (names.size() > 1) names.insert(names.begin() + 1, "");
  return names;
}

namespace {

// Folded for a comparison without regard to case, in every script.
std::string caseFolded(const std::string& s) {
  gchar* valid = g_utf8_make_valid(s.c_str(), static_cast<gssize>(s.size()));
  gchar* folded = g_utf8_casefold(valid, -1);
  std::string out(folded);
  g_free(folded);
  g_free(valid);
  return out;
}

}  // namespace

bool bookMatchesSearch(const std::string& name, const std::string& shown, const std::string& typed) {
  const std::string t = caseFolded(typed);
  return caseFolded(name).find(t) != std::string::npos || caseFolded(shown).find(t) != std::string::npos;
}

std::vector<std::string> splitTagInput(const std::string& text) {
  std::vector<std::string> out;
  std::string piece;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == ';') {
      if (!piece.empty()) out.push_back(std::exchange(piece, {}));
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) out.push_back(piece);
  return out;
}

std::optional<std::string> refusedTagName(const std::vector<std::string>& pieces, const std::string& translatedUntagged) {
  for (const auto& p : pieces) {
    if (p == kUntagged || p == translatedUntagged) return "Tag name cannot be \"" + p + "\"";
  }
  return std::nullopt;
}

TagRename checkTagRename(const std::vector<std::string>& tags, const std::string& oldName, const std::string& text) {
  const auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {"", "Can not be empty"};
  TagRename r{text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1), std::nullopt};
  if (r.name != oldName && std::find(tags.begin(), tags.end(), r.name) != tags.end()) r.error = "Already exists";
  return r;
}

bool tagChipHasMenu(const AbModel& ab, const std::string& tag) { return tag != kUntagged && ab.currentCanWrite(); }

std::vector<AbMenuItem> abTagMenu(const AbModel& ab) {
  const bool write = ab.currentCanWrite();
  std::vector<AbMenuItem> out;
  if (write) out.insert(out.end(), {AbMenuItem::addId, AbMenuItem::addTag});
  out.push_back(AbMenuItem::unselectAllTags);
  if (ab.legacyMode) out.push_back(AbMenuItem::sortTags);
  if (write) out.push_back(AbMenuItem::syncWithRecent);
  out.push_back(AbMenuItem::filterByIntersection);
  if (!ab.legacyMode && write) out.insert(out.end(), {AbMenuItem::divider, AbMenuItem::webConsole});
  return out;
}

const char* abMenuText(AbMenuItem item) {
  switch (item) {
    case AbMenuItem::addId: return "Add ID";
    case AbMenuItem::addTag: return "Add Tag";
    case AbMenuItem::unselectAllTags: return "Unselect all tags";
    case AbMenuItem::sortTags: return "Sort tags";
    case AbMenuItem::syncWithRecent: return "Sync with recent sessions";
    case AbMenuItem::filterByIntersection: return "Filter by intersection";
    case AbMenuItem::divider: return "";
    case AbMenuItem::webConsole: return "ab_web_console_tip";
  }
  return "";
}

}  // namespace app::models

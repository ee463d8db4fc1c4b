// The two kinds of address book: the per-item book of a server with the
// per-item interface, and the legacy book kept as one document; and what
// they share.
#include "models/ab_model.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <tuple>

#include "models/ab_model_parts.h"
#include "models/common/debug_print.h"

namespace app::models {

using http::HttpMethod;

namespace {

// The book's guid as one query value or path segment.
std::string percentEncode(const std::string& s) { return boost::urls::encode(s, boost::urls::unreserved_chars); }

// The legacy book's merge: the stored peer takes the incoming hash, user,
// host and platform when given, and keeps its own alias when it has one.
void mergePeer(const Peer& incoming, Peer& stored) {
  for (auto [in, out] : {std::pair{&incoming.hash, &stored.hash}, std::pair{&incoming.username, &stored.username},
                         std::pair{&incoming.hostname, &stored.hostname},
                         std::pair{&incoming.platform, &stored.platform}}) {
    if (!in->empty()) *out = *in;
  }
  if (stored.alias.empty()) stored.alias = incoming.alias;
}

bool peerSyncEqual(const Peer& a, const Peer& b) {
  return a.hash == b.hash && a.username == b.username && a.platform == b.platform && a.hostname == b.hostname &&
         a.alias == b.alias;
}

}  // namespace

// ---- the book base ---------------------------------------------------------------------------

bool BaseAb::isPersonal() const {
  const auto n = name();
  return n == kPersonalBook || n == kLegacyBook;
}

Task<void> BaseAb::pullAb(bool quiet) {
  auto self = shared_from_this();
  if (pulling) co_return;
  pulling = true;
  if (!quiet) {
    loading = true;
    pullError.clear();
  }
  initialized = false;
  model_.notifyListeners();
  debugPrint("pull ab \"" + name() + "\"");
  auto r = co_await pullAbImpl(quiet);
  if (r.ok()) {
    initialized = *r;
  } else {
    debugPrint("Error occurred while pulling address book: " + r.error());
  }
  loading = false;
  pulling = false;
  model_.notifyListeners();
}

void BaseAb::removeNonExistentTags(nlohmann::json& peerMap) const {
  try {
    auto it = peerMap.find("tags");
    if (it == peerMap.end()) return;
    nlohmann::json given = *it;
    peerMap.erase(it);
    if (!given.is_array()) return;
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& t : given) {
      if (t.is_string() && tagContainBy(t.get<std::string>())) kept.push_back(t);
    }
    peerMap["tags"] = kept;
  } catch (const std::exception& e) {
    debugPrint(std::string("removeNonExistentTags: ") + e.what());
  }
}

bool BaseAb::tagContainBy(const std::string& tag) const {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

std::vector<Argb> BaseAb::colorValues() const {
  std::vector<Argb> out;
  for (const auto& [_, c] : tagColors) out.push_back(static_cast<Argb>(c));
  return out;
}

void BaseAb::fillTagColors() {
  for (const auto& t : tags) {
    if (!tagColors.count(t)) tagColors[t] = str2color2(t, colorValues());
  }
}

// ---- the per-item book -----------------------------------------------------------------------

std::string Ab::url(const std::string& path) const { return path + percentEncode(profile.guid); }

Task<bool> Ab::pullAbImpl(bool quiet) {
  auto self = shared_from_this();
  PeerList newPeers;
  std::vector<std::pair<std::string, std::int64_t>> newTags;
  const bool peersOk = isTrue(co_await fetchPeers(newPeers, quiet));
  const bool tagsOk = isTrue(co_await fetchTags(newTags, quiet));
  // Also after a failure: the book shows what was read.
  peers = std::move(newPeers);
  tags.clear();
  tagColors.clear();
  for (const auto& [name, color] : newTags) {
    tags.push_back(name);
    if (color >= 0) tagColors[name] = color;
  }
  co_return peersOk && tagsOk;
}

void Ab::setFetchError(const std::string& error, int status, bool quiet) {
  if (!quiet) pullError = model_.tr("pull_ab_failed_tip") + ": " + model_.tr(error);
  if (!pullError.empty() && status == 401) model_.account().resetUserWithModels();
}

Task<bool> Ab::fetchPeers(PeerList& out, bool quiet) {
  auto self = shared_from_this();
  int status = 0;
  std::string error;
  try {
    const std::string api = take(co_await model_.apiServer());
    int total = 0;
    for (int page = 1;; ++page) {
      const std::string uri = api + "/api/ab/peers" + pagedQuery(page) + "&ab=" + percentEncode(profile.guid);
      auto resp = take(co_await model_.http().sendRequest(uri, HttpMethod::post, model_.headers(true), std::nullopt));
      status = resp.statusCode;
      const auto j = jsonDecodeRespMap(http::decode_http_response(resp), status);
      throwIfError(j);
      if (status != 200) throw std::runtime_error("HTTP " + std::to_string(status));
      if (j.contains("total")) {
        if (total == 0) total = replyInt(j.at("total"), "total");
        if (auto data = j.find("data"); data != j.end() && data->is_array()) {
          for (const auto& e : *data) {
            Peer p = Peer::fromJson(e);
            if (Peer* same = findPeer(out, p.id)) {
              *same = std::move(p);
            } else {
              out.push_back(std::move(p));
            }
          }
        }
      }
      if (page * 100 >= total) co_return true;
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  setFetchError(error, status, quiet);
  co_return false;
}

Task<bool> Ab::fetchTags(std::vector<std::pair<std::string, std::int64_t>>& out, bool quiet) {
  auto self = shared_from_this();
  int status = 0;
  std::string error;
  try {
    const std::string api = take(co_await model_.apiServer());
    auto resp = take(co_await model_.http().sendRequest(api + url("/api/ab/tags/"), HttpMethod::post,
                                                        model_.headers(true), std::nullopt));
    status = resp.statusCode;
    const auto list = jsonDecodeRespList(http::decode_http_response(resp), status);
    if (status != 200) throw std::runtime_error("HTTP " + std::to_string(status));
    for (const auto& e : list) {
      if (!e.is_object()) throw std::runtime_error("type error: a tag is not an object");
      const std::string name = e.contains("name") && !e["name"].is_null() ? e["name"].get<std::string>() : "";
      // A tag without a colour gets one derived from its name when shown.
      const std::int64_t color = e.contains("color") && e["color"].is_number_integer()
                                     ? static_cast<std::int64_t>(static_cast<Argb>(e["color"].get<std::int64_t>()))
                                     : -1;
      auto same = std::find_if(out.begin(), out.end(), [&](const auto& t) { return t.first == name; });
      if (same != out.end()) {
        *same = {name, color};
      } else {
        out.emplace_back(name, color);
      }
    }
    co_return true;
  } catch (const std::exception& e) {
    error = e.what();
  }
  setFetchError(error, status, quiet);
  co_return false;
}

Task<bool> Ab::edit(HttpMethod method, std::string path, nlohmann::json body, std::string logPrefix) {
  auto self = shared_from_this();
  try {
    const std::string api = take(co_await model_.apiServer());
    auto resp = take(co_await model_.http().sendRequest(api + url(path), method, model_.headers(false), body.dump()));
    const std::string error = jsonDecodeActionResp(resp);
    if (!error.empty()) {
      model_.account().showToast(model_.tr(error), true);
      co_return false;
    }
    co_return true;
  } catch (const std::exception& e) {
    debugPrint(logPrefix + e.what());
  }
  co_return false;
}

Task<bool> Ab::deleteTag(std::string tag) {
  return edit(HttpMethod::del, "/api/ab/tag/", nlohmann::json::array({tag}), "deleteTag err: ");
}

Task<bool> Ab::setTagColor(std::string tag, Argb color) {
  return edit(HttpMethod::put, "/api/ab/tag/update/", {{"name", tag}, {"color", color}}, "setTagColor err: ");
}

Task<bool> Ab::renameTag(std::string oldName, std::string newName) {
  if (tagContainBy(newName)) {
    model_.account().showToast("Tag " + newName + " already exists", true);
    return Task<bool>::ready(false);
  }
  return edit(HttpMethod::put, "/api/ab/tag/rename/", {{"old", oldName}, {"new", newName}}, "renameTag err: ");
}

Task<bool> Ab::addTags(std::vector<std::string> newTags, std::map<std::string, Argb> colors) {
  auto self = shared_from_this();
  for (const auto& tag : newTags) {
    const auto given = colors.find(tag);
    const Argb color = given != colors.end() ? given->second : str2color2(tag, colorValues());
    nlohmann::json body{{"name", tag}, {"color", color}};
    if (!isTrue(co_await edit(HttpMethod::post, std::string("/api/ab/tag/add/"), std::move(body),
                              std::string("addTags err: ")))) {
      co_return false;
    }
  }
  co_return true;
}

Task<bool> Ab::deletePeers(std::vector<std::string> ids) {
  return edit(HttpMethod::del, "/api/ab/peer/", nlohmann::json(ids), "deletePeers err: ");
}

Task<bool> Ab::changeAlias(std::string alias, std::string id) {
  return edit(HttpMethod::put, "/api/ab/peer/update/", {{"id", id}, {"alias", alias}}, "changeAlias err: ");
}

Task<bool> Ab::changeNote(std::string id, std::string note) {
  return edit(HttpMethod::put, "/api/ab/peer/update/", {{"id", id}, {"note", note}}, "changeNote err: ");
}

Task<bool> Ab::changeTagForPeers(std::vector<std::string> ids, std::vector<std::string> newTags) {
  auto self = shared_from_this();
  for (const auto& id : ids) {
    nlohmann::json body{{"id", id}, {"tags", newTags}};
    if (!isTrue(co_await edit(HttpMethod::put, std::string("/api/ab/peer/update/"), std::move(body),
                              std::string("changeTagForPeers err: ")))) {
      co_return false;
    }
  }
  co_return true;
}

Task<bool> Ab::changeSharedPassword(std::string id, std::string password) {
  if (personal) return Task<bool>::ready(false);
  return edit(HttpMethod::put, "/api/ab/peer/update/", {{"id", id}, {"password", password}},
              "changeSharedPassword err: ");
}

Task<bool> Ab::changePersonalHashPassword(std::string id, std::string hash) {
  if (!personal) return Task<bool>::ready(false);
  if (!findPeer(peers, id)) return Task<bool>::ready(true);
  return edit(HttpMethod::put, "/api/ab/peer/update/", {{"id", id}, {"hash", hash}}, "changeSharedPassword err: ");
}

Task<std::optional<std::string>> Ab::addPeers(std::vector<nlohmann::json> peerMaps) {
  auto self = shared_from_this();
  try {
    const std::string api = take(co_await model_.apiServer());
    for (auto& map : peerMaps) {
      if (findPeer(peers, abModelIdOf(map))) continue;
      if (model_.maxPeersPerBook >= 1 && static_cast<int>(peers.size()) >= model_.maxPeersPerBook) {
        co_return model_.tr("exceed_max_devices");
      }
      map.erase(personal ? "password" : "hash");
      auto resp = take(co_await model_.http().sendRequest(api + url("/api/ab/peer/add/"), HttpMethod::post,
                                                          model_.headers(false), map.dump()));
      const std::string error = jsonDecodeActionResp(resp);
      if (!error.empty()) co_return error;
    }
    co_return std::nullopt;
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
}

Task<void> Ab::syncFromRecent(PeerList recent) {
  auto self = shared_from_this();
  bool anySent = false, hashChanged = false;
  try {
    const std::string api = take(co_await model_.apiServer());
    std::vector<std::string> ids;
    for (const auto& p : peers) ids.push_back(p.id);
    for (const auto& id : ids) {
      const Peer* r = findPeer(recent, id);
      Peer* mine = findPeer(peers, id);  // looked up again: a pull may have replaced the list
      if (!r || !mine) continue;
      nlohmann::json changes = nlohmann::json::object();
      if (mine->same_server != std::optional<bool>(true)) {
        for (auto [key, from, to] : {std::tuple{"username", &r->username, &mine->username},
                                     std::tuple{"hostname", &r->hostname, &mine->hostname},
                                     std::tuple{"platform", &r->platform, &mine->platform}}) {
          if (!from->empty() && *from != *to) {
            *to = *from;
            changes[key] = *from;
          }
        }
      }
      if (personal && !r->hash.empty() && r->hash != mine->hash) {
        mine->hash = r->hash;
        changes["hash"] = r->hash;
        hashChanged = true;
      }
      if (changes.empty()) continue;
      changes["id"] = id;
      auto resp = take(co_await model_.http().sendRequest(api + url("/api/ab/peer/update/"), HttpMethod::put,
                                                          model_.headers(false), changes.dump()));
      const std::string error = jsonDecodeActionResp(resp);
      if (error.empty()) {
        anySent = true;
      } else {
        debugPrint("syncOnePeer errMsg: " + error);
      }
    }
    if (anySent && model_.isCurrent(*this)) model_.refreshTab();
    if (hashChanged) model_.saveCache();
  } catch (const std::exception& e) {
    debugPrint(std::string("syncFromRecent err: ") + e.what());
  }
}

// ---- the legacy book -------------------------------------------------------------------------

Task<bool> LegacyAb::pullAbImpl(bool quiet) {
  auto self = shared_from_this();
  int status = 0;
  std::string error;
  try {
    const std::string api = take(co_await model_.apiServer());
    auto headers = model_.headers(false);
    headers["Accept-Encoding"] = "gzip";
    auto resp = take(co_await model_.http().sendRequest(api + "/api/ab", HttpMethod::get, headers, std::nullopt));
    status = resp.statusCode;
    if (toLower(resp.body) == "null") {
      tags.clear();
      tagColors.clear();
      peers.clear();
      co_return false;
    }
    if (resp.body.empty()) co_return false;
    const auto j = jsonDecodeRespMap(http::decode_http_response(resp), status);
    throwIfError(j);
    auto data = j.find("data");
    if (data == j.end()) co_return false;
    const auto doc = nlohmann::json::parse(data->get<std::string>());
    if (!doc.is_null()) deserialize(doc);
    co_return true;
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!quiet) pullError = model_.tr("pull_ab_failed_tip") + ": " + model_.tr(error);
  if (!pullError.empty() && status == 401) model_.account().resetUserWithModels();
  co_return false;
}

void LegacyAb::deserialize(const nlohmann::json& doc) {
  if (!doc.is_object()) throw std::runtime_error("type error: the address book is not an object");
  std::vector<std::string> online;
  for (const auto& p : peers) {
    if (p.online) online.push_back(p.id);
  }
  tags.clear();
  tagColors.clear();
  peers.clear();
  if (auto t = doc.find("tags"); t != doc.end() && t->is_array()) tags = textList(*t);
  if (auto ps = doc.find("peers"); ps != doc.end() && ps->is_array()) {
    for (const auto& e : *ps) {
      if (!e.is_object()) throw std::runtime_error("type error: a peer is not an object");
      peers.push_back(Peer::fromJson(e));
    }
  }
  for (auto& p : peers) p.online = std::find(online.begin(), online.end(), p.id) != online.end();
  if (auto tc = doc.find("tag_colors"); tc != doc.end() && tc->is_string()) {
    const auto colors = nlohmann::json::parse(tc->get<std::string>());
    if (colors.is_object()) {
      for (const auto& [tag, value] : colors.items()) {
        // Only integers are colours; a tag with anything else gets one below.
        if (value.is_number_integer()) tagColors[tag] = value.get<std::int64_t>();
      }
    }
  }
  fillTagColors();
}

nlohmann::ordered_json LegacyAb::serialize() {
  fillTagColors();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : peers) list.push_back(p.toCustomJson(true));
  nlohmann::ordered_json doc;
  doc["tags"] = tags;
  doc["peers"] = std::move(list);
  doc["tag_colors"] = nlohmann::json(tagColors).dump();
  return doc;
}

Task<bool> LegacyAb::pushAb(bool toastIfFail, bool toastIfSucc) {
  auto self = shared_from_this();
  debugPrint(std::string("pushAb: toastIfFail:") + (toastIfFail ? "true" : "false") +
             ", toastIfSucc:" + (toastIfSucc ? "true" : "false"));
  if (model_.account().userName().empty()) co_return false;
  pushError.clear();
  model_.refreshTab();
  bool ok = false;
  std::string error;
  try {
    const std::string api = take(co_await model_.apiServer());
    const nlohmann::json body{{"data", serialize().dump()}};
    auto resp =
        take(co_await model_.http().sendRequest(api + "/api/ab", HttpMethod::post, model_.headers(false), body.dump()));
    if (resp.statusCode == 200 && (resp.body.empty() || toLower(resp.body) == "null")) {
      ok = true;
    } else {
      const auto j = jsonDecodeRespMap(http::decode_http_response(resp), resp.statusCode);
      throwIfError(j);
      if (resp.statusCode != 200) throw std::runtime_error("HTTP " + std::to_string(resp.statusCode));
      ok = true;
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!ok) pushError = model_.tr("push_ab_failed_tip") + ": " + model_.tr(error);
  if (!ok && toastIfFail) model_.account().showToast(pushError, true);
  if (ok && toastIfSucc) model_.account().showToast(model_.tr("Successful"), false);
  model_.notifyListeners();
  co_return ok;
}

Task<bool> LegacyAb::deleteTag(std::string tag) {
  auto& sel = model_.current().selectedTags;
  if (auto it = std::find(sel.begin(), sel.end(), tag); it != sel.end()) sel.erase(it);
  std::erase(tags, tag);
  tagColors.erase(tag);
  for (auto& p : peers) {
    if (auto it = std::find(p.tags.begin(), p.tags.end(), tag); it != p.tags.end()) p.tags.erase(it);
  }
  return pushAb();
}

Task<bool> LegacyAb::setTagColor(std::string tag, Argb color) {
  if (tagContainBy(tag)) tagColors[tag] = color;
  return pushAb();
}

Task<bool> LegacyAb::renameTag(std::string oldName, std::string newName) {
  if (tagContainBy(newName)) {
    model_.account().showToast("Tag " + newName + " already exists", true);
    return Task<bool>::ready(false);
  }
  std::replace(tags.begin(), tags.end(), oldName, newName);
  for (auto& p : peers) std::replace(p.tags.begin(), p.tags.end(), oldName, newName);
  if (auto it = tagColors.find(oldName); it != tagColors.end()) {
    const auto c = it->second;
    tagColors.erase(it);
    tagColors[newName] = c;
  }
  return pushAb();
}

Task<bool> LegacyAb::addTags(std::vector<std::string> newTags, std::map<std::string, Argb>) {
  for (const auto& t : newTags) {
    if (!tagContainBy(t)) tags.push_back(t);
    if (!tagColors.count(t)) tagColors[t] = str2color2(t, colorValues());
  }
  return pushAb();
}

Task<bool> LegacyAb::deletePeers(std::vector<std::string> ids) {
  std::erase_if(peers, [&](const Peer& p) { return std::find(ids.begin(), ids.end(), p.id) != ids.end(); });
  return pushAb();
}

Task<bool> LegacyAb::changeAlias(std::string alias, std::string id) {
  Peer* p = findPeer(peers, id);
  if (!p) return Task<bool>::ready(false);
  p->alias = alias;
  return pushAb();
}

Task<bool> LegacyAb::changeTagForPeers(std::vector<std::string> ids, std::vector<std::string> newTags) {
  for (auto& p : peers) {
    if (std::find(ids.begin(), ids.end(), p.id) != ids.end()) p.tags = newTags;
  }
  return pushAb();
}

Task<bool> LegacyAb::changePersonalHashPassword(std::string id, std::string hash) {
  Peer* p = findPeer(peers, id);
  if (!p || p->hash == hash) return Task<bool>::ready(true);
  p->hash = hash;
  return pushAb(false, false);
}

Task<std::optional<std::string>> LegacyAb::addPeers(std::vector<nlohmann::json> peerMaps) {
  auto self = shared_from_this();
  try {
    for (auto& map : peerMaps) {
      map.erase("password");
      Peer incoming = Peer::fromJson(map);
      Peer* stored = findPeer(peers, incoming.id);
      if (!stored) {
        peers.push_back(std::move(incoming));
        continue;
      }
      mergePeer(incoming, *stored);
      if (const Peer* g = findPeer(model_.groupPeers(), stored->id)) {
        if (stored->username.empty()) stored->username = g->username;
        if (stored->hostname.empty()) stored->hostname = g->hostname;
        if (stored->platform.empty()) stored->platform = g->platform;
      }
    }
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
  if (!isTrue(co_await pushAb())) co_return std::string("Failed to push to server");
  co_return std::nullopt;
}

Task<void> LegacyAb::syncFromRecent(PeerList recent) {
  auto self = shared_from_this();
  bool changed = false;
  for (const auto& r : recent) {
    Peer* stored = findPeer(peers, r.id);
    if (!stored) {
      peers.push_back(r);
      changed = true;
      continue;
    }
    const Peer before = Peer::copy(*stored);
    mergePeer(r, *stored);
    if (!peerSyncEqual(before, *stored)) changed = true;
  }
  if (!changed) co_return;
  (void)co_await pushAb(false, false);
  model_.refreshTab();
}

}  // namespace app::models

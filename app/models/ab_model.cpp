#include "models/ab_model.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <tuple>

#include "models/common/debug_print.h"
#include "vexo_common/utf8.h"

namespace app::models {

namespace {

// The UTF-16 code units of a UTF-8 text (bad bytes count as themselves).
std::vector<std::uint16_t> utf16Units(const std::string& s) {
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    std::size_t n = 1;
    if (c >= 0xF0 && i + 3 < s.size()) {
      cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      n = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      n = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      n = 2;
    }
    vexo_common::append_utf16(out, cp);
    i += n;
  }
  return out;
}

struct NamedColor {
  const char* name;
  Argb value;
};
// Material colours (500 shades; pink 200).
constexpr NamedColor kNamed[] = {{"red", 0xFFF44336},    {"green", 0xFF4CAF50}, {"blue", 0xFF2196F3},
                                 {"orange", 0xFFFF9800}, {"purple", 0xFF9C27B0}, {"grey", 0xFF9E9E9E},
                                 {"cyan", 0xFF00BCD4},   {"lime", 0xFFCDDC39},  {"teal", 0xFF009688},
                                 {"pink", 0xFFF48FB1},   {"indigo", 0xFF3F51B5}, {"brown", 0xFF795548}};
constexpr Argb kYellow = 0xFFFFEB3B;

bool abModelContains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

Argb str2color(const std::string& text, std::uint8_t alpha) {
  std::uint64_t hash = 0;
  for (auto u : utf16Units(text)) hash = hash * 31 + u;
  return (static_cast<Argb>(alpha) << 24) | static_cast<Argb>(hash & 0xFF7FFF);
}

Argb str2color2(const std::string& tag, const std::vector<Argb>& used) {
  const std::string lower = toLower(tag);
  for (const auto& n : kNamed) {
    if (lower == n.name) return n.value;
  }
  if (lower == "yellow") return kYellow;
  std::uint64_t sum = 0;
  for (auto u : utf16Units(tag)) sum += u;
  const Argb picked = kNamed[sum % 12].value;
  auto inUse = [&](Argb c) { return std::find(used.begin(), used.end(), c) != used.end(); };
  if (!inUse(picked)) return picked;
  for (const auto& n : kNamed) {
    if (!inUse(n.value)) return n.value;
  }
  return picked;
}

bool hitTag(const std::vector<std::string>& selected, const std::vector<std::string>& peerTags, bool intersection) {
  if (selected.empty()) return true;
  std::vector<std::string> real;
  for (const auto& t : selected) {
    if (t != kUntagged) real.push_back(t);
  }
  if (abModelContains(selected, kUntagged)) {
    if (peerTags.empty()) return true;
    if (real.empty()) return false;
  }
  if (intersection) {
    return std::all_of(real.begin(), real.end(), [&](const std::string& t) { return abModelContains(peerTags, t); });
  }
  return std::any_of(real.begin(), real.end(), [&](const std::string& t) { return abModelContains(peerTags, t); });
}

// ---- replies -------------------------------------------------------------------------------

namespace {

using http::HttpMethod;

constexpr std::size_t kMaxDecodeErrorText = 256;

nlohmann::json decodeResp(const std::string& body, int status, bool list) {
  std::string decodeError;
  try {
    auto j = nlohmann::json::parse(body);
    if (list ? j.is_array() : j.is_object()) return j;
    decodeError = list ? "type error: the reply is not a list" : "type error: the reply is not an object";
  } catch (const std::exception& e) {
    // The decoder quotes what it read, escaped: a long reply would make a
    // message many times its size.
    decodeError = std::string(e.what()).substr(0, kMaxDecodeErrorText);
  }
  const std::string message = !body.empty() && utf16Units(body).size() < 128 ? body : decodeError;
  throw std::runtime_error(status == 200 ? message : "HTTP " + std::to_string(status) + ", " + message);
}

// The text form of a JSON value as an error message.
std::string textForm(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "null";
  return v.dump();
}

}  // namespace

int replyInt(const nlohmann::json& v, const char* what) {
  // An integer of the reply, clamped; a float (however large) or any other
  // type is a type error, never a conversion out of range.
  if (!v.is_number_integer()) throw std::runtime_error(std::string("type error: \"") + what + "\" is not an integer");
  if (v.is_number_unsigned()) return static_cast<int>(std::min<std::uint64_t>(v.get<std::uint64_t>(), INT32_MAX));
  return static_cast<int>(std::clamp<std::int64_t>(v.get<std::int64_t>(), INT32_MIN, INT32_MAX));
}

namespace {

void throwIfError(const nlohmann::json& j) {
  if (auto e = j.find("error"); e != j.end()) throw std::runtime_error(textForm(*e));
}

template <class T>
T take(Result<T> r) {
  if (!r) throw std::runtime_error(r.error());
  return std::move(*r);
}

bool isTrue(const Result<bool>& r) { return r.ok() && *r; }

// The book's guid as one query value or path segment.
std::string percentEncode(const std::string& s) { return boost::urls::encode(s, boost::urls::unreserved_chars); }

constexpr const char* kNoSharedBooks = "HTTP 404, api server doesn't support shared address book";

std::string pagedQuery(int page) { return "?current=" + std::to_string(page) + "&pageSize=100"; }

std::string abModelIdOf(const nlohmann::json& map) {
  auto it = map.find("id");
  return it != map.end() && it->is_string() ? it->get<std::string>() : "";
}

Peer* findPeer(PeerList& peers, const std::string& id) {
  auto it = std::find_if(peers.begin(), peers.end(), [&](const Peer& p) { return p.id == id; });
  return it == peers.end() ? nullptr : &*it;
}
const Peer* findPeer(const PeerList& peers, const std::string& id) {
  return findPeer(const_cast<PeerList&>(peers), id);
}

std::vector<std::string> textList(const nlohmann::json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.is_string() ? e.get<std::string>() : e.dump());
  return out;
}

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

nlohmann::json jsonDecodeRespMap(const std::string& body, int status) { return decodeResp(body, status, false); }
nlohmann::json jsonDecodeRespList(const std::string& body, int status) { return decodeResp(body, status, true); }

std::string jsonDecodeActionResp(const http::Response& r) {
  if (r.statusCode == 200 && r.body.empty()) return "";
  std::string error;
  try {
    const auto j = nlohmann::json::parse(r.body);
    if (j.is_object()) {
      auto e = j.find("error");
      error = e == j.end() ? "null" : textForm(*e);
    }
  } catch (const std::exception&) {
    error.clear();
  }
  if (!error.empty()) return error;
  if (r.statusCode != 200) error = "HTTP " + std::to_string(r.statusCode);
  if (!r.body.empty()) error += (error.empty() ? "" : ", ") + r.body;
  return error;
}

std::string shareRuleDesc(int rule, const std::function<std::string(const std::string&)>& translate) {
  switch (rule) {
    case 1: return translate("Read-only");
    case 2: return translate("Read/Write");
    case 3: return translate("Full Control");
    default: return std::to_string(rule);
  }
}

AbProfile AbProfile::fromJson(const nlohmann::json& j) {
  if (!j.is_object()) throw std::runtime_error("type error: a profile is not an object");
  auto text = [&](const char* key) -> std::string {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return "";
    if (!it->is_string()) throw std::runtime_error(std::string("type error: \"") + key + "\" is not a text");
    return it->get<std::string>();
  };
  AbProfile p;
  p.guid = text("guid");
  p.name = text("name");
  p.owner = text("owner");
  text("note");
  if (auto it = j.find("info"); it != j.end()) p.info = *it;
  if (auto it = j.find("rule"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) throw std::runtime_error("type error: \"rule\" is not an integer");
    p.rule = replyInt(*it, "rule");
  } else {
    p.rule = 0;
  }
  return p;
}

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

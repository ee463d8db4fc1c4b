#include "models/group_model.h"

#include <algorithm>
#include <stdexcept>

#include "models/common/debug_print.h"
#include "models/ab_model.h"

namespace app::models {

namespace {

// A text member: empty when absent or null; another type throws.
std::string groupModelTextOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::runtime_error(std::string("type error: \"") + key + "\" is not a text");
  return it->get<std::string>();
}

bool groupModelContains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

PeerPayload PeerPayload::fromJson(const nlohmann::json& j) {
  if (!j.is_object()) throw std::runtime_error("peer payload is not an object");
  PeerPayload p;
  p.id = groupModelTextOf(j, "id");
  if (auto it = j.find("info"); it != j.end() && it->is_object()) p.info = *it;
  if (auto it = j.find("status"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) throw std::runtime_error("type error: \"status\" is not an integer");
    p.status = replyInt(*it, "status");
  }
  p.user = groupModelTextOf(j, "user");
  p.userName = groupModelTextOf(j, "user_name");
  p.deviceGroupName = groupModelTextOf(j, "device_group_name");
  p.note = groupModelTextOf(j, "note");
  return p;
}

std::optional<std::string> PeerPayload::platform(const nlohmann::json& os) {
  if (os.is_null()) return std::nullopt;
  const std::string text = os.is_string() ? os.get<std::string>() : os.dump();
  const std::string first = toLower(text.substr(0, text.find(" / ")));
  if (first == "windows") return "Windows";
  if (first == "linux") return "Linux";
  if (first == "macos") return "Mac OS";
  if (first == "android") return "Android";
  if (toLower(text).find("linux") != std::string::npos) return "Linux";
  return std::nullopt;
}

Peer PeerPayload::toPeer() const {
  auto infoOf = [&](const char* key) -> nlohmann::json {
    auto it = info.find(key);
    return it == info.end() ? nlohmann::json() : *it;
  };
  nlohmann::json full{{"id", id},
                      {"loginName", userName},
                      {"username", infoOf("username")},
                      {"hostname", infoOf("device_name")},
                      {"device_group_name", deviceGroupName},
                      {"note", note}};
  if (auto pl = platform(infoOf("os"))) full["platform"] = *pl;
  return Peer::fromJson(full);
}

// ---- groups -------------------------------------------------------------------------------

std::string GroupUser::displayNameOrName() const {
  const bool blank = displayName.find_first_not_of(" \t\r\n") == std::string::npos;
  return blank ? name : displayName;
}

GroupModel::GroupModel(CoreApi& core, EventRegistry& registry, http::HttpService& http, AccountContext& account)
    : peersModel(registry, "group peer", "load_group_peers", [this] { return &peers; }),
      core_(core),
      registry_(registry),
      http_(http),
      account_(account) {}

void GroupModel::selectUser(const std::string& name) {
  isSelectedDeviceGroup = false;
  selectedAccessibleItemName = selectedAccessibleItemName == name ? "" : name;
  notifyListeners();
}

void GroupModel::selectDeviceGroup(const std::string& name) {
  isSelectedDeviceGroup = true;
  selectedAccessibleItemName = selectedAccessibleItemName == name ? "" : name;
  notifyListeners();
}

void GroupModel::setSearchText(const std::string& text) {
  searchAccessibleItemNameText = text;
  selectedAccessibleItemName.clear();
  notifyListeners();
}

bool GroupModel::filter(const Peer& p) const {
  if (!searchAccessibleItemNameText.empty()) {
    const std::string t = toLower(searchAccessibleItemNameText);
    const bool byUser = std::any_of(users.begin(), users.end(), [&](const GroupUser& u) {
      return u.name == p.loginName &&
             (toLower(u.name).find(t) != std::string::npos || toLower(u.displayNameOrName()).find(t) != std::string::npos);
    });
    const bool byGroup = toLower(p.device_group_name).find(t) != std::string::npos && groupModelContains(deviceGroups, p.device_group_name);
    if (!byUser && !byGroup) return false;
  }
  if (selectedAccessibleItemName.empty()) return true;
  return isSelectedDeviceGroup ? p.device_group_name == selectedAccessibleItemName
                               : p.loginName == selectedAccessibleItemName;
}

std::vector<std::string> GroupModel::listedDeviceGroups() const {
  const std::string t = toLower(searchAccessibleItemNameText);
  std::vector<std::string> out;
  for (const auto& g : deviceGroups) {
    if (t.empty() || toLower(g).find(t) != std::string::npos) out.push_back(g);
  }
  return out;
}

std::vector<GroupModel::ListedUser> GroupModel::listedUsers(const std::string& signedIn) const {
  const std::string t = toLower(searchAccessibleItemNameText);
  std::vector<const GroupUser*> kept;
  for (const auto& u : users) {
    if (t.empty() || toLower(u.name).find(t) != std::string::npos ||
        toLower(u.displayNameOrName()).find(t) != std::string::npos) {
      kept.push_back(&u);
    }
  }
  std::map<std::string, int> uses;
  for (const auto* u : kept) ++uses[u->displayNameOrName()];
  std::vector<ListedUser> out;
  for (const auto* u : kept) {
    std::string label = u->displayNameOrName();
    // A shared display name says whose it is; a login name is unique as it is.
    const bool hasDisplayName = u->displayName.find_first_not_of(" \t\r\n") != std::string::npos;
    if (uses[label] > 1 && hasDisplayName) label += " (@" + u->name + ")";
    out.push_back({u->name, label, u->name == signedIn});
  }
  return out;
}

void GroupModel::callbackPeerUpdate() {
  const auto listeners = peerUpdateListeners_;
  for (const auto& [_, fn] : listeners) fn();
}

Task<void> GroupModel::pull(bool force) {
  if (readFlag("isDisableGroupPanel", core_.isDisableGroupPanel()) || account_.userName().empty() || groupLoading || !account_.networkError().empty() ||
      (!force && initialized)) {
    co_return;
  }
  groupLoading = true;
  groupLoadError.clear();
  notifyListeners();
  auto done = co_await pullInner();
  if (!done) debugPrint("pull accessibles error: " + done.error());
  // An account without the feature: nothing to show.
  if (toLower(groupLoadError).find("disabled") != std::string::npos) {
    users.clear();
    peers.clear();
    deviceGroups.clear();
  }
  groupLoading = false;
  initialized = true;
  registry_.tryHandle({{"name", "load_group_peers"}});
  if (statusCode == 401) {
    account_.resetUserWithModels();
  } else {
    saveCache();
  }
  notifyListeners();
}

Task<void> GroupModel::pullInner() {
  std::vector<std::string> groups;
  std::vector<GroupUser> newUsers;
  PeerList newPeers;
  (void)co_await fetch(Kind::deviceGroups, &groups, nullptr, nullptr);
  std::sort(groups.begin(), groups.end());
  auto ok = co_await fetch(Kind::users, nullptr, &newUsers, nullptr);
  if (!ok || !*ok) co_return;
  ok = co_await fetch(Kind::peers, nullptr, nullptr, &newPeers);
  if (!ok || !*ok) co_return;
  deviceGroups = std::move(groups);
  const std::string me = account_.userName();
  if (auto it = std::find_if(newUsers.begin(), newUsers.end(), [&](const GroupUser& u) { return u.name == me; });
      it != newUsers.end()) {
    std::rotate(newUsers.begin(), it, it + 1);
  }
  users = std::move(newUsers);
  const bool selectionKnown =
      std::any_of(users.begin(), users.end(), [&](const GroupUser& u) { return u.name == selectedAccessibleItemName; }) ||
      groupModelContains(deviceGroups, selectedAccessibleItemName);
  if (!selectionKnown) selectedAccessibleItemName.clear();
  std::vector<std::string> online;
  for (const auto& p : peers) {
    if (p.online) online.push_back(p.id);
  }
  peers = std::move(newPeers);
  for (auto& p : peers) p.online = groupModelContains(online, p.id);
  groupLoadError.clear();
  callbackPeerUpdate();
}

Task<bool> GroupModel::fetch(Kind kind, std::vector<std::string>* groups, std::vector<GroupUser>* us, PeerList* ps) {
  static const char* paths[] = {"/api/device-group/accessible", "/api/users", "/api/peers"};
  static const char* logs[] = {"get accessible device groups: ", "get accessible users: ", "get accessible peers: "};
  const int k = static_cast<int>(kind);
  std::string error;
  try {
    auto api = co_await core_.mainGetApiServer();
    if (!api) throw std::runtime_error(api.error());
    int total = 0;
    for (int page = 1;; ++page) {
      std::string uri = *api + paths[k] + "?current=" + std::to_string(page) + "&pageSize=100";
      if (kind != Kind::deviceGroups) uri += "&accessible=&status=1";
      // The token is read again for every page.
      const http::Headers headers{{"Authorization", "Bearer " + readLocalOption(core_, "access_token")}};
      auto resp = co_await http_.sendRequest(uri, http::HttpMethod::get, headers, std::nullopt);
      if (!resp) throw std::runtime_error(resp.error());
      statusCode = resp->statusCode;
      const auto j = jsonDecodeRespMap(http::decode_http_response(*resp), statusCode);
      if (auto e = j.find("error"); e != j.end()) {
        const std::string text = e->is_string() ? e->get<std::string>() : e->dump();
        if (kind == Kind::users &&
            (text == "Admin required!" || text.find("ambiguous column name: status") != std::string::npos)) {
          throw std::runtime_error(account_.translate(kUpgradeServerTip));
        }
        throw std::runtime_error(text);
      }
      if (statusCode != 200) throw std::runtime_error("HTTP " + std::to_string(statusCode));
      if (j.contains("total")) {
        if (total == 0) total = replyInt(j.at("total"), "total");
        if (auto data = j.find("data"); data != j.end() && data->is_array()) {
          for (const auto& e : *data) {
            if (!e.is_object()) throw std::runtime_error("type error: an entry is not an object");
            if (kind == Kind::deviceGroups) {
              const std::string name = groupModelTextOf(e, "name");
              if (!groupModelContains(*groups, name)) groups->push_back(name);
            } else if (kind == Kind::users) {
              GroupUser u{groupModelTextOf(e, "name"), groupModelTextOf(e, "display_name")};
              auto same = std::find_if(us->begin(), us->end(), [&](const GroupUser& x) { return x.name == u.name; });
              if (same != us->end()) {
                *same = std::move(u);
              } else {
                us->push_back(std::move(u));
              }
            } else {
              Peer p = PeerPayload::fromJson(e).toPeer();
              auto same = std::find_if(ps->begin(), ps->end(), [&](const Peer& x) { return x.id == p.id; });
              if (same != ps->end()) {
                *same = std::move(p);
              } else {
                ps->push_back(std::move(p));
              }
            }
          }
        }
      }
      if (page * 100 >= total) co_return true;
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  debugPrint(logs[k] + error);
  if (kind != Kind::deviceGroups) {
    groupLoadError = account_.translate("pull_group_failed_tip") + ": " + account_.translate(error);
  }
  co_return false;
}

void GroupModel::saveCache() {
  try {
    nlohmann::ordered_json doc;
    doc["access_token"] = readLocalOption(core_, "access_token");
    doc["device_groups"] = nlohmann::ordered_json::array();
    for (const auto& g : deviceGroups) doc["device_groups"].push_back({{"name", g}});
    doc["users"] = nlohmann::ordered_json::array();
    for (const auto& u : users) {
      nlohmann::ordered_json e;
      e["name"] = u.name;
      e["display_name"] = u.displayName;
      doc["users"].push_back(std::move(e));
    }
    doc["peers"] = nlohmann::ordered_json::array();
    for (const auto& p : peers) doc["peers"].push_back(p.toGroupCacheJson());
    core_.mainSaveGroup(doc.dump()).detachLogged();
  } catch (const std::exception& e) {
    debugPrint(std::string("group save:") + e.what());
  }
}

Task<void> GroupModel::reset() {
  initialized = false;
  groupLoadError.clear();
  deviceGroups.clear();
  users.clear();
  peers.clear();
  selectedAccessibleItemName.clear();
  registry_.tryHandle({{"name", "load_group_peers"}});
  notifyListeners();
  (void)co_await core_.mainClearGroup();
}

Task<void> GroupModel::loadCache() {
  if (cacheLoadOnce_ || groupLoading || initialized) co_return;
  cacheLoadOnce_ = true;
  const std::string token = readLocalOption(core_, "access_token");
  if (token.empty()) co_return;
  auto text = co_await core_.mainLoadGroup();
  if (groupLoading) co_return;
  try {
    if (!text) throw std::runtime_error(text.error());
    const auto doc = nlohmann::json::parse(*text);
    auto t = doc.is_object() ? doc.find("access_token") : doc.end();
    if (!doc.is_object() || t == doc.end() || !t->is_string() || t->get<std::string>() != token) co_return;
    deviceGroups.clear();
    users.clear();
    peers.clear();
    if (auto g = doc.find("device_groups"); g != doc.end() && g->is_array()) {
      for (const auto& e : *g) deviceGroups.push_back(groupModelTextOf(e, "name"));
    }
    if (auto u = doc.find("users"); u != doc.end() && u->is_array()) {
      for (const auto& e : *u) users.push_back({groupModelTextOf(e, "name"), groupModelTextOf(e, "display_name")});
    }
    if (auto ps = doc.find("peers"); ps != doc.end() && ps->is_array()) {
      for (const auto& e : *ps) {
        if (!e.is_object()) throw std::runtime_error("group peer is not an object");
        peers.push_back(Peer::fromGroupCacheJson(e));
      }
      callbackPeerUpdate();
    }
  } catch (const std::exception& e) {
    debugPrint(std::string("load group cache: ") + e.what());
  }
  registry_.tryHandle({{"name", "load_group_peers"}});
  notifyListeners();
}

}  // namespace app::models

#include "models/group_model.h"

#include <algorithm>
#include <stdexcept>

#include "common/debug_print.h"

namespace app::models {

namespace {

// A text member: empty when absent or null; another type throws.
std::string textOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::runtime_error(std::string("type error: \"") + key + "\" is not a text");
  return it->get<std::string>();
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

PeerPayload PeerPayload::fromJson(const nlohmann::json& j) {
  if (!j.is_object()) throw std::runtime_error("peer payload is not an object");
  PeerPayload p;
  p.id = textOf(j, "id");
  if (auto it = j.find("info"); it != j.end() && it->is_object()) p.info = *it;
  if (auto it = j.find("status"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) throw std::runtime_error("type error: \"status\" is not an integer");
    p.status = it->get<int>();
  }
  p.user = textOf(j, "user");
  p.userName = textOf(j, "user_name");
  p.deviceGroupName = textOf(j, "device_group_name");
  p.note = textOf(j, "note");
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

GroupModel::GroupModel(PeerCore& core, EventRegistry& registry)
    : peersModel(registry, "group peer", "load_group_peers", [this] { return &peers; }),
      core_(core),
      registry_(registry) {}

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
    const bool byGroup = toLower(p.device_group_name).find(t) != std::string::npos && contains(deviceGroups, p.device_group_name);
    if (!byUser && !byGroup) return false;
  }
  if (selectedAccessibleItemName.empty()) return true;
  return isSelectedDeviceGroup ? p.device_group_name == selectedAccessibleItemName
                               : p.loginName == selectedAccessibleItemName;
}

Task<void> GroupModel::loadCache() {
  if (cacheLoadOnce_) co_return;
  cacheLoadOnce_ = true;
  const std::string token = core_.mainGetLocalOption("access_token");
  if (token.empty()) co_return;
  auto text = co_await core_.mainLoadGroup();
  if (!text) co_return;
  try {
    const auto doc = nlohmann::json::parse(*text);
    auto t = doc.find("access_token");
    if (!doc.is_object() || t == doc.end() || !t->is_string() || t->get<std::string>() != token) co_return;
    deviceGroups.clear();
    users.clear();
    peers.clear();
    if (auto g = doc.find("device_groups"); g != doc.end() && g->is_array()) {
      for (const auto& e : *g) deviceGroups.push_back(e.value("name", ""));
    }
    if (auto u = doc.find("users"); u != doc.end() && u->is_array()) {
      for (const auto& e : *u) users.push_back({e.value("name", ""), e.value("display_name", "")});
    }
    if (auto ps = doc.find("peers"); ps != doc.end() && ps->is_array()) {
      for (const auto& e : *ps) {
        if (!e.is_object()) throw std::runtime_error("group peer is not an object");
        Peer p = Peer::fromJson(e);
        if (auto ln = e.find("login_name"); ln != e.end() && ln->is_string()) p.loginName = ln->get<std::string>();
        peers.push_back(std::move(p));
      }
    }
  } catch (const std::exception& e) {
    debugPrint(std::string("load group cache: ") + e.what());
  }
  registry_.tryHandle({{"name", "load_group_peers"}});
  notifyListeners();
}

}  // namespace app::models

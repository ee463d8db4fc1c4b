#include "models/ab_model.h"

#include <algorithm>

#include "common/debug_print.h"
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

bool contains(const std::vector<std::string>& v, const std::string& s) {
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
  if (contains(selected, kUntagged)) {
    if (peerTags.empty()) return true;
    if (real.empty()) return false;
  }
  if (intersection) {
    return std::all_of(real.begin(), real.end(), [&](const std::string& t) { return contains(peerTags, t); });
  }
  return std::any_of(real.begin(), real.end(), [&](const std::string& t) { return contains(peerTags, t); });
}

// ---- address book -------------------------------------------------------------------------

AbModel::AbModel(PeerCore& core, EventRegistry& registry)
    : peersModel(registry, "address book peer", "load_address_book_peers",
                 [this]() -> PeerList* {
                   auto* b = current();
                   return b ? &b->peers : &empty_;
                 }),
      core_(core),
      registry_(registry) {}

AddressBook* AbModel::current() {
  if (auto it = cache.books.find(cache.currentName); it != cache.books.end()) return &it->second;
  if (auto it = cache.books.find(AbCacheModel::kLegacy); it != cache.books.end()) return &it->second;
  return nullptr;
}
const AddressBook* AbModel::current() const { return const_cast<AbModel*>(this)->current(); }

std::vector<std::string> AbModel::bookNames() const {
  std::vector<std::string> names;
  for (const auto& [name, _] : cache.books) names.push_back(name);
  return names;
}

void AbModel::setCurrentName(const std::string& name) {
  if (!cache.books.count(name) || name == cache.currentName) return;
  cache.currentName = name;
  refreshTab();
  notifyListeners();
}

bool AbModel::currentCanWrite() const {
  const auto* b = current();
  if (!b) return false;
  return b->legacy || b->personal || b->profile.rule == 2 || b->profile.rule == 3;
}

bool AbModel::currentIsPersonal() const {
  const auto* b = current();
  return b && (b->legacy || b->personal);
}

std::vector<std::string> AbModel::tagPanel() const {
  std::vector<std::string> tags;
  if (const auto* b = current()) tags = b->tags;
  if (sortTags) std::sort(tags.begin(), tags.end());
  tags.insert(tags.begin(), kUntagged);
  return tags;
}

const std::vector<std::string>& AbModel::selectedTags() const {
  static const std::vector<std::string> none;
  const auto it = selected_.find(cache.currentName);
  return it == selected_.end() ? none : it->second;
}

void AbModel::toggleTag(const std::string& tag) {
  auto& sel = selected_[cache.currentName];
  if (auto it = std::find(sel.begin(), sel.end(), tag); it != sel.end()) {
    sel.erase(it);
  } else {
    sel.push_back(tag);
  }
  notifyListeners();
}

void AbModel::unsetSelectedTags() {
  selected_.erase(cache.currentName);
  notifyListeners();
}

Argb AbModel::tagColor(const std::string& tag) const {
  if (tag == kUntagged) return kUntaggedColor;
  const auto* b = current();
  if (!b) return str2color2(tag, {});
  if (auto it = b->tagColors.find(tag); it != b->tagColors.end()) return static_cast<Argb>(it->second);
  std::vector<Argb> used;
  for (const auto& [_, c] : b->tagColors) used.push_back(static_cast<Argb>(c));
  return str2color2(tag, used);
}

std::vector<std::string> AbModel::booksHolding(const std::string& id) const {
  std::vector<std::string> out;
  for (const auto& [name, b] : cache.books) {
    if (std::any_of(b.peers.begin(), b.peers.end(), [&](const Peer& p) { return p.id == id; })) out.push_back(name);
  }
  return out;
}

std::string AbModel::defaultSharedPassword() const {
  const auto* b = current();
  if (!b || b->legacy || b->personal) return "";
  const auto it = b->profile.info.find("password");
  if (!b->profile.info.is_object() || it == b->profile.info.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

void AbModel::applySharedPassword(const Peer& peer, ConnectRequest& request) const {
  if (currentIsPersonal() || !current()) return;
  request.password = !peer.password.empty() ? peer.password : defaultSharedPassword();
  request.isSharedPassword = !request.password.empty();
}

void AbModel::refreshTab() { registry_.tryHandle({{"name", "load_address_book_peers"}}); }

Task<void> AbModel::loadCache() {
  if (cacheLoadOnce_) co_return;
  cacheLoadOnce_ = true;
  const std::string token = core_.mainGetLocalOption("access_token");
  if (token.empty()) co_return;
  auto text = co_await core_.mainLoadAb();
  if (!text) co_return;
  if (cache.loadCache(*text, token)) {
    // The last used book, else the personal one, else any.
    const std::string last = core_.mainGetLocalOption("current-ab-name");
    if (!cache.books.count(cache.currentName)) {
      if (cache.books.count(last)) {
        cache.currentName = last;
      } else if (cache.books.count(AbCacheModel::kPersonal)) {
        cache.currentName = AbCacheModel::kPersonal;
      } else {
        cache.currentName = cache.books.begin()->first;
      }
    }
  }
  refreshTab();
  notifyListeners();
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

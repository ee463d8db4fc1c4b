#include "models/peer_model.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>

#include "models/common/debug_print.h"

namespace app::models {

// ---- event registry ---------------------------------------------------------------

bool LocalEventRegistry::registerEventHandler(const std::string& event, const std::string& name,
                                              PeerEventHandler h) {
  auto& list = handlers_[event];
  for (const auto& [n, _] : list) {
    if (n == name) return false;
  }
  list.emplace_back(name, std::move(h));
  return true;
}

void LocalEventRegistry::unregisterEventHandler(const std::string& event, const std::string& name) {
  auto it = handlers_.find(event);
  if (it == handlers_.end()) return;
  std::erase_if(it->second, [&](const auto& e) { return e.first == name; });
  debugPrint("unregisterEventHandler " + event + " " + name);
}

bool LocalEventRegistry::tryHandle(const PeerEvent& event) {
  if (!event.is_object() || !event.contains("name") || !event["name"].is_string()) return false;
  auto it = handlers_.find(event["name"].get<std::string>());
  if (it == handlers_.end() || it->second.empty()) return false;
  const auto list = it->second;  // a handler may (un)register others
  for (const auto& [name, h] : list) {
    try {
      h(event);
    } catch (const std::exception& e) {
      debugPrint("handle event " + event["name"].get<std::string>() + " " + name + ": " + e.what());
    }
  }
  return true;
}

// ---- Peer -------------------------------------------------------------------------------

namespace {

// A text member: empty when absent or null; any other type fails the read.
std::string text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::runtime_error(std::string("type error: \"") + key + "\" is not a text");
  return it->get<std::string>();
}

}  // namespace

Peer Peer::fromJson(const nlohmann::json& j) {
  if (!j.is_object()) throw std::runtime_error("peer record is not an object");
  Peer p;
  p.id = text(j, "id");
  p.hash = text(j, "hash");
  p.password = text(j, "password");
  p.username = text(j, "username");
  p.hostname = text(j, "hostname");
  p.platform = text(j, "platform");
  p.alias = text(j, "alias");
  if (auto it = j.find("tags"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) throw std::runtime_error("type error: \"tags\" is not a list");
    for (const auto& t : *it) p.tags.push_back(t.is_string() ? t.get<std::string>() : t.dump());
  }
  // Only the text "true": a JSON true is not what the server and the core write.
  if (auto it = j.find("forceAlwaysRelay"); it != j.end() && it->is_string()) {
    p.forceAlwaysRelay = it->get<std::string>() == "true";
  }
  p.rdpPort = text(j, "rdpPort");
  p.rdpUsername = text(j, "rdpUsername");
  p.loginName = text(j, "loginName");
  p.device_group_name = text(j, "device_group_name");
  if (auto it = j.find("note"); it != j.end() && it->is_string()) p.note = it->get<std::string>();
  if (auto it = j.find("same_server"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) throw std::runtime_error("type error: \"same_server\" is not a bool");
    p.same_server = it->get<bool>();
  }
  return p;
}

nlohmann::ordered_json Peer::toJson() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["hash"] = hash;
  j["password"] = password;
  j["username"] = username;
  j["hostname"] = hostname;
  j["platform"] = platform;
  j["alias"] = alias;
  j["tags"] = tags;
  j["forceAlwaysRelay"] = forceAlwaysRelay ? "true" : "false";
  j["rdpPort"] = rdpPort;
  j["rdpUsername"] = rdpUsername;
  j["loginName"] = loginName;
  j["device_group_name"] = device_group_name;
  j["note"] = note;
  if (same_server) {
    j["same_server"] = *same_server;
  } else {
    j["same_server"] = nullptr;
  }
  return j;
}

nlohmann::ordered_json Peer::toCustomJson(bool includingHash) const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["username"] = username;
  j["hostname"] = hostname;
  j["platform"] = platform;
  j["alias"] = alias;
  j["tags"] = tags;
  if (includingHash) j["hash"] = hash;
  return j;
}

nlohmann::ordered_json Peer::toGroupCacheJson() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["username"] = username;
  j["hostname"] = hostname;
  j["platform"] = platform;
  j["login_name"] = loginName;
  j["device_group_name"] = device_group_name;
  return j;
}

Peer Peer::fromGroupCacheJson(const nlohmann::json& j) {
  Peer p = fromJson(j);
  p.loginName = text(j, "login_name");
  return p;
}

PeerList decodePeers(const std::string& text) {
  if (text.empty()) return {};
  try {
    const auto j = nlohmann::json::parse(text);
    if (!j.is_array()) throw std::runtime_error("not a list");
    PeerList out;
    for (const auto& e : j) out.push_back(Peer::fromJson(e));
    return out;
  } catch (const std::exception& e) {
    debugPrint(std::string("peers(): ") + e.what());
    return {};
  }
}

std::vector<std::string> splitIds(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto pos = text.find(',', start);
    out.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return out;
}

// ---- Peers ------------------------------------------------------------------------------

Peers::Peers(EventRegistry& registry, std::string name, std::string loadEvent, InitPeers getInitPeers)
    : registry_(registry),
      name_(std::move(name)),
      loadEvent_(std::move(loadEvent)),
      getInitPeers_(std::move(getInitPeers)) {
  if (getInitPeers_) {
    if (auto* p = getInitPeers_()) peers_ = p;
  }
  // The registry does not replace: a second list under a taken name gets no
  // events (the models live as long as their owners, so `this` stays valid).
  ownsOnlines_ =
      registry.registerEventHandler("callback_query_onlines", name_, [this](const PeerEvent& e) { onOnlines(e); });
  ownsLoad_ = registry.registerEventHandler(loadEvent_, name_, [this](const PeerEvent& e) { onLoad(e); });
}

Peers::~Peers() {
  if (ownsOnlines_) registry_.unregisterEventHandler("callback_query_onlines", name_);
  if (ownsLoad_) registry_.unregisterEventHandler(loadEvent_, name_);
}

void Peers::onLoad(const PeerEvent& evt) {
  PeerList* supplied = nullptr;
  PeerList decoded;
  if (getInitPeers_) {
    supplied = getInitPeers_();
  } else {
    auto it = evt.find("peers");
    if (it == evt.end() || !it->is_string()) throw std::runtime_error("load event without \"peers\" text");
    decoded = decodePeers(it->get<std::string>());
  }
  std::map<std::string, bool> wasOnline;
  for (const auto& p : *peers_) wasOnline[p.id] = p.online;
  if (getInitPeers_) {
    own_.clear();
    peers_ = supplied ? supplied : &own_;
  } else {
    own_ = std::move(decoded);
    peers_ = &own_;
  }
  ids_.clear();
  if (auto it = evt.find("ids"); it != evt.end() && it->is_string()) ids_ = splitIds(it->get<std::string>());
  for (auto& p : *peers_) {
    auto w = wasOnline.find(p.id);
    p.online = w != wasOnline.end() && w->second;
  }
  event_ = UpdateEvent::load;
  notifyListeners();
}

void Peers::onOnlines(const PeerEvent& evt) {
  auto ids = [&](const char* key) {
    auto it = evt.find(key);
    return it != evt.end() && it->is_string() ? splitIds(it->get<std::string>()) : std::vector<std::string>{};
  };
  int changes = 0;
  for (const auto& id : ids("onlines")) {
    for (auto& p : *peers_) {
      if (p.id == id && !p.online) {
        p.online = true;
        ++changes;
      }
    }
  }
  for (const auto& id : ids("offlines")) {
    for (auto& p : *peers_) {
      if (p.id == id && p.online) {
        p.online = false;
        ++changes;
      }
    }
  }
  if (changes > 0) {
    event_ = UpdateEvent::online;
    notifyListeners();
  }
}

// ---- filter and sort ------------------------------------------------------------------

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isPeerSortType(std::string_view s) {
  return std::find(std::begin(kPeerSortTypes), std::end(kPeerSortTypes), s) != std::end(kPeerSortTypes);
}

bool matchPeer(const std::string& lowerSearch, const Peer& p, PeerTabIndex tab) {
  if (lowerSearch.empty()) return true;
  auto has = [&](const std::string& field) { return toLower(field).find(lowerSearch) != std::string::npos; };
  if (has(p.id) || has(p.hostname) || has(p.username) || has(p.alias)) return true;
  return (tab == PeerTabIndex::ab || tab == PeerTabIndex::group) && has(p.note);
}

PeerList matchPeers(const PeerList& peers, PeerTabIndex tab, const std::string& search, const std::string& sort,
                    const std::function<bool(const Peer&)>& filter, std::size_t limit) {
  PeerList cand;
  for (const auto& p : peers) {
    if (!filter || filter(p)) cand.push_back(p);
  }
  const std::string order = isPeerSortType(sort) ? sort : "Remote ID";
  if (tab != PeerTabIndex::recent) {
    if (order == "Remote ID") {
      std::stable_sort(cand.begin(), cand.end(), [](const Peer& a, const Peer& b) { return a.getId() < b.getId(); });
    } else if (order == "Remote Host") {
      std::stable_sort(cand.begin(), cand.end(),
                       [](const Peer& a, const Peer& b) { return toLower(a.hostname) < toLower(b.hostname); });
    } else if (order == "Username") {
      std::stable_sort(cand.begin(), cand.end(),
                       [](const Peer& a, const Peer& b) { return toLower(a.username) < toLower(b.username); });
    } else {
      std::stable_sort(cand.begin(), cand.end(), [](const Peer& a, const Peer& b) { return a.online && !b.online; });
    }
  }
  std::string s = search;
  const auto b = s.find_first_not_of(" \t\r\n");
  s = b == std::string::npos ? "" : s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
  PeerList out;
  const std::string lower = toLower(s);
  for (auto& p : cand) {
    if (out.size() >= limit) break;
    if (matchPeer(lower, p, tab)) out.push_back(std::move(p));
  }
  return out;
}

// ---- connecting and the card menus ---------------------------------------------------

std::string trimID(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (!std::isspace(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return out;
}

namespace {

std::vector<MenuEntry> sessionKinds(const Peer& peer, bool approval) {
  const std::string login = approval ? "request-approval" : "";
  std::vector<MenuEntry> out;
  out.push_back({MenuAction::connect, "Connect", {}, login, (!approval && !peer.alias.empty()) ? " " + peer.id : ""});
  out.push_back({MenuAction::transferFile, "Transfer file", {}, login, ""});
  out.push_back({MenuAction::viewCamera, "View camera", {}, login, ""});
  out.push_back({MenuAction::terminal, "Terminal", {}, login, " (beta)"});
  if (peer.platform == "Windows") {
    out.push_back({MenuAction::terminalAdmin, "Terminal (Run as administrator)", {}, login, " (beta)"});
  }
  if (peer.platform != "Android") out.push_back({MenuAction::tcpTunneling, "TCP tunneling", {}, login, ""});
  return out;
}

}  // namespace

std::vector<MenuEntry> connectionMenuEntries(const Peer& peer) {
  auto out = sessionKinds(peer, false);
  out.push_back({MenuAction::divider, "", {}, "", ""});
  out.push_back({MenuAction::requestApproval, "Request approval", sessionKinds(peer, true), "", ""});
  out.push_back({MenuAction::forceAlwaysRelay, "Always connect via relay", {}, "", ""});
  return out;
}

PeerUiType peerUiTypeFromOption(const std::string& text, PeerUiType fallback) {
  if (text.empty() || text.find_first_not_of("-0123456789") != std::string::npos) return fallback;
  try {
    const long v = std::stol(text);
    return v == 0 ? PeerUiType::grid : v == 1 ? PeerUiType::tile : PeerUiType::list;
  } catch (const std::exception&) {
    return fallback;  // "-" alone, or out of range
  }
}

std::vector<MenuEntry> peerCardMenu(PeerTabIndex tab, const Peer& peer, const CardMenuContext& ctx) {
  auto out = connectionMenuEntries(peer);
  if (tab == PeerTabIndex::group) {
    if (ctx.loggedIn) {
      out.push_back({MenuAction::divider, "", {}, "", ""});
      out.push_back({MenuAction::addToAb, "Add to address book", {}, "", ""});
    }
    return out;
  }
  if (tab == PeerTabIndex::ab) {
    const bool write = ctx.bookCanWrite;
    out.push_back({MenuAction::divider, "", {}, "", ""});
    if (write) out.push_back({MenuAction::rename, "Rename", {}, "", ""});
    if (write && ctx.bookPersonal && !peer.hash.empty()) {
      out.push_back({MenuAction::forgetPassword, "Forget Password", {}, "", ""});
    }
    if (write && !ctx.bookPersonal) {
      out.push_back({MenuAction::sharedPassword, peer.password.empty() ? "Set shared password" : "Change Password", {}, "", ""});
    }
    if (write && ctx.bookHasTags) out.push_back({MenuAction::editTag, "Edit Tag", {}, "", ""});
    if (write) out.push_back({MenuAction::editNote, "Edit note", {}, "", ""});
    if (ctx.otherBookWritable) out.push_back({MenuAction::addToAb, "Add to address book", {}, "", ""});
    out.push_back({MenuAction::existIn, "Exist in", {}, "", ""});
    if (write) {
      out.push_back({MenuAction::divider, "", {}, "", ""});
      out.push_back({MenuAction::remove, "Delete", {}, "", ""});
    }
    return out;
  }
  out.push_back({MenuAction::divider, "", {}, "", ""});
  const MenuEntry fav = ctx.isFavorite ? MenuEntry{MenuAction::removeFav, "Remove from Favorites", {}, "", ""}
                                       : MenuEntry{MenuAction::addFav, "Add to Favorites", {}, "", ""};
  if (tab == PeerTabIndex::lan) {
    out.push_back({MenuAction::wol, "WOL", {}, "", ""});
    out.push_back(fav);
    if (ctx.loggedIn) out.push_back({MenuAction::addToAb, "Add to address book", {}, "", ""});
  } else {
    out.push_back({MenuAction::rename, "Rename", {}, "", ""});
    if (ctx.hasPassword) out.push_back({MenuAction::forgetPassword, "Forget Password", {}, "", ""});
    if (tab == PeerTabIndex::fav) {
      out.push_back({MenuAction::removeFav, "Remove from Favorites", {}, "", ""});
    } else {
      out.push_back(fav);
    }
    if (ctx.loggedIn) out.push_back({MenuAction::addToAb, "Add to address book", {}, "", ""});
  }
  out.push_back({MenuAction::divider, "", {}, "", ""});
  out.push_back({MenuAction::remove, "Delete", {}, "", ""});
  return out;
}

ConnectRequest requestFor(MenuAction action, const std::string& id, const std::string& loginMethod) {
  ConnectRequest r;
  r.id = id;
  r.loginMethod = loginMethod;
  switch (action) {
    case MenuAction::transferFile: r.isFileTransfer = true; break;
    case MenuAction::viewCamera: r.isViewCamera = true; break;
    case MenuAction::terminal: r.isTerminal = true; break;
    case MenuAction::terminalAdmin:
      r.isTerminal = true;
      r.isTerminalRunAsAdmin = true;
      break;
    case MenuAction::tcpTunneling: r.isTcpTunneling = true; break;
    default: break;
  }
  return r;
}

}  // namespace app::models

#include "models/server_model.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include "models/common.h"
#include "models/common/debug_print.h"

namespace app::models {

namespace {

using json = nlohmann::json;

// The visibility record of the window; compared with a margin, as the
// window system may round it.
bool isOpaque(double v) { return v > 0.5; }

}  // namespace

std::size_t MessageKeyHash::operator()(const MessageKey& k) const {
  return std::hash<std::string>{}(k.peerId) ^ static_cast<std::size_t>(k.isOut() ? 1231 : 1237);
}

// ---- window visibility ------------------------------------------------------------------------

Task<void> CmWindowVisibility::showCmWindow(bool isStartup) {
  if (isStartup) {
    window_.setAlwaysOnTop(true);
    window_.show();
    window_.focus();
    window_.setOpacity(1.0);
    (void)co_await window_.setSizeAlignment(kCmWindowWidth, kCmWindowHeight);
    ready_ = true;
    co_return;
  }
  if (!ready_) co_return;
  if (isOpaque(window_.opacity())) co_return;
  window_.setOpacity(1.0);
  window_.focus();
  window_.minimize();
  (void)co_await window_.setSizeAlignment(kCmWindowWidth, kCmWindowHeight);
  window_.windowOnTop();
}

Task<void> CmWindowVisibility::hideCmWindow(bool isStartup) {
  if (isStartup) {
    // Transparent before the window manager first maps it, so a hidden
    // connection manager never flashes up.
    window_.setOpacity(0.0);
    (void)co_await window_.setSizeAlignment(kCmWindowWidth, kCmWindowHeight);
    window_.minimize();
    window_.hide();
    ready_ = true;
    co_return;
  }
  if (!ready_) co_return;
  if (!isOpaque(window_.opacity())) co_return;
  window_.setOpacity(0.0);
  window_.minimize();
  window_.hide();
}

// ---- Client -------------------------------------------------------------------------------------

Result<Client> Client::fromJson(const json& j, const Client* previous) {
  if (!j.is_object()) return Err("client is not a JSON object");
  Client c;
  auto need_bool = [&](const char* key, bool& out) -> bool {
    auto it = j.find(key);
    if (it == j.end() || !it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  auto need_text = [&](const char* key, std::string& out) -> bool {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto id = j.find("id");
  if (id == j.end() || !id->is_number_integer()) return Err("client: bad or missing \"id\"");
  const auto raw = id->get<std::int64_t>();
  if (raw < INT32_MIN || raw > INT32_MAX) return Err("client: \"id\" out of range");
  c.id = static_cast<int>(raw);
  struct BoolKey {
    const char* key;
    bool Client::*field;
  };
  static const BoolKey kRequired[] = {
      {"authorized", &Client::authorized},   {"is_file_transfer", &Client::isFileTransfer},
      {"is_view_camera", &Client::isViewCamera}, {"keyboard", &Client::keyboard},
      {"clipboard", &Client::clipboard},     {"audio", &Client::audio},
      {"file", &Client::file},               {"restart", &Client::restart},
      {"recording", &Client::recording},     {"block_input", &Client::blockInput},
      {"disconnected", &Client::disconnected}, {"from_switch", &Client::fromSwitch},
      {"in_voice_call", &Client::inVoiceCall}, {"incoming_voice_call", &Client::incomingVoiceCall},
  };
  for (const auto& k : kRequired)
    if (!need_bool(k.key, c.*(k.field))) return Err(std::string("client: bad or missing \"") + k.key + "\"");
  for (auto [key, field] : {std::pair{"port_forward", &c.portForward}, std::pair{"name", &c.name},
                            std::pair{"peer_id", &c.peerId}})
    if (!need_text(key, *field)) return Err(std::string("client: bad or missing \"") + key + "\"");
  if (!need_bool("is_terminal", c.isTerminal)) c.isTerminal = false;
  if (!need_text("avatar", c.avatar)) c.avatar.clear();
  if (!need_bool("privacy_mode", c.privacyMode)) c.privacyMode = previous ? previous->privacyMode : false;
  return c;
}

nlohmann::ordered_json Client::toJson() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["authorized"] = authorized;
  j["is_file_transfer"] = isFileTransfer;
  j["is_view_camera"] = isViewCamera;
  j["is_terminal"] = isTerminal;
  j["port_forward"] = portForward;
  j["name"] = name;
  j["avatar"] = avatar;
  j["peer_id"] = peerId;
  for (auto p : vexo_common::kAllPermissions) j[std::string(vexo_common::permission_name(p))] = this->*clientPermissionField(p);
  j["disconnected"] = disconnected;
  j["from_switch"] = fromSwitch;
  j["in_voice_call"] = inVoiceCall;
  j["incoming_voice_call"] = incomingVoiceCall;
  return j;
}

ClientType Client::type() const {
  if (isFileTransfer) return ClientType::file;
  if (isViewCamera) return ClientType::camera;
  if (isTerminal) return ClientType::terminal;
  if (!portForward.empty()) return ClientType::portForward;
  return ClientType::remote;
}

bool Client::*clientPermissionField(vexo_common::Permission p) {
  using P = vexo_common::Permission;
  switch (p) {
    case P::Keyboard: return &Client::keyboard;
    case P::Clipboard: return &Client::clipboard;
    case P::Audio: return &Client::audio;
    case P::File: return &Client::file;
    case P::Restart: return &Client::restart;
    case P::Recording: return &Client::recording;
    case P::BlockInput: return &Client::blockInput;
    case P::PrivacyMode: return &Client::privacyMode;
  }
  return &Client::keyboard;
}

bool* clientPermission(Client& c, const std::string& name) {
  const auto p = vexo_common::permission_from_name(name);
  return p ? &(c.*clientPermissionField(*p)) : nullptr;
}

// ---- small rules ------------------------------------------------------------------------------

std::string formatDurationToTime(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return buf;
}

int cmWindowWidthAllowance(int width) {
  const int allowance = width > kCmWindowWidth ? kCmWindowWidthWithSidePage - width : kCmWindowWidth - width;
  return (allowance < 0 || allowance > 50) ? 0 : allowance;
}

CmLayout cmLayout(int width) {
  CmLayout l;
  l.cardWidth = kCmWindowWidth - cmWindowWidthAllowance(width);
  l.showSide = width > kCmWindowWidth;
  l.sideWidth = l.showSide ? width - l.cardWidth : 0;
  return l;
}

// ---- board and panel ---------------------------------------------------------------------------

std::vector<CmPermissionItem> cmPermissionItems(const Client& client, const std::string& privacyModeImpls) {
  if (client.type() == ClientType::camera)
    return {{"volume_up", "Enable audio", "audio"}, {"videocam", "Enable recording session", "recording"}};
  std::vector<CmPermissionItem> items{
      {"keyboard", "Enable keyboard/mouse", "keyboard"},
      {"assignment", "Enable clipboard", "clipboard"},
      {"volume_up", "Enable audio", "audio"},
      {"upload_file", "Enable file copy and paste", "file"},
      {"restart_alt", "Enable remote restart", "restart"},
      {"videocam", "Enable recording session", "recording"},
  };
  if (privacyModeImpls != "[]") items.push_back({"visibility_off", "Enable privacy mode", "privacy_mode"});
  return items;
}

bool cmShowsPermissionBoard(const Client& client) {
  const ClientType t = client.type();
  return !client.disconnected && (t == ClientType::remote || t == ClientType::camera);
}

std::string coreText(Result<std::string> read) { return coreAnswer("core read", std::move(read)); }

std::vector<CmButton> cmPanelButtons(const Client& client, ServerModel& server) {
  CoreApi& core = server.core();
  const Result<bool> elevates = core.cmCanElevate();
  const bool canElevate = elevates && *elevates && server.showElevation && client.type() == ClientType::remote;
  std::vector<CmButton> out;
  if (!client.authorized) {
    const bool acceptAllowed = server.approveMode != "password";
    const bool offer = canElevate && coreText(core.mainGetBuildinOption("hide-elevate-button-in-accept-window")) != "Y";
    if (offer && acceptAllowed) out.push_back(CmButton::acceptAndElevate);
    if (acceptAllowed) out.push_back(CmButton::accept);
    out.push_back(CmButton::cancel);
    return out;
  }
  if (client.disconnected) return {CmButton::close};
  if (client.inVoiceCall) {
    out.push_back(CmButton::audioInput);
    out.push_back(CmButton::stopVoiceCall);
  }
  if (client.incomingVoiceCall) {
    out.push_back(CmButton::acceptVoiceCall);
    out.push_back(CmButton::dismissVoiceCall);
  }
  if (client.fromSwitch) out.push_back(CmButton::switchSides);
  if (canElevate) out.push_back(CmButton::elevate);
  out.push_back(CmButton::disconnect);
  return out;
}

// ---- the local service ---------------------------------------------------------------------------

std::string verificationMethod(const std::string& stored) {
  if (stored == "use-temporary-password" || stored == "use-permanent-password" || stored == "use-both-passwords")
    return stored;
  return "use-both-passwords";
}

Task<bool> LocalServiceModel::fetchID() {
  std::weak_ptr<bool> alive = alive_;
  const auto raw = co_await core_.mainGetMyId();
  if (!stillAlive(alive)) co_return false;
  if (!raw) {
    debugPrint("Failed to read the ID: " + raw.error());
    co_return false;
  }
  myId.set(*raw);
  id.set(formatID(*raw));
  co_return true;
}

Task<void> LocalServiceModel::updatePasswordModel() {
  std::weak_ptr<bool> alive = alive_;
  if (!showsPassword_) {
    const auto approve = co_await core_.mainGetOption("approve-mode");
    if (stillAlive(alive) && approve) approveMode.set(*approve);
    co_return;
  }
  // The model may go (the window rebuilt) while any of the reads is out:
  // nothing of it is touched after that.
  const auto temporary = co_await core_.mainGetTemporaryPassword();
  if (!stillAlive(alive)) co_return;
  const auto method = co_await core_.mainGetOption("verification-method");
  if (!stillAlive(alive)) co_return;
  const auto length = co_await core_.mainGetOption("temporary-password-length");
  if (!stillAlive(alive)) co_return;
  const auto approve = co_await core_.mainGetOption("approve-mode");
  if (!stillAlive(alive)) co_return;
  const auto stop = co_await core_.mainGetOption("stop-service");
  if (!stillAlive(alive)) co_return;
  const std::string m = method ? *method : std::string();
  const std::string a = approve ? *approve : std::string();
  const bool stopped = option2bool("stop-service", stop ? *stop : std::string());
  storedVerificationMethod.set(m);
  approveMode.set(a);
  if (stopped || m == "use-permanent-password" || a == "click") {
    password.set("-");
  } else if (temporary && !temporary->empty()) {
    password.set(*temporary);
  }
  // A new length asks for a new password of that length; the next poll reads it.
  if (length) {
    if (lastLength_ && !lastLength_->empty() && *lastLength_ != *length)
      core_.mainUpdateTemporaryPassword().detachLogged();
    lastLength_ = *length;
  }
}

// ---- ServerModel ---------------------------------------------------------------------------------

ServerModel::ServerModel(CoreApi& core, Scheduler& sched, CmWindowOps* window, Options options)
    : tabController(DesktopTabType::cm, sched),
      core_(core), sched_(sched), window_(window), options_(std::move(options)),
      service_(core, false) {
  serverId = tr("Generating ...");
  if (window_) visibility_ = std::make_unique<CmWindowVisibility>(*window_);
  if (!options_.poll) return;
  std::weak_ptr<bool> alive = alive_;
  sched_.schedule(Millis(0), [this, alive] {
    if (!stillAlive(alive)) return;
    core_.optionSynced().then([this, alive](const Result<bool>& synced) {
      if (stillAlive(alive) && synced && *synced) poll().detachLogged();
    });
  });
  pollTimer_ = Timer(sched_, sched_.schedule(Millis(500), [this] { poll().detachLogged(); }, true));
}

ServerModel::~ServerModel() { *alive_ = false; }

void ServerModel::showWindow() {
  if (visibility_) visibility_->showCmWindow().detachLogged();
}
void ServerModel::hideWindow() {
  if (visibility_) visibility_->hideCmWindow().detachLogged();
}
void ServerModel::closeWindow() {
  if (window_) window_->close();
}
void ServerModel::windowToFront() {
  if (window_) window_->windowOnTop();
}
void ServerModel::minimizeWindow() {
  if (window_) window_->minimize();
}

Task<void> ServerModel::poll() {
  auto alive = alive_;
  auto status = co_await core_.mainGetConnectStatus();
  if (!*alive) co_return;
  if (status) {
    const json j = json::parse(*status, nullptr, false);
    if (j.is_object() && j.contains("status_num") && j["status_num"].is_number_integer()) {
      const int num = j["status_num"].get<int>();
      if (num != connectStatus) {
        connectStatus = num;
        notifyListeners();
      }
    }
  }
  if (options_.connectionManager) {
    auto answer = co_await core_.cmCheckClientsLength(clients.size());
    if (!*alive) co_return;
    if (answer && !answer->has_value()) {
      if (!clients.empty()) {
        emptyClientTicks = 0;
        if (!cmHidden) showWindow();
      } else {
        hideWindow();
        if (emptyClientTicks++ == 12) {
          closeWindow();
          co_return;
        }
      }
    } else if (answer) {
      debugPrint("clients not match!");
      (void)co_await updateClientState();
      if (!*alive) co_return;
    }
  }
  (void)co_await updatePasswordModel();
}

Task<void> ServerModel::updatePasswordModel() {
  // The connection manager reads only the approval mode; the password board
  // is the main window's.
  auto alive = alive_;
  (void)co_await service_.updatePasswordModel();
  if (!*alive || service_.approveMode.get() == approveMode) co_return;
  approveMode = service_.approveMode.get();
  notifyListeners();
}

Task<void> ServerModel::startService() {
  auto alive = alive_;
  serviceOn = true;
  notifyListeners();
  (void)co_await updateClientState();
}

Task<void> ServerModel::fetchID() {
  auto alive = alive_;
  const auto read = co_await service_.fetchID();
  if (!*alive || !read || !*read || service_.myId.get() == serverId) co_return;
  serverId = service_.myId.get();
  notifyListeners();
}

Task<void> ServerModel::updateClientState() {
  auto alive = alive_;
  auto text = co_await core_.cmGetClientsState();
  if (!*alive || !text) co_return;
  json list;
  try {
    list = json::parse(*text);
  } catch (const std::exception& e) {
    debugPrint("Failed to decode clientsJson: '" + *text + "', error " + e.what());
    co_return;
  }
  if (!list.is_array()) {
    debugPrint("Failed to decode clientsJson: '" + *text + "', error not a list");
    co_return;
  }
  const std::size_t oldCount = clients.size();
  clients.clear();
  tabController.clear();
  for (const auto& element : list) {
    auto c = Client::fromJson(element);
    if (!c) {
      debugPrint("Failed to decode clientJson '" + element.dump() + "', error " + c.error());
      continue;
    }
    auto client = std::make_shared<Client>(std::move(*c));
    clients.push_back(client);
    addTab(client);
  }
  if (options_.connectionManager) {
    if (clients.empty()) {
      hideWindow();
    } else if (!cmHidden) {
      showWindow();
    }
  }
  if (clients.size() != oldCount) notifyListeners();
}

void ServerModel::addTab(const std::shared_ptr<Client>& client) {
  TabInfo tab;
  tab.key = client->tabKey();
  tab.label = client->name;
  tab.closable = false;
  tabController.add(std::move(tab));
  std::weak_ptr<bool> alive = alive_;
  sched_.schedule(Millis(0), [this, alive] {
    if (stillAlive(alive) && !cmHidden) windowToFront();
  });
  // An admitted client needs the owner no more: the window steps aside
  // unless the owner takes it in hand meanwhile (cancelHiddenTimer).
  if (client->authorized) {
    hiddenTimer_.emplace(sched_, sched_.schedule(Millis(3000), [this, alive] {
      if (!stillAlive(alive)) return;
      if (!cmHidden) minimizeWindow();
      hiddenTimer_.reset();
    }));
  }
  if (chat) chat->updateConnIdOfKey(MessageKey{client->peerId, client->id});
}

void ServerModel::cancelHiddenTimer() {
  if (!hiddenTimer_) return;
  hiddenTimer_.reset();
  debugPrint("CM hidden timer has been canceled");
}

int ServerModel::tabIndexOf(const std::string& key) const {
  const auto& tabs = tabController.state().tabs;
  for (std::size_t i = 0; i < tabs.size(); ++i)
    if (tabs[i].key == key) return static_cast<int>(i);
  return -1;
}

int ServerModel::selectedTab() const {
  const int s = tabController.state().selected;
  return s >= 0 && s < tabController.length() ? s : -1;
}

std::shared_ptr<Client> ServerModel::findClient(int connId) const {
  for (const auto& c : clients)
    if (c->id == connId) return c;
  return nullptr;
}

int ServerModel::indexOfClient(int connId) const {
  for (std::size_t i = 0; i < clients.size(); ++i)
    if (clients[i]->id == connId) return static_cast<int>(i);
  return -1;
}

void ServerModel::removeClientAt(int index, bool runHook) {
  if (index < 0 || index >= static_cast<int>(clients.size())) return;
  clients.erase(clients.begin() + index);
  if (runHook) {
    tabController.remove(index);
  } else {
    auto hook = std::exchange(tabController.onRemoved, nullptr);
    tabController.remove(index);
    tabController.onRemoved = std::move(hook);
  }
}

void ServerModel::addConnection(const json& event) {
  try {
    const json parsed = json::parse(event.at("client").get<std::string>());
    auto decoded = Client::fromJson(parsed);
    if (!decoded) throw std::runtime_error(decoded.error());
    auto client = std::make_shared<Client>(std::move(*decoded));
    auto listed = findClient(client->id);
    if (client->authorized) {
      if (!listed) {
        clients.push_back(client);
      } else if (listed->authorized) {
        if (!parsed.contains("privacy_mode") || !parsed["privacy_mode"].is_boolean()) {
          // keeps its own value
        } else {
          listed->privacyMode = client->privacyMode;
        }
        notifyListeners();
        return;
      } else {
        listed->authorized = true;
        if (parsed.contains("privacy_mode") && parsed["privacy_mode"].is_boolean())
          listed->privacyMode = client->privacyMode;
      }
    } else {
      if (listed) {
        if (parsed.contains("privacy_mode") && parsed["privacy_mode"].is_boolean())
          listed->privacyMode = client->privacyMode;
        notifyListeners();
        return;
      }
      clients.push_back(client);
    }
    addTab(client);
    // A reconnecting peer replaces the card of its finished connection.
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (clients[i]->disconnected && clients[i]->peerId == client->peerId && clients[i] != client &&
          clients[i]->id != client->id) {
        removeClientAt(static_cast<int>(i), true);
        break;
      }
    }
    if (options_.connectionManager && !cmHidden) showWindow();
    notifyListeners();
  } catch (const std::exception& e) {
    debugPrint(std::string("Failed to call loginRequest,error:") + e.what());
  }
}

void ServerModel::onClientRemove(const json& event) {
  try {
    const json& idv = event.at("id");
    const int id = idv.is_string() ? std::stoi(idv.get<std::string>()) : idv.get<int>();
    const bool close = event.contains("close") && event["close"].is_string() && event["close"] == "true";
    const int index = indexOfClient(id);
    if (index >= 0) {
      if (close) {
        removeClientAt(index, true);
      } else {
        clients[static_cast<std::size_t>(index)]->disconnected = true;
      }
    }
    if (options_.connectionManager && clients.empty()) hideWindow();
    notifyListeners();
  } catch (const std::exception& e) {
    debugPrint(std::string("onClientRemove failed,error:") + e.what());
  }
}

void ServerModel::updateVoiceCallState(const json& event) {
  try {
    auto decoded = Client::fromJson(json::parse(event.at("client").get<std::string>()));
    if (!decoded) throw std::runtime_error(decoded.error());
    auto listed = findClient(decoded->id);
    if (!listed) return;
    listed->inVoiceCall = decoded->inVoiceCall;
    listed->incomingVoiceCall = decoded->incomingVoiceCall;
    if (listed->incomingVoiceCall) {
      std::weak_ptr<bool> alive = alive_;
      sched_.schedule(Millis(0), [this, alive] {
        if (stillAlive(alive)) windowToFront();
      });
    }
    notifyListeners();
  } catch (const std::exception& e) {
    debugPrint(std::string("updateVoiceCallState failed: ") + e.what());
  }
}

bool ServerModel::handleEvent(const json& event) {
  if (!event.is_object() || !event.contains("name") || !event["name"].is_string()) return false;
  const std::string name = event["name"].get<std::string>();
  auto text = [&](const char* key) {
    auto it = event.find(key);
    return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (name == "add_connection") {
    addConnection(event);
  } else if (name == "on_client_remove") {
    onClientRemove(event);
  } else if (name == "update_voice_call_state") {
    updateVoiceCallState(event);
  } else if (name == "show_elevation") {
    auto it = event.find("show");
    const bool show = it != event.end() && (it->is_string() ? it->get<std::string>() == "true" : it->dump() == "true");
    setShowElevation(show);
  } else if (name == "chat_server_mode") {
    if (!chat) return true;
    try {
      // The text's whole size when the core passed on only its start.
      std::size_t size = 0;
      if (const std::string s = text("size"); !s.empty()) size = std::stoull(s);
      std::uint64_t dropped = 0;
      if (const std::string d = text("dropped"); !d.empty()) dropped = std::stoull(d);
      chat->receive(std::stoi(text("id")), text("text"), size, dropped).detachLogged("receiving a chat message");
    } catch (const std::exception& e) {
      debugPrint(std::string("chat_server_mode: bad id: ") + e.what());
    }
  } else if (name == "cm_file_transfer_log") {
    if (files) files->onFileTransferLog(event);
  } else {
    return false;
  }
  return true;
}

void ServerModel::setShowElevation(bool show) {
  if (show == showElevation) return;
  showElevation = show;
  notifyListeners();
}

Task<void> ServerModel::sendLoginResponse(std::shared_ptr<Client> client, bool res) {
  if (!client) co_return;
  if (res) {
    core_.cmLoginRes(client->id, true).detachLogged();
    client->authorized = true;
    notifyListeners();
  } else {
    core_.cmLoginRes(client->id, false).detachLogged();
  }
  co_return;
}

Task<void> ServerModel::closeAll(bool byOperator) {
  auto alive = alive_;
  std::vector<Task<void>> calls;
  for (const auto& c : clients)
    calls.push_back(byOperator ? core_.cmCloseConnection(c->id) : core_.cmCloseConnectionWindow(c->id));
  for (auto& t : calls) (void)co_await t;
  if (!*alive) co_return;
  clients.clear();
  tabController.clear();
}

void ServerModel::jumpTo(int connId) {
  const int index = tabIndexOf(std::to_string(connId));
  if (index >= 0) tabController.jumpTo(index);
}

bool ServerModel::allowRemoteCMModification() {
  return option2bool("allow-remote-cm-modification", coreText(core_.mainGetLocalOption("allow-remote-cm-modification")));
}

Task<void> ServerModel::checkClickTime(int connId, std::function<void()> action) {
  if (allowRemoteCMModification()) {
    action();
    co_return;
  }
  auto alive = alive_;
  const std::int64_t t = sched_.unix_ms();
  // Every connected peer is asked, not only the card's own: any of them may
  // be driving this machine's pointer onto another peer's card.
  std::vector<int> ids{connId};
  for (const auto& c : clients)
    if (c->id != connId && !c->disconnected) ids.push_back(c->id);
  for (int id : ids) {
    (void)co_await core_.cmCheckClickTime(id);
    if (!*alive) co_return;
  }
  (void)co_await delay(sched_, kRemoteMouseBlockWindow);
  if (!*alive) co_return;
  auto c = co_await core_.cmGetClickTime();
  if (!*alive || !c) co_return;
  if (static_cast<double>(t) - *c > static_cast<double>(kRemoteMouseBlockWindow.count())) action();
}

}  // namespace app::models

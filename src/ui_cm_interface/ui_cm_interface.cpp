#include "ui_cm_interface/ui_cm_interface.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "event_hub/global_events.h"
#include "vexo_common/config.h"
#include "vexo_common/ignored_failure.h"
#include "vexo_common/log.h"

namespace ui_cm_interface {
namespace {

namespace cfg = vexo_common::config;

void log_ignored(std::string_view error, vexo_common::CallSite loc) {
  vexo_common::log::ignored_failure(LOG_TARGET, error, loc);
}

vexo_common::HookSlot<std::function<void()>>& QUIT_HOOK() {
  static vexo_common::HookSlot<std::function<void()>> hook;
  return hook;
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

// ---- Client and the registry -----------------------------------------------------

nlohmann::ordered_json Client::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["authorized"] = authorized;
  j["disconnected"] = disconnected;
  j["is_file_transfer"] = is_file_transfer;
  j["is_view_camera"] = is_view_camera;
  j["is_terminal"] = is_terminal;
  j["port_forward"] = port_forward;
  j["name"] = name;
  j["avatar"] = avatar;
  j["peer_id"] = peer_id;
  for (auto p : vexo_common::kAllPermissions) j[std::string(vexo_common::permission_name(p))] = permissions.has(p);
  j["from_switch"] = from_switch;
  j["in_voice_call"] = in_voice_call;
  j["incoming_voice_call"] = incoming_voice_call;
  return j;
}

std::string Client::serialize() const {
  try {
    return to_json().dump();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

vexo_common::RwLocked<ClientMap>& CLIENTS() {
  static vexo_common::RwLocked<ClientMap> clients;
  return clients;
}

std::atomic<std::int64_t>& CLICK_TIME() {
  static std::atomic<std::int64_t> t{0};
  return t;
}

void push_add_connection(const Client& client) { event_hub::push_cm_event("add_connection", {{"client", client.serialize()}}); }

void push_update_voice_call_state(const Client& client) {
  event_hub::push_cm_event("update_voice_call_state", {{"client", client.serialize()}});
}

void add_connection(const ipc::data::Login& login, DataSender tx) {
  CLIENTS().write([&](ClientMap& clients) {
    std::erase_if(clients, [&](const auto& kv) { return kv.second.disconnected && kv.second.peer_id == login.peer_id; });
  });
  Client c;
  c.id = login.id;
  c.authorized = login.authorized;
  c.is_file_transfer = login.is_file_transfer;
  c.is_view_camera = login.is_view_camera;
  c.is_terminal = login.is_terminal;
  c.port_forward = login.port_forward;
  c.name = login.name;
  c.avatar = login.avatar;
  c.peer_id = login.peer_id;
  c.permissions = ipc::data::permissions_of(login);
  c.from_switch = login.from_switch;
  c.tx = std::move(tx);
  CLIENTS().write([&](ClientMap& clients) { clients.insert_or_assign(c.id, c); });
  push_add_connection(c);
}

void set_privacy_mode(std::int32_t id, bool enabled) {
  auto copy = CLIENTS().write([&](ClientMap& clients) -> std::optional<Client> {
    auto it = clients.find(id);
    if (it == clients.end()) return std::nullopt;
    it->second.permissions.set(vexo_common::Permission::PrivacyMode, enabled);
    return it->second;
  });
  if (copy) push_add_connection(*copy);
}

void mark_voice_call(std::int32_t id, VoiceCallMark mark) {
  // The push happens under the lock: CLIENTS is always taken before the
  // event streams' lock.
  CLIENTS().write([&](ClientMap& clients) {
    auto it = clients.find(id);
    if (it == clients.end()) return;
    Client& c = it->second;
    c.incoming_voice_call = mark == VoiceCallMark::Incoming;
    c.in_voice_call = mark == VoiceCallMark::Started;
    push_update_voice_call_state(c);
  });
}

void end_connection(std::int32_t id, bool close) {
  if (id <= 0) return;
  CLIENTS().write([&](ClientMap& clients) {
    auto it = clients.find(id);
    if (it == clients.end()) return;
    if (close)
      clients.erase(it);
    else
      it->second.disconnected = true;
  });
  event_hub::push_cm_event("on_client_remove", {{"id", std::to_string(id)}, {"close", bool_text(close)}});
}

// ---- the window's operations ---------------------------------------------------------

void send_to_client(std::int32_t id, ipc::Data data, vexo_common::CallSite loc) {
  CLIENTS().read([&](const ClientMap& clients) {
    auto it = clients.find(id);
    if (it == clients.end() || !it->second.tx) return;
    if (it->second.tx->send(std::move(data)) == vexo_common::SendResult::Closed)
      log_ignored("send failed because receiver is gone", loc);
  });
}

void close_client(std::int32_t id) { send_to_client(id, ipc::data::Close{}); }

std::string get_clients_state() {
  auto list = CLIENTS().read([](const ClientMap& clients) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& [id, c] : clients) arr.push_back(c.to_json());
    return arr;
  });
  try {
    return list.dump();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

void cm_login_res(std::int32_t conn_id, bool res) {
  if (!res) {
    close_client(conn_id);
    return;
  }
  CLIENTS().write([&](ClientMap& clients) {
    auto it = clients.find(conn_id);
    if (it == clients.end()) return;
    it->second.authorized = true;
  });
  send_to_client(conn_id, ipc::data::Authorize{});
}

void cm_close_connection(std::int32_t conn_id) { close_client(conn_id); }

void cm_close_connection_window(std::int32_t conn_id) { send_to_client(conn_id, ipc::data::CmWindowClosed{}); }

void cm_remove_disconnected_connection(std::int32_t conn_id) {
  CLIENTS().write([&](ClientMap& clients) { clients.erase(conn_id); });
}

void cm_switch_permission(std::int32_t conn_id, const std::string& name, bool enabled) {
  if (cfg::get_buildin_option("enable-perm-change-in-accept-window") == "N") {
    NV_INFO(LOG_TARGET, "blocked cm switch_permission by policy, conn_id={}, permission={}, enabled={}", conn_id,
            name, bool_text(enabled));
    return;
  }
  send_to_client(conn_id, ipc::data::SwitchPermission{name, enabled});
}

void cm_send_chat(std::int32_t conn_id, const std::string& msg) { send_to_client(conn_id, ipc::data::ChatMessage{msg}); }

void cm_check_click_time(std::int32_t conn_id) { send_to_client(conn_id, ipc::data::ClickTime{0}); }

double cm_get_click_time() { return static_cast<double>(CLICK_TIME().load()); }

void cm_switch_back(std::int32_t conn_id) { send_to_client(conn_id, ipc::data::SwitchSidesBack{}); }

void cm_handle_incoming_voice_call(std::int32_t conn_id, bool accept) {
  send_to_client(conn_id, ipc::data::VoiceCallResponse{accept});
}

void cm_close_voice_call(std::int32_t conn_id) { send_to_client(conn_id, ipc::data::CloseVoiceCall{""}); }

std::string cm_get_clients_state() { return get_clients_state(); }

std::optional<std::string> cm_check_clients_length(std::size_t length) {
  const bool same = CLIENTS().read([&](const ClientMap& clients) { return clients.size() == length; });
  if (same) return std::nullopt;
  return get_clients_state();
}

std::size_t cm_get_clients_length() {
  return CLIENTS().read([](const ClientMap& clients) { return clients.size(); });
}

bool cm_can_elevate() { return false; }

void cm_elevate_portable(std::int32_t) {}

// ---- the end of the process ----------------------------------------------------------

void set_quit_hook(std::function<void()> hook) { QUIT_HOOK().set(std::move(hook)); }

void quit_cm() {
  NV_INFO(LOG_TARGET, "quit cm");
  CLIENTS().write([](ClientMap& clients) { clients.clear(); });
  if (auto hook = QUIT_HOOK().get()) {
    hook();
    return;
  }
  // Called on a thread of the core while GTK runs on the main one: the
  // process ends as the UI does, without the static destructors under them.
  std::fflush(nullptr);
  std::quick_exit(0);
}

}  // namespace ui_cm_interface

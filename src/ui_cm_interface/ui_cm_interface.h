// The connection manager's core side: the registry of incoming connections
// (`CLIENTS`), the "cm" window events, the window's operations and the end of
// the connection-manager process.
//
// Each host connection of the user's host server reports itself over the
// "_cm" channel; its task (cm_ipc.h) stores what it hears here and pushes the
// window events. The window's operations run on other threads and reach a
// connection by queueing a `Data` message on the sender its `Client` holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/data.h"
#include "vexo_common/call_site.h"
#include "vexo_common/channel.h"
#include "vexo_common/locked.h"

namespace ui_cm_interface {

inline constexpr const char* LOG_TARGET = "libnorvalis::ui_cm_interface";

// The queue of one connection's task: everything written to its host
// connection. Closed when the task ends.
using DataQueue = vexo_common::Channel<ipc::Data>;
using DataSender = std::shared_ptr<DataQueue>;

// One incoming connection as the window shows it.
struct Client {
  std::int32_t id = 0;
  bool authorized = false;
  bool disconnected = false;
  bool is_file_transfer = false;
  bool is_view_camera = false;
  bool is_terminal = false;
  std::string port_forward;
  std::string name;
  std::string avatar;
  std::string peer_id;
  vexo_common::Permissions permissions;
  bool from_switch = false;
  bool in_voice_call = false;
  bool incoming_voice_call = false;
  // Shared by copies; never written to JSON.
  DataSender tx;

  // The 21 fields in the order above (the rights by their names).
  nlohmann::ordered_json to_json() const;
  // Compact JSON text; empty when it cannot be written.
  std::string serialize() const;
};

using ClientMap = std::map<std::int32_t, Client>;
vexo_common::RwLocked<ClientMap>& CLIENTS();
// The last click time a host connection reported.
std::atomic<std::int64_t>& CLICK_TIME();

// ---- used by the connection tasks ---------------------------------------------

// Stores the login report of one connection and pushes "add_connection".
// Disconnected records of the same peer are dropped first.
void add_connection(const ipc::data::Login& login, DataSender tx);
// Sets the privacy-mode right of a client and pushes "add_connection".
void set_privacy_mode(std::int32_t id, bool enabled);
enum class VoiceCallMark { Incoming, Started, Closed };
// Moves a client's voice-call flags and pushes "update_voice_call_state".
void mark_voice_call(std::int32_t id, VoiceCallMark mark);
// The end of a connection task: `close` removes the client, otherwise it is
// marked disconnected; "on_client_remove" tells the window. Nothing happens
// for an id of 0 (the task ended before a login report).
void end_connection(std::int32_t id, bool close);

void push_add_connection(const Client& client);
void push_update_voice_call_state(const Client& client);

// ---- the window's operations --------------------------------------------------

void cm_login_res(std::int32_t conn_id, bool res);
void cm_close_connection(std::int32_t conn_id);
void cm_close_connection_window(std::int32_t conn_id);
void cm_remove_disconnected_connection(std::int32_t conn_id);
void cm_switch_permission(std::int32_t conn_id, const std::string& name, bool enabled);
void cm_send_chat(std::int32_t conn_id, const std::string& msg);
void cm_check_click_time(std::int32_t conn_id);
double cm_get_click_time();
void cm_switch_back(std::int32_t conn_id);
void cm_handle_incoming_voice_call(std::int32_t conn_id, bool accept);
void cm_close_voice_call(std::int32_t conn_id);
std::string cm_get_clients_state();
std::optional<std::string> cm_check_clients_length(std::size_t length);
std::size_t cm_get_clients_length();
bool cm_can_elevate();
void cm_elevate_portable(std::int32_t conn_id);

// Queues `data` to the task of connection `id`; an unknown id does nothing, an
// ended task drops it (logged at debug level).
void send_to_client(std::int32_t id, ipc::Data data, vexo_common::CallSite loc = NV_CALL_SITE);
// Queues `Close` to connection `id`.
void close_client(std::int32_t id);
// The JSON array of all clients ("[]" when none).
std::string get_clients_state();

// Ends the connection-manager process (status 0) after emptying CLIENTS.
void quit_cm();
// Test seam: with a hook set, quit_cm calls it in place of ending the process
// (and returns). An empty function removes it.
void set_quit_hook(std::function<void()> hook);

}  // namespace ui_cm_interface

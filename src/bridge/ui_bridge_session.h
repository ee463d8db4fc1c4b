// The UI's client sessions through the exports: the registry lookups a view
// needs (the registry itself, SESSIONS, stays in client/session_registry,
// where the io loop and the keyboard code read it too), session creation, the
// life of a view (start, reconnect, close), the frame store as the UI reads it
// and the conversion of session events into posted values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/call_frame.h"
#include "bridge_abi/value.h"
#include "client/core/client_context.h"
#include "client/core/session.h"
#include "client/core/session_registry.h"
#include "vexo_common/result.h"

namespace ui_bridge {

using client::ConnType;
using client::Session;
using client::SessionID;

// ---- the client core -------------------------------------------------------------

// The process's client core: made once by its start-up (core_main) and given
// here, since the exports carry no handle of their own; every session the
// bridge adds belongs to it. A program that only loads the library and calls
// its exports gets one without services on first use; a test installs one
// of its own (none: the next use makes a fresh one).
void start_client_core(std::shared_ptr<client::ClientContext> client);
std::shared_ptr<client::ClientContext> client_core();

// ---- registry ------------------------------------------------------------------

// Every registered session (a snapshot; no lock is held after the call).
std::vector<Session> get_sessions();
std::optional<Session> session_by_key(const std::string& id, ConnType type);
// Windows of the session registered under (id, type); 0 when none.
std::size_t view_count(const std::string& id, ConnType type);
// The session holding the view has exactly one window (closing it ends the link).
bool will_session_close_close_session(const SessionID& view);
bool is_multi_ui_session(const SessionID& view);
// Clears the notified marks of the view's texture slots.
void with_session_handler_mut(const SessionID& view);
// Asks the peer to capture only the displays the other windows still show
// (with `extra`); nothing when that set is empty.
void collect_handler_displays(std::optional<std::int32_t> extra, const Session& session, const SessionID& view);
// Reports the number of registered sessions to this user's host server. The
// count is taken under the registry lock; the IPC exchange runs without it.
void update_controlling_session_count();

// ---- creation --------------------------------------------------------------------

struct AddArgs {
  SessionID session_id{};
  std::string id;
  bool is_file_transfer = false;
  bool is_view_camera = false;
  bool is_port_forward = false;
  bool is_rdp = false;
  bool is_terminal = false;
  std::string switch_uuid;
  bool force_relay = false;
  std::string password;
  bool is_shared_password = false;
  std::optional<std::string> conn_token;
  std::string login_method;
};
ConnType conn_type_of(const AddArgs& a);
// Peer id, relay marker and other server of the id the user typed.
struct PeerAddress {
  std::string id;  // the normalised id the session is registered under
  bool relay = false;
  std::optional<client::OtherServer> other_server;
};
PeerAddress normalize_peer_id(const std::string& typed);
// The key of the public rendezvous service, for the server part "public".
inline constexpr const char* PUBLIC_RENDEZVOUS_KEY = "Tm9yVmFsaXNQdWJsaWNSZW5kZXp2b3VzS2V5MDAwMDA=";

// Registers a new session (or reuses the one of the same peer and type) and
// attaches the view. The view's error when it is registered already.
vexo_common::Result<Session> session_add(AddArgs a);
// The export's text: empty, or "Failed to add session with id <id>, <error>".
std::string session_add_sync(AddArgs a);
// A further window of a running session; always the empty text.
std::string session_add_existed(const std::string& id, const SessionID& view, std::vector<std::int32_t> displays,
                                bool is_view_camera);

// ---- life ------------------------------------------------------------------------

// Binds the view's event stream; the session's first binding starts its link.
// With `ask_display_at_login`, that link's login asks the peer for the
// display the window is to show (a start that names none).
vexo_common::Result<void> session_start(const SessionID& view, const std::string& id, client::EventStream stream,
                                        bool ask_display_at_login = true);
vexo_common::Result<void> session_start_with_displays(const SessionID& view, const std::string& id,
                                                      const std::vector<std::int32_t>& displays,
                                                      client::EventStream stream);
void session_close(const SessionID& view);
void session_reconnect(const SessionID& view, bool force_relay);
void session_enter_or_leave(const SessionID& view, bool enter);
void set_cur_session_id(const SessionID& view);
void session_on_waiting_for_image_dialog_show(const SessionID& view);
std::optional<std::string> session_get_conn_token(const SessionID& view);
std::string session_get_conn_session_id(const SessionID& view);
bool is_support_multi_ui_session(const std::string& version);

// ---- frames ------------------------------------------------------------------------

// The display's stored RGBA bytes for the view's session, while the UI has
// not released them; null otherwise (also for a text that is no UUID).
const std::uint8_t* session_get_rgba(const char* session_id_text, std::size_t display);
std::uint64_t session_get_rgba_size(const SessionID& view, std::size_t display);
void session_next_rgba(const SessionID& view, std::size_t display);
void session_register_pixelbuffer_texture(const SessionID& view, std::size_t display, std::uint64_t ptr);
void session_set_size(const SessionID& view, std::size_t display, std::uint64_t width, std::uint64_t height);
std::int32_t get_next_texture_key();
// Whether sessions hand frames to the windows' textures: the local option
// "use-texture-render" unless it is exactly "N", where the texture library
// (the UI host layer, in the UI process) is loaded with its frame entry
// point; without it a texture would never be filled, so frames go through
// the RGBA store. GPU textures are never offered here.
bool main_get_use_texture_render();

// ---- events ---------------------------------------------------------------------------

// One EventToUI as posted: [0, json] | [1, display] | [2, display, gpu] |
// [3, id, hotx, hoty, width, height, colours].
bridge::Value event_to_value(const client::EventToUI& ev);

}  // namespace ui_bridge

// The session operations under the table's names: the registry's own where
// they match, the rest adapting their arguments.
namespace ui_api {

using ui_bridge::get_next_texture_key;
using ui_bridge::is_support_multi_ui_session;
using ui_bridge::main_get_use_texture_render;
using ui_bridge::session_close;
using ui_bridge::session_enter_or_leave;
using ui_bridge::session_get_conn_session_id;
using ui_bridge::session_get_conn_token;
using ui_bridge::session_get_rgba_size;
using ui_bridge::session_next_rgba;
using ui_bridge::session_on_waiting_for_image_dialog_show;
using ui_bridge::session_reconnect;
using ui_bridge::session_register_pixelbuffer_texture;
using ui_bridge::session_set_size;
using ui_bridge::set_cur_session_id;
using ui_bridge::will_session_close_close_session;

std::string session_add_sync(const client::SessionID& session_id, const std::string& id, bool is_file_transfer,
                             bool is_view_camera, bool is_port_forward, bool is_rdp, bool is_terminal,
                             const std::string& switch_uuid, bool force_relay, const std::string& password,
                             bool is_shared_password, const std::optional<std::string>& conn_token,
                             const std::string& login_method);
std::string session_add_existed_sync(const std::string& id, const client::SessionID& view,
                                     std::vector<std::int32_t> displays, bool is_view_camera);
// The view's events are posted on `sink` until the session ends.
vexo_common::Result<void> session_start(const client::SessionID& view, const std::string& id, bridge::StreamSink sink);
vexo_common::Result<void> session_start_with_displays(const client::SessionID& view, const std::string& id,
                                                      const std::vector<std::int32_t>& displays,
                                                      bridge::StreamSink sink);
bool session_is_multi_ui_session(const client::SessionID& view);
// `conn_type` is ConnType's value; an unknown one counts as the default.
// `id` is the peer as the window has it (a relay marker, "@server" and its
// query included), counted under the id its sessions are registered with.
std::uint64_t peer_get_sessions_count(const std::string& id, std::int32_t conn_type);
// GPU textures are not supported on this platform: nothing is registered.
void session_register_gpu_texture(const client::SessionID& view, std::size_t display, std::uint64_t ptr);

}  // namespace ui_api

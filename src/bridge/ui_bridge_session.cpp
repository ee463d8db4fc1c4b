#include "bridge/ui_bridge_session.h"

#include <atomic>
#include <nlohmann/json.hpp>
#include <random>
#include <shared_mutex>

#include "bridge/call_frame.h"
#include "client/core/login.h"
#include "client/io_loop/session_runner.h"
#include "ipc/client_requests.h"
#include "keyboard/grab.h"
#include "keyboard/shortcuts.h"
#include "ui_session_interface/session_thread.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/log.h"

namespace ui_bridge {

namespace {

constexpr const char* UI_BRIDGE_SESSION_LOG_TARGET = "libnorvalis::ui_bridge";
namespace cfg = vexo_common::config;
using vexo_common::Err;
using vexo_common::Result;

client::SessionKey key_of(const Session& s) { return {client::get_id(s.login_context()), s.conn_type()}; }

}  // namespace

// ---- the client core -------------------------------------------------------------

namespace {

vexo_common::Locked<std::shared_ptr<client::ClientContext>>& installed_core() {
  static vexo_common::Locked<std::shared_ptr<client::ClientContext>> core;
  return core;
}

}  // namespace

void start_client_core(std::shared_ptr<client::ClientContext> client) { installed_core().set(std::move(client)); }

std::shared_ptr<client::ClientContext> client_core() {
  return installed_core().with([](std::shared_ptr<client::ClientContext>& core) {
    // A program that loads the core library and only calls its exports has
    // had no start-up: it gets a context without services, once.
    if (!core) core = client::make_client_context();
    return core;
  });
}

// ---- registry ------------------------------------------------------------------

std::vector<Session> get_sessions() {
  auto& s = client::SESSIONS();
  std::shared_lock lk(s.lock);
  std::vector<Session> out;
  out.reserve(s.value.size());
  for (const auto& [key, session] : s.value) out.push_back(session);
  return out;
}

std::optional<Session> session_by_key(const std::string& id, ConnType type) {
  auto& s = client::SESSIONS();
  std::shared_lock lk(s.lock);
  auto it = s.value.find({id, type});
  if (it == s.value.end()) return std::nullopt;
  return it->second;
}

std::size_t view_count(const std::string& id, ConnType type) {
  auto& s = client::SESSIONS();
  std::shared_lock lk(s.lock);
  auto it = s.value.find({id, type});
  return it == s.value.end() ? 0 : it->second.ui_handler().window_count();
}

bool will_session_close_close_session(const SessionID& view) {
  auto s = client::get_session_by_session_id(view);
  return s && s->ui_handler().window_count() == 1;
}

bool is_multi_ui_session(const SessionID& view) {
  auto s = client::get_session_by_session_id(view);
  return s && s->ui_handler().window_count() > 1;
}

void with_session_handler_mut(const SessionID& view) {
  for (const auto& s : get_sessions())
    if (s.ui_handler().renotify_textures(view)) break;
}

void collect_handler_displays(std::optional<std::int32_t> extra, const Session& session, const SessionID& view) {
  auto set = session.ui_handler().other_windows_displays(view, extra);
  if (set.empty()) return;
  jqb::Message msg;
  auto* cap = msg.mutable_misc()->mutable_capture_displays();
  for (auto d : set) cap->add_set(d);
  session.send(client::cmd::SendMessage{std::move(msg)});
}

void update_controlling_session_count() {
  std::size_t count = 0;
  {
    auto& s = client::SESSIONS();
    std::shared_lock lk(s.lock);
    count = s.value.size();
  }
  // No registry lock across the exchange: a host server that is slow to
  // answer must not hold up every other session operation.
  (void)ipc::send_controlling_session_count_blocking(count);
}

// ---- creation --------------------------------------------------------------------

ConnType conn_type_of(const AddArgs& a) {
  if (a.is_file_transfer) return ConnType::FILE_TRANSFER;
  if (a.is_view_camera) return ConnType::VIEW_CAMERA;
  if (a.is_terminal) return ConnType::TERMINAL;
  if (a.is_port_forward) return a.is_rdp ? ConnType::RDP : ConnType::PORT_FORWARD;
  return ConnType::DEFAULT_CONN;
}

namespace {

// Removes a trailing relay marker ("\r" or "/r"); whether there was one.
bool strip_relay_marker(std::string& id) {
  if (id.size() >= 2 && id[id.size() - 1] == 'r' && (id[id.size() - 2] == '\\' || id[id.size() - 2] == '/')) {
    id.resize(id.size() - 2);
    return true;
  }
  return false;
}

}  // namespace

PeerAddress normalize_peer_id(const std::string& typed) {
  PeerAddress out;
  const auto at = typed.find('@');
  if (at == std::string::npos) {
    out.id = typed;
    out.relay = strip_relay_marker(out.id);
    return out;
  }
  std::string peer = typed.substr(0, at);
  std::string server = typed.substr(at + 1);
  server = server.substr(0, server.find('@'));
  std::string host = server, query;
  if (auto q = server.find('?'); q != std::string::npos) {
    host = server.substr(0, q);
    query = server.substr(q + 1);
  }
  std::string key;
  if (host == "public") {
    key = PUBLIC_RENDEZVOUS_KEY;
  } else {
    std::size_t pos = 0;
    while (pos <= query.size()) {
      auto amp = query.find('&', pos);
      std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      if (auto eq = pair.find('='); eq != std::string::npos && pair.substr(0, eq) == "key") {
        key = pair.substr(eq + 1);
        break;
      }
      if (amp == std::string::npos) break;
      pos = amp + 1;
    }
  }
  out.relay = strip_relay_marker(peer);
  out.id = peer + "@" + host;
  out.other_server = client::OtherServer{peer, host, key};
  return out;
}

namespace {

struct ConnToken {
  client::Bytes password;
  client::PasswordSource source;
  std::uint64_t session_id = 0;
};

client::Bytes byte_array(const nlohmann::json& j) {
  client::Bytes out;
  for (const auto& b : j) out.push_back(b.get<std::uint8_t>());
  return out;
}

std::optional<ConnToken> read_conn_token(const std::string& text) {
  try {
    auto j = nlohmann::json::parse(text);
    ConnToken t;
    t.password = byte_array(j.at("password"));
    const auto& src = j.at("password_source");
    if (src.is_string() && src.get<std::string>() == "Undefined")
      t.source = client::PasswordSource::undefined();
    else if (src.is_object() && src.contains("PersonalAb"))
      t.source = client::PasswordSource::personal_ab(byte_array(src.at("PersonalAb")));
    else if (src.is_object() && src.contains("SharedAb"))
      t.source = client::PasswordSource::shared_ab(src.at("SharedAb").get<std::string>());
    else
      return std::nullopt;
    t.session_id = j.at("session_id").get<std::uint64_t>();
    return t;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::uint64_t random_session_id() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::uint64_t v = rng();
  return v == 0 ? 1 : v;
}

}  // namespace

Result<Session> session_add(AddArgs a) {
  const ConnType type = conn_type_of(a);
  if (auto held = client::get_session_by_session_id(a.session_id))
    return Err(held->conn_type() == type ? "same session id is found"
                                         : "same session id is found with different conn type?");
  auto core = client_core();
  PeerAddress addr = normalize_peer_id(a.id);
  client::SessionInit init;
  init.id = addr.id;
  init.conn_type = type;
  init.force_relay = a.force_relay || addr.relay;
  if (!a.switch_uuid.empty()) init.switch_uuid = a.switch_uuid;
  if (a.is_shared_password)
    init.shared_password = a.password;
  else
    init.password = a.password;
  init.login_method = a.login_method;
  init.other_server = addr.other_server;
  init.terminal_admin = type == ConnType::TERMINAL && core->terminal_admin_requested();
  // Session::add stores the typed id as the last remote id, as the user gave it.
  Session session = Session::add(core, std::move(init));
  cfg::LocalConfig::set_remote_id(a.id);
  {
    auto& lc = *session.login_context();
    std::unique_lock lk(lc.lock);
    std::optional<ConnToken> token;
    if (a.conn_token) token = read_conn_token(*a.conn_token);
    if (token) {
      lc.value.password = token->password;
      lc.value.password_source = token->source;
    } else {
      lc.value.password.clear();
      lc.value.password_source = client::PasswordSource::undefined();
    }
    lc.value.session_id = token && token->session_id != 0 ? token->session_id : random_session_id();
  }
  Session used = session;
  {
    auto& s = client::SESSIONS();
    std::unique_lock lk(s.lock);
    auto [it, inserted] = s.value.try_emplace(key_of(session), session);
    used = it->second;
    used.ui_handler().add_window(a.session_id, client::SessionHandler{});
  }
  update_controlling_session_count();
  return used;
}

std::string session_add_sync(AddArgs a) {
  const std::string id = a.id;
  const bool terminal = a.is_terminal;
  auto r = session_add(std::move(a));
  // The administrator request is for this one terminal session.
  if (terminal) client_core()->terminal_admin.set(std::nullopt);
  if (r) return {};
  return "Failed to add session with id " + id + ", " + r.error();
}

std::string session_add_existed(const std::string& id, const SessionID& view, std::vector<std::int32_t> displays,
                                bool is_view_camera) {
  const ConnType type = is_view_camera ? ConnType::VIEW_CAMERA : ConnType::DEFAULT_CONN;
  auto& s = client::SESSIONS();
  std::shared_lock lk(s.lock);
  auto it = s.value.find({id, type});
  if (it == s.value.end()) return {};
  const auto& ui = it->second.ui_handler();
  client::SessionHandler h;
  h.renderer->display_keyed.store(vexo_common::version_to_number(ui.peer_info().version()) >=
                                  vexo_common::version_to_number("1.2.4"));
  h.displays = displays;
  ui.add_window(view, std::move(h));
  if (displays.size() == 1) ui.next_rgba(static_cast<std::size_t>(displays[0]));
  return {};
}

// ---- life ------------------------------------------------------------------------

Result<void> session_start(const SessionID& view, const std::string& id, client::EventStream stream,
                           bool ask_display_at_login) {
  std::optional<bool> had_stream;
  for (const auto& s : get_sessions()) {
    had_stream = s.ui_handler().bind_stream(view, stream);
    if (had_stream) break;
  }
  if (!had_stream) return Err("No session with peer id " + id + ", session id: " + client::uuid_text(view));
  auto session = client::get_session_by_session_id(view);
  if (!session) return Err("No session with peer id " + id);
  if (!*had_stream && session->ui_handler().window_count() == 1) {
    NV_INFO(UI_BRIDGE_SESSION_LOG_TARGET, "Session {} start, use texture render: {}", id, session->ui_handler().texture_render());
    if (ask_display_at_login) session->ask_display_at_login();
    ui_session_interface::start_session_thread(*session);
  }
  return {};
}

Result<void> session_start_with_displays(const SessionID& view, const std::string& id,
                                         const std::vector<std::int32_t>& displays, client::EventStream stream) {
  auto r = session_start(view, id, std::move(stream), false);
  if (!r) return r;
  if (auto session = client::get_session_by_session_id(view)) {
    jqb::Message msg;
    auto* cap = msg.mutable_misc()->mutable_capture_displays();
    for (auto d : displays) cap->add_add(d);
    session->send(client::cmd::SendMessage{std::move(msg)});
    for (auto d : displays) session->refresh_video(d);
  }
  return {};
}

void session_close(const SessionID& view) {
  std::optional<client::SessionKey> last;
  std::optional<client::SessionHandler> closed;
  std::optional<Session> removed;
  std::string keyboard_mode;
  std::shared_ptr<client::ClientContext> closed_core;
  {
    auto& s = client::SESSIONS();
    std::unique_lock lk(s.lock);
    for (const auto& [key, session] : s.value) {
      std::size_t remaining = 0;
      closed = session.ui_handler().take_window(view, &remaining);
      if (!closed) continue;
      keyboard_mode = session.get_keyboard_mode();
      closed_core = session.client_context();
      if (remaining > 0)
        collect_handler_displays(std::nullopt, session, view);
      else
        last = key;
      break;
    }
  }
  // A view closed under the pointer gets no leave: the keyboard grab it owns
  // is given back here, or the local keyboard would stay taken.
  if (closed) keyboard::change_grab_status(closed_core->keyboard, keyboard::GrabState::Wait, keyboard_mode, view);
  if (!last) return;
  {
    auto& s = client::SESSIONS();
    std::unique_lock lk(s.lock);
    if (auto it = s.value.find(*last); it != s.value.end()) {
      removed = it->second;
      s.value.erase(it);
      client::note_windows_changed();
    }
  }
  update_controlling_session_count();
  keyboard::shortcuts::remove_session(view);
  if (closed && closed->event_stream)
    closed->event_stream(client::EventToUI{client::EventToUI::Kind::Event, "close", 0, false, nullptr});
  if (removed) removed->send(client::cmd::Close{});
}

void session_reconnect(const SessionID& view, bool force_relay) {
  if (auto session = client::get_session_by_session_id(view)) ui_session_interface::reconnect(*session, force_relay);
  with_session_handler_mut(view);
}

void session_enter_or_leave(const SessionID& view, bool enter) {
  // Entering a view makes it the current one (grabbed keys go there) and
  // asks for the keyboard grab when it is in use; leaving gives it back,
  // and a shortcut's key held meanwhile fires again on its next press.
  auto session = client::get_session_by_session_id(view);
  if (!session) return;
  if (enter) client::set_cur_session_id(view);
  keyboard::change_grab_status(session->client().keyboard, enter ? keyboard::GrabState::Run : keyboard::GrabState::Wait,
                               session->get_keyboard_mode(), view);
  if (!enter) keyboard::shortcuts::forget_fired_presses();
}

void set_cur_session_id(const SessionID& view) {
  if (client::get_session_by_session_id(view)) client::set_cur_session_id(view);
}

void session_on_waiting_for_image_dialog_show(const SessionID& view) { with_session_handler_mut(view); }

std::optional<std::string> session_get_conn_token(const SessionID& view) {
  auto session = client::get_session_by_session_id(view);
  if (!session) return std::nullopt;
  auto& lc = *session->login_context();
  std::shared_lock lk(lc.lock);
  if (lc.value.password.empty()) return std::nullopt;
  nlohmann::ordered_json j;
  j["password"] = lc.value.password;
  const auto& src = lc.value.password_source;
  switch (src.kind) {
    case client::PasswordSource::Kind::PersonalAb: j["password_source"] = {{"PersonalAb", src.personal_hash}}; break;
    case client::PasswordSource::Kind::SharedAb: j["password_source"] = {{"SharedAb", src.shared_text}}; break;
    case client::PasswordSource::Kind::Undefined: j["password_source"] = "Undefined"; break;
  }
  j["session_id"] = lc.value.session_id;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string session_get_conn_session_id(const SessionID& view) {
  auto session = client::get_session_by_session_id(view);
  if (!session) return {};
  return std::to_string(session->login_context()->read([](const client::LoginContext& c) { return c.session_id; }));
}

bool is_support_multi_ui_session(const std::string& version) {
  return vexo_common::version_to_number(version) >= vexo_common::version_to_number("1.2.4");
}

// ---- frames ------------------------------------------------------------------------

const std::uint8_t* session_get_rgba(const char* session_id_text, std::size_t display) {
  if (!session_id_text) return nullptr;
  auto view = client::parse_uuid(session_id_text);
  if (!view) return nullptr;
  auto session = client::get_session_by_session_id(*view);
  return session ? session->ui_handler().rgba_data(display) : nullptr;
}

std::uint64_t session_get_rgba_size(const SessionID& view, std::size_t display) {
  auto session = client::get_session_by_session_id(view);
  return session ? session->ui_handler().rgba_size(display) : 0;
}

void session_next_rgba(const SessionID& view, std::size_t display) {
  if (auto session = client::get_session_by_session_id(view)) session->ui_handler().next_rgba(display);
}

void session_register_pixelbuffer_texture(const SessionID& view, std::size_t display, std::uint64_t ptr) {
  for (const auto& s : get_sessions())
    if (s.ui_handler().register_texture(view, display, reinterpret_cast<void*>(static_cast<std::uintptr_t>(ptr))))
      break;
}

void session_set_size(const SessionID& view, std::size_t display, std::uint64_t width, std::uint64_t height) {
  for (const auto& s : get_sessions())
    if (s.ui_handler().set_texture_size(view, display, static_cast<std::int32_t>(width),
                                        static_cast<std::int32_t>(height)))
      break;
}

std::int32_t get_next_texture_key() {
  static std::atomic<std::uint32_t> counter{0};
  return static_cast<std::int32_t>(counter.fetch_add(1) + 1);
}

bool main_get_use_texture_render() {
  return cfg::LocalConfig::get_option("use-texture-render") != "N" && client::texture_library_loaded();
}

// ---- events ---------------------------------------------------------------------------

bridge::Value event_to_value(const client::EventToUI& ev) {
  using K = client::EventToUI::Kind;
  bridge::Value::List l;
  switch (ev.kind) {
    case K::Event: l = {std::int32_t{0}, ev.event}; break;
    case K::Rgba: l = {std::int32_t{1}, std::int64_t{ev.display}}; break;
    case K::Texture: l = {std::int32_t{2}, std::int64_t{ev.display}, ev.gpu}; break;
    case K::Cursor: {
      const auto& c = *ev.cursor;
      l = {std::int32_t{3},  ev.event,
           c.hotx(),         c.hoty(),
           c.width(),        c.height(),
           std::vector<std::uint8_t>(c.colors().begin(), c.colors().end())};
      break;
    }
  }
  return bridge::Value(std::move(l));
}

}  // namespace ui_bridge

// ---- the table's names of the session operations -------------------------------------

namespace {

client::EventStream stream_of(const bridge::StreamSink& sink) {
  return [sink](const client::EventToUI& ev) { sink.add(ui_bridge::event_to_value(ev)); };
}

}  // namespace

namespace ui_api {

std::string session_add_sync(const client::SessionID& session_id, const std::string& id, bool is_file_transfer,
                             bool is_view_camera, bool is_port_forward, bool is_rdp, bool is_terminal,
                             const std::string& switch_uuid, bool force_relay, const std::string& password,
                             bool is_shared_password, const std::optional<std::string>& conn_token,
                             const std::string& login_method) {
  ui_bridge::AddArgs a;
  a.session_id = session_id;
  a.id = id;
  a.is_file_transfer = is_file_transfer;
  a.is_view_camera = is_view_camera;
  a.is_port_forward = is_port_forward;
  a.is_rdp = is_rdp;
  a.is_terminal = is_terminal;
  a.switch_uuid = switch_uuid;
  a.force_relay = force_relay;
  a.password = password;
  a.is_shared_password = is_shared_password;
  a.conn_token = conn_token;
  a.login_method = login_method;
  return ui_bridge::session_add_sync(std::move(a));
}

std::string session_add_existed_sync(const std::string& id, const client::SessionID& view,
                                     std::vector<std::int32_t> displays, bool is_view_camera) {
  return ui_bridge::session_add_existed(id, view, std::move(displays), is_view_camera);
}

vexo_common::Result<void> session_start(const client::SessionID& view, const std::string& id, bridge::StreamSink sink) {
  return ui_bridge::session_start(view, id, stream_of(sink), true);
}

vexo_common::Result<void> session_start_with_displays(const client::SessionID& view, const std::string& id,
                                                      const std::vector<std::int32_t>& displays,
                                                      bridge::StreamSink sink) {
  return ui_bridge::session_start_with_displays(view, id, displays, stream_of(sink));
}

bool session_is_multi_ui_session(const client::SessionID& view) { return ui_bridge::is_multi_ui_session(view); }

std::uint64_t peer_get_sessions_count(const std::string& id, std::int32_t conn_type) {
  const auto type = conn_type >= 0 && conn_type <= 5 ? static_cast<client::ConnType>(conn_type)
                                                     : client::ConnType::DEFAULT_CONN;
  return static_cast<std::uint64_t>(ui_bridge::view_count(ui_bridge::normalize_peer_id(id).id, type));
}

void session_register_gpu_texture(const client::SessionID&, std::size_t, std::uint64_t) {}

}  // namespace ui_api

// ---- the frame store's C entry -------------------------------------------------------

WIRE_EXPORT const std::uint8_t* session_get_rgba(const char* session_id, std::uintptr_t display) {
  try {
    return ui_bridge::session_get_rgba(session_id, display);
  } catch (...) {
    return nullptr;
  }
}

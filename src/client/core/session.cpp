#include "client/core/session.h"

#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <utility>

#include "base/protos/log_text.h"
#include "client/core/client_context.h"
#include "client/core/link_error.h"
#include "ipc/channel.h"
#include "ipc/data.h"
#include "keyboard/keycodes.h"
#include "vexo_common/async_util.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/log.h"
#include "vexo_common/clock.h"

namespace client {

namespace asio = boost::asio;
namespace cfg = vexo_common::config;
using vexo_common::Task;

// ---- session ---------------------------------------------------------------------------

Session Session::add(std::shared_ptr<ClientContext> client, SessionInit init) {
  Session s;
  s.client_ = std::move(client);
  cfg::LocalConfig::set_remote_id(init.id);
  const bool shared = init.shared_password.has_value();
  s.password_ = shared ? std::string() : std::move(init.password);
  LoginContext::Init li;
  li.id = init.id;
  li.conn_type = init.conn_type;
  li.force_relay = init.force_relay;
  li.switch_uuid = std::move(init.switch_uuid);
  li.shared_password = std::move(init.shared_password);
  li.login_method = std::move(init.login_method);
  li.other_server = std::move(init.other_server);
  li.is_terminal_admin = init.terminal_admin;
  s.lc_ = std::make_shared<vexo_common::RwLocked<LoginContext>>();
  s.lc_->value = LoginContext::create(std::move(li));
  s.sender_ = std::make_shared<vexo_common::RwLocked<SenderSlot>>();
  s.round_ = std::make_shared<ConnectionRound>();
  s.keyboard_ = std::make_shared<SharedFlag>(true);
  s.file_transfer_ = std::make_shared<SharedFlag>(true);
  s.clipboard_ = std::make_shared<SharedFlag>(true);
  s.thread_ = std::make_shared<vexo_common::Locked<SessionThreads>>();
  s.reconnect_count_ = std::make_shared<std::atomic<std::size_t>>(0);
  s.last_round_jobs_ = std::make_shared<vexo_common::Locked<cfg::TransferJobsRecord>>();
  s.cursor_cache_ = std::make_shared<CursorCache>();
  s.printer_names_ = std::make_shared<vexo_common::RwLocked<std::map<std::int32_t, std::string>>>();
  // Sixteen seconds back: the first resolution change is never held back.
  s.last_change_display_ = std::make_shared<vexo_common::Locked<DisplayChange>>(
      DisplayChange{vexo_common::system_clock()->now() - std::chrono::seconds(16), 0, 0, 0});
  s.last_audit_note_ = std::make_shared<vexo_common::Locked<std::string>>();
  s.audit_guid_ = std::make_shared<vexo_common::Locked<std::string>>();
  s.login_display_ask_ = std::make_shared<vexo_common::Locked<LoginDisplayAsk>>();
  // Frames go straight into the windows' textures (one conversion, off the
  // GTK thread) unless the user turned texture rendering off.
  s.ui_.set_texture_render(cfg::LocalConfig::get_option("use-texture-render") != "N" &&
                           texture_library_loaded());
  return s;
}

bool Session::send(SessionCommand c) const {
  std::shared_lock lk(sender_->lock);
  return sender_->value.channel && sender_->value.channel->send(std::move(c)) != vexo_common::SendResult::Closed;
}

void Session::set_sender(std::shared_ptr<CommandChannel> ch, std::uint32_t round) const {
  std::unique_lock lk(sender_->lock);
  auto& slot = sender_->value;
  slot.channel = std::move(ch);
  if (slot.channel && round != 0 && round <= slot.closed_through) slot.channel->send(cmd::Close{});
}

void Session::msgbox(const std::string& type, const std::string& title, const std::string& text,
                     const std::string& link) const {
  if (type == "custom-error-trusted-device") {
    nlohmann::json j = {{"name", "toast"}, {"type", "error"}, {"text", text}, {"dur_msec", 10000}};
    ui_.push_json(j.dump());
    return;
  }
  bool retry = false;
  if (type == "error" && title == "Connection Error") {
    const bool direct_link_silent =
        lc_->read([](const LoginContext& c) { return c.direct == Direct::Yes && !c.received; });
    retry = retry_may_help(text, direct_link_silent);
  }
  ui_.push_event("msgbox",
                 {{"type", type}, {"title", title}, {"text", text}, {"link", link}, {"hasRetry", retry ? "true" : ""}});
}

bool Session::handle_login_error(const std::string& err) const {
  if (err == "Empty Password" || err == "Wrong Password") {
    {
      std::unique_lock lk(lc_->lock);
      lc_->value.password.clear();
    }
    if (err == "Empty Password")
      msgbox("input-password", "Password Required", "", "");
    else
      msgbox("re-input-password", err, "Do you want to enter again?", "");
    return true;
  }
  if (err == "2FA Required" || err == "Wrong 2FA Code") {
    {
      std::unique_lock lk(lc_->lock);
      if (lc_->value.get_option("trust-this-device") == "Y") lc_->value.set_option("trust-this-device", "");
    }
    msgbox("input-2fa", err, "", "");
    return true;
  }
  if (err == "Wayland login screen is not supported") {
    msgbox("error", "Login Error", "Login screen using Wayland is not supported", FAQ_LINK);
    return true;
  }
  if (err == "No Password Access") {
    msgbox("wait-remote-accept-nook", "Prompt", "Please wait for the remote side to accept your session request...",
           "");
    return true;
  }
  msgbox("error", "Login Error", err, err.find("x11 expected") != std::string::npos ? FAQ_LINK : "");
  return false;
}

namespace {

std::string json_text(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string resolutions_to_json(const jqb::SupportedResolutions& r) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& res : r.resolutions()) arr.push_back({{"width", res.width()}, {"height", res.height()}});
  return json_text(arr);
}

}  // namespace

void Session::handle_peer_info(jqb::PeerInfo info) const {
  NV_DEBUG("libnorvalis::ui_session_interface", "handle_peer_info :{}", base::protos::dbg(info));
  {
    std::unique_lock lk(lc_->lock);
    lc_->value.peer_info = info;
  }
  if (info.current_display() < 0 || info.current_display() >= info.displays_size()) info.set_current_display(0);
  const std::int64_t version = vexo_common::version_to_number(info.version());
  if (version < vexo_common::version_to_number("1.1.10")) ui_.push_event("permission", {{"restart", "false"}});
  const ConnType kind = conn_type();
  if (kind == ConnType::FILE_TRANSFER) {
    if (info.username().empty() && info.windows_sessions().sessions_size() == 0) {
      msgbox("error", "Error", "No active console user logged on, please connect and logon first.", "");
      return;
    }
  } else if (kind == ConnType::DEFAULT_CONN || kind == ConnType::VIEW_CAMERA) {
    if (info.displays_size() == 0) {
      {
        std::unique_lock lk(lc_->lock);
        lc_->value.handle_peer_info(info, client_->services.get());
      }
      ui_.push_event("update_privacy_mode", {});
      msgbox("error", "Error", kind == ConnType::VIEW_CAMERA ? "No cameras" : "No displays", "");
      return;
    }
    if (kind == ConnType::DEFAULT_CONN) {
      // The size this side chose for the display before goes to the peer again.
      const std::int32_t display = info.current_display();
      const auto custom = lc_->read([&](const LoginContext& c) { return c.custom_resolution(display); });
      if (custom) change_resolution(display, custom->first, custom->second);
    }
  }
  ui_.push_event("update_privacy_mode", {});
  audit_guid_->set(std::string());
  last_audit_note_->set(std::string());
  {
    std::unique_lock lk(lc_->lock);
    lc_->value.handle_peer_info(info, client_->services.get());
  }
  nlohmann::json features = nlohmann::json::object();
  if (info.has_features()) features["privacy_mode"] = info.features().privacy_mode();
  if (version < vexo_common::version_to_number("1.2.0")) features["privacy_mode"] = false;
  ui_.set_peer_info(info);
  ui_.set_display_keyed(version >= vexo_common::version_to_number("1.2.4"));
  // Before the window hears of the peer: its request for the displays
  // finds the login's.
  ask_login_display(info, version);
  ui_.push_event("peer_info", {{"username", info.username()},
                               {"hostname", info.hostname()},
                               {"platform", info.platform()},
                               {"sas_enabled", info.sas_enabled() ? "true" : "false"},
                               {"displays", displays_to_json(info.displays())},
                               {"version", info.version()},
                               {"features", json_text(features)},
                               {"current_display", std::to_string(info.current_display())},
                               {"resolutions", resolutions_to_json(info.resolutions())},
                               {"platform_additions", info.platform_additions()}});
  if (kind != ConnType::FILE_TRANSFER && kind != ConnType::PORT_FORWARD && kind != ConnType::RDP &&
      kind != ConnType::TERMINAL)
    msgbox("success", "Successful", "Connected, waiting for image...", "");
  if (info.windows_sessions().sessions_size() > 0) {
    const std::uint32_t current = info.windows_sessions().current_sid();
    const auto selected = lc_->read([](const LoginContext& c) { return c.selected_windows_session_id; });
    if (selected && *selected == current) {
      // The session chosen before is the peer's current one: chosen again.
      select_windows_session(current);
      return;
    }
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& ws : info.windows_sessions().sessions())
      arr.push_back({{"sid", std::to_string(ws.sid())}, {"name", ws.name()}});
    ui_.push_event("set_multiple_windows_session", {{"windows_sessions", json_text(arr)}});
  }
}

void Session::ask_display_at_login() const {
  login_display_ask_->with([](LoginDisplayAsk& a) { a.pending = true; });
}

void Session::ask_login_display(const jqb::PeerInfo& info, std::int64_t version) const {
  // The host starts a display's video only when a viewer asks for it. The
  // window asks once it has handled the peer information, on the GTK
  // thread, which at a program's start is still building the window: the
  // request, and with it the first picture, came 20-25 ms after the login.
  // The login asks instead, for what the window's first request asks of a
  // peer it alone shows: the peer's current display (the window follows it).
  // Peers before 1.2.4 stream without this request; a start that named its
  // displays asked for them itself.
  const std::int32_t display = info.current_display();
  const bool ask = login_display_ask_->with([&](LoginDisplayAsk& a) {
    a.asked.reset();
    if (!std::exchange(a.pending, false)) return false;
    if (conn_type() != ConnType::DEFAULT_CONN || version < vexo_common::version_to_number("1.2.4") ||
        ui_.window_count() != 1)
      return false;
    a.asked = display;
    return true;
  });
  if (!ask) return;
  jqb::Message msg;
  msg.mutable_misc()->mutable_capture_displays()->add_set(display);
  send(cmd::SendMessage{std::move(msg)});
}

bool Session::take_displays_asked_at_login(const std::vector<std::int32_t>& displays) const {
  return login_display_ask_->with([&](LoginDisplayAsk& a) {
    const auto asked = std::exchange(a.asked, std::nullopt);
    return asked && displays.size() == 1 && displays[0] == *asked;
  });
}

void Session::refresh_video(std::int32_t display) const {
  const std::int64_t version = lc_->read([](const LoginContext& c) { return c.version; });
  jqb::Message msg;
  if (version < vexo_common::version_to_number("1.2.4"))
    msg.mutable_misc()->set_refresh_video(true);
  else
    msg.mutable_misc()->set_refresh_video_display(display);
  send(cmd::SendMessage{std::move(msg)});
}

void Session::change_resolution(std::int32_t display, std::int32_t width, std::int32_t height) const {
  last_change_display_->set({vexo_common::system_clock()->now(), display, width, height});
  const std::int64_t version = lc_->read([](const LoginContext& c) { return c.version; });
  jqb::Message msg;
  if (version < vexo_common::version_to_number("1.2.4")) {
    auto* r = msg.mutable_misc()->mutable_change_resolution();
    r->set_width(width);
    r->set_height(height);
  } else {
    auto* d = msg.mutable_misc()->mutable_change_display_resolution();
    d->set_display(display);
    d->mutable_resolution()->set_width(width);
    d->mutable_resolution()->set_height(height);
  }
  send(cmd::SendMessage{std::move(msg)});
}

void Session::select_windows_session(std::uint32_t sid) const {
  lc_->write([&](LoginContext& c) { c.selected_windows_session_id = sid; });
  jqb::Message msg;
  msg.mutable_misc()->set_selected_sid(sid);
  send(cmd::SendMessage{std::move(msg)});
  std::optional<jqb::PeerInfo> info = lc_->read([](const LoginContext& c) { return c.peer_info; });
  if (!info || info->windows_sessions().current_sid() != sid) return;
  switch (conn_type()) {
    case ConnType::FILE_TRANSFER:
      if (info->username().empty())
        msgbox("error", "Error", "No active console user logged on, please connect and logon first.", "");
      break;
    case ConnType::TERMINAL: break;
    default: msgbox("success", "Successful", "Connected, waiting for image...", ""); break;
  }
}

void Session::handle_switch_display(const jqb::SwitchDisplay& sd) const {
  ui_.push_event("switch_display", {{"display", std::to_string(sd.display())},
                                    {"x", std::to_string(sd.x())},
                                    {"y", std::to_string(sd.y())},
                                    {"width", std::to_string(sd.width())},
                                    {"height", std::to_string(sd.height())},
                                    {"cursor_embedded", sd.cursor_embedded() ? "1" : "0"},
                                    {"resolutions", resolutions_to_json(sd.resolutions())},
                                    {"original_width", std::to_string(sd.original_resolution().width())},
                                    {"original_height", std::to_string(sd.original_resolution().height())}});
  const std::int32_t display = sd.display();
  if (sd.width() == sd.original_resolution().width() && sd.height() == sd.original_resolution().height()) {
    lc_->write([&](LoginContext& c) { c.set_custom_resolution(display, std::nullopt); });
    return;
  }
  // Lock order: the last request first, then the login context.
  last_change_display_->with([&](const DisplayChange& last) {
    if (last.display != display) return;
    const auto now = vexo_common::system_clock()->now();
    // A request time in the future counts as recent.
    const bool recent =
        now <= last.time || std::chrono::duration_cast<std::chrono::seconds>(now - last.time).count() < 15;
    const bool matches = last.width == sd.width() && last.height == sd.height();
    std::optional<std::pair<std::int32_t, std::int32_t>> custom;
    if (recent && matches) custom = std::make_pair(sd.width(), sd.height());
    lc_->write([&](LoginContext& c) { c.set_custom_resolution(display, custom); });
  });
}

bool Session::get_toggle_option(const std::string& name) const {
  return lc_->read([&](const LoginContext& c) { return c.get_toggle_option(name); });
}

ConnType Session::conn_type() const {
  return lc_->read([](const LoginContext& c) { return c.conn_type; });
}

bool Session::is_restarting_remote_device() const {
  std::shared_lock lk(lc_->lock);
  const auto& c = lc_->value;
  if (!c.restarting_remote_device || !c.restart_requested_at) return false;
  auto now = vexo_common::system_clock()->now();
  if (now < *c.restart_requested_at) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *c.restart_requested_at).count() < 300;
}

bool Session::is_text_clipboard_required() const {
  return server_clipboard_enabled().get() && server_keyboard_enabled().get() &&
         !get_toggle_option("disable-clipboard") && !get_toggle_option("view-only");
}

void Session::start() const { (void)launch(false, false); }

bool Session::reconnect(bool force_relay) const { return launch(true, force_relay); }

bool Session::launch(bool reconnect, bool force_relay) const {
  std::uint32_t round = 0;
  bool started_before = false;
  {
    std::lock_guard lk(round_->lock);
    auto& r = round_->value;
    {
      std::lock_guard tl(thread_->lock);
      started_before = !thread_->value.threads.empty();
    }
    if (started_before) {
      // Still connecting: two rounds never connect at once.
      if (r.state == RoundState::NotConnected) return false;
      if (r.state == RoundState::Connected) send(cmd::Close{});
    }
    round = ++r.round;
    r.state = RoundState::NotConnected;
  }
  if (reconnect) {
    std::unique_lock lk(lc_->lock);
    if (force_relay) {
      lc_->value.force_relay = true;
      lc_->value.relay_or_proxy = true;
      lc_->value.tcp_only = true;
    }
    lc_->value.peer_info.reset();
  }
  if (reconnect || started_before) reconnect_count_->fetch_add(1);
  // The old link ends before the new one starts: its loop got Close above (or
  // has ended already); wait for its thread so that the peer never sees both.
  // (A join on the session thread itself, a reconnect its own loop asked
  // for, returns at once; the kit's joiner joins it once it has ended.)
  std::vector<vexo_common::Thread> old;
  {
    std::lock_guard tl(thread_->lock);
    old.swap(thread_->value.threads);
  }
  for (auto& t : old) t.join();
  old.clear();
  Session copy = clone();
  std::lock_guard tl(thread_->lock);
  thread_->value.threads.emplace_back(
      "client-session", [copy = std::move(copy), round]() mutable {
        const auto runner = copy.client().runner;
        runner->run_round(std::move(copy), round);
      });
  return true;
}

void Session::close_and_join() const {
  // Every round started so far is closed, also one whose session thread has
  // not installed its channel yet: a Close sent only to the installed
  // channel would reach the previous round (or nobody), and the new loop
  // would run on while this waits for its thread. Locks in the order start()
  // takes them.
  std::vector<vexo_common::Thread> threads;
  {
    std::lock_guard rl(round_->lock);
    std::lock_guard tl(thread_->lock);
    {
      std::unique_lock sl(sender_->lock);
      auto& slot = sender_->value;
      slot.closed_through = round_->value.round;
      if (slot.channel) slot.channel->send(cmd::Close{});
    }
    threads.swap(thread_->value.threads);
  }
  for (auto& t : threads) t.join();
}

void Session::switch_sides() const {
  const std::string peer = get_id(lc_);
  auto token = [&]() -> Task<std::optional<std::string>> {
    auto conn = co_await ipc::connect(1000, "");
    if (!conn) {
      NV_INFO("libnorvalis::ui_session_interface", "server not started (will try to start): {}", conn.err().text);
      co_return std::nullopt;
    }
    // Named: GCC 12 destroys a temporary of a co_await in an if's start
    // twice, which freed the request's text twice here.
    const ipc::Data request = ipc::data::SwitchSidesRequest{peer};
    if (auto st = co_await conn->send(request); !st) co_return std::nullopt;
    auto answer = co_await conn->next_timeout(1000);
    if (!answer || !*answer) co_return std::nullopt;
    const auto* req = std::get_if<ipc::data::SwitchSidesRequest>(&**answer);
    if (!req) co_return std::nullopt;
    co_return std::string(req->value);
  };
  std::optional<std::string> text;
  try {
    asio::io_context io;
    text = vexo_common::async_util::block_on(io, token());
  } catch (const std::exception& e) {
    NV_INFO("libnorvalis::ui_session_interface", "switch sides failed: {}", e.what());
    return;
  }
  if (!text) return;
  auto uuid = parse_uuid(*text);
  if (!uuid) return;
  jqb::Message msg;
  msg.mutable_misc()->mutable_switch_sides_request()->set_uuid(std::string(uuid->begin(), uuid->end()));
  send(cmd::SendMessage{std::move(msg)});
}

// ---- keys ------------------------------------------------------------------------------

std::string Session::get_keyboard_mode() const {
  std::string mode;
  std::int64_t version = 0;
  std::string platform;
  {
    std::shared_lock lk(lc_->lock);
    mode = lc_->value.config.keyboard_mode;
    version = lc_->value.version;
  }
  platform = peer_platform();
  const bool valid = mode == "legacy" || mode == "map" || mode == "translate" || mode == "auto";
  if (valid && keyboard_mode_supported(mode, version, platform)) return mode;
  return "legacy";
}

std::string Session::peer_platform() const {
  std::shared_lock lk(lc_->lock);
  const auto& c = lc_->value;
  return c.peer_info ? c.peer_info->platform() : c.config.info.platform;
}

std::string Session::get_platform(bool is_remote) const { return is_remote ? peer_platform() : "Linux"; }

std::string Session::get_path_sep(bool is_remote) const { return get_platform(is_remote) == "Windows" ? "\\" : "/"; }

void Session::send_key_event(jqb::KeyEvent ev) const {
  if (get_toggle_option("allow_swap_key")) {
    if (ev.union_case() == jqb::KeyEvent::kControlKey) ev.set_control_key(keyboard::swap_control_key(ev.control_key()));
    for (int i = 0; i < ev.modifiers_size(); ++i) ev.set_modifiers(i, keyboard::swap_control_key(ev.modifiers(i)));
    if (ev.union_case() == jqb::KeyEvent::kChr && ev.chr() != 0) {
      std::string platform = peer_platform();
      for (auto& ch : platform) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      while (!platform.empty() && std::isspace(static_cast<unsigned char>(platform.back()))) platform.pop_back();
      ev.set_chr(keyboard::swap_map_code(ev.chr(), platform));
    }
  }
  jqb::Message msg;
  *msg.mutable_key_event() = std::move(ev);
  send(cmd::SendMessage{std::move(msg)});
}

void Session::send_hid_control_key(std::uint32_t usage, bool down) const {
  jqb::ControlKey key;
  switch (usage) {
    case 102: key = jqb::Power; break;
    case 127: key = jqb::VolumeMute; break;
    case 128: key = jqb::VolumeUp; break;
    case 129: key = jqb::VolumeDown; break;
    default: return;
  }
  jqb::KeyEvent ev;
  ev.set_control_key(key);
  ev.set_down(down);
  ev.set_mode(jqb::Translate);
  send_key_event(std::move(ev));
}

void Session::input_key(InputKey key, bool down, bool press, bool alt, bool ctrl, bool shift, bool command) const {
  jqb::KeyEvent ev;
  if (const auto* ck = std::get_if<jqb::ControlKey>(&key))
    ev.set_control_key(*ck);
  else
    ev.set_chr(std::get<std::uint32_t>(key));
  ev.set_mode(jqb::Legacy);
  ev.set_down(down && !press);
  ev.set_press(press);
  keyboard::add_key_modifiers(ev, alt, ctrl, shift, command);
  send_key_event(std::move(ev));
}

// ---- pointer input -----------------------------------------------------------------------

namespace {

void push_modifiers(google::protobuf::RepeatedField<int>& out, bool alt, bool ctrl, bool shift, bool command) {
  if (alt) out.Add(jqb::Alt);
  if (shift) out.Add(jqb::Shift);
  if (ctrl) out.Add(jqb::Control);
  if (command) out.Add(jqb::Meta);
}

}  // namespace

void send_mouse(std::int32_t mask, std::int32_t x, std::int32_t y, bool alt, bool ctrl, bool shift, bool command,
                const Session& session) {
  jqb::Message msg;
  auto* ev = msg.mutable_mouse_event();
  ev->set_mask(mask);
  ev->set_x(x);
  ev->set_y(y);
  push_modifiers(*ev->mutable_modifiers(), alt, ctrl, shift, command);
  if (session.get_toggle_option("allow_swap_key"))
    for (int i = 0; i < ev->modifiers_size(); ++i) ev->set_modifiers(i, keyboard::swap_control_key(ev->modifiers(i)));
  session.send(cmd::SendMessage{std::move(msg)});
}

void send_pointer_device_event(jqb::PointerDeviceEvent ev, bool alt, bool ctrl, bool shift, bool command,
                               const Session& session) {
  push_modifiers(*ev.mutable_modifiers(), alt, ctrl, shift, command);
  jqb::Message msg;
  *msg.mutable_pointer_device_event() = std::move(ev);
  session.send(cmd::SendMessage{std::move(msg)});
}

void nudge_mouse(const Session& session, bool right_click, const std::shared_ptr<vexo_common::Clock>& clock) {
  using std::chrono::milliseconds;
  send_mouse(mouse_mask(kMouseTypeUp, kMouseButtonLeft), 0, 0, false, false, false, false, session);
  clock->sleep_for(milliseconds(50));
  send_mouse(kMouseTypeMove, 0, 0, false, false, false, false, session);
  clock->sleep_for(milliseconds(50));
  send_mouse(kMouseTypeMove, 3, 3, false, false, false, false, session);
  clock->sleep_for(milliseconds(50));
  if (!right_click) return;
  send_mouse(mouse_mask(kMouseTypeDown, kMouseButtonRight), 0, 0, false, false, false, false, session);
  send_mouse(mouse_mask(kMouseTypeUp, kMouseButtonRight), 0, 0, false, false, false, false, session);
}

}  // namespace client

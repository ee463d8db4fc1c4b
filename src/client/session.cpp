#include "client/session.h"

#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "client/connection_error.h"
#include "client/io_loop.h"
#include "client/login.h"
#include "keyboard/keycodes.h"
#include "vexo_common/async_util.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/log.h"

namespace client {

namespace asio = boost::asio;
namespace cfg = vexo_common::config;
using vexo_common::Task;

// ---- UI handler -------------------------------------------------------------------------

UiHandler::UiHandler()
    : handlers_(std::make_shared<vexo_common::RwLocked<std::map<SessionID, SessionHandler>>>()),
      rgba_(std::make_shared<vexo_common::RwLocked<std::map<std::size_t, RgbaSlot>>>()),
      texture_render_(std::make_shared<std::atomic<bool>>(false)),
      peer_info_(std::make_shared<vexo_common::RwLocked<jqb::PeerInfo>>()) {}

void UiHandler::add_window(const SessionID& id, SessionHandler handler) const {
  std::unique_lock lk(handlers_->lock);
  handlers_->value[id] = std::move(handler);
}

void UiHandler::remove_window(const SessionID& id) const {
  std::unique_lock lk(handlers_->lock);
  handlers_->value.erase(id);
}

std::size_t UiHandler::window_count() const {
  std::shared_lock lk(handlers_->lock);
  return handlers_->value.size();
}

bool UiHandler::has_window(const SessionID& id) const {
  std::shared_lock lk(handlers_->lock);
  return handlers_->value.contains(id);
}

namespace {

void post_to_all(const vexo_common::RwLocked<std::map<SessionID, SessionHandler>>& handlers, const EventToUI& ev) {
  std::vector<EventStream> streams;
  {
    std::shared_lock lk(handlers.lock);
    for (const auto& [id, h] : handlers.value)
      if (h.event_stream) streams.push_back(h.event_stream);
  }
  for (const auto& s : streams) s(ev);
}

std::string json_text(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

void UiHandler::push_event(const std::string& name,
                           const std::vector<std::pair<std::string, std::string>>& fields) const {
  nlohmann::json j = nlohmann::json::object();
  j["name"] = name;
  for (const auto& [k, v] : fields) j[k] = v;
  post_to_all(*handlers_, EventToUI{EventToUI::Kind::Event, json_text(j), 0, false, nullptr});
}

void UiHandler::push_json(std::string json) const {
  post_to_all(*handlers_, EventToUI{EventToUI::Kind::Event, std::move(json), 0, false, nullptr});
}

void UiHandler::update_quality_status(std::optional<std::string> speed, const std::map<std::size_t, std::int32_t>& fps,
                                      std::optional<std::int32_t> delay, std::optional<std::int32_t> target_bitrate,
                                      std::optional<scrap::codec::CodecFormat> codec_format,
                                      std::optional<std::string> chroma) const {
  nlohmann::json f = nlohmann::json::object();
  for (const auto& [display, rate] : fps) f[std::to_string(display)] = rate;
  std::vector<std::pair<std::string, std::string>> fields;
  auto opt = [](const auto& v) { return v ? std::string(*v) : std::string(); };
  fields.emplace_back("speed", opt(speed));
  fields.emplace_back("fps", json_text(f));
  fields.emplace_back("delay", delay ? std::to_string(*delay) : "");
  fields.emplace_back("target_bitrate", target_bitrate ? std::to_string(*target_bitrate) : "");
  fields.emplace_back("codec_format", codec_format ? scrap::codec::codec_format_name(*codec_format) : "");
  fields.emplace_back("chroma", opt(chroma));
  push_event("update_quality_status", fields);
}

void UiHandler::set_cursor_id(const std::string& id) const { push_event("cursor_id", {{"id", id}}); }

void UiHandler::set_cursor_data(jqb::CursorData data) const {
  EventToUI ev{EventToUI::Kind::Cursor, std::to_string(data.id()), 0, false, nullptr};
  ev.cursor = std::make_shared<const jqb::CursorData>(std::move(data));
  post_to_all(*handlers_, ev);
}

void UiHandler::set_cursor_position(std::int32_t x, std::int32_t y) const {
  push_event("cursor_position", {{"x", std::to_string(x)}, {"y", std::to_string(y)}});
}

std::string displays_to_json(const google::protobuf::RepeatedPtrField<jqb::DisplayInfo>& displays) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& d : displays) {
    arr.push_back({{"x", d.x()},
                   {"y", d.y()},
                   {"width", d.width()},
                   {"height", d.height()},
                   {"name", d.name()},
                   {"online", d.online()},
                   {"cursor_embedded", d.cursor_embedded()},
                   {"original_width", d.original_resolution().width()},
                   {"original_height", d.original_resolution().height()},
                   {"scale", d.scale()}});
  }
  return json_text(arr);
}

void UiHandler::sync_peer_info(const google::protobuf::RepeatedPtrField<jqb::DisplayInfo>& displays) const {
  peer_info_->write([&](jqb::PeerInfo& info) { *info.mutable_displays() = displays; });
  push_event("sync_peer_info", {{"displays", displays_to_json(displays)}});
}

void UiHandler::sync_platform_additions(const std::string& additions) const {
  push_event("sync_platform_additions", {{"platform_additions", additions}});
}

void UiHandler::set_display_keyed(bool keyed) const {
  std::shared_lock lk(handlers_->lock);
  for (const auto& [id, h] : handlers_->value) h.renderer->display_keyed.store(keyed);
}

void UiHandler::set_peer_info(const jqb::PeerInfo& info) const { peer_info_->set(info); }

jqb::PeerInfo UiHandler::peer_info() const { return peer_info_->get(); }

void UiHandler::deliver_frame(std::size_t display, scrap::codec::RgbImage& picture) const {
  const bool textures = texture_render_->load();
  // Textures: windows in texture mode, and windows that show several displays.
  {
    std::shared_lock lk(handlers_->lock);
    for (const auto& [id, h] : handlers_->value) {
      if (!textures && h.displays.size() < 2) continue;
      auto& r = *h.renderer;
      std::unique_lock tl(r.textures.lock);
      TextureSlot* slot = nullptr;
      if (r.display_keyed.load()) {
        auto it = r.textures.value.find(display);
        if (it != r.textures.value.end()) slot = &it->second;
      } else if (!r.textures.value.empty()) {
        slot = &r.textures.value.begin()->second;
      }
      if (!slot || !slot->texture) continue;
      const auto pw = static_cast<std::int32_t>(picture.w), ph = static_cast<std::int32_t>(picture.h);
      if (slot->width != pw || slot->height != ph) {
        NV_ERROR("libnorvalis::flutter_ffi", "width/height mismatch: ({},{}) != ({},{})", slot->width, slot->height,
                 pw, ph);
        if (slot->width != 0 || slot->height != 0) continue;
      }
      if (r.on_frame)
        r.on_frame(slot->texture, picture.raw.data(), static_cast<std::int32_t>(picture.raw.size()), pw, ph,
                   static_cast<std::int32_t>(picture.align));
      if (!slot->rendered) {
        slot->rendered = true;
        if (h.event_stream)
          h.event_stream(EventToUI{EventToUI::Kind::Texture, {}, static_cast<std::int32_t>(display), false, nullptr});
      }
    }
  }
  if (textures) return;

  // RGBA slot: swap buffers, never copy, never wait for the UI.
  {
    std::unique_lock lk(rgba_->lock);
    auto it = rgba_->value.find(display);
    if (it != rgba_->value.end()) {
      if (it->second.ready) return;  // the UI still reads the previous picture
      it->second.ready = true;
      it->second.width = picture.w;
      it->second.height = picture.h;
      std::swap(it->second.data, picture.raw);
    } else {
      RgbaSlot slot;
      slot.data = std::move(picture.raw);
      slot.width = picture.w;
      slot.height = picture.h;
      slot.ready = true;
      rgba_->value.emplace(display, std::move(slot));
      picture.raw.clear();
    }
  }
  bool sent = false;
  {
    std::shared_lock lk(handlers_->lock);
    const std::size_t n = handlers_->value.size();
    for (const auto& [id, h] : handlers_->value) {
      if (!h.event_stream) continue;
      bool take = n <= 1 ? h.displays.size() <= 1
                         : (h.displays.size() == 1 && h.displays[0] == static_cast<std::int32_t>(display));
      if (!take) continue;
      h.event_stream(EventToUI{EventToUI::Kind::Rgba, {}, static_cast<std::int32_t>(display), false, nullptr});
      sent = true;
    }
  }
  if (!sent) next_rgba(display);
}

bool UiHandler::with_rgba(std::size_t display, const std::function<void(const RgbaSlot&)>& read) const {
  std::shared_lock lk(rgba_->lock);
  auto it = rgba_->value.find(display);
  if (it == rgba_->value.end() || !it->second.ready) return false;
  read(it->second);
  return true;
}

void UiHandler::next_rgba(std::size_t display) const {
  std::unique_lock lk(rgba_->lock);
  auto it = rgba_->value.find(display);
  if (it != rgba_->value.end()) it->second.ready = false;
}

// ---- session ---------------------------------------------------------------------------

Session::SessionThreads::~SessionThreads() {
  for (auto& t : threads)
    if (t.joinable()) t.detach();
}

Session Session::add(SessionInit init) {
  Session s;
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
  s.lc_ = std::make_shared<vexo_common::RwLocked<LoginContext>>();
  s.lc_->value = LoginContext::create(std::move(li));
  s.sender_ = std::make_shared<vexo_common::RwLocked<SenderSlot>>();
  s.round_ = std::make_shared<ConnectionRound>();
  s.keyboard_ = std::make_shared<SharedFlag>(true);
  s.file_transfer_ = std::make_shared<SharedFlag>(true);
  s.clipboard_ = std::make_shared<SharedFlag>(true);
  s.thread_ = std::make_shared<vexo_common::Locked<SessionThreads>>();
  s.reconnect_count_ = std::make_shared<std::atomic<std::size_t>>(0);
  s.cursor_cache_ = std::make_shared<CursorCache>();
  // Textures need the texture plugin, which this build does not load.
  s.ui_.set_texture_render(false);
  return s;
}

void Session::send(SessionCommand c) const {
  std::shared_lock lk(sender_->lock);
  if (sender_->value.channel) sender_->value.channel->send(std::move(c));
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

std::string resolutions_to_json(const jqb::SupportedResolutions& r) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& res : r.resolutions()) arr.push_back({{"width", res.width()}, {"height", res.height()}});
  return json_text(arr);
}

}  // namespace

void Session::handle_peer_info(jqb::PeerInfo info) const {
  NV_DEBUG("libnorvalis::ui_session_interface", "handle_peer_info :{}", info.ShortDebugString());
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
        lc_->value.handle_peer_info(info);
      }
      ui_.push_event("update_privacy_mode", {});
      msgbox("error", "Error", kind == ConnType::VIEW_CAMERA ? "No cameras" : "No displays", "");
      return;
    }
  }
  ui_.push_event("update_privacy_mode", {});
  {
    std::unique_lock lk(lc_->lock);
    lc_->value.handle_peer_info(info);
  }
  nlohmann::json features = nlohmann::json::object();
  if (info.has_features()) features["privacy_mode"] = info.features().privacy_mode();
  if (version < vexo_common::version_to_number("1.2.0")) features["privacy_mode"] = false;
  ui_.set_peer_info(info);
  ui_.set_display_keyed(version >= vexo_common::version_to_number("1.2.4"));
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
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& ws : info.windows_sessions().sessions())
      arr.push_back({{"sid", std::to_string(ws.sid())}, {"name", ws.name()}});
    ui_.push_event("set_multiple_windows_session", {{"windows_sessions", json_text(arr)}});
  }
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
  auto now = std::chrono::steady_clock::now();
  if (now < *c.restart_requested_at) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *c.restart_requested_at).count() < 300;
}

bool Session::is_text_clipboard_required() const {
  return server_clipboard_enabled().get() && server_keyboard_enabled().get() &&
         !get_toggle_option("disable-clipboard") && !get_toggle_option("view-only");
}

void Session::start() const {
  std::uint32_t round = 0;
  {
    std::lock_guard lk(round_->lock);
    auto& r = round_->value;
    bool started_before = false;
    {
      std::lock_guard tl(thread_->lock);
      started_before = !thread_->value.threads.empty();
    }
    if (started_before) {
      if (r.state == RoundState::NotConnected) return;
      if (r.state == RoundState::Connected) send(cmd::Close{});
      reconnect_count_->fetch_add(1);
    }
    round = ++r.round;
    r.state = RoundState::NotConnected;
  }
  Session copy = clone();
  std::lock_guard tl(thread_->lock);
  thread_->value.threads.emplace_back([copy, round]() mutable { run_session_io_loop(std::move(copy), round); });
}

void Session::close_and_join() const {
  // Every round started so far is closed, also one whose session thread has
  // not installed its channel yet: a Close sent only to the installed
  // channel would reach the previous round (or nobody), and the new loop
  // would run on while this waits for its thread. Locks in the order start()
  // takes them.
  std::vector<std::thread> threads;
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
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else if (t.joinable())
      t.join();
  }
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

void nudge_mouse(const Session& session, bool left, const std::shared_ptr<vexo_common::Clock>& clock) {
  using std::chrono::milliseconds;
  const std::int32_t button = left ? kMouseButtonLeft : kMouseButtonRight;
  send_mouse(mouse_mask(kMouseTypeUp, kMouseButtonLeft), 0, 0, false, false, false, false, session);
  clock->sleep_for(milliseconds(50));
  send_mouse(kMouseTypeMove, 0, 0, false, false, false, false, session);
  clock->sleep_for(milliseconds(50));
  send_mouse(kMouseTypeMove, 3, 3, false, false, false, false, session);
  clock->sleep_for(milliseconds(50));
  send_mouse(mouse_mask(kMouseTypeDown, button), 0, 0, false, false, false, false, session);
  send_mouse(mouse_mask(kMouseTypeUp, button), 0, 0, false, false, false, false, session);
}

}  // namespace client

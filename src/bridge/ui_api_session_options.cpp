#include "bridge/ui_api_session_options.h"

#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "bridge/call_frame.h"
#include "client/features/clipboard_loop.h"
#include "client/core/session_registry.h"
#include "clipboard/clipboard.h"
#include "clipboard_file/handler.h"
#include "keyboard/shortcuts.h"
#include "ui_session_interface/input.h"
#include "ui_session_interface/options.h"
#include "vexo_common/config/peer_config.h"
#include "vexo_common/log.h"

namespace ui_api {

namespace {

namespace cfg = vexo_common::config;
using client::LoginContext;
using client::Session;
using client::SessionID;
using Bool = jqb::OptionMessage;

constexpr const char* kUiApiSessionOptionsTarget = "libnorvalis::ui_api";

std::optional<Session> find(const SessionID& id) { return client::get_session_by_session_id(id); }

// The files the peer copied stop being offered here: the client's clipboard
// file system shows no files (it stays mounted), and the desktop clipboard
// no longer offers files from under it. Runs on the bridge job's thread,
// never the UI's.
void empty_client_file_clipboard() {
  namespace cf = ::clipboard_file;
  if (!cf::empty_file_list(cf::Side::Client, 0)) return;
  if (auto st = ::clipboard::empty_clipboard_files(::clipboard::ClipboardSide::Client, cf::mount_point(cf::Side::Client));
      !st)
    NV_ERROR(kUiApiSessionOptionsTarget, "Failed to empty clipboard files: {}", st.error());
}

// Copies a value out of the session's record under the read lock.
template <class F>
auto read_config(const SessionID& id, F get) -> std::optional<decltype(get(std::declval<const cfg::PeerConfig&>()))> {
  auto s = find(id);
  if (!s) return std::nullopt;
  return s->login_context()->read([&](const LoginContext& c) { return get(c.config); });
}

// The storing rule: under the write lock, reload the record from its file,
// change it, save it (also when nothing changed) and take it as the
// session's copy.
template <class F>
void store_record(const Session& s, F change) {
  const auto& lc = s.login_context();
  std::unique_lock lk(lc->lock);
  cfg::PeerConfig fresh = cfg::PeerConfig::load(lc->value.id);
  change(fresh);
  lc->value.save_config(std::move(fresh));
}

template <class F>
void store(const SessionID& id, F change) {
  if (auto s = find(id)) store_record(*s, change);
}

void send_option(const Session& s, const jqb::OptionMessage& option) {
  jqb::Message msg;
  *msg.mutable_misc()->mutable_option() = option;
  s.send(client::cmd::SendMessage{std::move(msg)});
}

Bool::BoolOption yes_no(bool on) { return on ? Bool::Yes : Bool::No; }

// The toggles kept as flags of the peer record.
bool cfg::PeerConfig::*flag_of(const std::string& name) {
  using P = cfg::PeerConfig;
  static const std::map<std::string, bool P::*> flags = {{"view-only", &P::view_only},
                                                         {"privacy-mode", &P::privacy_mode},
                                                         {"disable-audio", &P::disable_audio},
                                                         {"allow_swap_key", &P::allow_swap_key},
                                                         {"show-my-cursor", &P::show_my_cursor},
                                                         {"disable-clipboard", &P::disable_clipboard},
                                                         {"show-remote-cursor", &P::show_remote_cursor},
                                                         {"terminal-persistent", &P::terminal_persistent},
                                                         {"show-quality-monitor", &P::show_quality_monitor},
                                                         {"follow-remote-cursor", &P::follow_remote_cursor},
                                                         {"follow-remote-window", &P::follow_remote_window},
                                                         {"lock-after-session-end", &P::lock_after_session_end},
                                                         {"enable-file-copy-paste", &P::enable_file_copy_paste}};
  auto it = flags.find(name);
  return it == flags.end() ? nullptr : it->second;
}

}  // namespace

// ---- toggles -------------------------------------------------------------------------------

void session_toggle_option(const SessionID& id, const std::string& value) {
  NV_WARN(kUiApiSessionOptionsTarget, "toggle option {}", value);
  auto s = find(id);
  if (!s) return;
  jqb::OptionMessage option;
  bool send = true;
  bool view_only_now = false;
  bool empty_file_clipboard = false;
  {
    const auto& lc = s->login_context();
    std::unique_lock lk(lc->lock);
    auto& c = lc->value;
    cfg::PeerConfig fresh = cfg::PeerConfig::load(c.id);
    bool cfg::PeerConfig::*flag = flag_of(value);
    if (value == "block-input" || value == "unblock-input") {
      option.set_block_input(value == "block-input" ? Bool::Yes : Bool::No);
    } else if (value == "privacy-mode") {
      option.set_privacy_mode(fresh.privacy_mode ? Bool::No : Bool::Yes);
      c.save_config(std::move(fresh));
    } else if (flag) {
      const bool on = !(fresh.*flag);
      fresh.*flag = on;
      if (value == "view-only") {
        view_only_now = on;
        if (on) {
          option.set_disable_keyboard(Bool::Yes);
          option.set_disable_clipboard(Bool::Yes);
          option.set_enable_file_transfer(Bool::No);
          option.set_lock_after_session_end(Bool::No);
          option.set_show_remote_cursor(Bool::Yes);
          empty_file_clipboard = true;
        } else {
          option.set_disable_keyboard(Bool::No);
          option.set_disable_clipboard(yes_no(fresh.disable_clipboard));
          option.set_enable_file_transfer(yes_no(fresh.enable_file_copy_paste));
          option.set_lock_after_session_end(yes_no(fresh.lock_after_session_end));
          option.set_show_remote_cursor(yes_no(fresh.show_remote_cursor));
          if (fresh.show_my_cursor) {
            fresh.show_my_cursor = false;
            option.set_show_my_cursor(Bool::No);
          }
          empty_file_clipboard = !fresh.enable_file_copy_paste;
        }
      } else if (value == "disable-audio") {
        option.set_disable_audio(yes_no(on));
      } else if (value == "show-my-cursor") {
        option.set_show_my_cursor(yes_no(on));
      } else if (value == "disable-clipboard") {
        option.set_disable_clipboard(yes_no(on));
      } else if (value == "show-remote-cursor") {
        option.set_show_remote_cursor(yes_no(on));
      } else if (value == "terminal-persistent") {
        option.set_terminal_persistent(yes_no(on));
      } else if (value == "follow-remote-cursor") {
        option.set_follow_remote_cursor(yes_no(on));
      } else if (value == "follow-remote-window") {
        option.set_follow_remote_window(yes_no(on));
      } else if (value == "lock-after-session-end") {
        option.set_lock_after_session_end(yes_no(on));
      } else if (value == "enable-file-copy-paste") {
        option.set_enable_file_transfer(yes_no(on));
        empty_file_clipboard = !on;
      }
      // "allow_swap_key" and "show-quality-monitor" change only the record.
      c.save_config(std::move(fresh));
    } else {
      // A free-form option: flipped in the record just read from the file, so
      // that what other windows saved meanwhile stays.
      auto it = fresh.options.find(value);
      if (it != fresh.options.end() && !it->second.empty())
        fresh.options.erase(it);
      else
        fresh.options[value] = "Y";
      c.save_config(std::move(fresh));
      send = false;
    }
  }
  if (send) send_option(*s, option);
  if (empty_file_clipboard) empty_client_file_clipboard();
  if (value == "view-only") {
    s->ui_handler().sync_peer_option_event(id, "view-only", s->get_toggle_option("view-only"));
    if (view_only_now && !keyboard::KEYBOARD_GRAB_ENABLED().load()) {
      keyboard::shortcuts::clear_triggered();
      keyboard::shortcuts::remove_session(id);
    }
  }
  // The clipboard loop sends local copies only while some session takes
  // them: a session that started in view mode takes them once it leaves it.
  if (!find(id)) return;
  if (value == "view-only" || value == "disable-clipboard")
    client::clipboard_loop::has_sessions_needing_text_clipboard();
  if (value == "view-only" || value == "enable-file-copy-paste")
    client::clipboard_loop::has_sessions_needing_file_clipboard();
}

std::optional<bool> session_get_toggle_option(const SessionID& id, const std::string& arg) {
  auto s = find(id);
  if (!s) return std::nullopt;
  return s->get_toggle_option(arg);
}

bool session_get_toggle_option_sync(const SessionID& id, const std::string& arg) {
  return session_get_toggle_option(id, arg).value_or(false);
}

// ---- free-form and UI-only options ------------------------------------------------------

std::optional<std::string> session_get_option(const SessionID& id, const std::string& arg) {
  auto s = find(id);
  if (!s) return std::nullopt;
  return ui_session_interface::get_option(*s, arg);
}

std::string session_get_peer_option(const SessionID& id, const std::string& name) {
  return session_get_option(id, name).value_or("");
}

void session_peer_option(const SessionID& id, const std::string& name, const std::string& value) {
  if (auto s = find(id)) ui_session_interface::set_peer_option(*s, name, value);
}

std::optional<std::string> session_get_ui_option(const SessionID& id, const std::string& k) {
  return read_config(id, [&](const cfg::PeerConfig& c) {
    auto it = c.ui_options.find(k);
    return it == c.ui_options.end() ? std::string() : it->second;
  });
}

void session_set_ui_option(const SessionID& id, const std::string& k, const std::string& v) {
  store(id, [&](cfg::PeerConfig& c) {
    if (v.empty())
      c.ui_options.erase(k);
    else
      c.ui_options[k] = v;
  });
}

// ---- view, input and quality preferences ------------------------------------------------

#define NV_RECORD_FIELD(name, field, type)                                    \
  std::optional<type> session_get_##name(const SessionID& id) {               \
    return read_config(id, [](const cfg::PeerConfig& c) { return c.field; }); \
  }
#define NV_RECORD_SETTER(name, field, arg)                   \
  void session_set_##name(const SessionID& id, arg value) {  \
    store(id, [&](cfg::PeerConfig& c) { c.field = value; }); \
  }

NV_RECORD_FIELD(view_style, view_style, std::string)
NV_RECORD_SETTER(view_style, view_style, const std::string&)
NV_RECORD_FIELD(scroll_style, scroll_style, std::string)
NV_RECORD_SETTER(scroll_style, scroll_style, const std::string&)
NV_RECORD_FIELD(edge_scroll_edge_thickness, edge_scroll_edge_thickness, std::int32_t)
NV_RECORD_SETTER(edge_scroll_edge_thickness, edge_scroll_edge_thickness, std::int32_t)
NV_RECORD_FIELD(trackpad_speed, trackpad_speed, std::int32_t)
NV_RECORD_SETTER(trackpad_speed, trackpad_speed, std::int32_t)
NV_RECORD_FIELD(reverse_mouse_wheel, reverse_mouse_wheel, std::string)
NV_RECORD_SETTER(reverse_mouse_wheel, reverse_mouse_wheel, const std::string&)
NV_RECORD_FIELD(displays_as_individual_windows, displays_as_individual_windows, std::string)
NV_RECORD_SETTER(displays_as_individual_windows, displays_as_individual_windows, const std::string&)
NV_RECORD_FIELD(use_all_my_displays_for_the_remote_session, use_all_my_displays_for_the_remote_session, std::string)
NV_RECORD_SETTER(use_all_my_displays_for_the_remote_session, use_all_my_displays_for_the_remote_session,
                 const std::string&)
NV_RECORD_FIELD(image_quality, image_quality, std::string)
NV_RECORD_FIELD(custom_image_quality, custom_image_quality, std::vector<std::int32_t>)

#undef NV_RECORD_FIELD
#undef NV_RECORD_SETTER

std::optional<std::string> session_get_keyboard_mode(const SessionID& id) {
  auto s = find(id);
  if (!s) return std::nullopt;
  return s->get_keyboard_mode();
}

void session_set_keyboard_mode(const SessionID& id, const std::string& value) {
  auto s = find(id);
  if (!s) return;
  store_record(*s, [&](cfg::PeerConfig& c) { c.keyboard_mode = value; });
  s->ui_handler().sync_peer_option_event(id, "keyboard_mode", false);
}

void session_set_image_quality(const SessionID& id, const std::string& value) {
  auto s = find(id);
  if (!s) return;
  std::optional<jqb::Message> fps_message;
  store_record(*s, [&](cfg::PeerConfig& c) { c.image_quality = value; });
  if (value != "custom") {
    // Leaving a custom quality puts the frame rate back to 30.
    s->login_context()->write([&](LoginContext& c) {
      const auto last = c.custom_fps->get();
      if (last && *last != 30) fps_message = c.set_custom_fps(30, false);
    });
  }
  jqb::OptionMessage option;
  if (value == "best")
    option.set_image_quality(jqb::Best);
  else if (value == "balanced")
    option.set_image_quality(jqb::Balanced);
  else if (value == "low")
    option.set_image_quality(jqb::Low);
  if (option.image_quality() != jqb::ImageQuality::NotSet) send_option(*s, option);
  if (fps_message) s->send(client::cmd::SendMessage{std::move(*fps_message)});
}

void session_set_custom_image_quality(const SessionID& id, std::int32_t value) {
  auto s = find(id);
  if (!s) return;
  store_record(*s, [&](cfg::PeerConfig& c) {
    c.image_quality = "custom";
    c.custom_image_quality = {value};
  });
  jqb::OptionMessage option;
  option.set_custom_image_quality(static_cast<std::int32_t>(static_cast<std::uint32_t>(value) << 8));
  send_option(*s, option);
}

// ---- frame rate, keyboard mode support, remember flag ----------------------------------

void session_set_custom_fps(const SessionID& id, std::int32_t fps) {
  auto s = find(id);
  if (!s) return;
  jqb::Message msg = s->login_context()->write([&](LoginContext& c) { return c.set_custom_fps(fps, true); });
  s->send(client::cmd::SendMessage{std::move(msg)});
}

bool session_is_keyboard_mode_supported(const SessionID& id, const std::string& mode) {
  auto s = find(id);
  return s && ui_session_interface::is_keyboard_mode_supported(*s, mode);
}

std::optional<bool> session_get_remember(const SessionID& id) {
  auto s = find(id);
  if (!s) return std::nullopt;
  return s->login_context()->read([](const LoginContext& c) { return c.remember; });
}

// ---- key-dispatched values ------------------------------------------------------------------

std::optional<std::string> session_get_common(const SessionID& id, const std::string& key, const std::string&) {
  return ui_session_interface::session_get_common(find(id), key);
}

void session_set_common(const SessionID& id, const std::string& key, const std::string& value) {
  if (key != "continue-insecure-connection") return;
  auto s = find(id);
  if (!s) return;
  if (value == "Y")
    s->send(client::cmd::ContinueInsecureConnection{});
  else
    s->send(client::cmd::CancelInsecureConnection{});
}

}  // namespace ui_api

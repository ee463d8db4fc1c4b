// The peer's control notes: permission changes, privacy mode and input
// block notices, elevation prompts, a switch back, message boxes, the voice
// call's request and answer, screenshots and the terminal's answers.
#include "client/io_loop/io_loop.h"
#include "client/core/screenshot_slot.h"
#include "client/features/clipboard_loop.h"
#include "clipboard_file/handler.h"

#include <nlohmann/json.hpp>
#include <span>

#include "vexo_common/compress.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"

namespace client::io_loop {

namespace cfg = vexo_common::config;
namespace ps = vexo_common::password_security;

// ---- control notes from the peer ------------------------------------------------------------

const std::map<std::string, std::string>& MESSAGE_BOX_LINKS() {
  static const std::map<std::string, std::string> links{{"norvalis docs home", DOCS_LINK},
                                                        {"norvalis docs x11-required", DOCS_LINK}};
  return links;
}

static void push_terminal_response(const UiHandler& ui, const jqb::TerminalResponse& resp) {
  nlohmann::json j;
  switch (resp.union_case()) {
    case jqb::TerminalResponse::kOpened: {
      const auto& o = resp.opened();
      j = {{"type", "opened"},          {"terminal_id", o.terminal_id()}, {"success", o.success()},
           {"message", o.message()},    {"pid", o.pid()},                 {"service_id", o.service_id()},
           {"replay_terminal_output", o.replay_terminal_output()}};
      if (o.persistent_sessions_size() > 0)
        j["persistent_sessions"] = std::vector<std::int32_t>(o.persistent_sessions().begin(), o.persistent_sessions().end());
      break;
    }
    case jqb::TerminalResponse::kData: {
      const auto& d = resp.data();
      const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(d.data().data()), d.data().size());
      // A payload that does not unpack becomes empty.
      const Bytes payload = d.compressed() ? vexo_common::compress::decompress(raw) : Bytes(raw.begin(), raw.end());
      j = {{"type", "data"}, {"terminal_id", d.terminal_id()}, {"data", ps::base64_encode(payload)}};
      break;
    }
    case jqb::TerminalResponse::kClosed:
      j = {{"type", "closed"}, {"terminal_id", resp.closed().terminal_id()}, {"exit_code", resp.closed().exit_code()}};
      break;
    case jqb::TerminalResponse::kError:
      j = {{"type", "error"}, {"terminal_id", resp.error().terminal_id()}, {"message", resp.error().message()}};
      break;
    default: return;
  }
  j["name"] = "terminal_response";
  ui.push_json(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void IoLoop::handle_permission(const jqb::PermissionInfo& p) {
  const bool on = p.enabled();
  NV_INFO(LOG_TARGET, "Change permission {} -> {}", jqb::PermissionInfo::Permission_Name(p.permission()), on);
  const char* name = nullptr;
  switch (p.permission()) {
    // The process's clipboard loop follows the local clipboard only while
    // some session takes it: what each session takes is counted again.
    case jqb::PermissionInfo::Keyboard:
      session_.server_keyboard_enabled().set(on);
      clipboard_loop::has_sessions_needing_text_clipboard();
      clipboard_loop::has_sessions_needing_file_clipboard();
      name = "keyboard";
      break;
    case jqb::PermissionInfo::Clipboard:
      session_.server_clipboard_enabled().set(on);
      clipboard_loop::has_sessions_needing_text_clipboard();
      name = "clipboard";
      break;
    case jqb::PermissionInfo::File:
      session_.server_file_transfer_enabled().set(on);
      if (!on && session_.is_file_transfer()) return;
      clipboard_loop::has_sessions_needing_file_clipboard();
      session_.ui_handler().set_permission("file", on);
      // The peer's files pasted here can no longer be fetched: neither the
      // tree nor the desktop clipboard offers them any more.
      if (!on && cliprdr_conn_id_ != 0)
        (void)clipboard_file::handle_cliprdr(clipboard_file::Side::Client, clipboard_file::ev::TryEmpty{},
                                             cliprdr_conn_id_);
      return;
    case jqb::PermissionInfo::Recording:
      session_.login_context()->write([on](LoginContext& c) { c.record_permitted = on; });
      update_recording();
      name = "recording";
      break;
    case jqb::PermissionInfo::Audio: name = "audio"; break;
    case jqb::PermissionInfo::Restart: name = "restart"; break;
    case jqb::PermissionInfo::BlockInput: name = "block_input"; break;
    case jqb::PermissionInfo::PrivacyMode: name = "privacy_mode"; break;
    default: return;
  }
  session_.ui_handler().set_permission(name, on);
}

bool IoLoop::handle_back_notification(const jqb::BackNotification& note) {
  const auto details_or = [&](const char* fallback) {
    return note.details().empty() ? std::string(fallback) : note.details();
  };
  const auto& ui = session_.ui_handler();
  if (note.union_case() == jqb::BackNotification::kPrivacyModeState) {
    static constexpr const char* kTitle = "Privacy mode";
    // The message box, then whether privacy mode is now on, off, or unchanged.
    enum class After { On, Off, Unchanged };
    After after = After::Off;
    switch (note.privacy_mode_state()) {
      case jqb::BackNotification::PrvOnByOther:
        session_.msgbox("error", "Connecting...", "Someone turns on privacy mode, exit", "");
        return false;
      case jqb::BackNotification::PrvNotSupported:
        session_.msgbox("custom-error", kTitle, "Unsupported", "");
        break;
      case jqb::BackNotification::PrvOnSucceeded:
        session_.msgbox("custom-nocancel", kTitle, "Enter privacy mode", "");
        after = After::On;
        break;
      case jqb::BackNotification::PrvOnFailedDenied:
        session_.msgbox("custom-error", kTitle, "Peer denied", "");
        break;
      case jqb::BackNotification::PrvOnFailedPlugin:
      case jqb::BackNotification::PrvOnFailed:
        session_.msgbox("custom-error", kTitle, details_or("Failed"), "");
        break;
      case jqb::BackNotification::PrvOffSucceeded:
        session_.msgbox("custom-nocancel", kTitle, "Exit privacy mode", "");
        break;
      case jqb::BackNotification::PrvOffByPeer:
        session_.msgbox("custom-error", kTitle, "Peer exit", "");
        break;
      case jqb::BackNotification::PrvOffFailed:
        session_.msgbox("custom-error", kTitle, details_or("Failed to turn off"), "");
        after = After::Unchanged;
        break;
      case jqb::BackNotification::PrvOffUnknown:
        session_.msgbox("custom-error", kTitle, "Turned off", "");
        break;
      default:
        after = After::Unchanged;
        break;
    }
    if (after != After::Unchanged) store_privacy_mode(after == After::On, note.impl_key());
    return true;
  }
  if (note.union_case() == jqb::BackNotification::kBlockInputState) {
    switch (note.block_input_state()) {
      case jqb::BackNotification::BlkOnSucceeded:
        ui.push_event("update_block_input_state", {{"input_state", "on"}});
        break;
      case jqb::BackNotification::BlkOnFailed:
        session_.msgbox("custom-error", "Block user input", details_or("Failed"), "");
        ui.push_event("update_block_input_state", {{"input_state", "off"}});
        break;
      case jqb::BackNotification::BlkOffSucceeded:
        ui.push_event("update_block_input_state", {{"input_state", "off"}});
        break;
      case jqb::BackNotification::BlkOffFailed:
        session_.msgbox("custom-error", "Unblock user input", details_or("Failed"), "");
        break;
      default: break;
    }
  }
  return true;
}

void IoLoop::store_privacy_mode(bool on, const std::string& impl_key) {
  // A fresh copy of the record, so that what other windows stored meanwhile
  // is kept.
  const SharedLoginContext lc = session_.login_context();
  cfg::PeerConfig rec = cfg::PeerConfig::load(get_id(lc));
  rec.privacy_mode = on;
  if (on) rec.options["privacy-mode-impl-key"] = impl_key.empty() ? "privacy_mode_impl_mag" : impl_key;
  lc->write([&](LoginContext& c) { c.save_config(std::move(rec)); });
  session_.ui_handler().push_event("update_privacy_mode", {});
}

void IoLoop::handle_elevation(const jqb::Misc& misc) {
  const auto& ui = session_.ui_handler();
  const auto cancel = [&](std::initializer_list<const char*> tags) {
    for (const char* tag : tags) ui.cancel_msgbox(tag);
  };
  switch (misc.union_case()) {
    case jqb::Misc::kUac:
      if (misc.uac() && session_.server_keyboard_enabled().get())
        session_.msgbox("on-uac", "Prompt", "Please wait for confirmation of UAC...", "");
      else
        cancel({"on-uac", "wait-uac", "elevation-error"});
      break;
    case jqb::Misc::kForegroundWindowElevated:
      if (misc.foreground_window_elevated() && session_.server_keyboard_enabled().get())
        session_.msgbox("on-foreground-elevated", "Prompt", "elevated_foreground_window_tip", "");
      else
        cancel({"on-foreground-elevated", "wait-uac", "elevation-error"});
      break;
    case jqb::Misc::kElevationResponse:
      if (misc.elevation_response().empty()) {
        session_.msgbox("wait-uac", "", "", "");
      } else {
        cancel({"wait-uac"});
        session_.msgbox("elevation-error", "Elevation Error", misc.elevation_response(), "");
      }
      break;
    case jqb::Misc::kPortableServiceRunning: {
      const bool running = misc.portable_service_running();
      ui.portable_service_running(running);
      if (running && elevation_requested_)
        session_.msgbox("custom-nocancel-success", "Successful", "Elevate successfully", "");
      break;
    }
    default: break;
  }
}

void IoLoop::handle_switch_back() {
  const SharedLoginContext lc = session_.login_context();
  bool verified = false;
  std::string peer_id;
  {
    std::unique_lock lk(lc->lock);
    verified = lc->value.switch_sides_verified;
    lc->value.switch_sides_verified = false;
    peer_id = lc->value.id;
  }
  if (verified)
    session_.ui_handler().switch_back(peer_id);
  else
    NV_WARN(LOG_TARGET, "Ignored unsolicited SwitchBack from {}", peer_id);
}

void IoLoop::handle_message_box(const jqb::MessageBox& box) {
  // Only links of the fixed table are opened: a peer must not make the
  // window open an address of its choosing.
  std::string link;
  auto it = MESSAGE_BOX_LINKS().find(box.link());
  if (it != MESSAGE_BOX_LINKS().end())
    link = it->second;
  else
    NV_WARN(LOG_TARGET, "Message box ignore link {} for security", box.link());
  session_.msgbox(box.msgtype(), box.title(), box.text(), link);
}

void IoLoop::handle_voice_call_request(const jqb::VoiceCallRequest& req) {
  if (req.is_connect()) return;
  NV_DEBUG(LOG_TARGET, "The remote has requested to close the voice call");
  audio_->stop_voice_call();
  if (std::exchange(voice_call_running_, false)) session_.ui_handler().on_voice_call_closed("");
}

void IoLoop::handle_voice_call_response(const jqb::VoiceCallResponse& resp) {
  const std::optional<std::int64_t> pending = std::exchange(voice_call_request_time_, std::nullopt);
  if (!pending) return;
  if (*pending != resp.req_timestamp()) {
    NV_DEBUG(LOG_TARGET, "Possible encountering a voice call attack.");
    return;
  }
  if (resp.accepted()) {
    session_.ui_handler().push_event("on_voice_call_started", {});
    voice_call_running_ = true;
    audio_->start_voice_call(session_.conn_type(), channel_);
  } else {
    session_.ui_handler().on_voice_call_closed("");
  }
}

void IoLoop::handle_screenshot_response(jqb::ScreenshotResponse resp) {
  std::string* data = resp.mutable_data();
  // Kept in this session's own slot: the sid the peer echoes is not trusted
  // to name the session.
  session_.client().screenshots.store(screenshot_slot::key_of(session_.login_context()), Bytes(data->begin(), data->end()));
  session_.ui_handler().handle_screenshot_resp(resp.sid(), resp.msg());
}

void IoLoop::handle_terminal_response(const jqb::TerminalResponse& resp) {
  if (resp.union_case() == jqb::TerminalResponse::kOpened && resp.opened().success() &&
      !resp.opened().service_id().empty()) {
    const SharedLoginContext lc = session_.login_context();
    std::unique_lock lk(lc->lock);
    const char* key = lc->value.is_terminal_admin ? "terminal-admin-service-id" : "terminal-service-id";
    lc->value.set_option(key, resp.opened().service_id());
  }
  push_terminal_response(session_.ui_handler(), resp);
}

}  // namespace client::io_loop

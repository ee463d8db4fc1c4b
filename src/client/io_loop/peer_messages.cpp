// The peer's messages by kind: each one handed to its handler (files,
// login, video, cursor, clipboard, audio, the control notes), the cursor
// shapes, the login response with what the peer says of itself, and the
// miscellaneous notes.
#include "client/io_loop/io_loop.h"
#include "base/protos/log_text.h"
#include "client/core/login_trusted.h"
#include "client/features/os_password.h"

#include <nlohmann/json.hpp>

#include "base/protos/messages.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/log.h"

namespace client::io_loop {

using vexo_common::Task;
using vexo_common::stream::Stream;

namespace {

std::int64_t v(const char* version) { return vexo_common::version_to_number(version); }

}  // namespace

// ---- messages from the peer ---------------------------------------------------------------

Task<bool> IoLoop::handle_msg_from_peer(Bytes bytes, Stream& stream) {
  auto decoded =
      base::protos::decode_message(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // The frame is not needed once decoded: a large one is not held twice.
  Bytes().swap(bytes);
  if (!decoded) co_return true;
  jqb::Message& msg = *decoded;
  const SharedLoginContext lc = session_.login_context();
  switch (msg.union_case()) {
    case jqb::Message::kFileAction:
    case jqb::Message::kFileResponse:
      co_return co_await file_jobs().on_peer_message(msg, stream);
    case jqb::Message::kTestDelay:
      co_await handle_test_delay(session_, msg.test_delay(), stream);
      co_return true;
    case jqb::Message::kVideoFrame:
      co_await handle_video_frame(std::move(*msg.mutable_video_frame()), stream);
      co_return true;
    case jqb::Message::kLoginResponse:
      co_return co_await handle_login_response(std::move(*msg.mutable_login_response()), stream);
    case jqb::Message::kHash:
      co_await handle_login_challenge(lc, session_.password(), msg.hash(), session_, &trusted_host_, stream);
      co_return true;
    case jqb::Message::kCursorData:
      handle_cursor_data(std::move(*msg.mutable_cursor_data()));
      co_return true;
    case jqb::Message::kCursorId: {
      const std::uint64_t id = is_legacy_cursor_peer() ? cursor_ids_.remap(msg.cursor_id()) : msg.cursor_id();
      session_.ui_handler().set_cursor_id(std::to_string(id));
      co_return true;
    }
    case jqb::Message::kCursorPosition:
      session_.ui_handler().set_cursor_position(msg.cursor_position().x(), msg.cursor_position().y());
      co_return true;
    case jqb::Message::kMisc:
      co_return co_await handle_misc(std::move(*msg.mutable_misc()), stream);
    case jqb::Message::kMessageBox:
      handle_message_box(msg.message_box());
      co_return true;
    case jqb::Message::kVoiceCallRequest:
      handle_voice_call_request(msg.voice_call_request());
      co_return true;
    case jqb::Message::kVoiceCallResponse:
      handle_voice_call_response(msg.voice_call_response());
      co_return true;
    case jqb::Message::kScreenshotResponse:
      handle_screenshot_response(std::move(*msg.mutable_screenshot_response()));
      co_return true;
    case jqb::Message::kTerminalResponse:
      handle_terminal_response(msg.terminal_response());
      co_return true;
    case jqb::Message::kAudioFrame:
      audio_->on_frame(msg.audio_frame(), lc);
      co_return true;

    case jqb::Message::kClipboard:
    case jqb::Message::kMultiClipboards:
    case jqb::Message::kCliprdr:
      co_return co_await handle_clipboard_from_peer(msg, stream);
    case jqb::Message::kPeerInfo: {
      const auto& info = msg.peer_info();
      session_.ui_handler().sync_peer_info(info.displays());
      session_.ui_handler().sync_platform_additions(info.platform_additions());
      if (logged_in_) set_announced_displays(info.displays_size());
      co_return true;
    }
    default:
      co_return true;
  }
}

// ---- cursor shapes --------------------------------------------------------------------------

bool IoLoop::is_legacy_cursor_peer() const {
  const std::int64_t version = session_.login_context()->read([](const LoginContext& c) { return c.version; });
  return version < v("1.5.0");
}

void IoLoop::handle_cursor_data(jqb::CursorData data) {
  const auto& ui = session_.ui_handler();
  if (!is_legacy_cursor_peer()) {
    auto unpacked = decompress_cursor(data);
    if (!unpacked) {
      NV_WARN(LOG_TARGET, "Rejected cursor {}: {}", data.id(), unpacked.err().text);
      ui.set_cursor_id(std::to_string(data.id()));
      return;
    }
    session_.cursor_cache().insert(
        new_cursor_entry(data.id(), data.colors(), data.hotx(), data.hoty(), data.width(), data.height()));
    ui.set_cursor_data(std::move(*unpacked));
    return;
  }
  // Older peers send one image under several ids: the content hash is the key.
  const std::uint64_t hash = cursor_data_hash(data);
  if (cursor_ids_.known.contains(hash)) {
    cursor_ids_.insert(data.id(), hash);
    ui.set_cursor_id(std::to_string(hash));
    return;
  }
  auto unpacked = decompress_cursor(data);
  if (!unpacked) {
    NV_WARN(LOG_TARGET, "Rejected cursor {}: {}", data.id(), unpacked.err().text);
    if (auto it = cursor_ids_.ids.find(data.id()); it != cursor_ids_.ids.end()) it->second = hash;
    ui.set_cursor_id(std::to_string(hash));
    return;
  }
  cursor_ids_.insert(data.id(), hash);
  session_.cursor_cache().insert(
      new_cursor_entry(hash, data.colors(), data.hotx(), data.hoty(), data.width(), data.height()));
  unpacked->set_id(hash);
  ui.set_cursor_data(std::move(*unpacked));
}

void IoLoop::set_announced_displays(int count) {
  announced_displays_ = count > 0 ? std::min<std::size_t>(static_cast<std::size_t>(count), MAX_REMOTE_DISPLAYS) : 0;
  if (static_cast<std::size_t>(std::max(count, 0)) > MAX_REMOTE_DISPLAYS)
    NV_WARN(LOG_TARGET, "The peer announced {} displays; only the first {} are shown", count, MAX_REMOTE_DISPLAYS);
}

Task<bool> IoLoop::handle_login_response(jqb::LoginResponse response, Stream& stream) {
  const SharedLoginContext lc = session_.login_context();
  co_await store_trusted_device_credential(response, session_, trusted_host_);
  switch (response.union_case()) {
    case jqb::LoginResponse::kError:
      co_return session_.handle_login_error(response.error());
    case jqb::LoginResponse::kPeerInfo:
      break;
    default:
      co_return true;
  }
  // Logged in: from now on the peer may send frames of any size.
  stream.reset_message_limits();
  jqb::PeerInfo info = std::move(*response.mutable_peer_info());
  record_peer_info(info);
  if (session_.is_view_camera() && !check_view_camera_support(info.version(), info.platform())) {
    std::unique_lock lk(lc->lock);
    lc->value.handle_peer_info(info, session_.client().services.get());
    co_return false;
  }
  if (session_.is_terminal() && !check_terminal_support(info.version())) {
    std::unique_lock lk(lc->lock);
    lc->value.handle_peer_info(info, session_.client().services.get());
    co_return false;
  }
  set_announced_displays(info.displays_size());
  prepare_video(info);
  const std::string platform = info.platform(), version = info.version();
  const int displays = info.displays_size();
  session_.handle_peer_info(std::move(info));
  start_auto_login(session_, platform, version, displays);
  start_clipboard_after_login();
  if (session_.is_file_transfer()) load_last_jobs(session_);
  logged_in_ = true;
  co_return true;
}

Task<bool> IoLoop::handle_misc(jqb::Misc misc, Stream& stream) {
  const auto& ui = session_.ui_handler();
  switch (misc.union_case()) {
    case jqb::Misc::kCloseReason:
      closed_ = true;
      session_.msgbox("error", "Connection Error", misc.close_reason(), "");
      co_return false;
    case jqb::Misc::kAudioFormat:
      audio_->on_format(misc.audio_format());
      co_return true;
    case jqb::Misc::kChatMessage:
      ui.new_message(misc.chat_message().text());
      co_return true;
    case jqb::Misc::kPermissionInfo:
      handle_permission(misc.permission_info());
      co_return true;
    case jqb::Misc::kSwitchDisplay: {
      const auto& s = misc.switch_display();
      session_.handle_switch_display(s);
      auto it = video_entries_.find(static_cast<std::size_t>(static_cast<std::int64_t>(s.display())));
      if (it != video_entries_.end()) it->second->channel->send({MediaMessage::Kind::Reset, {}, false});
      co_return true;
    }
    case jqb::Misc::kBackNotification:
      co_return handle_back_notification(misc.back_notification());
    case jqb::Misc::kUac:
    case jqb::Misc::kForegroundWindowElevated:
    case jqb::Misc::kElevationResponse:
    case jqb::Misc::kPortableServiceRunning:
      handle_elevation(misc);
      co_return true;
    case jqb::Misc::kSwitchBack:
      handle_switch_back();
      co_return true;
    case jqb::Misc::kSupportedEncoding: {
      NV_INFO(LOG_TARGET, "update supported encoding:{}", base::protos::dbg(misc.supported_encoding()));
      const auto& lc = session_.login_context();
      std::unique_lock lk(lc->lock);
      lc->value.supported_encoding = misc.supported_encoding();
      co_return true;
    }
    case jqb::Misc::kFollowCurrentDisplay:
      ui.set_current_display(misc.follow_current_display());
      co_return true;
    default:
      (void)stream;
      co_return true;
  }
}

// ---- peer capabilities ------------------------------------------------------------------------

void IoLoop::record_peer_info(const jqb::PeerInfo& info) {
  last_custom_fps_.reset();
  peer_platform_ = info.platform();
  if (info.has_features()) terminal_supported_ = info.features().terminal();
  auto j = nlohmann::json::parse(info.platform_additions(), nullptr, false);
  if (!j.is_object()) return;
  auto b = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
  };
  peer_installed_ = b("is_installed");
  auto it = j.find("idd_impl");
  idd_impl_ = (it != j.end() && it->is_string()) ? it->get<std::string>() : std::string();
  view_camera_supported_ = b("support_view_camera");
}

bool IoLoop::check_view_camera_support(const std::string& version, const std::string& platform) {
  if (view_camera_supported_) return true;
  if (vexo_common::version_to_number(version) < v("1.3.9") && (platform == "Linux" || platform == "Windows"))
    session_.msgbox("error", "Download new version", "upgrade_remote_norvalis_client_to_{1.3.9}_tip", "");
  else
    session_.msgbox("error", "Error", "view_camera_unsupported_tip", "");
  return false;
}

bool IoLoop::check_terminal_support(const std::string& version) {
  if (terminal_supported_) return true;
  if (vexo_common::version_to_number(version) < v("1.4.1"))
    session_.msgbox("error", "Remote terminal not supported",
                    "Remote terminal is not supported by the remote side. Please upgrade to version 1.4.1 or higher.",
                    "");
  else
    session_.msgbox("error", "Error", "Remote terminal is not supported by the remote side", "");
  return false;
}

}  // namespace client::io_loop

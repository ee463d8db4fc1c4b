// The connection manager's items for the host connection: the owner's
// acceptance, a close, raw messages for the peer, a switch back, the link's
// errors and the window's end, a permission switched in the window, privacy
// mode notices; the rest goes to the features.
#include "server/connection/connection.h"

#include "server/features/voice_call.h"
#include "server/services/privacy_mode.h"
#include "vexo_common/log.h"

namespace server::connection {

using features::privacy_notice;
using features::try_empty_clipboard_files;
using vexo_common::Task;

// ---- connection manager items ---------------------------------------------------

Task<bool> Connection::on_cm_data(ipc::Data data) {
  if (std::holds_alternative<ipc::data::Authorize>(data)) {
    // The owner's acceptance answers one announced login; at any other time
    // (before a login, or once the session is authorized) it grants nothing.
    if (!cm_.decision_pending() || login_.authorized()) {
      NV_WARN(LOG_TARGET, "#{} Authorize from the connection manager ignored: no login awaits a decision", id_);
      co_return true;
    }
    cm_.take_decision();
    login_.set_primary_auth(PrimaryAuth::Manager);
    forget_trusted_device();
    login_.waive_second_factor();
    const bool ok = co_await send_logon_response();
    co_return ok && !port_forward_socket_;
  }
  if (std::holds_alternative<ipc::data::Close>(data)) {
    chat_->unanswered = false;
    files_->forget_transferred();
    co_await send_close_reason_no_retry("");
    co_await on_close("connection manager", true);
    co_return false;
  }
  if (auto* raw = std::get_if<ipc::data::RawMessage>(&data)) {
    auto st = co_await stream_.send_bytes(std::move(raw->value));
    if (!st) log_ignored(st.error());
    co_return true;
  }
  if (std::holds_alternative<ipc::data::SwitchSidesBack>(data)) {
    jqb::Message msg;
    msg.mutable_misc()->mutable_switch_back();
    co_await send(msg);
    co_return true;
  }
  if (auto* err = std::get_if<ipc::data::CmErr>(&data)) {
    if (err->value == CM_LINK_EXPECTED_END) co_return true;
    co_await on_close("connection manager error: " + err->value, false);
    co_return false;
  }
  if (std::holds_alternative<ipc::data::CmWindowClosed>(data)) {
    chat_->unanswered = false;
    files_->forget_transferred();
    co_await on_close("connection manager window closed", true);
    co_return false;
  }
  if (auto* sp = std::get_if<ipc::data::SwitchPermission>(&data)) {
    co_await on_switch_permission(sp->name, sp->enabled);
    co_return true;
  }
  if (auto* pm = std::get_if<ipc::data::PrivacyModeState>(&data)) {
    jqb::BackNotification::PrivacyModeState state = jqb::BackNotification::PrvOffSucceeded;
    if (pm->state == ipc::PrivacyModeState::OffByPeer) state = jqb::BackNotification::PrvOffByPeer;
    if (pm->state == ipc::PrivacyModeState::OffUnknown) state = jqb::BackNotification::PrvOffUnknown;
    co_await send(privacy_notice(state, pm->impl_key));
    co_return true;
  }
  for (ConnectionFeature* feature : features_)
    if (auto done = co_await feature->on_cm_data(data)) co_return *done;
  co_return true;
}

void Connection::subscribe_service(const char* service, bool on) {
  if (!login_.authorized()) return;
  auto srv = deps_.server.lock();
  if (!srv) return;
  std::unique_lock lk(srv->lock);
  srv->value.subscribe(service, handle(), on);
}

Task<void> Connection::on_switch_permission(const std::string& name, bool enabled) {
  NV_INFO(LOG_TARGET, "Change permission {} -> {}", name, enabled);
  const auto permission = vexo_common::permission_from_name(name);
  if (!permission) co_return;
  const Permission p = *permission;
  const bool plain_desktop = kind_.desktop() && !port_forward_socket_;
  if ((p == Permission::Keyboard || p == Permission::Clipboard) && !plain_desktop) co_return;
  if (p == Permission::PrivacyMode && !enabled && privacy_mode::is_in_privacy_mode() &&
      privacy_mode::get_privacy_mode_conn_id() == id_) {
    const std::string key = privacy_mode::get_privacy_mode_impl_key().value_or("");
    auto off = privacy_mode::turn_off_privacy(id_, std::nullopt);
    if (off && *off) {
      co_await send(privacy_notice(jqb::BackNotification::PrvOffByPeer, key));
    } else {
      // Still on: the peer hears of the failure and the window shows the
      // unchanged switch.
      NV_ERROR(LOG_TARGET, "Failed to turn off privacy mode: {}", off ? off->error() : std::string("no answer"));
      co_await send(privacy_notice(jqb::BackNotification::PrvOffFailed, key));
      send_to_cm(ipc::data::SwitchPermission{name, may(Permission::PrivacyMode)});
      co_return;
    }
  }
  policy_.set(p, enabled);
  co_await send_permission(p, enabled);
  switch (p) {
    case Permission::Keyboard:
      subscribe_service("clipboard", policy_.clipboard_wanted());
      subscribe_service("file-clipboard", policy_.file_clipboard_wanted());
      subscribe_service("mouse_cursor", enabled || policy_.options().show_remote_cursor);
      break;
    case Permission::Clipboard:
      subscribe_service("clipboard", policy_.clipboard_wanted());
      break;
    case Permission::Audio:
      // A camera view hears the host only during a voice call: outside one,
      // audio allowed again subscribes nothing.
      if (!(records_.kind() == ConnType::ViewCamera && !voice_call_->calling() && policy_.audio_wanted())) {
        subscribe_service("audio", policy_.audio_wanted());
      }
      break;
    case Permission::File:
      if (!enabled) try_empty_clipboard_files(id_);
      subscribe_service("file-clipboard", policy_.file_clipboard_wanted());
      break;
    default:
      break;
  }
}

}  // namespace server::connection

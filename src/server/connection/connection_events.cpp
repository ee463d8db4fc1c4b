// The host connection's handlers of its inbox events, one for each kind:
// messages and video for the peer, the manager's and the host's items, the
// ticks, the login limits, the eviction notice, a close request and the web
// console's lists.
#include "server/connection/connection.h"

#include <algorithm>

#include "base/protos/log_text.h"
#include "base/stream_messages.h"
#include "platform/wakelock.h"
#include "server/backends/display_list.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/machine_time.h"

namespace server::connection {

namespace cfg = vexo_common::config;
using vexo_common::Instant;
using vexo_common::Task;

// ---- events ------------------------------------------------------------------------

Task<bool> Connection::write_to_peer(const jqb::Message& msg) {
  // Timed in machine time: how long the link kept the write waiting.
  const Instant start = vexo_common::machine_now();
  auto st = co_await vexo_common::stream::send(stream_, msg);
  if (st) media_.wrote(msg.ByteSizeLong(), start, vexo_common::machine_now());
  if (!st) {
    co_await on_close(st.error(), false);
    co_return false;
  }
  co_return true;
}

Task<bool> Connection::on_event(event::PeerMessage e) {
  if (!e.msg) co_return true;
  if (e.msg->has_multi_clipboards() && !(e.msg = clipboard_->for_peer(e.msg))) co_return true;
  const jqb::Message& msg = *e.msg;
  if (msg.has_audio_frame() && deps_.clock->now() - e.queued > AUDIO_MAX_AGE) co_return true;
  // The host's file clipboard speaks a protocol peers before 1.3.8 lack.
  if (msg.has_cliprdr() &&
      vexo_common::version_to_number(login_.request().version()) < vexo_common::version_to_number("1.3.8")) {
    co_return true;
  }
  if (msg.has_cursor_position() && policy_.options().follow_remote_cursor) {
    co_await follow_cursor_display(msg.cursor_position());
  }
  // A changed display list: every display's picture starts afresh, so the
  // peer does not keep showing a layout that is gone.
  if (msg.has_peer_info()) media_.refresh(std::nullopt);
  if (msg.has_misc() && msg.misc().has_stop_service()) {
    co_await send_close_reason_no_retry("");
    co_await on_close("stop service", false);
    co_return false;
  }
  co_return co_await write_to_peer(msg);
}

Task<void> Connection::follow_cursor_display(const jqb::CursorPosition& pos) {
  if (media_.multi_display_view()) co_return;
  const auto on = display_list::display_containing(display_list::current_display_infos(), pos.x(), pos.y());
  // The watched display changes only when the peer switches to it, so each
  // position on another display tells it again until it does.
  if (!on || *on == media_.display()) co_return;
  jqb::Message msg;
  msg.mutable_misc()->set_follow_current_display(static_cast<std::int32_t>(*on));
  co_await send(msg);
}

Task<bool> Connection::on_event(event::PeerVideo e) {
  if (!e.msg) co_return true;
  // The frame is on its way to the peer: its display's run may go on.
  media_.frame_on_its_way(*e.msg, e.queued);
  co_return co_await write_to_peer(*e.msg);
}

Task<bool> Connection::on_event(event::FromCm e) { co_return co_await on_cm_data(std::move(e.data)); }

Task<bool> Connection::on_event(event::FromAuthed e) {
  if (!std::holds_alternative<ipc::data::Close>(e.data)) co_return true;
  jqb::Message notice;
  auto* back = notice.mutable_misc()->mutable_back_notification();
  back->set_privacy_mode_state(jqb::BackNotification::PrvOnByOther);
  back->set_impl_key("");
  co_await send(notice);
  co_await on_close("privacy mode", false);
  co_return false;
}

Task<bool> Connection::on_event(event::SecondTick) {
  for (ConnectionFeature* feature : features_) feature->on_tick();
  const bool wanted = cfg::Config::get_option("keep-awake-during-incoming-sessions") != "N";
  const std::optional<bool> state = platform::wakelock::KEEP_AWAKE_CACHE().get();
  if (!state || *state != wanted) update_wake_lock_count();

  if (media_.inactive_too_long()) {
    co_await send_close_reason_no_retry("Connection failed due to inactivity");
    co_await on_close("auto disconnect", true);
    co_return false;
  }

  if (auto now_enc = media_.changed_encodings()) {
    NV_INFO(LOG_TARGET, "update supported encoding: {}", base::protos::dbg(*now_enc));
    auto msg = std::make_shared<jqb::Message>();
    *msg->mutable_misc()->mutable_supported_encoding() = *now_enc;
    enqueue_message_to_peer(handle(), std::move(msg));
  }
  co_return true;
}

Task<bool> Connection::on_event(event::TestDelayTick) {
  const Instant now = deps_.clock->now();
  if (now - last_recv_ >= RECEIVE_TIMEOUT) {
    co_await on_close("Timeout", true);
    co_return false;
  }
  if (auto probe = media_.next_probe(!(port_forward_socket_ && login_.authorized()))) co_await send(*probe);
  media_.report_overdue_probe();
  co_return true;
}

// The file timer paces read jobs.
Task<bool> Connection::on_event(event::FileTimerTick) { co_return co_await files_->on_pump(); }

Task<bool> Connection::on_event(event::LoginTimeLimit e) {
  if (login_.authorized() || (e.request_only && login_.requested())) co_return true;
  co_await on_close("Timeout", true);
  co_return false;
}

Task<bool> Connection::on_event(event::Evicted) {
  // A notice that comes after the login no longer applies.
  if (!evict_notice_ || !evict_notice_->evicted()) co_return true;
  co_await on_close("Timeout", true);
  co_return false;
}

void Connection::subscribe_web_console() {
  web_console_.reset();
  web_console_ = server_api::sync::subscribe_sync_events([inbox = std::weak_ptr<Inbox>(inbox_)] {
    if (auto in = inbox.lock()) (void)in->send(event::WebConsoleLists{});
  });
}

bool Connection::web_console_named_me() {
  bool named = false;
  while (web_console_ && !named) {
    auto item = web_console_->try_recv();
    if (std::holds_alternative<server_api::sync::SyncReceiver::Empty>(item)) break;
    // A lag only means older lists are gone; the next one is read.
    if (auto* ids = std::get_if<server_api::sync::ConnIds>(&item))
      named = std::find(ids->begin(), ids->end(), id_) != ids->end();
  }
  return named;
}

Task<bool> Connection::on_event(event::WebConsoleLists) {
  if (!web_console_named_me()) co_return true;
  co_await send_close_reason_no_retry("Closed manually by web console");
  co_await on_close("web console", true);
  co_return false;
}

Task<bool> Connection::on_event(event::CloseRequest e) {
  co_await send_close_reason_no_retry(e.reason);
  co_await on_close(std::move(e.reason), true);
  co_return false;
}

}  // namespace server::connection

// The UI's commands to a session: file jobs, the clipboard's first sync,
// close, login, decoder resets, elevation, screenshots, recording, voice
// calls, and the messages the UI hands the peer as they are.
#include "client/io_loop/io_loop.h"
#include "client/features/file_jobs.h"

#include "vexo_common/log.h"

namespace client::io_loop {

using vexo_common::Task;
using vexo_common::stream::Stream;

// ---- commands from the UI --------------------------------------------------------------------

// What this side's file clipboard offers or asks the peer for is held back
// while the session may not copy files: the list of files, the monitor's
// readiness and a request for the list's data. Answers to the peer's own
// requests go out in any case, so that the peer's side never waits.
bool IoLoop::local_file_clipboard_allowed(const jqb::Cliprdr& clip) const {
  const auto kind = clip.union_case();
  const bool stopping_allowed = kind == jqb::Cliprdr::kReady || kind == jqb::Cliprdr::kFormatList ||
                                kind == jqb::Cliprdr::kFormatDataRequest;
  const auto [view_only, file_copy_paste] = session_.login_context()->read([](const LoginContext& c) {
    return std::pair{c.get_toggle_option("view-only"), c.get_toggle_option("enable-file-copy-paste")};
  });
  const bool server_file_transfer = session_.server_file_transfer_enabled().get();
  const bool stop = stopping_allowed && (view_only || !server_file_transfer || !file_copy_paste);
  NV_DEBUG(LOG_TARGET,
           "Process clipboard message from system, view_only: {}, stop: {}, is_stopping_allowed: {}"
           ", server_file_transfer_enabled: {}, file_transfer_enabled: {}",
           view_only, stop, stopping_allowed, server_file_transfer, file_copy_paste);
  if (!stop) NV_DEBUG(LOG_TARGET, "Send system clipboard message to remote");
  return !stop;
}

FileJobs& IoLoop::file_jobs() {
  if (!file_jobs_) file_jobs_ = std::make_shared<FileJobs>(session_, channel_, timings_.clock);
  return *file_jobs_;
}

Task<bool> IoLoop::handle_msg_from_ui(SessionCommand command, Stream& stream) {
  if (auto files = co_await file_jobs().on_command(command, stream)) co_return *files;

  if (auto* ic = std::get_if<cmd::InitialClipboard>(&command)) co_return co_await on_initial_clipboard(std::move(*ic), stream);
  if (std::holds_alternative<cmd::Close>(command)) {
    co_await send_close_reason(stream, "");
    co_return false;
  }
  if (auto* login = std::get_if<cmd::Login>(&command)) {
    co_await login_with_password(session_, std::move(login->os_username), std::move(login->os_password),
                                 std::move(login->password), login->remember, &trusted_host_, stream);
    co_return true;
  }
  if (auto* reset = std::get_if<cmd::ResetDecoder>(&command)) {
    for (auto& [display, e] : video_entries_)
      if (!reset->display || static_cast<std::int64_t>(display) == *reset->display)
        e->channel->send({MediaMessage::Kind::Reset, {}, false});
    co_return true;
  }
  if (std::holds_alternative<cmd::ElevateDirect>(command) || std::holds_alternative<cmd::ElevateWithLogon>(command)) {
    jqb::Message msg;
    auto* req = msg.mutable_misc()->mutable_elevation_request();
    if (auto* logon = std::get_if<cmd::ElevateWithLogon>(&command)) {
      req->mutable_logon()->set_username(std::move(logon->username));
      req->mutable_logon()->set_password(std::move(logon->password));
    } else {
      req->set_direct(true);
    }
    co_await send(stream, msg);
    elevation_requested_ = true;
    co_return true;
  }
  if (auto* shot = std::get_if<cmd::TakeScreenshot>(&command)) {
    jqb::Message msg;
    auto* req = msg.mutable_screenshot_request();
    req->set_display(shot->display);
    req->set_sid(std::move(shot->sid));
    co_await send(stream, msg);
    co_return true;
  }
  if (auto* rec = std::get_if<cmd::RecordScreen>(&command)) {
    session_.login_context()->write([start = rec->start](LoginContext& c) { c.record = start; });
    update_recording();
    co_return true;
  }
  if (std::holds_alternative<cmd::NewVoiceCall>(command) || std::holds_alternative<cmd::CloseVoiceCall>(command)) {
    const bool connect = std::holds_alternative<cmd::NewVoiceCall>(command);
    jqb::Message msg;
    auto* req = msg.mutable_voice_call_request();
    req->set_is_connect(connect);
    // Both requests carry the time they were made; only a call's request is
    // kept, for the answer to echo.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    req->set_req_timestamp(now);
    if (connect) {
      voice_call_request_time_ = now;
    } else {
      voice_call_running_ = false;
      audio_->stop_voice_call();
    }
    co_await send(stream, msg);
    if (connect)
      session_.ui_handler().push_event("on_voice_call_waiting", {});
    else
      session_.ui_handler().on_voice_call_closed("Closed manually by the peer");
    co_return true;
  }
  auto* sm = std::get_if<cmd::SendMessage>(&command);
  if (!sm) co_return true;
  jqb::Message& msg = sm->message;
  if (msg.has_auth_2fa()) {
    mark_trust_answer(trusted_host_, *msg.mutable_auth_2fa());
  }
  if (!logged_in_) {
    if (msg.has_clipboard() || msg.has_multi_clipboards()) co_return true;
    if (msg.has_cliprdr()) {
      NV_DEBUG(LOG_TARGET, "Discarding outgoing file clipboard message before login");
      co_return true;
    }
  }
  if (logged_in_ && msg.has_cliprdr() && !local_file_clipboard_allowed(msg.cliprdr())) co_return true;
  if (logged_in_) note_outgoing_clipboard(msg);
  if (msg.has_misc()) {
    const auto& m = msg.misc();
    if (m.has_option() && m.option().custom_fps() > 0) last_custom_fps_.reset();
    if (m.union_case() == jqb::Misc::kRefreshVideo) discard_queued_frames();
    if (m.union_case() == jqb::Misc::kRefreshVideoDisplay) {
      auto it = video_entries_.find(static_cast<std::size_t>(static_cast<std::int64_t>(m.refresh_video_display())));
      if (m.refresh_video_display() >= 0 && it != video_entries_.end()) it->second->discard->set(true);
    }
  }
  co_await send(stream, msg);
  co_return true;
}

}  // namespace client::io_loop

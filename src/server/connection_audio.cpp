// The audio side of a host connection: the voice call the peer asks for and
// the owner answers, and the caller's voice played here during the call.
//
// The caller's audio is played only while an accepted call runs: a logged-in
// peer cannot make the host play sound by sending a format and frames on its
// own, and the playback ends with the call.
#include <algorithm>

#include "platform/linux/audio_sources.h"
#include "server/audio_service.h"
#include "server/connection.h"
#include "vexo_common/log.h"
#include "vexo_common/log_throttle.h"

namespace server::connection {

std::optional<bool> Connection::on_audio_message(const jqb::Message& msg) {
  if (msg.has_misc() && msg.misc().has_audio_format()) {
    if (disable_audio_) return true;
    if (!voice_calling_) {
      NV_DEBUG(LOG_TARGET, "#{} audio format without a voice call dropped", id_);
      return true;
    }
    audio_sender_ = audio_playback::start_audio_thread();
    (void)audio_sender_.send(msg.misc().audio_format());
    return true;
  }
  switch (msg.union_case()) {
    case jqb::Message::kAudioFrame:
      if (disable_audio_) return true;
      if (voice_calling_ && audio_sender_) {
        if (!audio_sender_.send(msg.audio_frame())) log_ignored("send failed because receiver is gone");
      } else {
        NV_WARN_THROTTLED(log_throttle_, LOG_TARGET, "Processing audio frame without the voice call audio sender.");
      }
      return true;
    case jqb::Message::kVoiceCallRequest: {
      const auto& req = msg.voice_call_request();
      if (req.is_connect()) {
        voice_call_request_timestamp_ =
            req.req_timestamp() != 0 ? req.req_timestamp() : std::max<std::int64_t>(0, deps_.clock->unix_ms());
        send_to_cm(ipc::data::VoiceCallIncoming{});
      } else {
        close_voice_call();
      }
      return true;
    }
    case jqb::Message::kVoiceCallResponse:
      return true;
    default:
      return std::nullopt;
  }
}

vexo_common::Task<void> Connection::handle_voice_call(bool accepted) {
  const std::optional<std::int64_t> pending = std::exchange(voice_call_request_timestamp_, std::nullopt);
  if (!pending) {
    NV_WARN(LOG_TARGET, "Possible a voice call attack.");
    co_return;
  }
  jqb::Message msg;
  auto* resp = msg.mutable_voice_call_response();
  resp->set_accepted(accepted);
  resp->set_req_timestamp(*pending);
  resp->set_ack_timestamp(std::max<std::int64_t>(0, deps_.clock->unix_ms()));
  if (accepted) {
    audio_service::set_voice_call_input_device(platform::linux::get_pa_source(), false);
    send_to_cm(ipc::data::StartVoiceCall{});
  } else {
    send_to_cm(ipc::data::CloseVoiceCall{std::string()});
  }
  co_await send(msg);
  voice_calling_ = accepted;
  if (authed_conn_.kind() == ConnType::ViewCamera) {
    if (auto srv = deps_.server.lock()) {
      std::unique_lock lk(srv->lock);
      srv->value.subscribe(audio_service::NAME, handle(), may(Permission::Audio) && !disable_audio_ && accepted);
    }
  }
}

void Connection::close_voice_call() {
  audio_service::set_voice_call_input_device(std::nullopt, true);
  send_to_cm(ipc::data::CloseVoiceCall{std::string()});
  voice_calling_ = false;
  // The caller's voice stops with the call.
  audio_sender_ = audio_playback::AudioSender();
  if (authed_conn_.kind() == ConnType::ViewCamera) {
    if (auto srv = deps_.server.lock()) {
      std::unique_lock lk(srv->lock);
      srv->value.subscribe(audio_service::NAME, handle(), false);
    }
  }
}

}  // namespace server::connection

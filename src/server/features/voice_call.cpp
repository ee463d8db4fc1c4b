// The caller's audio is played only while an accepted call runs: a logged-in
// peer cannot make the host play sound by sending a format and frames on its
// own, and the playback ends with the call.
#include <algorithm>

#include "platform/linux/audio_sources.h"
#include "server/services/audio_service.h"
#include "server/features/voice_call.h"
#include "vexo_common/log.h"
#include "vexo_common/log_throttle.h"

namespace server::features {

jqb::Message new_voice_call_request(bool is_connect) {
  jqb::Message msg;
  auto* req = msg.mutable_voice_call_request();
  req->set_req_timestamp(std::max<std::int64_t>(0, vexo_common::system_clock()->unix_ms()));
  req->set_is_connect(is_connect);
  return msg;
}

vexo_common::Task<std::optional<bool>> VoiceCallFeature::on_message(jqb::Message& msg) {
  if (msg.has_misc() && msg.misc().has_audio_format()) {
    if (host_.peer_options().disable_audio) co_return true;
    if (!calling_) {
      NV_DEBUG(LOG_TARGET, "#{} audio format without a voice call dropped", host_.conn_id());
      co_return true;
    }
    audio_sender_ = media::audio_playback::start_audio_thread();
    (void)audio_sender_.send(msg.misc().audio_format());
    co_return true;
  }
  switch (msg.union_case()) {
    case jqb::Message::kAudioFrame:
      if (host_.peer_options().disable_audio) co_return true;
      if (calling_ && audio_sender_) {
        if (!audio_sender_.send(msg.audio_frame())) log_ignored("send failed because receiver is gone");
      } else {
        NV_WARN_THROTTLED(log_throttle_, LOG_TARGET, "Processing audio frame without the voice call audio sender.");
      }
      co_return true;
    case jqb::Message::kVoiceCallRequest: {
      const auto& req = msg.voice_call_request();
      if (req.is_connect()) {
        request_timestamp_ =
            req.req_timestamp() != 0 ? req.req_timestamp() : std::max<std::int64_t>(0, host_.clock().unix_ms());
        host_.send_to_cm(ipc::data::VoiceCallIncoming{});
      } else {
        close();
      }
      co_return true;
    }
    case jqb::Message::kVoiceCallResponse:
      co_return true;
    default:
      co_return std::nullopt;
  }
}

vexo_common::Task<std::optional<bool>> VoiceCallFeature::on_cm_data(const ipc::Data& data) {
  if (auto* vc = std::get_if<ipc::data::VoiceCallResponse>(&data)) {
    co_await answer(vc->value);
    co_return true;
  }
  if (std::holds_alternative<ipc::data::CloseVoiceCall>(data)) {
    NV_DEBUG(LOG_TARGET, "Close the voice call from the ipc.");
    close();
    co_await host_.send(new_voice_call_request(false));
    co_return true;
  }
  co_return std::nullopt;
}

void VoiceCallFeature::on_close() {
  if (calling_) close();
}

vexo_common::Task<void> VoiceCallFeature::answer(bool accepted) {
  const std::optional<std::int64_t> pending = std::exchange(request_timestamp_, std::nullopt);
  if (!pending) {
    NV_WARN(LOG_TARGET, "Possible a voice call attack.");
    co_return;
  }
  jqb::Message msg;
  auto* resp = msg.mutable_voice_call_response();
  resp->set_accepted(accepted);
  resp->set_req_timestamp(*pending);
  resp->set_ack_timestamp(std::max<std::int64_t>(0, host_.clock().unix_ms()));
  if (accepted) {
    audio_service::set_voice_call_input_device(platform::linux::get_pa_source(), false);
    host_.send_to_cm(ipc::data::StartVoiceCall{});
  } else {
    host_.send_to_cm(ipc::data::CloseVoiceCall{std::string()});
  }
  co_await host_.send(msg);
  calling_ = accepted;
  if (host_.conn_type() == ConnType::ViewCamera) {
    if (auto srv = host_.server().lock()) {
      std::unique_lock lk(srv->lock);
      srv->value.subscribe(audio_service::NAME, host_.handle(), host_.permissions().has(Permission::Audio) && !host_.peer_options().disable_audio && accepted);
    }
  }
}

void VoiceCallFeature::close() {
  audio_service::set_voice_call_input_device(std::nullopt, true);
  host_.send_to_cm(ipc::data::CloseVoiceCall{std::string()});
  calling_ = false;
  // The caller's voice stops with the call.
  audio_sender_ = media::audio_playback::AudioSender();
  if (host_.conn_type() == ConnType::ViewCamera) {
    if (auto srv = host_.server().lock()) {
      std::unique_lock lk(srv->lock);
      srv->value.subscribe(audio_service::NAME, host_.handle(), false);
    }
  }
}

}  // namespace server::features

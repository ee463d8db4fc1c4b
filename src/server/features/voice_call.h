// The voice call of a host connection: the call the peer asks for and the
// owner answers in the connection-manager window, and the caller's voice
// played here during the call.
#pragma once

#include <cstdint>
#include <optional>

#include "media/audio_playback.h"
#include "server/features/feature.h"
#include "vexo_common/log_throttle.h"

namespace server::features {

// The request to start (`is_connect`) or end a voice call, stamped with the
// wall-clock time in milliseconds.
jqb::Message new_voice_call_request(bool is_connect);

class VoiceCallFeature final : public ConnectionFeature {
 public:
  explicit VoiceCallFeature(FeatureHost& host) : host_(host) {}

  // The peer's audio format and frames, and its call requests.
  vexo_common::Task<std::optional<bool>> on_message(jqb::Message& msg) override;
  // The owner's answer (`VoiceCallResponse`) and the window's hang-up
  // (`CloseVoiceCall`, answered to the peer).
  vexo_common::Task<std::optional<bool>> on_cm_data(const ipc::Data& data) override;
  // A call still running ends with the connection.
  void on_close() override;

  // The owner's answer to the peer's pending request.
  vexo_common::Task<void> answer(bool accepted);
  // Ends a call: the input device goes back, playback stops.
  void close();
  bool calling() const { return calling_; }
  bool request_pending() const { return request_timestamp_.has_value(); }
  bool playing_peer_audio() const { return static_cast<bool>(audio_sender_); }

 private:
  FeatureHost& host_;
  std::optional<std::int64_t> request_timestamp_;  // of the request waiting for the owner
  bool calling_ = false;
  // Repeats of the warnings this peer's audio causes are held back here.
  vexo_common::log::Throttle log_throttle_;
  media::audio_playback::AudioSender audio_sender_;  // the caller's voice, during an accepted call
};

}  // namespace server::features

// The audio of a controlling session: the host's sound played here, and the
// local microphone sent to the host during an accepted voice call.
//
// The microphone goes through this process's shared audio capture
// (`media::audio_capture::SharedCapture`), which records the voice-call input
// from "_pa" and encodes it; a capture thread forwards its packets to the
// peer through the session's command channel. The voice-call input is
// process-wide: while one session's call runs, the capture records the
// microphone for every one of its receivers.
#pragma once

#include <memory>

#include "client/core/login_context.h"
#include "client/core/session.h"
#include "media/audio_capture.h"
#include "media/audio_playback.h"
#include "vexo_common/channel.h"
#include "vexo_common/thread.h"

namespace client::audio {

inline constexpr const char* LOG_TARGET = "libnorvalis::client";

// Closed, with the capture's frame channel, to end the capture thread.
using StopChannel = vexo_common::Channel<bool>;
using FrameChannel = vexo_common::Channel<media::audio_capture::Packet>;

class SessionAudio {
 public:
  SessionAudio() = default;
  ~SessionAudio();
  SessionAudio(const SessionAudio&) = delete;
  SessionAudio& operator=(const SessionAudio&) = delete;

  // The peer's sound: its format (re)starts the playback, packets follow.
  // Packets are dropped while the session's "disable-audio" toggle is on:
  // the host may still send some after the user muted it.
  void on_format(const jqb::AudioFormat& format);
  void on_frame(const jqb::AudioFrame& frame, const SharedLoginContext& lc);
  bool playing() const { return static_cast<bool>(playback_); }

  // Starts the microphone capture for an accepted call; nothing for the
  // session kinds without a call (file transfer, port forward, RDP,
  // terminal). False when nothing started.
  bool start_voice_call(ConnType kind, std::shared_ptr<CommandChannel> commands);
  // Ends the capture; nothing when none runs.
  void stop_voice_call();
  bool capturing() const { return static_cast<bool>(stop_); }

 private:
  media::audio_playback::AudioSender playback_;
  std::shared_ptr<StopChannel> stop_;
  std::shared_ptr<FrameChannel> frames_;
  // The call's capture thread: woken by closing its channels, then joined.
  vexo_common::Thread capture_;
};

// The capture thread's body: forwards the capture's format and packets to
// the peer until told to stop, then leaves the shared capture and clears
// the voice-call input.
void run_voice_call_capture(std::shared_ptr<StopChannel> stop, std::shared_ptr<FrameChannel> frames,
                            std::shared_ptr<CommandChannel> commands, std::int32_t conn_id);

}  // namespace client::audio

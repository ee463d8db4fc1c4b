/*
 * Plays the peer's sound through a playback thread started on first use, and feeds a voice call's
 * microphone packets to the peer. Starting a call registers a receiver with the shared capture
 * that fills a frame channel, and a capture thread moves those packets on to the session's command
 * channel. Closing both channels ends that thread, which leaves the shared capture itself before
 * it is joined.
 */
#include "client/features/audio_session.h"

#include <chrono>
#include <mutex>

#include "platform/linux/audio_sources.h"
#include "vexo_common/clock.h"
#include "vexo_common/log.h"

namespace client::audio {

SessionAudio::~SessionAudio() { stop_voice_call(); }

void SessionAudio::on_format(const jqb::AudioFormat& format) {
  if (!playback_) playback_ = media::audio_playback::start_audio_thread();
  (void)playback_.send(format);
}

void SessionAudio::on_frame(const jqb::AudioFrame& frame, const SharedLoginContext& lc) {
  // Read for each packet, so the toggle works in the middle of a stream; a muted session starts no
  // playback thread from here.
  if (lc->read([](const LoginContext& c) { return c.get_toggle_option("disable-audio"); })) return;
  if (!playback_) playback_ = media::audio_playback::start_audio_thread();
  (void)playback_.send(frame);
}

bool SessionAudio::start_voice_call(ConnType kind, std::shared_ptr<CommandChannel> commands) {
  if (kind == FILE_TRANSFER || kind == PORT_FORWARD || kind == RDP || kind == TERMINAL) return false;
  // The old call's thread is joined before the new input is set, because it clears the
  // process-wide input on its way out and would otherwise undo the next line.
  stop_voice_call();
  media::audio_capture::set_voice_call_input_device(platform::linux::get_pa_source(), false);
  auto stop = std::make_shared<StopChannel>();
  auto frames = std::make_shared<FrameChannel>();
  auto& capture = media::audio_capture::SharedCapture::instance();
  const std::int32_t id = capture.next_id();
  capture.join(id, [frames](media::audio_capture::Packet m) { (void)frames->send(std::move(m)); });
  capture_ = vexo_common::Thread("voice-capture", [stop, frames, commands = std::move(commands), id] {
    run_voice_call_capture(stop, frames, commands, id);
  });
  stop_ = std::move(stop);
  frames_ = std::move(frames);
  return true;
}

void SessionAudio::stop_voice_call() {
  if (auto stop = std::exchange(stop_, nullptr)) stop->close();
  // Wakes the capture thread, which waits for the next packet only; it then
  // leaves the shared capture, and the call has ended once it is joined.
  if (auto frames = std::exchange(frames_, nullptr)) frames->close();
  capture_.join();
  capture_ = vexo_common::Thread();
}

void run_voice_call_capture(std::shared_ptr<StopChannel> stop, std::shared_ptr<FrameChannel> frames,
                            std::shared_ptr<CommandChannel> commands, std::int32_t conn_id) {
  for (;;) {
    // Checked before each wait, so packets still queued when the call ends are left unsent.
    if (stop->try_receive() || stop->closed()) break;
    auto item = frames->receive_blocking();
    if (!item) break;  // closed: the call ended
    const jqb::Message& msg = **item;
    if (!msg.has_audio_frame() && !msg.has_misc()) continue;
    (void)commands->send(cmd::SendMessage{msg});
  }
  NV_DEBUG(LOG_TARGET, "Exit voice call audio service of client");
  media::audio_capture::SharedCapture::instance().leave(conn_id);
  media::audio_capture::set_voice_call_input_device(std::nullopt, true);
}

}  // namespace client::audio

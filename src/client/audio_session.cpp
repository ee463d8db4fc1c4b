#include "client/audio_session.h"

#include <sodium.h>

#include <chrono>
#include <mutex>

#include "platform/linux/audio_sources.h"
#include "server/audio_service.h"
#include "vexo_common/clock.h"
#include "vexo_common/log.h"

namespace client::audio {

server::ServerPtr CLIENT_SIDE_SERVER() {
  // Never destroyed: its worker may still be recording when the process
  // exits, and must not find the registry gone.
  static const server::ServerPtr* server = new server::ServerPtr([] {
    [[maybe_unused]] const int sodium_ready = sodium_init();
    auto s = server::Server::create_empty(static_cast<std::int32_t>(randombytes_random() % 1000 + 1000));
    std::unique_lock lk(s->lock);
    s->value.add_service(server::audio_service::new_service());
    return s;
  }());
  return *server;
}

SessionAudio::~SessionAudio() { stop_voice_call(); }

void SessionAudio::on_format(const jqb::AudioFormat& format) {
  if (!playback_) playback_ = media::audio_playback::start_audio_thread();
  (void)playback_.send(format);
}

void SessionAudio::on_frame(const jqb::AudioFrame& frame) {
  if (!playback_) playback_ = media::audio_playback::start_audio_thread();
  (void)playback_.send(frame);
}

bool SessionAudio::start_voice_call(ConnType kind, std::shared_ptr<CommandChannel> commands) {
  if (kind == FILE_TRANSFER || kind == PORT_FORWARD || kind == RDP || kind == TERMINAL) return false;
  stop_voice_call();
  server::audio_service::set_voice_call_input_device(platform::linux::get_pa_source(), false);
  auto stop = std::make_shared<StopChannel>();
  auto frames = std::make_shared<FrameChannel>();
  const server::ServerPtr srv = CLIENT_SIDE_SERVER();
  std::int32_t id = 0;
  {
    std::unique_lock lk(srv->lock);
    id = srv->value.next_connection_id();
    server::ConnHandle conn;
    conn.id = id;
    conn.tx = [frames](server::SharedMessage m) { (void)frames->send(std::move(m)); };
    conn.tx_video = conn.tx;
    srv->value.subscribe(server::audio_service::NAME, conn, true);
  }
  std::thread(run_voice_call_capture, stop, frames, std::move(commands), id).detach();
  stop_ = std::move(stop);
  frames_ = std::move(frames);
  return true;
}

void SessionAudio::stop_voice_call() {
  if (auto stop = std::exchange(stop_, nullptr)) stop->close();
  // Wakes the capture thread, which waits for the next packet only.
  if (auto frames = std::exchange(frames_, nullptr)) frames->close();
}

void run_voice_call_capture(std::shared_ptr<StopChannel> stop, std::shared_ptr<FrameChannel> frames,
                            std::shared_ptr<CommandChannel> commands, std::int32_t conn_id) {
  for (;;) {
    if (stop->try_receive() || stop->closed()) break;
    auto item = frames->receive_blocking();
    if (!item) break;  // closed: the call ended
    const jqb::Message& msg = **item;
    if (!msg.has_audio_frame() && !msg.has_misc()) continue;
    (void)commands->send(cmd::SendMessage{msg});
  }
  NV_DEBUG(LOG_TARGET, "Exit voice call audio service of client");
  {
    const server::ServerPtr srv = CLIENT_SIDE_SERVER();
    std::unique_lock lk(srv->lock);
    server::ConnHandle conn;
    conn.id = conn_id;
    srv->value.subscribe(server::audio_service::NAME, conn, false);
  }
  server::audio_service::set_voice_call_input_device(std::nullopt, true);
}

}  // namespace client::audio

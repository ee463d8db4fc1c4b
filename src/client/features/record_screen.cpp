#include "client/features/record_screen.h"

#include <mutex>

#include "media/recording_directory.h"
#include "vexo_common/log.h"

namespace client {

namespace {
constexpr const char* kRecordScreenTarget = "libnorvalis::client::io_loop";
}

void DisplayRecording::record_screen(bool start, const std::string& peer_id, std::size_t display, bool camera,
                                     std::shared_ptr<vexo_common::Clock> clock) {
  record_ = false;
  auto slot = std::make_shared<scrap::record::RecorderSlot>();
  if (start) {
    scrap::record::RecordingContext ctx;
    ctx.id = peer_id;
    ctx.directory = media::recording::recording_directory();
    ctx.display = static_cast<std::uint32_t>(display);
    ctx.server = false;
    ctx.camera = camera;
    if (clock) ctx.clock = std::move(clock);
    slot->recorder.emplace(std::move(ctx));
  }
  // Dropping the old slot's recorder finishes its file.
  slot_ = std::move(slot);
  record_ = start;
}

void DisplayRecording::write(const jqb::VideoFrame& frame, std::uint32_t width, std::uint32_t height) {
  if (!record_) return;
  std::lock_guard lk(slot_->mu);
  if (slot_->recorder) (void)slot_->recorder->write_frame(frame, width, height);
}

bool update_recording(const SharedLoginContext& lc, bool& recording, const RecordingAudience& audience) {
  const bool permitted = lc->read([](const LoginContext& c) { return c.record_permitted; });
  if (!permitted) lc->write([](LoginContext& c) { c.record = false; });
  const bool state = lc->read([](const LoginContext& c) { return c.record; }) && permitted;
  if (state == recording) return false;
  recording = state;
  NV_INFO(kRecordScreenTarget, "record screen start: {}", state);
  for (const auto& ch : audience.displays)
    if (ch) (void)ch->send({MediaMessage::Kind::RecordScreen, {}, state});
  if (audience.ui) audience.ui->push_event("record_status", {{"start", state ? "true" : "false"}});
  if (audience.loop) {
    jqb::Message msg;
    msg.mutable_misc()->set_client_record_status(state);
    (void)audience.loop->send(SessionCommand{cmd::SendMessage{std::move(msg)}});
  }
  return true;
}

}  // namespace client

#include "server/services/video_service_record.h"

#include "server_api/record_upload.h"
#include "vexo_common/config.h"

namespace server::video_service {

namespace {

std::size_t encoded_count(const jqb::VideoFrame& f) {
  switch (f.union_case()) {
    case jqb::VideoFrame::kVp9S: return static_cast<std::size_t>(f.vp9s().frames_size());
    case jqb::VideoFrame::kVp8S: return static_cast<std::size_t>(f.vp8s().frames_size());
    case jqb::VideoFrame::kAv1S: return static_cast<std::size_t>(f.av1s().frames_size());
    case jqb::VideoFrame::kH264S: return static_cast<std::size_t>(f.h264s().frames_size());
    case jqb::VideoFrame::kH265S: return static_cast<std::size_t>(f.h265s().frames_size());
    default: return 0;
  }
}

}  // namespace

RecorderHolder make_host_recorder(bool record_incoming, bool is_camera, std::size_t display,
                                  std::shared_ptr<vexo_common::Clock> clock) {
  auto holder = std::make_shared<scrap::record::RecorderSlot>();
  if (!record_incoming) return holder;
  scrap::record::RecordingContext ctx;
  ctx.id = vexo_common::config::Config::get_id();
  ctx.directory = recording_directory();
  ctx.display = static_cast<std::uint32_t>(display);
  ctx.server = true;
  ctx.camera = is_camera;
  if (clock) ctx.clock = clock;
  // The account's server mirrors the recording when the upload is on.
  if (server_api::record_upload::RECORDING_UPLOAD_ENABLED().get())
    ctx.notices = server_api::record_upload::start_recording_upload(clock ? clock : vexo_common::system_clock());
  holder->recorder.emplace(std::move(ctx));
  return holder;
}

void record_sent_frame(const RecorderHolder& holder, const jqb::VideoFrame& frame, std::uint32_t width,
                       std::uint32_t height) {
  if (!holder || encoded_count(frame) == 0) return;
  std::lock_guard lk(holder->mu);
  if (holder->recorder) (void)holder->recorder->write_frame(frame, width, height);
}

}  // namespace server::video_service

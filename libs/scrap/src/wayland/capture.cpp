/*
 * Turns the streams of the portal session into displays and reads their frames through PipeWire
 * recorders. The listing reuses the session held in the shared slot or requests one under its
 * lock, then briefly runs a recorder per stream to learn the real frame size. A listed display
 * later makes a recorder of its own, which the frame grabber polls.
 */
#include "scrap/wayland/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include "scrap/wayland/portal.h"
#include "scrap/wayland/session_info.h"
#include "vexo_common/log.h"

namespace scrap::wayland {

using vexo_common::Err;

Result<std::unique_ptr<Capturer>> WaylandDisplay::open_capturer() const {
  // The recorder takes a copy with its own descriptor; this display keeps its own.
  auto recorder = PipeWireRecorder::create(c_.clone());
  if (!recorder) return map_capture_error(recorder.err());
  return std::unique_ptr<Capturer>(std::make_unique<WaylandFrameCapturer>(std::move(recorder.value())));
}

Result<PixelBuffer> WaylandFrameCapturer::frame(std::chrono::nanoseconds timeout) {
  // Whole milliseconds, rounded down: 16666667 ns becomes 16, and a zero or negative timeout
  // becomes 0.
  const auto ms = timeout.count() <= 0 ? 0 : uint64_t(timeout.count()) / 1000000;
  auto captured = recorder_->capture(ms);
  if (!captured) return map_capture_error(captured.err());
  const auto* f = std::get_if<Frame>(&captured.value());
  // A zero height also stops here because the stride below divides by it.
  if (!f || f->height == 0) return would_block();
  PixelBuffer b;
  b.data = f->data;
  b.size = f->size;
  b.width = static_cast<uint32_t>(f->width);
  b.height = static_cast<uint32_t>(f->height);
  // The stride comes from the buffer size: 8294400 bytes over 1080 rows give 7680 bytes a row.
  b.strides = {f->size / f->height};
  b.pixfmt = f->layout == PixelLayout::Rgbx ? Pixfmt::RGBA : Pixfmt::BGRA;
  return b;
}

Result<std::vector<CaptureDisplay>> get_capturables() {
  auto& slot = RDP_SESSION_INFO();
  std::lock_guard lock(slot.mu);
  if (!slot.info || !slot.info->session) {
    auto session = portal::request_portal_session(false);
    if (!session) return map_capture_error(session.err());
    slot.info = RdpSessionInfo{std::move(session.value()), std::nullopt};
  }
  const auto& session = slot.info->session;
  std::vector<CaptureDisplay> out;
  for (const auto& stream : session->streams) {
    PipewireCapturable c;
    c.session = session;
    // Each display gets its own close-on-exec duplicate, or -1 when the session has no descriptor.
    c.fd = session->fd >= 0 ? ::fcntl(session->fd, F_DUPFD_CLOEXEC, 0) : -1;
    c.path = stream.path;
    c.source_type = stream.source_type;
    c.stream_width = stream.size.first;
    c.stream_height = stream.size.second;
    c.capture_width = c.stream_width;
    c.capture_height = c.stream_height;
    c.x = stream.position.first;
    c.y = stream.position.second;
    // The frames' real size: the portal's may be a logical one.
    if (auto probe = PipeWireRecorder::create(c.clone())) {
      // Without a sample the portal's size stays and size_from_caps is not set.
      if (auto size = probe.value()->sample_size(300)) {
        c.capture_width = size->first;
        c.capture_height = size->second;
        c.size_from_caps = true;
      }
    }
    slot.info->resolution = std::make_pair(static_cast<int32_t>(c.capture_width), static_cast<int32_t>(c.capture_height));
    out.emplace_back(std::make_unique<WaylandDisplay>(std::move(c)));
  }
  return out;
}

}  // namespace scrap::wayland

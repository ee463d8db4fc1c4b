// The Wayland capture backend: every stream of the screen-cast portal session
// is a display, and its frames come from a PipeWire recorder. The portal
// session is opened by the first listing and kept in RDP_SESSION_INFO for the
// life of the process (or until the portal session is reset).
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "scrap/common/capture.h"
#include "scrap/wayland/pipewire.h"

namespace scrap::wayland {

// One portal stream as a capturable display.
class WaylandDisplay : public DisplayBackend {
 public:
  explicit WaylandDisplay(PipewireCapturable c) : c_(std::move(c)) {}
  std::int32_t x() const override { return c_.x; }
  std::int32_t y() const override { return c_.y; }
  std::uint32_t width() const override { return static_cast<std::uint32_t>(c_.capture_width); }
  std::uint32_t height() const override { return static_cast<std::uint32_t>(c_.capture_height); }
  std::string name() const override { return {}; }
  bool is_primary() const override { return c_.primary; }
  Pixfmt pixfmt() const override { return Pixfmt::BGRA; }
  // The portal announces the stream in the compositor's logical size.
  std::uint32_t logical_width() const override {
    return c_.stream_width > 0 && c_.stream_width <= 0xFFFFFFFF ? static_cast<std::uint32_t>(c_.stream_width) : 0;
  }
  Result<std::unique_ptr<Capturer>> open_capturer() const override;

  PipewireCapturable& capturable() { return c_; }
  const PipewireCapturable& capturable() const { return c_; }

 private:
  PipewireCapturable c_;
};

// The frame grabber of one stream: the recorder's frames as pixel buffers,
// nothing new as WouldBlock, failures through map_capture_error.
class WaylandFrameCapturer : public Capturer {
 public:
  explicit WaylandFrameCapturer(std::unique_ptr<PipeWireRecorder> recorder) : recorder_(std::move(recorder)) {}
  Result<PixelBuffer> frame(std::chrono::nanoseconds timeout) override;

 private:
  std::unique_ptr<PipeWireRecorder> recorder_;
};

// The streams of the portal session (opened now when none is held), each
// with the size its first frame has when one comes within 300 ms.
Result<std::vector<CaptureDisplay>> get_capturables();

}  // namespace scrap::wayland

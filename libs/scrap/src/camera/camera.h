// Camera capture: the host's camera presented as a display record (so that
// a camera-view session announces it like a monitor), opened for the video
// service, and its frames turned into RGBA for the encoder.
//
// One camera is offered: number 0 when the system has it, else the first one
// listed. The cameras are reached through a `CameraBackend` (Video4Linux2 in
// v4l2.cpp); tests run the same backend against a fake device.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "message.pb.h"
#include "scrap/common/capture.h"
#include "vexo_common/result.h"

namespace scrap::camera {

using vexo_common::Result;
using vexo_common::Status;

// A camera as the backend names it: the N of the device node videoN, or a
// text. As text a number is written in decimal.
struct CameraIndex {
  std::variant<std::uint32_t, std::string> v;
  std::string text() const;
  bool operator==(const CameraIndex&) const = default;
};

struct CameraInfo {
  std::string name;
  CameraIndex index;
};

// Source frame formats. Grey is never asked for, but decoded when it comes.
enum class FrameFormat { MJPEG, YUYV, NV12, GRAY, RAWRGB };
const char* frame_format_name(FrameFormat f);

struct CameraFrame {
  std::vector<std::uint8_t> bytes;
  FrameFormat format = FrameFormat::YUYV;
  std::uint32_t width = 0, height = 0;
};

// An opened camera.
class Camera {
 public:
  virtual ~Camera() = default;
  virtual jqb::Resolution resolution() const = 0;
  virtual bool is_stream_open() const = 0;
  virtual Status open_stream() = 0;
  virtual Result<CameraFrame> frame() = 0;
  // Always succeeds, also without an open stream.
  virtual void stop_stream() = 0;
};

class CameraBackend {
 public:
  virtual ~CameraBackend() = default;
  // In the backend's order.
  virtual Result<std::vector<CameraInfo>> query() = 0;
  // Opened with the accepted formats (MJPEG, YUYV, NV12, raw RGB, in that
  // order) at the camera's current resolution.
  virtual Result<std::unique_ptr<Camera>> open(const CameraIndex& index) = 0;
};

// Video4Linux2 over the device nodes of `dev_dir`.
std::unique_ptr<CameraBackend> new_v4l2_backend(std::string dev_dir = "/dev");

// The process's backend (Video4Linux2 on /dev).
CameraBackend& camera_backend();

// "create camera" + index + " error: " + the backend's text.
Result<std::unique_ptr<Camera>> create_camera(const CameraIndex& index, CameraBackend& backend = camera_backend());

// Rebuilds the camera list (one record) and returns a copy of it.
Result<std::vector<jqb::DisplayInfo>> query_camera_displays(CameraBackend& backend = camera_backend());
// The current camera list (possibly empty).
std::vector<jqb::DisplayInfo> camera_displays();
// The camera behind the record at `position` of the list: the number the
// list's query opened (0, or the first listed camera's), which need not be
// the position itself.
std::optional<CameraIndex> camera_index_at(std::size_t position);
Result<jqb::Resolution> get_camera_resolution(std::uint32_t index, CameraBackend& backend = camera_backend());

// One source frame to RGBA. A frame must fill its reported size exactly (a
// trailing incomplete RGB group aside): a short, padded or other-sized frame
// is an error, as is one of no pixels; the error text is the decoder's.
Result<std::vector<std::uint8_t>> decode_to_rgba(FrameFormat format, std::span<const std::uint8_t> bytes,
                                                std::uint32_t width, std::uint32_t height);
// The same into `out` (resized; its storage reused).
Status decode_to_rgba(FrameFormat format, std::span<const std::uint8_t> bytes, std::uint32_t width,
                      std::uint32_t height, std::vector<std::uint8_t>& out);

// The frame grabber of one open camera for the video service.
class CameraCapturer final : public Capturer {
 public:
  explicit CameraCapturer(std::unique_ptr<Camera> camera) : camera_(std::move(camera)) {}
  ~CameraCapturer() override;
  // The time-out is ignored. WouldBlock: the frame did not change.
  Result<PixelBuffer> frame(std::chrono::nanoseconds timeout) override;

 private:
  std::unique_ptr<Camera> camera_;
  std::vector<std::uint8_t> current_;
  std::vector<std::uint8_t> saved_;
};

}  // namespace scrap::camera

// One PipeWire screen-cast stream read through GStreamer: `pipewiresrc` on
// the portal's remote descriptor, `videoconvert`, and an application sink
// that keeps only the newest frame. When the system-memory pipeline is
// refused, a linear DMA-BUF pipeline is tried and its buffers are read
// through a CPU mapping. Frames are 4 bytes per pixel, rows tightly packed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vexo_common/result.h"

typedef struct _GstElement GstElement;
typedef struct _GstSample GstSample;
typedef struct _GstStructure GstStructure;

namespace scrap::wayland::portal {
struct PortalSession;
}

namespace scrap::wayland {

using vexo_common::Result;

// One portal stream as a capturable screen.
struct PipewireCapturable {
  std::shared_ptr<portal::PortalSession> session;  // keeps the portal session open
  int fd = -1;                                      // own duplicate of the PipeWire remote
  uint64_t path = 0;                                // node id
  uint64_t source_type = 0;
  int64_t stream_width = 0, stream_height = 0;   // as the portal announced
  int64_t capture_width = 0, capture_height = 0;  // as the frames arrive
  int32_t x = 0, y = 0;
  bool primary = false;         // first of the ordered list
  bool size_from_caps = false;  // capture size read from the first frame

  PipewireCapturable() = default;
  PipewireCapturable(PipewireCapturable&& o) noexcept;
  PipewireCapturable& operator=(PipewireCapturable&& o) noexcept;
  PipewireCapturable(const PipewireCapturable&) = delete;
  ~PipewireCapturable();
  // A copy with its own descriptor (-1 when duplicating fails).
  PipewireCapturable clone() const;
};

enum class PixelLayout { Rgbx, Bgrx };

// One capture: a frame borrowed from the recorder (valid until the next
// capture) or nothing new.
struct Frame {
  PixelLayout layout = PixelLayout::Bgrx;
  size_t width = 0, height = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
};
struct NoFrame {};
using CapturedFrame = std::variant<Frame, NoFrame>;

// The unchanged-frame test: true when `next` equals `previous`; otherwise
// `previous` becomes a copy of `next`.
bool would_block_if_equal(std::vector<uint8_t>& previous, const uint8_t* next, size_t size);

// The crop rectangle of a buffer, inside a frame of width x height, without
// any sum wrapping around; nothing when it does not fit.
struct Crop {
  uint32_t x = 0, y = 0, width = 0, height = 0;
};
bool crop_fits(const Crop& crop, uint64_t width, uint64_t height);

class PipeWireRecorder {
 public:
  // Takes the capturable over: its descriptor is closed and its session
  // share released whatever the outcome.
  static Result<std::unique_ptr<PipeWireRecorder>> create(PipewireCapturable capturable);
  ~PipeWireRecorder();
  PipeWireRecorder(const PipeWireRecorder&) = delete;
  PipeWireRecorder& operator=(const PipeWireRecorder&) = delete;

  // Waits at most `timeout_ms` for a sample (UINT64_MAX: no limit).
  Result<CapturedFrame> capture(uint64_t timeout_ms);

  // The caps size of the next sample, waiting at most `timeout_ms`; nothing
  // when no sample came or its caps carry no integer size. The sample is not
  // delivered as a frame.
  std::optional<std::pair<int, int>> sample_size(uint64_t timeout_ms);

  // The caps format of the last system-memory frame ("BGRx", "RGBx").
  const std::string& format() const { return format_; }

 private:
  PipeWireRecorder();
  Result<CapturedFrame> capture_system_memory(GstStructure* caps, GstSample* sample, int width, int height);
  Result<CapturedFrame> capture_dmabuf(GstStructure* caps, GstSample* sample, int width, int height);
  void release_held();

  GstElement* pipeline_ = nullptr;
  GstElement* sink_ = nullptr;
  int fd_number_ = -1;  // the descriptor the pipeline was built with, for log lines
  struct Held;  // the last accepted system-memory buffer, mapped for reading
  std::unique_ptr<Held> held_;
  std::vector<uint8_t> crop_bytes_;
  std::vector<uint8_t> previous_;
  std::vector<uint8_t> dmabuf_bytes_;
  std::string format_;
  size_t width_ = 0, height_ = 0;
  bool cropped_ = false;
};

// Creates one GStreamer element or fails with the stage text of a missing
// plugin.
Result<GstElement*> make_element(const char* factory);

}  // namespace scrap::wayland

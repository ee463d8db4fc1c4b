#include "pipewire.h"

#include <fcntl.h>
#include <gst/gst.h>
#include <gst/allocators/gstdmabuf.h>
#include <gst/app/gstappsink.h>
#include <gst/video/video.h>
#include <linux/dma-buf.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include "server_process.h"
#include "stage_text.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/clock.h"

namespace scrap::wayland {

namespace {

constexpr const char* kPipewireTarget = "scrap::wayland::pipewire";

using vexo_common::Err;


void stop_pipeline(GstElement* pipeline) {
  if (gst_element_set_state(pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
    NV_WARN(kPipewireTarget, "Failed to stop GStreamer pipeline: state change to NULL failed.");
  }
  gst_element_get_state(pipeline, nullptr, nullptr, 2 * GST_SECOND);
}

bool pipewire_accepted(GstStateChangeReturn r) {
  return r == GST_STATE_CHANGE_SUCCESS || r == GST_STATE_CHANGE_ASYNC || r == GST_STATE_CHANGE_NO_PREROLL;
}

void set_source_props(GstElement* src, int fd, uint64_t path, bool always_copy) {
  g_object_set(src, "fd", fd, "path", std::to_string(path).c_str(), "keepalive-time", 1000, nullptr);
  if (always_copy) g_object_set(src, "always-copy", TRUE, nullptr);
}

struct Built {
  GstElement* pipeline = nullptr;
  GstElement* sink = nullptr;
};

// Builds "pipewiresrc [! videoconvert] ! appsink" with the sink's caps.
Result<Built> build_pipeline(int fd, uint64_t path, bool dmabuf) {
  GstElement* pipeline = gst_pipeline_new(nullptr);
  gst_pipeline_use_clock(GST_PIPELINE(pipeline), nullptr);
  auto fail = [&](Err err) -> Result<Built> {
    gst_object_unref(pipeline);
    return err;
  };
  auto src = make_element("pipewiresrc");
  if (!src) return fail(src.err());
  gst_bin_add(GST_BIN(pipeline), *src);
  set_source_props(*src, fd, path, !dmabuf);
  GstElement* convert = nullptr;
  if (!dmabuf) {
    auto c = make_element("videoconvert");
    if (!c) return fail(c.err());
    convert = *c;
    gst_bin_add(GST_BIN(pipeline), convert);
  }
  auto sink = make_element("appsink");
  if (!sink) return fail(sink.err());
  gst_bin_add(GST_BIN(pipeline), *sink);
  if (!GST_IS_APP_SINK(*sink)) return fail(Err("Sink element is expected to be an appsink!"));
  g_object_set(*sink, "drop", TRUE, "max-buffers", 1u, nullptr);
  const bool linked = convert ? gst_element_link_many(*src, convert, *sink, nullptr) : gst_element_link(*src, *sink);
  if (!linked) return fail(Err("Failed to link elements"));
  GstCaps* caps = nullptr;
  if (dmabuf) {
    caps = gst_caps_from_string("video/x-raw(memory:DMABuf),format=DMA_DRM,drm-format={XR24,XB24}");
    if (!caps) return fail(Err("Invalid DMA-BUF caps"));
  } else {
    caps = gst_caps_new_empty();
    gst_caps_append_structure(caps, gst_structure_new("video/x-raw", "format", G_TYPE_STRING, "BGRx", nullptr));
    gst_caps_append_structure(caps, gst_structure_new("video/x-raw", "format", G_TYPE_STRING, "RGBx", nullptr));
  }
  gst_app_sink_set_caps(GST_APP_SINK(*sink), caps);
  gst_caps_unref(caps);
  return Built{pipeline, *sink};
}

// Copies a whole width x height frame out of a DMA-BUF through a CPU
// mapping; nothing when the frame does not fit the memory.
Result<bool> copy_dmabuf_frame(GstBuffer* buffer, size_t width, size_t height, std::vector<uint8_t>& out) {
  const guint memories = gst_buffer_n_memory(buffer);
  if (memories != 1) return Err("DMA-BUF with " + std::to_string(memories) + " memories");
  GstMemory* mem = gst_buffer_peek_memory(buffer, 0);
  if (!gst_is_dmabuf_memory(mem)) return Err("Buffer memory is not DMA-BUF");
  const int fd = gst_dmabuf_memory_get_fd(mem);
  if (fd < 0) return Err("DMA-BUF memory has no fd");
  uint64_t stride = width * 4, offset = 0;
  if (GstVideoMeta* meta = gst_buffer_get_video_meta(buffer)) {
    offset = meta->offset[0];
    stride = meta->stride[0] < 0 ? 0 : static_cast<uint64_t>(meta->stride[0]);
  }
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end <= 0) return Err(vexo_common::ErrorKind::Other, std::string("DMA-BUF size: ") + std::strerror(errno), errno);
  const uint64_t size = static_cast<uint64_t>(end);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return Err(vexo_common::ErrorKind::Other, std::string("mmap: ") + std::strerror(errno), errno);
  auto sync = [&](uint64_t flags) {
    dma_buf_sync s{flags};
    int r;
    do {
      r = ::ioctl(fd, DMA_BUF_IOCTL_SYNC, &s);
    } while (r != 0 && (errno == EINTR || errno == EAGAIN));
    return r == 0 ? 0 : errno;
  };
  if (int e = sync(DMA_BUF_SYNC_READ | DMA_BUF_SYNC_START)) {
    ::munmap(map, size);
    return Err(vexo_common::ErrorKind::Other, std::string("DMA-BUF sync: ") + std::strerror(e), e);
  }
  gsize mem_offset = 0;
  gst_memory_get_sizes(mem, &mem_offset, nullptr);
  offset += mem_offset;
  const uint64_t row = static_cast<uint64_t>(width) * 4;
  const uint64_t rows_before_last = height == 0 ? 0 : height - 1;
  bool fits = stride >= row;
  uint64_t last_end = 0;
  if (fits) {
    fits = !__builtin_mul_overflow(rows_before_last, stride, &last_end) &&
           !__builtin_add_overflow(last_end, offset, &last_end) && !__builtin_add_overflow(last_end, row, &last_end) &&
           last_end <= size;
  }
  Result<bool> result = false;
  if (!fits) {
    NV_TRACE(kPipewireTarget, "DMA-BUF frame of {}x{} at offset {} and stride {} does not fit {} bytes, dropping it!", width,
             height, offset, stride, size);
  } else {
    out.clear();
    out.reserve(row * height);
    const auto* base = static_cast<const uint8_t*>(map);
    for (size_t r = 0; r < height; ++r) {
      const uint8_t* p = base + offset + r * stride;
      out.insert(out.end(), p, p + row);
    }
    result = true;
  }
  if (int e = sync(DMA_BUF_SYNC_READ | DMA_BUF_SYNC_END)) {
    result = Err(vexo_common::ErrorKind::Other, std::string("DMA-BUF sync: ") + std::strerror(e), e);
  }
  if (::munmap(map, size) != 0) {
    static vexo_common::config::LogThrottle throttle(std::chrono::seconds(60));
    auto [emit, n] = throttle.tick();
    if (emit) {
      NV_WARN(kPipewireTarget, "{}",
              vexo_common::config::with_repeat_count(
                  std::string("[gstreamer] Failed to unmap DMA-BUF frame: ") + std::strerror(errno), n));
    }
  }
  return result;
}

// The crop rectangle of a buffer when it actually crops the frame.
std::optional<Crop> crop_of(GstBuffer* buffer, uint64_t width, uint64_t height) {
  GstVideoCropMeta* meta = gst_buffer_get_video_crop_meta(buffer);
  if (!meta) return std::nullopt;
  if (meta->x == 0 && meta->y == 0 && meta->width == width && meta->height == height) return std::nullopt;
  return Crop{meta->x, meta->y, meta->width, meta->height};
}

void copy_crop(const uint8_t* src, size_t width, const Crop& c, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(static_cast<size_t>(c.width) * 4 * c.height);
  for (size_t r = c.y; r < static_cast<size_t>(c.y) + c.height; ++r) {
    const uint8_t* p = src + (width * r + c.x) * 4;
    out.insert(out.end(), p, p + static_cast<size_t>(c.width) * 4);
  }
}

}  // namespace

struct PipeWireRecorder::Held {
  GstBuffer* buffer = nullptr;
  GstMapInfo map{};
  ~Held() {
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);
  }
};

bool crop_fits(const Crop& c, uint64_t width, uint64_t height) {
  // In 64 bits the sums of two 32-bit values cannot wrap.
  return static_cast<uint64_t>(c.x) + c.width <= width && static_cast<uint64_t>(c.y) + c.height <= height;
}

bool would_block_if_equal(std::vector<uint8_t>& previous, const uint8_t* next, size_t size) {
  if (previous.size() == size && (size == 0 || std::memcmp(previous.data(), next, size) == 0)) return true;
  previous.assign(next, next + size);
  return false;
}

Result<GstElement*> make_element(const char* factory) {
  GstElement* e = gst_element_factory_make(factory, nullptr);
  if (!e) {
    NV_ERROR(kPipewireTarget, "Failed to create GStreamer element {}: no such element factory", factory);
    return stage_error(wl_stage_text("gst-plugin", "unavailable", factory));
  }
  return e;
}

PipewireCapturable::PipewireCapturable(PipewireCapturable&& o) noexcept { *this = std::move(o); }
PipewireCapturable& PipewireCapturable::operator=(PipewireCapturable&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    session = std::move(o.session);
    fd = std::exchange(o.fd, -1);
    path = o.path;
    source_type = o.source_type;
    stream_width = o.stream_width;
    stream_height = o.stream_height;
    capture_width = o.capture_width;
    capture_height = o.capture_height;
    x = o.x;
    y = o.y;
    primary = o.primary;
    size_from_caps = o.size_from_caps;
  }
  return *this;
}
PipewireCapturable::~PipewireCapturable() {
  if (fd >= 0) ::close(fd);
}
PipewireCapturable PipewireCapturable::clone() const {
  PipewireCapturable c;
  c.session = session;
  c.fd = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  c.path = path;
  c.source_type = source_type;
  c.stream_width = stream_width;
  c.stream_height = stream_height;
  c.capture_width = capture_width;
  c.capture_height = capture_height;
  c.x = x;
  c.y = y;
  c.primary = primary;
  c.size_from_caps = size_from_caps;
  return c;
}

Result<std::unique_ptr<PipeWireRecorder>> PipeWireRecorder::create(PipewireCapturable capturable) {
  // The descriptor is given to the source element, which does not take it
  // over; the capturable closes it when it goes at the end of this call.
  const int fd = capturable.fd;
  auto built = build_pipeline(fd, capturable.path, false);
  if (!built) return built.err();
  NV_DEBUG(kPipewireTarget, "[gstreamer] Setting pipeline {} to PLAYING state...", fd);
  GstStateChangeReturn r = gst_element_set_state(built->pipeline, GST_STATE_PLAYING);
  if (!pipewire_accepted(r)) {
    NV_WARN(kPipewireTarget, "[gstreamer] System-memory pipeline {} failed (state change failed), retrying with linear DMA-BUF",
            fd);
    if (gst_element_set_state(built->pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
      NV_WARN(kPipewireTarget, "[gstreamer] Failed to stop pipeline: state change to NULL failed");
    }
    gst_object_unref(built->pipeline);
    built = build_pipeline(fd, capturable.path, true);
    if (!built) return built.err();
    NV_DEBUG(kPipewireTarget, "[gstreamer] Setting DMA-BUF pipeline {} to PLAYING state...", fd);
    if (!pipewire_accepted(gst_element_set_state(built->pipeline, GST_STATE_PLAYING))) {
      if (gst_element_set_state(built->pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
        NV_WARN(kPipewireTarget, "[gstreamer] Failed to stop DMA-BUF pipeline: state change to NULL failed");
      }
      gst_object_unref(built->pipeline);
      return Err("Element failed to change its state");
    }
  }
  if (is_server_process_running()) {
    GstState current = GST_STATE_VOID_PENDING, pending = GST_STATE_VOID_PENDING;
    r = gst_element_get_state(built->pipeline, &current, &pending, 2 * GST_SECOND);
    if (current == GST_STATE_PLAYING && pipewire_accepted(r)) {
      NV_DEBUG(kPipewireTarget, "[gstreamer] Pipeline {} state confirmed as PLAYING.", fd);
    } else {
      NV_WARN(kPipewireTarget, "[gstreamer] Pipeline {} state change incomplete: result={}, state={}, pending={}", fd,
              gst_element_state_change_return_get_name(r), gst_element_state_get_name(current),
              gst_element_state_get_name(pending));
    }
    vexo_common::system_clock()->sleep_for(std::chrono::milliseconds(150));
  }
  std::unique_ptr<PipeWireRecorder> rec(new PipeWireRecorder());
  rec->pipeline_ = built->pipeline;
  rec->sink_ = built->sink;
  rec->fd_number_ = fd;
  return rec;
}

PipeWireRecorder::PipeWireRecorder() = default;

PipeWireRecorder::~PipeWireRecorder() {
  if (pipeline_) stop_pipeline(pipeline_);
  release_held();
  if (pipeline_) gst_object_unref(pipeline_);
}

void PipeWireRecorder::release_held() { held_.reset(); }

Result<CapturedFrame> PipeWireRecorder::capture(uint64_t timeout_ms) {
  uint64_t ns = 0;
  const GstClockTime timeout =
      __builtin_mul_overflow(timeout_ms, uint64_t{1000000}, &ns) || ns == GST_CLOCK_TIME_NONE ? GST_CLOCK_TIME_NONE : ns;
  GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), timeout);
  if (!sample) return CapturedFrame{NoFrame{}};
  struct SampleGuard {
    GstSample* s;
    ~SampleGuard() { gst_sample_unref(s); }
  } guard{sample};
  GstCaps* caps = gst_sample_get_caps(sample);
  if (!caps) return Err("Failed get caps");
  GstStructure* st = gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
  if (!st) return Err("Failed to get structure");
  GstCapsFeatures* features = gst_caps_get_features(caps, 0);
  const bool dmabuf = features && gst_caps_features_contains(features, GST_CAPS_FEATURE_MEMORY_DMABUF);
  int width = 0, height = 0;
  if (!gst_structure_get_int(st, "width", &width)) return Err("GStreamerError(\"field width missing\")");
  if (!gst_structure_get_int(st, "height", &height)) return Err("GStreamerError(\"field height missing\")");
  if (width < 0 || height < 0) return Err("GStreamerError(\"negative frame size\")");
  if (dmabuf) return capture_dmabuf(st, sample, width, height);
  return capture_system_memory(st, sample, width, height);
}

std::optional<std::pair<int, int>> PipeWireRecorder::sample_size(uint64_t timeout_ms) {
  uint64_t ns = 0;
  const GstClockTime timeout =
      __builtin_mul_overflow(timeout_ms, uint64_t{1000000}, &ns) || ns == GST_CLOCK_TIME_NONE ? GST_CLOCK_TIME_NONE : ns;
  GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), timeout);
  if (!sample) return std::nullopt;
  std::optional<std::pair<int, int>> size;
  GstCaps* caps = gst_sample_get_caps(sample);
  GstStructure* st = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
  int w = 0, h = 0;
  if (st && gst_structure_get_int(st, "width", &w) && gst_structure_get_int(st, "height", &h)) size = {w, h};
  gst_sample_unref(sample);
  return size;
}

Result<CapturedFrame> PipeWireRecorder::capture_system_memory(GstStructure* st, GstSample* sample, int w, int h) {
  if (!gst_structure_has_field(st, "format") || gst_structure_get_field_type(st, "format") != G_TYPE_STRING) {
    return Err("GStreamerError(\"field format missing or not a text\")");
  }
  const gchar* format = gst_structure_get_string(st, "format");
  if (!format) return Err("Failed to get pixel format");
  format_ = format;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (!buffer) return Err("Failed to get owned buffer.");
  const auto width = static_cast<uint64_t>(w), height = static_cast<uint64_t>(h);
  const auto crop = crop_of(buffer, width, height);
  if (crop && !crop_fits(*crop, width, height)) return CapturedFrame{NoFrame{}};
  GstMapInfo map{};
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return Err("Failed to map buffer.");
  if (would_block_if_equal(previous_, map.data, map.size)) {
    gst_buffer_unmap(buffer, &map);
    return CapturedFrame{NoFrame{}};
  }
  if (map.size != width * height * 4) {
    NV_TRACE(kPipewireTarget, "Size of mapped buffer: {} does NOT match size of capturable {}x{}@BGRx, dropping it!", map.size,
             width, height);
    gst_buffer_unmap(buffer, &map);
  } else {
    if (crop) {
      copy_crop(map.data, width, *crop, crop_bytes_);
      width_ = crop->width;
      height_ = crop->height;
    } else {
      width_ = width;
      height_ = height;
    }
    release_held();
    held_ = std::make_unique<Held>();
    held_->buffer = gst_buffer_ref(buffer);
    held_->map = map;
    cropped_ = crop.has_value();
  }
  if (!held_) return Err("No buffer available!");
  PixelLayout layout;
  if (format_ == "BGRx") layout = PixelLayout::Bgrx;
  else if (format_ == "RGBx") layout = PixelLayout::Rgbx;
  else return Err("Unreachable! Unknown pix_fmt, " + format_);
  if (cropped_) return CapturedFrame{Frame{layout, width_, height_, crop_bytes_.data(), crop_bytes_.size()}};
  return CapturedFrame{Frame{layout, width_, height_, held_->map.data, held_->map.size}};
}

Result<CapturedFrame> PipeWireRecorder::capture_dmabuf(GstStructure* st, GstSample* sample, int w, int h) {
  if (!gst_structure_has_field(st, "drm-format") || gst_structure_get_field_type(st, "drm-format") != G_TYPE_STRING) {
    return Err("GStreamerError(\"field drm-format missing or not a text\")");
  }
  const gchar* drm = gst_structure_get_string(st, "drm-format");
  PixelLayout layout;
  if (drm && std::string(drm) == "XR24") {
    layout = PixelLayout::Bgrx;
  } else if (drm && std::string(drm) == "XB24") {
    layout = PixelLayout::Rgbx;
  } else {
    return Err(std::string("Unsupported DMA-BUF format ") + (drm ? "Some(\"" + std::string(drm) + "\")" : "None"));
  }
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (!buffer) return Err("Failed to get owned buffer.");
  const auto width = static_cast<uint64_t>(w), height = static_cast<uint64_t>(h);
  const auto crop = crop_of(buffer, width, height);
  if (crop && !crop_fits(*crop, width, height)) {
    NV_TRACE(kPipewireTarget, "DMA-BUF crop ({}, {}, {}, {}) does not fit {}x{}, dropping it!", crop->x, crop->y, crop->width,
             crop->height, width, height);
    return CapturedFrame{NoFrame{}};
  }
  auto copied = copy_dmabuf_frame(buffer, width, height, dmabuf_bytes_);
  if (!copied) return copied.err();
  if (!*copied) return CapturedFrame{NoFrame{}};
  if (would_block_if_equal(previous_, dmabuf_bytes_.data(), dmabuf_bytes_.size())) return CapturedFrame{NoFrame{}};
  if (crop) {
    copy_crop(dmabuf_bytes_.data(), width, *crop, crop_bytes_);
    return CapturedFrame{Frame{layout, crop->width, crop->height, crop_bytes_.data(), crop_bytes_.size()}};
  }
  return CapturedFrame{Frame{layout, width, height, dmabuf_bytes_.data(), dmabuf_bytes_.size()}};
}

}  // namespace scrap::wayland

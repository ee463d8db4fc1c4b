#include "scrap/camera/camera.h"

#include <csetjmp>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>
#include <jpeglib.h>

namespace scrap::camera {

using vexo_common::Err;
using vexo_common::ErrorKind;

std::string CameraIndex::text() const {
  if (const auto* n = std::get_if<std::uint32_t>(&v)) return std::to_string(*n);
  return std::get<std::string>(v);
}

const char* frame_format_name(FrameFormat f) {
  switch (f) {
    case FrameFormat::MJPEG: return "MJPEG";
    case FrameFormat::YUYV: return "YUYV";
    case FrameFormat::NV12: return "NV12";
    case FrameFormat::GRAY: return "GRAY";
    case FrameFormat::RAWRGB: return "RAWRGB";
  }
  return "?";
}

CameraBackend& camera_backend() {
  static std::unique_ptr<CameraBackend> b = new_v4l2_backend();
  return *b;
}

Result<std::unique_ptr<Camera>> create_camera(const CameraIndex& index, CameraBackend& backend) {
  auto c = backend.open(index);
  if (!c) return Err(fmt::format("create camera{} error: {}", index.text(), c.error()));
  return std::move(c.value());
}

namespace {
struct CameraDisplays {
  std::mutex mutex;
  std::vector<jqb::DisplayInfo> list;
  std::vector<CameraIndex> indices;  // beside `list`
};
CameraDisplays& CAMERA_DISPLAYS() {
  static CameraDisplays* d = new CameraDisplays();  // outlives the statics of any thread
  return *d;
}
}  // namespace

Result<std::vector<jqb::DisplayInfo>> query_camera_displays(CameraBackend& backend) {
  auto cameras = backend.query();
  if (!cameras) return Err("Query cameras error: " + cameras.error());
  auto& d = CAMERA_DISPLAYS();
  std::lock_guard lock(d.mutex);
  d.list.clear();
  d.indices.clear();
  if (cameras->empty()) return Err("No camera found");
  CameraIndex index = cameras->front().index;
  if (index != CameraIndex{std::uint32_t{0}}) {
    for (const auto& c : *cameras) {
      if (c.index == CameraIndex{std::uint32_t{0}}) index = c.index;
    }
  }
  auto camera = create_camera(index, backend);
  if (!camera) return camera.err();
  const jqb::Resolution r = (*camera)->resolution();
  jqb::DisplayInfo info;
  info.set_x(0);
  info.set_y(0);
  info.set_width(r.width());
  info.set_height(r.height());
  info.set_name(cameras->front().name);
  info.set_online(true);
  info.set_cursor_embedded(false);
  info.mutable_original_resolution()->set_width(r.width());
  info.mutable_original_resolution()->set_height(r.height());
  info.set_scale(1.0);
  d.list.push_back(info);
  d.indices.push_back(index);
  auto copy = d.list;
  (*camera)->stop_stream();
  return copy;
}

std::vector<jqb::DisplayInfo> camera_displays() {
  auto& d = CAMERA_DISPLAYS();
  std::lock_guard lock(d.mutex);
  return d.list;
}

std::optional<CameraIndex> camera_index_at(std::size_t position) {
  auto& d = CAMERA_DISPLAYS();
  std::lock_guard lock(d.mutex);
  if (position >= d.indices.size()) return std::nullopt;
  return d.indices[position];
}

Result<jqb::Resolution> get_camera_resolution(std::uint32_t index, CameraBackend& backend) {
  auto camera = create_camera(CameraIndex{index}, backend);
  if (!camera) return camera.err();
  const jqb::Resolution r = (*camera)->resolution();
  (*camera)->stop_stream();
  return r;
}

// ---- decoding ----------------------------------------------------------------------

namespace {

inline std::uint8_t clamp255(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// ITU-R BT.601, limited range, in integers.
inline void yuv_to_rgba(int y, int u, int v, std::uint8_t* out) {
  const int c = y - 16, d = u - 128, e = v - 128;
  out[0] = clamp255((298 * c + 409 * e + 128) >> 8);
  out[1] = clamp255((298 * c - 100 * d - 208 * e + 128) >> 8);
  out[2] = clamp255((298 * c + 516 * d + 128) >> 8);
  out[3] = 255;
}

Result<std::vector<std::uint8_t>> decode_yuyv(std::span<const std::uint8_t> in, std::uint64_t w, std::uint64_t h) {
  if (in.size() % 4 != 0) {
    return Err(fmt::format("YUYV frame of {} bytes is not made of 4-byte groups", in.size()));
  }
  if (in.size() != w * h * 2) {
    return Err(fmt::format("YUYV frame of {} bytes for {}x{} (needs {})", in.size(), w, h, w * h * 2));
  }
  std::vector<std::uint8_t> out(in.size() * 2);
  for (std::size_t i = 0, o = 0; i < in.size(); i += 4, o += 8) {
    yuv_to_rgba(in[i], in[i + 1], in[i + 3], &out[o]);
    yuv_to_rgba(in[i + 2], in[i + 1], in[i + 3], &out[o + 4]);
  }
  return out;
}

Result<std::vector<std::uint8_t>> decode_nv12(std::span<const std::uint8_t> in, std::uint64_t w, std::uint64_t h) {
  if (w % 2 != 0 || h % 2 != 0) return Err(fmt::format("NV12 frame of odd size {}x{}", w, h));
  if (in.size() != w * h * 3 / 2) {
    return Err(fmt::format("NV12 frame of {} bytes for {}x{} (needs {})", in.size(), w, h, w * h * 3 / 2));
  }
  std::vector<std::uint8_t> out(w * h * 4);
  const std::uint8_t* uv = in.data() + w * h;
  for (std::uint64_t y = 0; y < h; ++y) {
    const std::uint8_t* row = in.data() + y * w;
    const std::uint8_t* uvRow = uv + (y / 2) * w;
    std::uint8_t* o = out.data() + y * w * 4;
    for (std::uint64_t x = 0; x < w; ++x) {
      const std::uint64_t b = x & ~std::uint64_t{1};
      yuv_to_rgba(row[x], uvRow[b], uvRow[b + 1], o + x * 4);
    }
  }
  return out;
}

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX] = {};
};

void jpeg_fail(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->text);
  std::longjmp(e->jump, 1);
}
void jpeg_quiet(j_common_ptr, int) {}

// Kept apart from the caller's objects with destructors: longjmp skips them.
bool jpeg_decode(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out, std::uint32_t& w,
                 std::uint32_t& h, std::string& error) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_quiet;
  if (setjmp(err.jump)) {
    error = err.text;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    error = "no image in the JPEG stream";
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  w = cinfo.output_width;
  h = cinfo.output_height;
  out.resize(static_cast<std::size_t>(w) * h * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.data() + static_cast<std::size_t>(cinfo.output_scanline) * w * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_to_rgba(FrameFormat format, std::span<const std::uint8_t> in,
                                                std::uint32_t width, std::uint32_t height) {
  const std::uint64_t w = width, h = height;
  if (w == 0 || h == 0) return Err(fmt::format("{} frame of no pixels ({}x{})", frame_format_name(format), w, h));
  switch (format) {
    case FrameFormat::MJPEG: {
      if (in.empty()) return Err("empty JPEG stream");
      std::vector<std::uint8_t> out;
      std::uint32_t jw = 0, jh = 0;
      std::string error;
      if (!jpeg_decode(in.data(), in.size(), out, jw, jh, error)) return Err(error);
      if (jw != width || jh != height) return Err(fmt::format("JPEG of {}x{} for {}x{}", jw, jh, w, h));
      return out;
    }
    case FrameFormat::YUYV: return decode_yuyv(in, w, h);
    case FrameFormat::NV12: return decode_nv12(in, w, h);
    case FrameFormat::GRAY: {
      if (in.size() != w * h) return Err(fmt::format("grey frame of {} bytes for {}x{}", in.size(), w, h));
      std::vector<std::uint8_t> out(in.size() * 4);
      for (std::size_t i = 0; i < in.size(); ++i) {
        out[i * 4] = out[i * 4 + 1] = out[i * 4 + 2] = in[i];
        out[i * 4 + 3] = 255;
      }
      return out;
    }
    case FrameFormat::RAWRGB: {
      // A trailing incomplete group is no pixel.
      const std::size_t pixels = in.size() / 3;
      if (pixels != w * h) return Err(fmt::format("RGB frame of {} bytes for {}x{}", in.size(), w, h));
      std::vector<std::uint8_t> out(pixels * 4);
      for (std::size_t i = 0; i < pixels; ++i) {
        out[i * 4] = in[i * 3];
        out[i * 4 + 1] = in[i * 3 + 1];
        out[i * 4 + 2] = in[i * 3 + 2];
        out[i * 4 + 3] = 255;
      }
      return out;
    }
  }
  return Err("unknown frame format");
}

// ---- the capturer ------------------------------------------------------------------

CameraCapturer::~CameraCapturer() {
  if (camera_) camera_->stop_stream();
}

Result<PixelBuffer> CameraCapturer::frame(std::chrono::nanoseconds) {
  if (!camera_->is_stream_open()) {
    auto s = camera_->open_stream();
    if (!s) return Err(ErrorKind::Other, "Camera open stream error: " + s.error());
  }
  auto f = camera_->frame();
  if (!f) return Err(ErrorKind::Other, "Camera frame error: " + f.error());
  auto rgba = decode_to_rgba(f->format, f->bytes, f->width, f->height);
  if (!rgba) return Err(ErrorKind::Other, "Camera frame decode error: " + rgba.error());
  current_ = std::move(rgba.value());
  if (would_block_if_equal(saved_, current_.data(), current_.size())) return would_block();
  PixelBuffer p;
  p.data = current_.data();
  p.size = current_.size();
  p.width = f->width;
  p.height = f->height;
  p.strides = {current_.size() / f->height};
  p.pixfmt = Pixfmt::RGBA;
  return p;
}

}  // namespace scrap::camera

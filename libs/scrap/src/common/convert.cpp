#include "scrap/common/convert.h"

#include <libyuv.h>

#include <fmt/format.h>

namespace scrap::convert {

namespace {

using vexo_common::Err;

size_t align64(size_t x) { return (x + 63) & ~size_t(63); }

std::string libyuv_error(int code, std::source_location loc = std::source_location::current()) {
  std::string file = loc.file_name();
  auto pos = file.rfind("src/common/");
  if (pos != std::string::npos) file = file.substr(pos);
  return fmt::format("errcode={} scrap::common::convert:{}:{}:{}", code, file, loc.line(), loc.column());
}

}  // namespace

vexo_common::Result<size_t> convert_to_yuv(const PixelBuffer& frame, const codec::YuvFormat& layout,
                                           std::vector<uint8_t>& dst, std::vector<uint8_t>& mid) {
  const uint32_t w = frame.width, h = frame.height;
  const uint32_t W = layout.w, H = layout.h;
  if (w > W || h > H) return Err(fmt::format("src rect > dst rect: ({}, {}) > ({},{})", w, h, W, H));

  const Pixfmt src = frame.pixfmt;
  const bool packed = src == Pixfmt::BGRA || src == Pixfmt::RGBA || src == Pixfmt::RGB565LE;
  const size_t s0 = frame.strides.empty() ? 0 : frame.strides[0];
  if (packed) {
    const size_t minimum = size_t(w) * (src == Pixfmt::RGB565LE ? 2 : 4);
    if (s0 < minimum) return Err(fmt::format("src_stride too small: {} < {}", s0, minimum));
    if (frame.size < s0 * h) return Err(fmt::format("wrong src len, {} < {} * {}", frame.size, s0, h));
  }
  const Pixfmt dstf = layout.pixfmt;
  const bool target_ok = dstf == Pixfmt::I420 || dstf == Pixfmt::NV12 || dstf == Pixfmt::I444;
  if (!packed || !target_ok) {
    return Err(fmt::format("unsupported pixfmt conversion: {} -> {}", pixfmt_name(src), pixfmt_name(dstf)));
  }

  const size_t planes = dstf == Pixfmt::NV12 ? 2 : 3;
  if (layout.stride.size() < planes) return Err("encoder layout has too few strides");
  const size_t t0 = layout.stride[0], t1 = layout.stride[1], t2 = planes > 2 ? layout.stride[2] : 0;
  size_t size = 0;
  switch (dstf) {
    case Pixfmt::I420: size = 2 * t0 * H; break;
    case Pixfmt::NV12: size = (align64(t0) + align64(t1 / 2)) * align64(H); break;
    default: size = (align64(t0) + align64(t1) + align64(t2)) * align64(H); break;
  }
  // The encoder's layout must keep every plane inside the buffer; a layout
  // that does not would make libyuv write past its end.
  const size_t chroma_rows = dstf == Pixfmt::I444 ? H : (H + 1) / 2;
  size_t end = t0 * H;
  end = std::max(end, layout.u + t1 * chroma_rows);
  if (dstf != Pixfmt::NV12) end = std::max(end, layout.v + (dstf == Pixfmt::I444 ? t2 : t1) * chroma_rows);
  if (end > size) return Err(fmt::format("encoder layout exceeds its buffer: {} > {}", end, size));
  dst.resize(size);

  uint8_t* y = dst.data();
  uint8_t* u = dst.data() + layout.u;
  uint8_t* v = dst.data() + layout.v;
  const uint8_t* s = frame.data;
  const int iw = int(w), ih = int(h), is0 = int(s0);
  int rc = 0;
  auto to_mid_from_565 = [&] {
    mid.resize(size_t(w) * 4 * h);
    return libyuv::RGB565ToARGB(s, is0, mid.data(), iw * 4, iw, ih);
  };
  switch (dstf) {
    case Pixfmt::I420:
      if (src == Pixfmt::BGRA) rc = libyuv::ARGBToI420(s, is0, y, int(t0), u, int(t1), v, int(t1), iw, ih);
      else if (src == Pixfmt::RGBA) rc = libyuv::ABGRToI420(s, is0, y, int(t0), u, int(t1), v, int(t1), iw, ih);
      else rc = libyuv::RGB565ToI420(s, is0, y, int(t0), u, int(t1), v, int(t1), iw, ih);
      if (rc != 0) return Err(libyuv_error(rc));
      break;
    case Pixfmt::NV12:
      if (src == Pixfmt::BGRA) {
        rc = libyuv::ARGBToNV12(s, is0, y, int(t0), u, int(t1), iw, ih);
      } else if (src == Pixfmt::RGBA) {
        rc = libyuv::ABGRToNV12(s, is0, y, int(t0), u, int(t1), iw, ih);
      } else {
        rc = to_mid_from_565();
        if (rc != 0) return Err(libyuv_error(rc));
        rc = libyuv::ARGBToNV12(mid.data(), iw * 4, y, int(t0), u, int(t1), iw, ih);
      }
      if (rc != 0) return Err(libyuv_error(rc));
      break;
    default:
      if (src == Pixfmt::BGRA) {
        rc = libyuv::ARGBToI444(s, is0, y, int(t0), u, int(t1), v, int(t2), iw, ih);
      } else if (src == Pixfmt::RGBA) {
        mid.resize(frame.size);
        rc = libyuv::ABGRToARGB(s, is0, mid.data(), is0, iw, ih);
        if (rc != 0) return Err(libyuv_error(rc));
        rc = libyuv::ARGBToI444(mid.data(), is0, y, int(t0), u, int(t1), v, int(t2), iw, ih);
      } else {
        rc = to_mid_from_565();
        if (rc != 0) return Err(libyuv_error(rc));
        rc = libyuv::ARGBToI444(mid.data(), iw * 4, y, int(t0), u, int(t1), v, int(t2), iw, ih);
      }
      if (rc != 0) return Err(libyuv_error(rc));
      break;
  }
  return size;
}

}  // namespace scrap::convert

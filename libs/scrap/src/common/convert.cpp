/*
 * Turns a packed BGRA, RGBA or RGB565 picture into I420, NV12 or I444 with libyuv, over several
 * threads when the caller passes a band pool. The conversion first checks strides and plane
 * offsets against the buffer sizes, then narrows the work to the changed rows and cuts those into
 * bands. Each band writes rows of its own in the shared output, so the bands need no lock. The
 * pool hands out a pointer to the caller's job and returns once each worker has reported back.
 */
#include "scrap/common/convert.h"
#include "scrap/common/zero_fill.h"
#include "vexo_common/call_site.h"

#include <libyuv.h>

#include <fmt/format.h>

#include <algorithm>

namespace scrap::convert {

namespace {

using vexo_common::Err;

// Rounds up to a multiple of 64: 1080 becomes 1088, and 1920 stays.
size_t align64(size_t x) { return (x + 63) & ~size_t(63); }

std::string libyuv_error(int code, vexo_common::CallSite loc = NV_CALL_SITE) {
  // Cuts the path at its last "src/common/", so the message leaves out the directories before it;
  // a path without that part stays whole.
  std::string file = loc.file;
  auto pos = file.rfind("src/common/");
  if (pos != std::string::npos) file = file.substr(pos);
  return fmt::format("errcode={} scrap::common::convert:{}:{}:{}", code, file, loc.line, loc.column);
}

}  // namespace

RowBands::RowBands(unsigned bands) : bands_(std::max(1u, bands)) {
  for (unsigned b = 1; b < bands_; ++b) {
    auto w = std::make_unique<Worker>();
    // The thread keeps pointers to its channel and to done_. The Worker sits on the heap, so its
    // address holds while workers_ grows.
    w->thread = vexo_common::Thread("yuv-band", [jobs = &w->jobs, done = &done_, b] {
      while (auto job = jobs->receive_blocking()) {
        (**job)(b);
        done->send(b);
      }
    });
    workers_.push_back(std::move(w));
  }
}

RowBands::~RowBands() {
  // Closing the channel ends the worker's receive loop; without it the join below would wait
  // forever.
  for (auto& w : workers_) w->jobs.close();
  workers_.clear();  // joins each
}

void RowBands::run(const std::function<void(unsigned band)>& job) {
  // Only the address of the job is sent, so run must not return before each worker has reported:
  // the caller's function may be gone after that.
  for (auto& w : workers_) w->jobs.send(&job);
  job(0);
  for (std::size_t left = workers_.size(); left > 0; --left) (void)done_.receive_blocking();
}

vexo_common::Result<size_t> convert_to_yuv(const PixelBuffer& frame, const codec::YuvFormat& layout,
                                           std::vector<uint8_t>& dst, std::vector<uint8_t>& mid, RowBands* bands,
                                           bool keep_unchanged_rows) {
  const uint32_t w = frame.width, h = frame.height;
  const uint32_t W = layout.w, H = layout.h;
  // A smaller picture is accepted and lands at the top left; the rest of each plane is not
  // converted.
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
    // An NV12 chroma row holds U and V interleaved, so t1 covers both. With both strides 1920 and
    // H 1080 this gives (1920 + 960) * 1088 = 3133440 bytes.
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
  // Must be read before the resize below, after which the sizes always match.
  const bool holds_previous = keep_unchanged_rows && dst.size() == size;
  const size_t grown_from = dst.size();
  dst.resize(size);
  // Past the planes (a quarter of an I420 buffer of twice the Y plane's
  // size, 4 MB at 3840x2160) nothing is written: the zeros the growth wrote
  // there go back to the system.
  if (size > grown_from) {
    // Starts no earlier than the old size, so only bytes the resize has just zeroed are released.
    const size_t zeros_from = std::max(grown_from, end);
    (void)vpxcodec::release_zeroed_range(dst.data() + zeros_from, size - zeros_from);
  }

  // The rows to convert: all, or the changed ones widened to whole chroma
  // rows (a 4:2:0 chroma row is made from two picture rows).
  const bool sub420 = dstf != Pixfmt::I444;
  const uint32_t unit = sub420 ? 2 : 1;
  uint32_t top = 0, bottom = h;
  if (holds_previous) {
    // For 4:2:0, changed rows 5 to 9 (end excluded) widen to 4 to 10; an odd picture height still
    // caps the end. An empty range leaves dst as it is.
    top = std::min(frame.changed_top, h) / unit * unit;
    bottom = std::min(h, (std::min(frame.changed_bottom, h) + unit - 1) / unit * unit);
    if (top >= bottom) return size;
  }
  const uint32_t rows = bottom - top;

  // Bands of whole chroma rows (an even number of rows for 4:2:0), each
  // converted on its own; libyuv's row functions keep the bands independent.
  const unsigned nbands = bands ? std::max(1u, std::min(bands->bands(), (rows + 63) / 64)) : 1;
  // Rounded up to even rows for 4:2:0: 1080 rows in 8 bands give 135, made 136, and the last band
  // gets the remaining 128.
  const uint32_t per_band = ((rows + nbands - 1) / nbands + unit - 1) / unit * unit;
  const bool via_mid =
      src == Pixfmt::RGB565LE ? dstf != Pixfmt::I420 : (src == Pixfmt::RGBA && dstf == Pixfmt::I444);
  // Sized for the whole picture and indexed by picture row, so bands never share a row of it.
  if (via_mid) mid.resize(size_t(w) * 4 * h);
  const int iw = int(w);
  // One slot per band, so results are stored without a lock; a band without rows leaves its 0.
  std::vector<int> codes(nbands, 0);
  auto band = [&](unsigned b) {
    const uint32_t r0 = std::min(bottom, top + b * per_band);
    const uint32_t r1 = std::min(bottom, r0 + per_band);
    if (r0 >= r1) return;
    const int ih = int(r1 - r0);
    // Exact for 4:2:0, since top and per_band are both even there.
    const size_t crow = sub420 ? r0 / 2 : r0;
    const uint8_t* s = frame.data + size_t(r0) * s0;
    const int is0 = int(s0);
    uint8_t* y = dst.data() + size_t(r0) * t0;
    uint8_t* u = dst.data() + layout.u + crow * t1;
    uint8_t* v = dst.data() + layout.v + crow * (dstf == Pixfmt::I444 ? t2 : t1);
    uint8_t* m = via_mid ? mid.data() + size_t(r0) * w * 4 : nullptr;
    int rc = 0;
    switch (dstf) {
      case Pixfmt::I420:
        // libyuv names formats by the little-endian word: its ARGB is B, G, R, A in memory, and
        // its ABGR is R, G, B, A.
        if (src == Pixfmt::BGRA) rc = libyuv::ARGBToI420(s, is0, y, int(t0), u, int(t1), v, int(t1), iw, ih);
        else if (src == Pixfmt::RGBA) rc = libyuv::ABGRToI420(s, is0, y, int(t0), u, int(t1), v, int(t1), iw, ih);
        else rc = libyuv::RGB565ToI420(s, is0, y, int(t0), u, int(t1), v, int(t1), iw, ih);
        break;
      case Pixfmt::NV12:
        if (src == Pixfmt::BGRA) {
          rc = libyuv::ARGBToNV12(s, is0, y, int(t0), u, int(t1), iw, ih);
        } else if (src == Pixfmt::RGBA) {
          rc = libyuv::ABGRToNV12(s, is0, y, int(t0), u, int(t1), iw, ih);
        } else {
          rc = libyuv::RGB565ToARGB(s, is0, m, iw * 4, iw, ih);
          if (rc == 0) rc = libyuv::ARGBToNV12(m, iw * 4, y, int(t0), u, int(t1), iw, ih);
        }
        break;
      default:
        if (src == Pixfmt::BGRA) {
          rc = libyuv::ARGBToI444(s, is0, y, int(t0), u, int(t1), v, int(t2), iw, ih);
        } else if (src == Pixfmt::RGBA) {
          rc = libyuv::ABGRToARGB(s, is0, m, iw * 4, iw, ih);
          if (rc == 0) rc = libyuv::ARGBToI444(m, iw * 4, y, int(t0), u, int(t1), v, int(t2), iw, ih);
        } else {
          rc = libyuv::RGB565ToARGB(s, is0, m, iw * 4, iw, ih);
          if (rc == 0) rc = libyuv::ARGBToI444(m, iw * 4, y, int(t0), u, int(t1), v, int(t2), iw, ih);
        }
        break;
    }
    codes[b] = rc;
  };
  if (nbands > 1) {
    // The pool calls each of its bands, even when few rows need fewer: 100 rows use 2 bands, and
    // the others return at once.
    bands->run([&](unsigned b) {
      if (b < nbands) band(b);
    });
  } else {
    band(0);
  }
  // The lowest failing band is reported; dst may by then hold newly converted rows from the other
  // bands.
  for (int rc : codes) {
    if (rc != 0) return Err(libyuv_error(rc));
  }
  return size;
}

}  // namespace scrap::convert

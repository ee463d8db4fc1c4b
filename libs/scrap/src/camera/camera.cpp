/*
 * Finds the host's camera, publishes it as a display record, and converts its frames to RGBA.
 * `query_camera_displays` fills a process-wide list under a mutex, and the lookup functions read
 * that list under the same mutex. For video, `CameraCapturer::frame` opens the stream when needed,
 * fetches a frame and passes it to `decode_to_rgba`, which picks a decoder by format. The YUV
 * decoders run the widest available vector loop first and hand the remaining pixels to narrower
 * loops, all using the same integer arithmetic. JPEG goes through libjpeg, whose errors come back
 * by `longjmp`.
 */
#include "scrap/camera/camera.h"

#include <csetjmp>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif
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
  // Reached only by a value outside the enumeration.
  return "?";
}

CameraBackend& camera_backend() {
  // Built on the first call and then shared; the language makes this initialisation happen once
  // even when threads race to it.
  static std::unique_ptr<CameraBackend> b = new_v4l2_backend();
  return *b;
}

Result<std::unique_ptr<Camera>> create_camera(const CameraIndex& index, CameraBackend& backend) {
  auto c = backend.open(index);
  // The index follows the word directly, so number 0 gives "create camera0 error: ...".
  if (!c) return Err(fmt::format("create camera{} error: {}", index.text(), c.error()));
  return std::move(c.value());
}

namespace {
// `mutex` guards both vectors. They are cleared and filled together, so entry i of `indices` is
// the camera behind record i of `list`.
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
  // A failed query returns before the lists are touched, so the previous record stays. Finding no
  // camera, or failing to open the chosen one, leaves them empty.
  if (!cameras) return Err("Query cameras error: " + cameras.error());
  auto& d = CAMERA_DISPLAYS();
  // Held until the return, including while the camera is opened, so readers of the list wait for
  // that and never see it half built.
  std::lock_guard lock(d.mutex);
  d.list.clear();
  d.indices.clear();
  if (cameras->empty()) return Err("No camera found");
  CameraIndex index = cameras->front().index;
  // Number 0 wins wherever it is listed: cameras 2, 0 give 0, while 2, 3 keep 2. The comparison
  // covers the kind of index too, so the text "0" is not number 0.
  if (index != CameraIndex{std::uint32_t{0}}) {
    for (const auto& c : *cameras) {
      if (c.index == CameraIndex{std::uint32_t{0}}) index = c.index;
    }
  }
  // Opened just to learn the resolution; no stream is started here.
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
  // Covers the empty list as well, where every position is out of range.
  if (position >= d.indices.size()) return std::nullopt;
  return d.indices[position];
}

// Here `index` is a camera number, not a position in the list, and the list is neither read nor
// changed.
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
  // The factors are scaled by 256, and 128 is added to round before the shift. Y = 235 with U = V
  // = 128 gives (298 * 219 + 128) >> 8 = 255 in each colour; Y = 255 gives 278, which is why the
  // clamp is needed.
  const int c = y - 16, d = u - 128, e = v - 128;
  out[0] = clamp255((298 * c + 409 * e + 128) >> 8);
  out[1] = clamp255((298 * c - 100 * d - 208 * e + 128) >> 8);
  out[2] = clamp255((298 * c + 516 * d + 128) >> 8);
  out[3] = 255;
}

#if defined(__SSE2__)
// Eight pixels at once with the same integers in 16-bit lanes. With
// 298C = 256C + 42C, 409E = 256E + 153E, -208E = -256E + 48E and
// 516D = 512D + 4D, and floor((256k + r) / 256) = k + floor(r / 256):
//   red   = C + E  + ((42C + 153E + 128) >> 8)
//   green = C - E  + ((42C - 100D + 48E + 128) >> 8)
//   blue  = C + 2D + ((42C + 4D + 128) >> 8)
// where every sum stays within 16 bits; the saturating pack is the clamp.
// In: Y of the eight pixels and U, V of their four pairs (U0 V0 U1 V1 ...);
// out: eight RGBA pixels (32 bytes).
inline void yuv8_to_rgba(__m128i y, __m128i uv, std::uint8_t* out) {
  const __m128i c = _mm_sub_epi16(y, _mm_set1_epi16(16));
  const __m128i de = _mm_sub_epi16(uv, _mm_set1_epi16(128));
  // Two neighbouring pixels share one U and V, so each is doubled to line up with Y: U0 V0 U1 V1
  // becomes U0 U0 U1 U1 here and V0 V0 V1 V1 below.
  const __m128i d = _mm_shufflehi_epi16(_mm_shufflelo_epi16(de, _MM_SHUFFLE(2, 2, 0, 0)), _MM_SHUFFLE(2, 2, 0, 0));
  const __m128i e = _mm_shufflehi_epi16(_mm_shufflelo_epi16(de, _MM_SHUFFLE(3, 3, 1, 1)), _MM_SHUFFLE(3, 3, 1, 1));
  const __m128i round = _mm_set1_epi16(128);
  const __m128i c42 = _mm_add_epi16(_mm_mullo_epi16(c, _mm_set1_epi16(42)), round);
  // The shift must be arithmetic, since the sum can be negative and has to round down as in
  // `yuv_to_rgba`. For C = 219 and E = 0 this is 219 + (9326 >> 8) = 219 + 36 = 255, the scalar
  // result.
  const __m128i r = _mm_add_epi16(_mm_add_epi16(c, e),
                                  _mm_srai_epi16(_mm_add_epi16(c42, _mm_mullo_epi16(e, _mm_set1_epi16(153))), 8));
  const __m128i g = _mm_add_epi16(
      _mm_sub_epi16(c, e),
      _mm_srai_epi16(_mm_add_epi16(_mm_sub_epi16(c42, _mm_mullo_epi16(d, _mm_set1_epi16(100))),
                                   _mm_mullo_epi16(e, _mm_set1_epi16(48))),
                     8));
  // 516D is split because it does not fit a signed 16-bit lane: 516 * 127 is 65532.
  const __m128i b = _mm_add_epi16(_mm_add_epi16(c, _mm_add_epi16(d, d)),
                                  _mm_srai_epi16(_mm_add_epi16(c42, _mm_slli_epi16(d, 2)), 8));
  const __m128i rg = _mm_packus_epi16(r, g);                       // R0..7 G0..7
  const __m128i ba = _mm_packus_epi16(b, _mm_set1_epi16(255));     // B0..7 A0..7
  // Interleaving bytes gives R0 G0 R1 G1 ... and B0 A0 B1 A1 ...; interleaving those as 16-bit
  // units then gives R0 G0 B0 A0 for each pixel.
  const __m128i rgi = _mm_unpacklo_epi8(rg, _mm_srli_si128(rg, 8));
  const __m128i bai = _mm_unpacklo_epi8(ba, _mm_srli_si128(ba, 8));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(rgi, bai));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(rgi, bai));
}
#endif

#if defined(__x86_64__)
// The same sixteen pixels at a time where the processor has AVX2 (chosen
// at run time). Every step stays inside its 128-bit half, each half holding
// eight pixels; the halves are put in order at the store.
__attribute__((target("avx2"))) inline void yuv16_to_rgba_avx2(__m256i y, __m256i uv, std::uint8_t* out) {
  const __m256i c = _mm256_sub_epi16(y, _mm256_set1_epi16(16));
  const __m256i de = _mm256_sub_epi16(uv, _mm256_set1_epi16(128));
  const __m256i d =
      _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(de, _MM_SHUFFLE(2, 2, 0, 0)), _MM_SHUFFLE(2, 2, 0, 0));
  const __m256i e =
      _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(de, _MM_SHUFFLE(3, 3, 1, 1)), _MM_SHUFFLE(3, 3, 1, 1));
  const __m256i c42 = _mm256_add_epi16(_mm256_mullo_epi16(c, _mm256_set1_epi16(42)), _mm256_set1_epi16(128));
  const __m256i r = _mm256_add_epi16(
      _mm256_add_epi16(c, e), _mm256_srai_epi16(_mm256_add_epi16(c42, _mm256_mullo_epi16(e, _mm256_set1_epi16(153))), 8));
  const __m256i g = _mm256_add_epi16(
      _mm256_sub_epi16(c, e),
      _mm256_srai_epi16(_mm256_add_epi16(_mm256_sub_epi16(c42, _mm256_mullo_epi16(d, _mm256_set1_epi16(100))),
                                         _mm256_mullo_epi16(e, _mm256_set1_epi16(48))),
                        8));
  const __m256i b = _mm256_add_epi16(_mm256_add_epi16(c, _mm256_add_epi16(d, d)),
                                     _mm256_srai_epi16(_mm256_add_epi16(c42, _mm256_slli_epi16(d, 2)), 8));
  const __m256i rg = _mm256_packus_epi16(r, g);
  const __m256i ba = _mm256_packus_epi16(b, _mm256_set1_epi16(255));
  const __m256i rgi = _mm256_unpacklo_epi8(rg, _mm256_srli_si256(rg, 8));
  const __m256i bai = _mm256_unpacklo_epi8(ba, _mm256_srli_si256(ba, 8));
  const __m256i lo = _mm256_unpacklo_epi16(rgi, bai), hi = _mm256_unpackhi_epi16(rgi, bai);
  // The unpacking worked within halves, so `lo` holds pixels 0-3 and 8-11, and `hi` holds 4-7 and
  // 12-15. Selector 0x20 joins the two low halves into pixels 0-7, and 0x31 the two high halves
  // into 8-15.
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(lo, hi, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_permute2x128_si256(lo, hi, 0x31));
}

// YUYV groups [0, n) in steps of eight groups; answers how far it went.
__attribute__((target("avx2"))) std::size_t yuyv_avx2(const std::uint8_t* src, std::size_t groups, std::uint8_t* dst) {
  std::size_t g = 0;
  // Eight groups are 32 source bytes, 16 pixels and 64 output bytes. The bound keeps the
  // full-width load and stores inside the buffers.
  for (; g + 8 <= groups; g += 8) {
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + g * 4));
    // In each little-endian 16-bit lane the low byte is Y and the high byte is U or V in turn, so
    // the mask extracts the luma and the shift the chroma pairs.
    yuv16_to_rgba_avx2(_mm256_and_si256(px, _mm256_set1_epi16(0xFF)), _mm256_srli_epi16(px, 8), dst + g * 8);
  }
  return g;
}

// One NV12 row's pixels [0, w) in steps of sixteen; answers how far it went.
__attribute__((target("avx2"))) std::size_t nv12_row_avx2(const std::uint8_t* row, const std::uint8_t* uv,
                                                          std::size_t w, std::uint8_t* out) {
  std::size_t x = 0;
  for (; x + 16 <= w; x += 16) {
    const __m256i y = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x)));
    // The chroma offset equals the pixel offset: a UV pair takes two bytes and serves two pixels.
    // At x = 16, bytes 16-31 are the pairs for pixels 16-31.
    const __m256i c = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + x)));
    yuv16_to_rgba_avx2(y, c, out + x * 4);
  }
  return x;
}

// Must be asked before calling the AVX2 functions: they are compiled for that instruction set
// whatever the rest of the program targets, and would fault on a processor without it.
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

vexo_common::Status decode_yuyv(std::span<const std::uint8_t> in, std::uint64_t w, std::uint64_t h,
                                std::vector<std::uint8_t>& out) {
  // Each group Y0 U Y1 V holds two pixels. A 3x1 frame of 6 bytes has the expected size but ends
  // in half a group, so it is refused here.
  if (in.size() % 4 != 0) {
    return Err(fmt::format("YUYV frame of {} bytes is not made of 4-byte groups", in.size()));
  }
  if (in.size() != w * h * 2) {
    return Err(fmt::format("YUYV frame of {} bytes for {}x{} (needs {})", in.size(), w, h, w * h * 2));
  }
  // Two bytes per pixel become four.
  out.resize(in.size() * 2);
  const std::uint8_t* src = in.data();
  std::uint8_t* dst = out.data();
  const std::size_t groups = in.size() / 4;
  // Shared by the loops below, each continuing where the last stopped. With AVX2, 14 groups go as
  // 8, then 4, then 2 singly.
  std::size_t g = 0;
#if defined(__x86_64__)
  if (have_avx2()) g = yuyv_avx2(src, groups, dst);
#endif
#if defined(__SSE2__)
  for (; g + 4 <= groups; g += 4) {
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + g * 4));
    yuv8_to_rgba(_mm_and_si128(px, _mm_set1_epi16(0xFF)), _mm_srli_epi16(px, 8), dst + g * 8);
  }
#endif
  for (; g < groups; ++g) {
    const std::uint8_t* p = src + g * 4;
    std::uint8_t* o = dst + g * 8;
    yuv_to_rgba(p[0], p[1], p[3], o);
    yuv_to_rgba(p[2], p[1], p[3], o + 4);
  }
  return vexo_common::Ok();
}

vexo_common::Status decode_nv12(std::span<const std::uint8_t> in, std::uint64_t w, std::uint64_t h,
                                std::vector<std::uint8_t>& out) {
  // One UV pair covers a 2x2 block of pixels, so odd sizes have no complete chroma.
  if (w % 2 != 0 || h % 2 != 0) return Err(fmt::format("NV12 frame of odd size {}x{}", w, h));
  if (in.size() != w * h * 3 / 2) {
    return Err(fmt::format("NV12 frame of {} bytes for {}x{} (needs {})", in.size(), w, h, w * h * 3 / 2));
  }
  out.resize(w * h * 4);
  // The luma plane of w * h bytes comes first, then h / 2 chroma rows of w bytes each. A 4x2 frame
  // is 8 + 4 = 12 bytes.
  const std::uint8_t* uv = in.data() + w * h;
  for (std::uint64_t y = 0; y < h; ++y) {
    const std::uint8_t* row = in.data() + y * w;
    // Two luma rows share a chroma row: rows 4 and 5 both use chroma row 2.
    const std::uint8_t* uvRow = uv + (y / 2) * w;
    std::uint8_t* o = out.data() + y * w * 4;
    std::uint64_t x = 0;
#if defined(__x86_64__)
    if (have_avx2()) x = nv12_row_avx2(row, uvRow, w, o);
#endif
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; x + 8 <= w; x += 8) {
      const __m128i y8 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + x)), zero);
      yuv8_to_rgba(y8, _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(uvRow + x)), zero),
                   o + x * 4);
    }
#endif
    // x is even here, as the vector loops advance by 16 and 8, and w is even too, so `row[x + 1]`
    // stays within the row.
    for (; x < w; x += 2) {
      yuv_to_rgba(row[x], uvRow[x], uvRow[x + 1], o + x * 4);
      yuv_to_rgba(row[x + 1], uvRow[x], uvRow[x + 1], o + x * 4 + 4);
    }
  }
  return vexo_common::Ok();
}

// `mgr` must stay the first member: libjpeg holds a pointer to it, which `jpeg_fail` casts back to
// the whole struct.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX] = {};
};

// libjpeg requires its `error_exit` hook not to return, and the default one ends the process. The
// message is formatted before the jump, while `cinfo` still describes the error.
void jpeg_fail(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->text);
  std::longjmp(e->jump, 1);
}
// Swallows warnings and trace messages, so data that libjpeg merely warns about still counts as
// decoded.
void jpeg_quiet(j_common_ptr, int) {}

// Kept apart from the caller's objects with destructors: longjmp skips them.
bool jpeg_decode(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out, std::uint32_t& w,
                 std::uint32_t& h, std::string& error) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  // Fills in the default handlers, so the two replacements have to come after it.
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_quiet;
  // Set before the first libjpeg call that can fail, since `jpeg_fail` needs a valid place to jump
  // to. An error in any later call lands here and releases the decoder.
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
  // Must come between reading the header, which sets a default colour space, and starting the
  // decompression, which uses it. This libjpeg-turbo extension writes four bytes per pixel with
  // alpha at 255.
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  // The output size is known once decompression has started. The buffer follows the JPEG's own
  // size; the caller compares that with the expected one afterwards.
  w = cinfo.output_width;
  h = cinfo.output_height;
  out.resize(static_cast<std::size_t>(w) * h * 4);
  // `jpeg_read_scanlines` advances `output_scanline`, which both ends the loop and selects the
  // next row's place in `out`.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.data() + static_cast<std::size_t>(cinfo.output_scanline) * w * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

// Checks the frame and dispatches on its format. After an error the contents and size of `out` are
// not meaningful: a JPEG of the wrong size, for example, has already been written there.
vexo_common::Status decode_to_rgba(FrameFormat format, std::span<const std::uint8_t> in, std::uint32_t width,
                                   std::uint32_t height, std::vector<std::uint8_t>& out) {
  // Widened so that the size products are not computed in 32 bits, where 65536 * 65536 would wrap
  // to 0.
  const std::uint64_t w = width, h = height;
  // `CameraCapturer::frame` also depends on this, as it later divides by the height.
  if (w == 0 || h == 0) return Err(fmt::format("{} frame of no pixels ({}x{})", frame_format_name(format), w, h));
  switch (format) {
    case FrameFormat::MJPEG: {
      if (in.empty()) return Err("empty JPEG stream");
      std::uint32_t jw = 0, jh = 0;
      std::string error;
      if (!jpeg_decode(in.data(), in.size(), out, jw, jh, error)) return Err(error);
      if (jw != width || jh != height) return Err(fmt::format("JPEG of {}x{} for {}x{}", jw, jh, w, h));
      return vexo_common::Ok();
    }
    case FrameFormat::YUYV: return decode_yuyv(in, w, h, out);
    case FrameFormat::NV12: return decode_nv12(in, w, h, out);
    case FrameFormat::GRAY: {
      if (in.size() != w * h) return Err(fmt::format("grey frame of {} bytes for {}x{}", in.size(), w, h));
      out.resize(in.size() * 4);
      for (std::size_t i = 0; i < in.size(); ++i) {
        out[i * 4] = out[i * 4 + 1] = out[i * 4 + 2] = in[i];
        out[i * 4 + 3] = 255;
      }
      return vexo_common::Ok();
    }
    case FrameFormat::RAWRGB: {
      // A trailing incomplete group is no pixel.
      const std::size_t pixels = in.size() / 3;
      // For 2x1 pixels, 8 bytes pass because 8 / 3 is 2 and the last two bytes are ignored; 9
      // bytes make three pixels and fail.
      if (pixels != w * h) return Err(fmt::format("RGB frame of {} bytes for {}x{}", in.size(), w, h));
      out.resize(pixels * 4);
      for (std::size_t i = 0; i < pixels; ++i) {
        out[i * 4] = in[i * 3];
        out[i * 4 + 1] = in[i * 3 + 1];
        out[i * 4 + 2] = in[i * 3 + 2];
        out[i * 4 + 3] = 255;
      }
      return vexo_common::Ok();
    }
  }
  return Err("unknown frame format");
}

Result<std::vector<std::uint8_t>> decode_to_rgba(FrameFormat format, std::span<const std::uint8_t> in,
                                                std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out;
  auto s = decode_to_rgba(format, in, width, height, out);
  if (!s) return s.err();
  return out;
}

// ---- the capturer ------------------------------------------------------------------

CameraCapturer::~CameraCapturer() {
  if (camera_) camera_->stop_stream();
}

Result<PixelBuffer> CameraCapturer::frame(std::chrono::nanoseconds) {
  // The stream opens with the first frame requested, and again whenever the camera reports it
  // closed.
  if (!camera_->is_stream_open()) {
    auto s = camera_->open_stream();
    if (!s) return Err(ErrorKind::Other, "Camera open stream error: " + s.error());
  }
  auto f = camera_->frame();
  if (!f) return Err(ErrorKind::Other, "Camera frame error: " + f.error());
  // Decoded into the current frame's buffer: a camera's frames keep their
  // size, so no frame costs a new allocation.
  auto decoded = decode_to_rgba(f->format, f->bytes, f->width, f->height, current_);
  if (!decoded) {
    // Drops whatever a failed decode left behind, so no partial picture stays in the buffer.
    current_.clear();
    return Err(ErrorKind::Other, "Camera frame decode error: " + decoded.error());
  }
  // `saved_` is not written anywhere else in this class; the comparison with the earlier frame
  // rests on this call.
  if (would_block_if_equal(saved_, current_.data(), current_.size())) return would_block();
  PixelBuffer p;
  // Points into `current_` without copying, so the picture is valid only until the next `frame`
  // call or the end of this capturer.
  p.data = current_.data();
  p.size = current_.size();
  p.width = f->width;
  p.height = f->height;
  // Bytes per row, without padding: 640x480 gives 1228800 / 480 = 2560, which is 640 * 4.
  p.strides = {current_.size() / f->height};
  p.pixfmt = Pixfmt::RGBA;
  return p;
}

}  // namespace scrap::camera

#include "server/backends/drm_capturer/convert.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace server::drm_capturer {

using vexo_common::Err;
using vexo_common::ErrorKind;

namespace {

constexpr std::uint32_t kMaxSide = 16384;
constexpr std::uint64_t kMaxBytes = 268435456;  // 256 MiB

constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
  return std::uint32_t(std::uint8_t(a)) | std::uint32_t(std::uint8_t(b)) << 8 | std::uint32_t(std::uint8_t(c)) << 16 |
         std::uint32_t(std::uint8_t(d)) << 24;
}

std::string some(std::optional<std::uint64_t> v) { return v ? fmt::format("Some({})", *v) : std::string("None"); }

}  // namespace

vexo_common::Result<std::optional<Converted>> convert_dmabuf_frame(const ipc::DmabufDesc& desc, int fd,
                                                                   const scrap::drm::DrmRenderContext& ctx,
                                                                   std::vector<std::uint8_t>& dst) {
  if (desc.width < 1 || desc.width > kMaxSide || desc.height < 1 || desc.height > kMaxSide)
    return Err(ErrorKind::InvalidData,
               fmt::format("drm: refusing a dma-buf descriptor with geometry {}x{}", desc.width, desc.height));
  const std::uint32_t planes = desc.num_planes == 0 ? 1 : desc.num_planes;
  if (planes > 4)
    return Err(ErrorKind::InvalidData,
               fmt::format("drm: refusing a dma-buf descriptor with num_planes {} (1..=4)", desc.num_planes));
  for (std::uint32_t i = 0; i < planes; ++i) {
    const std::uint64_t span = std::uint64_t(desc.pitches[i]) * desc.height;  // at most 2^32 x 2^14: no overflow
    const std::optional<std::uint64_t> end = desc.offsets[i] + span;
    if (*end > kMaxBytes)
      return Err(ErrorKind::InvalidData,
                 fmt::format("drm: refusing dma-buf plane {} (offset {} pitch {} over {} rows -> {}, cap {})", i,
                             desc.offsets[i], desc.pitches[i], desc.height, some(end), kMaxBytes));
  }

  scrap::drm::drmtap_dmabuf_desc in{};
  in.fd = fd;
  in.width = desc.width;
  in.height = desc.height;
  in.format = desc.format;
  in.modifier = desc.modifier;
  in.fb_id = desc.fb_id;
  in.num_planes = planes;
  for (int i = 0; i < 4; ++i) {
    in.offsets[i] = desc.offsets[i];
    in.pitches[i] = desc.pitches[i];
  }
  in.hdr_eotf = desc.hdr_eotf;
  in.hdr_max_nits = desc.hdr_max_nits;
  scrap::drm::drmtap_frame out{};
  const int rc = ctx.api().convert_dmabuf(ctx.handle(), &in, &out);
  if (rc < 0) {
    const int e = -rc;
    if (e == EINTR || e == EAGAIN || e == EBUSY) return std::optional<Converted>();
    return Err(fmt::format("drmtap_convert_dmabuf failed: errno {}", e));
  }
  if (!out.data || out.width == 0 || out.height == 0 || out.stride == 0)
    return Err("drmtap_convert_dmabuf produced an empty frame");
  if (out.width > kMaxSide || out.height > kMaxSide || std::uint64_t(out.stride) < std::uint64_t(out.width) * 4)
    return Err(fmt::format("drmtap_convert_dmabuf bad geometry {}x{} stride {} fourcc {:#010x}", out.width, out.height,
                           out.stride, out.format));
  const std::uint64_t size = std::uint64_t(out.stride) * out.height;
  if (size == 0 || size > kMaxBytes)
    return Err(fmt::format("drmtap_convert_dmabuf frame size out of range ({} bytes)", some(size)));
  scrap::Pixfmt pixfmt;
  switch (out.format) {
    case 0:
    case fourcc('A', 'R', '2', '4'):
    case fourcc('X', 'R', '2', '4'):
      pixfmt = scrap::Pixfmt::BGRA;
      break;
    case fourcc('A', 'B', '2', '4'):
    case fourcc('X', 'B', '2', '4'):
      pixfmt = scrap::Pixfmt::RGBA;
      break;
    default:
      return Err(fmt::format("drmtap_convert_dmabuf produced an unsupported output fourcc {:#010x}", out.format));
  }
  dst.clear();
  dst.resize(static_cast<std::size_t>(size));
  std::memcpy(dst.data(), out.data, dst.size());
  return std::optional<Converted>(Converted{out.width, out.height, pixfmt});
}

}  // namespace server::drm_capturer

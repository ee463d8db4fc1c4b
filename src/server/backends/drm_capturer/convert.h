// A DMA-BUF descriptor from the root service turned into pixels in the
// stream's render-node context: the descriptor is checked before the library
// sees it, and what the conversion produced before it is copied.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ipc/data.h"
#include "scrap/common/frame.h"
#include "scrap/drm/reader.h"
#include "vexo_common/result.h"

namespace server::drm_capturer {

struct Converted {
  std::uint32_t width = 0, height = 0;
  scrap::Pixfmt pixfmt = scrap::Pixfmt::BGRA;
};

// Converted into `dst` (stride x height bytes); nothing when the device was
// busy or interrupted (no frame this time); InvalidData for a refused
// descriptor, Other for a failed conversion. `fd` stays the caller's.
vexo_common::Result<std::optional<Converted>> convert_dmabuf_frame(const ipc::DmabufDesc& desc, int fd,
                                                                   const scrap::drm::DrmRenderContext& ctx,
                                                                   std::vector<std::uint8_t>& dst);

}  // namespace server::drm_capturer

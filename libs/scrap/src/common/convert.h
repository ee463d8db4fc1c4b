// Colour conversion of captured frames into the planar layout an encoder asks
// for (libyuv, BT.601 limited range).
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <vector>

#include "scrap/common/codec.h"
#include "scrap/common/frame.h"
#include "vexo_common/result.h"

namespace scrap::convert {

// Converts `frame` into `dst` laid out as `layout` (the encoder's YuvFormat).
// `mid` holds an intermediate 4-byte-per-pixel copy when a pair needs two
// steps. Both buffers are kept by the caller from frame to frame and only
// resized. Returns the size of the encoder input (the first bytes of `dst`).
vexo_common::Result<size_t> convert_to_yuv(const PixelBuffer& frame, const codec::YuvFormat& layout,
                                           std::vector<uint8_t>& dst, std::vector<uint8_t>& mid);

}  // namespace scrap::convert

// One captured frame and its pixel format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace scrap {

// Pixel format of a captured frame. The codec layer calls the same values
// PixelFormat.
enum class Pixfmt : int { BGRA = 0, RGBA = 1, RGB565LE = 2, I420 = 3, NV12 = 4, I444 = 5 };

std::string_view pixfmt_name(Pixfmt f);
// Bytes per pixel used to size buffers: 4, 4, 2, 2, 2, 3.
size_t pixfmt_bytes_per_pixel(Pixfmt f);

// A captured frame. The bytes are borrowed from the capturer that produced
// them and stay valid until its next frame call or its release.
struct PixelBuffer {
  const uint8_t* data = nullptr;
  size_t size = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<size_t> strides;  // one entry for packed formats
  Pixfmt pixfmt = Pixfmt::BGRA;
  // Rows [changed_top, changed_bottom) hold every pixel that differs from the
  // capturer's previous frame; all rows (the default) when it does not know.
  uint32_t changed_top = 0;
  uint32_t changed_bottom = UINT32_MAX;
};

// The unchanged-frame test shared by the capturers: true ("unchanged") when
// `previous` already holds exactly these bytes; otherwise `previous` becomes a
// copy of them and the answer is false.
bool would_block_if_equal(std::vector<uint8_t>& previous, const uint8_t* data, size_t size);

}  // namespace scrap

// The FAKE camera's picture (fake_v4l2.cpp): tests build the same frames
// to compare with what they capture.
#pragma once

#include <cstdint>
#include <vector>

namespace fake_v4l2 {
// A YUYV frame of four quadrants: red, green (top), blue, yellow (bottom).
inline std::vector<std::uint8_t> quadrant_pattern(std::uint32_t w, std::uint32_t h) {
  // Y, U, V of red, green, blue and yellow (limited range).
  static const std::uint8_t yuv[4][3] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {210, 16, 146}};
  std::vector<std::uint8_t> f(std::size_t(w) * h * 2);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x + 1 < w; x += 2) {
      const auto& c = yuv[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)];
      std::uint8_t* p = &f[(std::size_t(y) * w + x) * 2];
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[0];
      p[3] = c[2];
    }
  }
  return f;
}
}  // namespace fake_v4l2

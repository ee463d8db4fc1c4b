// A synthetic desktop for codec tests and benchmarks: a gradient wallpaper,
// panels of text-like glyphs and a window that moves from frame to frame.
// BGRA, 4 bytes per pixel, stride width * 4.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace scene {

inline void fill_rect(std::vector<uint8_t>& img, int W, int H, int x0, int y0, int w, int h, uint32_t bgr) {
  for (int y = std::max(0, y0); y < std::min(H, y0 + h); ++y) {
    uint8_t* row = img.data() + size_t(y) * W * 4;
    for (int x = std::max(0, x0); x < std::min(W, x0 + w); ++x) {
      row[x * 4 + 0] = uint8_t(bgr);
      row[x * 4 + 1] = uint8_t(bgr >> 8);
      row[x * 4 + 2] = uint8_t(bgr >> 16);
      row[x * 4 + 3] = 255;
    }
  }
}

// Lines of glyph-like strokes in 7x12 cells, deterministic per seed.
inline void text_block(std::vector<uint8_t>& img, int W, int H, int x0, int y0, int w, int h, uint32_t ink,
                       uint32_t seed) {
  uint32_t s = seed * 2654435761u + 1;
  auto next = [&] {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  };
  for (int line = 0; (line + 1) * 16 <= h; ++line) {
    int len = int(next() % uint32_t(std::max(1, w / 7)));
    for (int c = 0; c < len; ++c) {
      uint32_t g = next();
      if ((g & 15) == 0) continue;  // a space
      int cx = x0 + c * 7, cy = y0 + line * 16 + 2;
      // three strokes per glyph: a vertical, a horizontal and one more
      fill_rect(img, W, H, cx + int(g >> 4) % 4, cy, 1, 10, ink);
      fill_rect(img, W, H, cx, cy + int(g >> 8) % 10, 5, 1, ink);
      if (g & 0x10000) fill_rect(img, W, H, cx + 4, cy + 3, 1, 6, ink);
      else fill_rect(img, W, H, cx, cy + 9, 5, 1, ink);
    }
  }
}

// Frame `t` of the scene.
inline std::vector<uint8_t> desktop(int W, int H, int t) {
  std::vector<uint8_t> img(size_t(W) * H * 4);
  for (int y = 0; y < H; ++y) {
    uint8_t* row = img.data() + size_t(y) * W * 4;
    for (int x = 0; x < W; ++x) {
      row[x * 4 + 0] = uint8_t(120 + 100 * y / H);
      row[x * 4 + 1] = uint8_t(60 + 80 * x / W);
      row[x * 4 + 2] = uint8_t(40 + 60 * (x + y) / (W + H));
      row[x * 4 + 3] = 255;
    }
  }
  // task bar and a static editor window
  fill_rect(img, W, H, 0, H - 40, W, 40, 0x303030);
  text_block(img, W, H, 10, H - 32, W / 2, 16, 0xE0E0E0, 7);
  const int ew = W * 45 / 100, eh = H * 7 / 10;
  fill_rect(img, W, H, 40, 40, ew, 30, 0x2050A0);
  fill_rect(img, W, H, 40, 70, ew, eh, 0xFAFAFA);
  text_block(img, W, H, 50, 80, ew - 20, eh - 20, 0x202020, 1);
  // the moving window: a dialog with a title bar, text and a button
  const int mw = W / 3, mh = H / 3;
  const int mx = W / 2 + (t * 24) % (W / 3), my = H / 5 + (t * 10) % (H / 4);
  fill_rect(img, W, H, mx - 1, my - 1, mw + 2, mh + 2, 0x000000);
  fill_rect(img, W, H, mx, my, mw, 26, 0x404080);
  text_block(img, W, H, mx + 8, my + 5, mw / 2, 16, 0xFFFFFF, 3);
  fill_rect(img, W, H, mx, my + 26, mw, mh - 26, 0xECECEC);
  text_block(img, W, H, mx + 10, my + 36, mw - 20, mh - 80, 0x101010, 4);
  fill_rect(img, W, H, mx + mw - 90, my + mh - 36, 80, 26, 0x3070D0);
  return img;
}

// PSNR of a decoded RGB picture (4 bytes a pixel, rows of `stride_b` bytes)
// against a scene frame, over the three colour bytes; 99 for equal pictures.
inline double psnr_rgb(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t stride_b, int w, int h) {
  double sse = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        double d = double(a[(size_t(y) * w + x) * 4 + c]) - double(b[y * stride_b + x * 4 + c]);
        sse += d * d;
      }
  double mse = sse / (3.0 * w * h);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace scene

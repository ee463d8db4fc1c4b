// Shows a known picture on an X server, for tests that check what a host
// captures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace e2etest {

// Paints rectangles of solid colours (0xRRGGBB) as the root window's
// background of `display`, kept after this connection closes. Quadrant i of
// a width x height screen gets colours[i] (left to right, top to bottom).
bool paint_quadrants(const std::string& display, std::uint32_t width, std::uint32_t height,
                     const std::uint32_t colours[4]);

// Fills the root window of `display` with one colour at a time, through one
// connection kept open.
// Where one colour shows on a screen: the bounding box of its pixels.
struct ColourBox {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;  // inclusive
  long count = 0;
  bool empty() const { return count == 0; }
  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
  int cx() const { return (left + right) / 2; }
  int cy() const { return (top + bottom) / 2; }
  void add(int x, int y) {
    left = x < left ? x : left;
    top = y < top ? y : top;
    right = x > right ? x : right;
    bottom = y > bottom ? y : bottom;
    ++count;
  }
};

// Each of the red, green and blue channels of two 0xRRGGBB colours differs
// by at most `tol`: a video codec's tolerance.
inline bool colour_near(std::uint32_t a, std::uint32_t b, int tol) {
  for (int s : {0, 8, 16}) {
    const int d = static_cast<int>((a >> s) & 0xFF) - static_cast<int>((b >> s) & 0xFF);
    if (d > tol || -d > tol) return false;
  }
  return true;
}

// The whole screen of `display` as 0xRRGGBB pixels; empty when it cannot
// be read.
struct ScreenPicture {
  int width = 0, height = 0;
  std::vector<std::uint32_t> px;
  bool empty() const { return px.empty(); }
  std::uint32_t at(int x, int y) const { return px[static_cast<std::size_t>(y) * width + x]; }
};
ScreenPicture grab_screen(const std::string& display);

// Whether the screen of `display` shows each of the four colours of a
// quadrant picture (see paint_quadrants) over a fair area, within a video
// codec's tolerance: the host's picture reached this screen.
bool shows_quadrant_colours(const std::string& display, const std::uint32_t (&colours)[4]);

// The contrast ratio of two colours (1 to 21), from their relative
// luminance in the sRGB colour space.
double contrast_ratio(std::uint32_t a, std::uint32_t b);

// A text's colours in an area of a picture: the background is the colour
// most pixels have, the text the pixel that stands out most from it
// (anti-aliased edges lie between the two).
struct TextColours {
  std::uint32_t text = 0, background = 0;
  double ratio = 1;
  bool found = false;  // the area lies on the picture and is not empty
};
TextColours text_colours(const ScreenPicture& pic, int x, int y, int width, int height);

class SolidPainter {
 public:
  explicit SolidPainter(const std::string& display);
  ~SolidPainter();
  SolidPainter(const SolidPainter&) = delete;
  SolidPainter& operator=(const SolidPainter&) = delete;
  bool ok() const { return dpy_ != nullptr; }
  // Returns once the X server has done it.
  void paint(std::uint32_t rgb);

 private:
  void* dpy_ = nullptr;
};

}  // namespace e2etest

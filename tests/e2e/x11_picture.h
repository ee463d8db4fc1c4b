// Shows a known picture on an X server, for tests that check what a host
// captures.
#pragma once

#include <cstdint>
#include <string>

namespace e2etest {

// Paints rectangles of solid colours (0xRRGGBB) as the root window's
// background of `display`, kept after this connection closes. Quadrant i of
// a width x height screen gets colours[i] (left to right, top to bottom).
bool paint_quadrants(const std::string& display, std::uint32_t width, std::uint32_t height,
                     const std::uint32_t colours[4]);

// Fills the root window of `display` with one colour at a time, through one
// connection kept open.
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

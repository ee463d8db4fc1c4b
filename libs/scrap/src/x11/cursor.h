// The X11 cursor image through the XFixes extension: the shape the desktop
// shows, its hot spot and the serial the X server gives each cursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct _XDisplay;

namespace scrap::x11 {

struct CursorImage {
  std::uint64_t serial = 0;
  std::int32_t width = 0, height = 0;
  std::int32_t hotx = 0, hoty = 0;
  // One 32-bit ARGB value per pixel, rows top to bottom.
  std::vector<std::uint32_t> argb;
};

// XFixes hands pixels over as `unsigned long`, 64 bits here, with the ARGB
// value in the low 32 bits; this keeps those.
std::vector<std::uint32_t> argb_from_longs(const unsigned long* pixels, std::size_t count);

// Whether the image can be shown: it has a size, its pixels, and at least one
// pixel that is not fully transparent (a hidden cursor is all alpha 0).
bool is_visible(const CursorImage& image);

// RGBA bytes (red, green, blue, alpha) of the pixels in order; a pixel with
// alpha 0 becomes four zero bytes, every other one keeps its channels as
// they are.
std::string rgba_from_argb(std::span<const std::uint32_t> argb);

// Reads the current cursor on a display connection of its own, opened on
// the default display at the first read. A failed open is not retried: the
// reader then stays without a connection and every read gives nothing.
// One reader belongs to one thread.
class CursorReader {
 public:
  CursorReader() = default;
  ~CursorReader();
  CursorReader(const CursorReader&) = delete;
  CursorReader& operator=(const CursorReader&) = delete;

  // The current cursor image, or nothing without a connection, without the
  // XFixes extension or when the X server gives no image. The image is asked
  // for only at the first read and after the X server reported a change of
  // the displayed cursor; otherwise the last one is given again.
  std::optional<CursorImage> read();

 private:
  bool tried_ = false;
  _XDisplay* dpy_ = nullptr;
  bool has_fixes_ = false;
  bool lost_ = false;  // the X server went away
  int event_base_ = 0;
  bool changed_ = false;            // a cursor change was reported since the last image
  std::optional<CursorImage> last_;  // the last image read
};

}  // namespace scrap::x11

// The X11 cursor image through the XFixes extension: the shape the desktop
// shows, its hot spot and the serial the X server gives each cursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <chrono>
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

// Tells when the pointer may have moved or the displayed cursor changed, on
// a display connection of its own, so that a watcher sleeps while nothing
// happens instead of asking the X server every few milliseconds. Pointer
// motion comes from the input extension's raw motion events (every device,
// XTEST included; a warp raises none, so whoever warps wakes the watcher
// through `extra_fd`), cursor changes from XFixes. Without the raw events
// (no extension, or its library cannot be loaded) `events_ok` is false and
// the caller keeps polling. One watch belongs to one thread.
class InputWatch {
 public:
  InputWatch();
  ~InputWatch();
  InputWatch(const InputWatch&) = delete;
  InputWatch& operator=(const InputWatch&) = delete;

  // Whether motion events are delivered (the watch can be slept on).
  bool events_ok() const { return raw_motion_ && !lost_; }
  // Whether cursor changes are reported too.
  bool cursor_events_ok() const { return has_fixes_ && !lost_; }
  struct Woken {
    bool moved = false;           // raw pointer motion
    bool cursor_changed = false;  // the displayed cursor changed
    bool extra = false;           // `extra_fd` became readable (not read here)
  };
  // Waits up to `timeout` for an event or for `extra_fd` (-1: none).
  Woken wait(std::chrono::milliseconds timeout, int extra_fd);

 private:
  _XDisplay* dpy_ = nullptr;
  bool lost_ = false;
  bool raw_motion_ = false;
  int xi_opcode_ = 0;
  bool has_fixes_ = false;
  int fixes_event_base_ = 0;
};

}  // namespace scrap::x11

// The overlay's X11 window: a 32-bit TrueColor, override-redirect dock
// window over all displays, click-through by an empty input shape. Frames
// are drawn by cairo into one shared-memory image, made once for the
// window's size, and put whole with XShmPutImage (a plain XPutImage where
// MIT-SHM is missing).
#pragma once

#include <memory>

#include "vexo_common/clock.h"
#include "vexo_common/result.h"
#include "whiteboard/display_rect.h"
#include "whiteboard/draw.h"

struct _XDisplay;

namespace whiteboard::linux {

class X11Overlay {
 public:
  // A mapped window at `at` on `dpy`'s default screen; `shm` tries MIT-SHM.
  static vexo_common::Result<std::unique_ptr<X11Overlay>> create(_XDisplay* dpy, const DisplayRect& at, bool shm);
  ~X11Overlay();
  X11Overlay(const X11Overlay&) = delete;
  X11Overlay& operator=(const X11Overlay&) = delete;

  // Makes the pointer pass through the window to what lies below.
  void empty_input_shape();
  // Makes the image the frames are drawn into (MIT-SHM when it works).
  vexo_common::Status create_surface();
  unsigned long window() const;

  // Draws the state as one whole frame and puts it. Without a compositing
  // manager transparent pixels show black, so the window's bounding shape is
  // then cut to what the frame drew. Returns when the server has read the
  // pixels.
  vexo_common::Status draw(OverlayState& state, const FontFace* face, const vexo_common::Clock& clock, Point origin);

 private:
  struct Impl;
  explicit X11Overlay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace whiteboard::linux

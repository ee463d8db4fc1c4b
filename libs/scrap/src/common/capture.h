// The front of screen capture: the capturable displays and their frame
// grabbers. X11 displays are served here; Wayland streams join the same
// variants when their capture path is added.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "scrap/common/frame.h"
#include "scrap/common/io_error.h"
#include "scrap/common/x11.h"

namespace scrap {

class CaptureDisplay {
 public:
  explicit CaptureDisplay(x11::X11Display d) : v_(std::move(d)) {}

  // The capturable displays in enumeration order.
  static IoResult<std::vector<CaptureDisplay>> all();

  int32_t x() const;
  int32_t y() const;
  uint32_t width() const;
  uint32_t height() const;
  std::string name() const;
  bool is_primary() const;
  Pixfmt pixfmt() const;

  const x11::X11Display* as_x11() const { return std::get_if<x11::X11Display>(&v_); }
  x11::X11Display* as_x11() { return std::get_if<x11::X11Display>(&v_); }

 private:
  friend class Capturer;
  std::variant<x11::X11Display> v_;
};

class Capturer {
 public:
  // Takes the display over; on failure its resources are released.
  static IoResult<std::unique_ptr<Capturer>> create(CaptureDisplay display);

  // One frame. WouldBlock means nothing new was captured; every other error is
  // a failure after which the caller builds a new capturer. The X11 kind
  // ignores the time-out.
  IoResult<PixelBuffer> frame(std::chrono::nanoseconds timeout);

  const x11::X11Capturer* as_x11() const { return std::get_if<std::unique_ptr<x11::X11Capturer>>(&v_)->get(); }

 private:
  explicit Capturer(std::unique_ptr<x11::X11Capturer> c) : v_(std::move(c)) {}
  std::variant<std::unique_ptr<x11::X11Capturer>> v_;
};

}  // namespace scrap

// The front of screen capture: the capturable displays and their frame
// grabbers, one interface over every capture backend, in the way the encoder
// front (`EncoderBackend` in codec_interface.h) sits over the encoders.
//
// A backend lives in the folder of its platform (x11/, wayland/, later drm/,
// camera/) and brings three things: a `DisplayBackend` for each display it can
// capture, a `Capturer` that grabs the frames of one such display, and a
// function listing its displays. `CaptureDisplay::all()` is the factory: it
// picks the backend that serves this session and asks it for its displays;
// `SharedCapture::join()` picks the same way for a video service, whose
// grabber a backend may share (the Wayland table of portal streams). Both are
// defined in capture_backend_choice.cpp, above the backends: a new backend is
// added there and nowhere else. The callers (the video and display
// services) use only this header. Other host platform services
// (audio capture, input injection, clipboard) take the same form.
//
// Errors carry a kind: WouldBlock from `Capturer::frame` means nothing new was
// captured and is never a failure; ConnectionRefused from `all()` means the
// display server is unreachable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scrap/common/frame.h"
#include "vexo_common/result.h"

namespace scrap {

using vexo_common::Result;

// The error of a failed system call: its kind from the errno value, the
// system's text and the number ("Permission denied (os error 13)").
vexo_common::Err from_errno(int code);
// Nothing new was captured ("operation would block").
vexo_common::Err would_block();

class Capturer;

// One display of a backend: where it lies, its size and pixel format, and
// how to open its frame grabber.
class DisplayBackend {
 public:
  virtual ~DisplayBackend() = default;
  virtual std::int32_t x() const = 0;
  virtual std::int32_t y() const = 0;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  // Empty when the display has no usable name.
  virtual std::string name() const = 0;
  virtual bool is_primary() const = 0;
  virtual Pixfmt pixfmt() const = 0;
  // The width the desktop lays the display out at, when the backend knows one
  // that may differ from the captured width (a scaled Wayland output); 0 when
  // unknown.
  virtual std::uint32_t logical_width() const { return 0; }
  // A frame grabber for this display.
  virtual Result<std::unique_ptr<Capturer>> open_capturer() const = 0;
};

// A capturable display of whichever backend serves the session.
class CaptureDisplay {
 public:
  explicit CaptureDisplay(std::unique_ptr<DisplayBackend> backend) : backend_(std::move(backend)) {}

  // The capturable displays in enumeration order.
  static Result<std::vector<CaptureDisplay>> all();

  std::int32_t x() const { return backend_->x(); }
  std::int32_t y() const { return backend_->y(); }
  std::uint32_t width() const { return backend_->width(); }
  std::uint32_t height() const { return backend_->height(); }
  std::string name() const { return backend_->name(); }
  bool is_primary() const { return backend_->is_primary(); }
  Pixfmt pixfmt() const { return backend_->pixfmt(); }
  std::uint32_t logical_width() const { return backend_->logical_width(); }

  // The backend's own display type (tests and the backend itself), or null
  // when the display belongs to another backend.
  template <class B>
  B* as() {
    return dynamic_cast<B*>(backend_.get());
  }
  template <class B>
  const B* as() const {
    return dynamic_cast<const B*>(backend_.get());
  }

 private:
  friend class Capturer;
  std::unique_ptr<DisplayBackend> backend_;
};

// The displays of the session, listed again only when the display server
// reports that their layout may have changed: a watcher that looks often
// (every few hundred ms) keeps one connection instead of opening one per look.
class DisplayWatch {
 public:
  virtual ~DisplayWatch() = default;
  // The displays on the first call, whenever the layout may have changed
  // since the previous call, and when `relist` is set (some changes, such as
  // a monitor a client defines, raise no event); nullopt otherwise. An error
  // (ConnectionRefused when the server went away) spends the watch: open a
  // new one.
  virtual Result<std::optional<std::vector<CaptureDisplay>>> changed(bool relist = false) = 0;
  static Result<std::unique_ptr<DisplayWatch>> open();
};

// The frame grabber of one display.
class Capturer {
 public:
  virtual ~Capturer() = default;

  // The grabber of the display's backend; on failure the display's resources
  // are released.
  static Result<std::unique_ptr<Capturer>> create(CaptureDisplay display);

  // One frame. WouldBlock means nothing new was captured; every other error is
  // a failure after which the caller builds a new capturer. A backend that
  // cannot wait (X11) ignores the time-out.
  virtual Result<PixelBuffer> frame(std::chrono::nanoseconds timeout) = 0;

  // Has a wait for a change also end when `fd` becomes readable (the caller
  // keeps it open while it captures); false when the backend does not wait.
  virtual bool set_wake_fd(int fd) {
    (void)fd;
    return false;
  }
  // Waits out `left`, the rest of a frame period, before the next frame. A
  // backend that sees the screen's drawings as they come may end the wait a
  // few milliseconds sooner or later, where a drawing ends, so that the next
  // frame is freshly and wholly drawn; it returns how much later (negative:
  // sooner) than `left` it ended. nullopt: the backend does not wait (the
  // caller sleeps).
  virtual std::optional<std::chrono::nanoseconds> wait_frame_time(std::chrono::nanoseconds left) {
    (void)left;
    return std::nullopt;
  }
  // Reads a stream of the session's shared table (Wayland's portal), which
  // a hold must keep open while it captures.
  virtual bool reads_shared_table() const { return false; }
};

// One display as a video service captures it: the grabber, where the
// display lies, and the session's display count.
struct DisplayCapture {
  std::unique_ptr<Capturer> capturer;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  std::size_t display_count = 0;
  std::size_t current = 0;
};

// A video service's hold on the session's capture while it runs. A backend
// whose grabbers the services share (Wayland's portal streams) opens them
// for the first hold and releases them with the last.
class SharedCapture {
 public:
  virtual ~SharedCapture() = default;
  // The picked backend's hold; fails when its grabbers cannot be opened.
  static Result<std::unique_ptr<SharedCapture>> join();
  // The shared capture of display `index`, or nullopt when the backend
  // shares none: the caller lists the displays and opens its own grabber.
  virtual std::optional<Result<DisplayCapture>> display(std::size_t index) = 0;
};

// Turns a capture backend's error into the one the host reports: through the
// process-wide hook when one is installed, else an error of kind Other with
// its text. The hook sees the error's kind (a staged portal failure has one
// of its own); what it returns is for the peer.
vexo_common::Err map_capture_error(const vexo_common::Err& error);

// The display server of the session ("x11", "wayland", ...) as the platform
// layer tells it; "wayland" lists the portal's streams, anything else the X
// server's monitors. Without a hook the session is X11.
using DisplayServerHook = std::function<std::string()>;
void set_display_server_hook(DisplayServerHook hook);

using CaptureErrorHook = std::function<vexo_common::Err(const vexo_common::Err&)>;
// Installs the hook (once, at process start).
void set_capture_error_hook(CaptureErrorHook hook);

}  // namespace scrap

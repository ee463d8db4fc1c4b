// The X11 capture backend over XCB: every active RandR monitor of every X
// screen is a display, and frames are read through a System V shared-memory
// segment that the X server fills (MIT-SHM).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scrap/common/capture.h"
#include "scrap/common/frame.h"
#include "scrap/x11/drawing_phase.h"

struct xcb_connection_t;
struct _XDisplay;

namespace scrap::x11 {

// One X connection shared by every display listed in one enumeration; closed
// when its last holder is released.
class X11Server {
 public:
  X11Server(xcb_connection_t* conn, int default_screen) : conn_(conn), default_screen_(default_screen) {}
  ~X11Server();
  X11Server(const X11Server&) = delete;
  X11Server& operator=(const X11Server&) = delete;
  xcb_connection_t* connection() const { return conn_; }
  int default_screen() const { return default_screen_; }

 private:
  xcb_connection_t* conn_;
  int default_screen_;
};

// Whether the X server that DISPLAY names takes a connection now.
bool x_server_reachable();

struct Rect {
  int16_t x = 0;
  int16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;
};

// One active RandR monitor.
struct X11Display final : DisplayBackend {
  Rect rect;
  std::string monitor_name;  // empty when the monitor has no usable name
  std::shared_ptr<X11Server> server;
  uint32_t root = 0;  // root window of the monitor's screen
  Pixfmt format = Pixfmt::BGRA;
  bool primary = false;

  int32_t x() const override { return rect.x; }
  int32_t y() const override { return rect.y; }
  uint32_t width() const override { return rect.width; }
  uint32_t height() const override { return rect.height; }
  std::string name() const override { return monitor_name; }
  bool is_primary() const override { return primary; }
  Pixfmt pixfmt() const override { return format; }
  Result<std::unique_ptr<Capturer>> open_capturer() const override;
};

// What is wrong with the shared-memory extension (MIT-SHM) of the display's X
// server, which the capturer reads the screen through: "UnsupportedExtension"
// when the server does not offer it or does not answer its version query,
// "Generic" when the query fails; nothing when it works. Only asks: a missing
// extension is never sent a request, which would close the shared connection.
std::optional<std::string> shm_extension_problem(const X11Display& display);

// Lists the monitors of every screen: screens in setup order, monitors in
// RandR order. Fails with ConnectionRefused when the X server is unreachable.
Result<std::vector<CaptureDisplay>> displays();

// The rows [top, bottom) of two pictures of `stride`-byte rows from the
// first to the last row that differs, looking at the rows of `spans` (in
// ascending order) only; nothing when those are all equal.
std::optional<std::pair<uint32_t, uint32_t>> changed_rows(const std::vector<std::pair<uint32_t, uint32_t>>& spans,
                                                          const uint8_t* now, const uint8_t* before, size_t stride);

// Keeps one connection open and has RandR tell it when screens, outputs,
// CRTCs or monitors change, so that an unchanged layout costs no requests.
class X11DisplayWatch final : public DisplayWatch {
 public:
  static Result<std::unique_ptr<X11DisplayWatch>> open();
  Result<std::optional<std::vector<CaptureDisplay>>> changed(bool relist) override;

 private:
  explicit X11DisplayWatch(std::shared_ptr<X11Server> server, bool events)
      : server_(std::move(server)), events_(events) {}
  std::shared_ptr<X11Server> server_;
  bool events_;  // RandR reports changes; without it every call lists again
  bool first_ = true;
};

// Frame grabber for one display.
class X11Capturer final : public Capturer {
 public:
  static Result<std::unique_ptr<X11Capturer>> create(X11Display display);
  ~X11Capturer() override;
  X11Capturer(const X11Capturer&) = delete;
  X11Capturer& operator=(const X11Capturer&) = delete;

  // The current frame, WouldBlock when it equals the previous one, or an
  // error when the image request fails (the caller then rebuilds the
  // capturer). With the X DAMAGE extension, a screen nobody drew on since
  // the last call is WouldBlock without reading it, after waiting up to the
  // time-out for a drawing, and only the areas drawn on are compared;
  // without it the whole frame is compared and the time-out is not used.
  Result<PixelBuffer> frame(std::chrono::nanoseconds timeout) override;

  const X11Display& display() const { return display_; }
  // The shared segments the frames alternate between.
  int shm_id(int segment = 0) const { return segments_[segment].shmid; }
  // Whether changes are found through X damage notification.
  bool tracks_damage() const { return damage_.dpy != nullptr; }
  // A descriptor (an eventfd; -1: none) whose becoming readable ends a wait
  // for damage early, as WouldBlock: the caller has something else to look
  // at. The wait drains it; the caller keeps it open while it captures.
  bool set_wake_fd(int fd) override {
    wake_fd_ = fd;
    return true;
  }
  // With damage tracking, waits out the frame period on the drawings
  // themselves (see DrawingPhase): what is drawn meanwhile is taken as it
  // comes and kept for the next frame.
  std::optional<std::chrono::nanoseconds> wait_frame_time(std::chrono::nanoseconds left) override;

 private:
  int wake_fd_ = -1;
  // The damage object on the root window, on an Xlib connection of its own.
  struct Damage {
    _XDisplay* dpy = nullptr;
    unsigned long damage = 0;
    unsigned long region = 0;
    int event_base = 0;
  };
  struct Area {
    uint32_t x, y, w, h;  // in the display's own pixels
  };

  // One MIT-SHM segment the X server writes a grab into.
  struct Segment {
    int shmid = -1;
    uint32_t xid = 0;
    const uint8_t* addr = nullptr;
  };

  X11Capturer(X11Display display, Segment a, Segment b, size_t size)
      : display_(std::move(display)), segments_{a, b}, size_(size) {}
  // Attaches a new segment of `size` bytes on both sides.
  static Result<Segment> attach_segment(xcb_connection_t* conn, size_t size);
  static void detach_segment(xcb_connection_t* conn, const Segment& s);
  // Has the X server fill segment `i` with the display's picture; the size
  // of the picture.
  Result<size_t> grab(int i);
  // Has the X server fill only the rows [top, bottom) of each span in segment
  // `i`, whole rows at their place in the picture.
  Result<void> grab_rows(int i, const std::vector<std::pair<uint32_t, uint32_t>>& spans);
  // The rows to read for the damaged areas: every row an area touches and
  // the rows the segment grabbed into lags behind the last frame in, merged
  // into ascending spans.
  std::vector<std::pair<uint32_t, uint32_t>> rows_to_read(const std::vector<Area>& areas) const;
  void start_damage();
  void stop_damage();
  // Maps the first frame's shared segment before that frame and has the X
  // server fill it once: the frame then costs a grab instead of some
  // thousands of page faults.
  void warm_up();
  // The areas drawn on since the last call, waiting up to `wait` for a
  // drawing when there was none, or none when the damage connection failed
  // (the caller then compares everything).
  std::optional<std::vector<Area>> take_damage(std::chrono::nanoseconds wait);
  // How the damage events read are timed for the drawing phase: not at all,
  // as found waiting (their stamps alone tell when they were drawn), or as
  // they come.
  enum class Timing { Untimed, FoundWaiting, Live };
  // Reads the damage events that arrived, without a round trip.
  void read_damage_events(Timing timing = Timing::Untimed);
  // One wait of at most `timeout` on the damage connection (and, when
  // `wakeable`, the wake descriptor), reading the events that came, timed
  // as `timing` says: Woken when the wake descriptor ended it (drained),
  // Failed when the wait itself failed.
  enum class Polled { On, Woken, Failed };
  Polled poll_damage(std::chrono::nanoseconds timeout, bool wakeable, Timing timing);
  // Takes the damage drawn so far into `into` (a new drawing raises a new
  // event); false when the damage connection failed.
  bool collect_damage(std::vector<Area>& into);

  X11Display display_;
  // Grabs alternate between two segments: the one not grabbed into holds the
  // last frame given out, which the new grab is compared with (no copy of the
  // picture is kept), and which the caller may still be reading.
  Segment segments_[2];
  size_t size_;
  int next_ = 0;             // the segment the next grab goes into
  bool have_saved_ = false;  // the other segment holds the last frame given out
  // Rows [stale_top_, stale_bottom_) hold every pixel in which the segment
  // of the next grab differs from the last frame given out: a grab of the
  // damaged rows alone reads these too.
  uint32_t stale_top_ = 0;
  uint32_t stale_bottom_ = UINT32_MAX;
  Damage damage_;
  bool notified_ = false;  // a damage event arrived since the last take
  // Damage taken while waiting for the frame's time, for the next frame.
  std::vector<Area> pending_;
  DrawingPhase phase_;
};

}  // namespace scrap::x11

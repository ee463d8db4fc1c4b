#include "scrap/x11/capture.h"

#include "enigo/x11/lost_server.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "vexo_common/clock.h"
#include "vexo_common/machine_time.h"
#include "vexo_common/utf8.h"

namespace scrap::x11 {

using enigo::x11::forget_lost_server;
using enigo::x11::survive_lost_server;

namespace {

using vexo_common::Err;
using vexo_common::ErrorKind;

template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// Text of an atom name, lossily decoded; empty for atom 0, a failed request or
// a name holding a NUL byte.
std::string atom_name(xcb_connection_t* conn, xcb_atom_t atom) {
  if (atom == XCB_ATOM_NONE) return {};
  xcb_generic_error_t* err = nullptr;
  Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(conn, xcb_get_atom_name(conn, atom), &err));
  std::free(err);
  if (!reply) return {};
  std::string name(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
  if (name.find('\0') != std::string::npos) return {};
  // Replace invalid UTF-8 sequences byte by byte with U+FFFD.
  std::string out;
  out.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    const auto q = vexo_common::next_utf8(std::string_view(name).substr(i), vexo_common::Utf8Mode::Lax);
    if (q.cp) {
      out.append(name, i, q.length);
      i += q.length;
    } else {
      out += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return out;
}

Pixfmt root_pixfmt(xcb_connection_t* conn, xcb_window_t root) {
  Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(conn, xcb_get_geometry_unchecked(conn, root), nullptr));
  return geo && geo->depth == 16 ? Pixfmt::RGB565LE : Pixfmt::BGRA;
}

std::string x11_error_text(const char* what, const xcb_generic_error_t* err) {
  return std::string(what) + " failed: X error " + std::to_string(err->error_code) + " (major " +
         std::to_string(err->major_code) + ", minor " + std::to_string(err->minor_code) + ")";
}

// A lost damage connection marks itself failed instead of ending the process.
void on_io_error_exit(Display* dpy, void*) { enigo::x11::mark_display_failed(dpy); }

// A damage connection's errors (noted by the display registry) switch the
// capturer back to whole-frame comparison.
bool damage_failed(Display* dpy) { return enigo::x11::display_failed(dpy); }

}  // namespace

X11Server::~X11Server() {
  if (conn_) xcb_disconnect(conn_);
}

namespace {

Result<std::shared_ptr<X11Server>> connect_server() {
  int default_screen = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &default_screen);
  if (xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    return Err(ErrorKind::ConnectionRefused, "cannot connect to the X server");
  }
  return std::make_shared<X11Server>(conn, default_screen);
}

}  // namespace

bool x_server_reachable() { return connect_server().ok(); }

std::optional<std::string> shm_extension_problem(const X11Display& display) {
  xcb_connection_t* conn = display.server->connection();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_shm_id);
  if (!ext || !ext->present) return "UnsupportedExtension";
  xcb_generic_error_t* err = nullptr;
  xcb_shm_query_version_reply_t* reply = xcb_shm_query_version_reply(conn, xcb_shm_query_version(conn), &err);
  const bool answered = reply != nullptr;
  std::free(reply);
  if (err) {
    std::free(err);
    return "Generic";
  }
  if (!answered) return "UnsupportedExtension";
  return std::nullopt;
}

namespace {

Result<std::vector<CaptureDisplay>> displays_of(const std::shared_ptr<X11Server>& server) {
  xcb_connection_t* conn = server->connection();
  const int default_screen = server->default_screen();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_randr_id);
  const bool randr = ext && ext->present;
  std::vector<CaptureDisplay> out;
  int screen_index = 0;
  for (auto it = xcb_setup_roots_iterator(xcb_get_setup(conn)); it.rem; xcb_screen_next(&it), ++screen_index) {
    xcb_window_t root = it.data->root;
    // Without the extension the request would break the connection; an older
    // RandR answers it with an error.
    Reply<xcb_randr_get_monitors_reply_t> monitors(
        randr ? xcb_randr_get_monitors_reply(conn, xcb_randr_get_monitors_unchecked(conn, root, 1), nullptr)
              : nullptr);
    if (!monitors) {
      // A server without RandR monitors (an older or minimal X server): the
      // whole screen is one display.
      auto d = std::make_unique<X11Display>();
      d->rect = Rect{0, 0, it.data->width_in_pixels, it.data->height_in_pixels};
      d->server = server;
      d->root = root;
      d->format = root_pixfmt(conn, root);
      d->primary = screen_index == default_screen;
      out.emplace_back(std::move(d));
      continue;
    }
    for (auto m = xcb_randr_get_monitors_monitors_iterator(monitors.get()); m.rem; xcb_randr_monitor_info_next(&m)) {
      auto d = std::make_unique<X11Display>();
      d->rect = Rect{m.data->x, m.data->y, m.data->width, m.data->height};
      d->monitor_name = atom_name(conn, m.data->name);
      d->server = server;
      d->root = root;
      d->format = root_pixfmt(conn, root);
      d->primary = m.data->primary != 0;
      out.emplace_back(std::move(d));
    }
  }
  if (xcb_connection_has_error(conn)) return Err(ErrorKind::ConnectionRefused, "the X connection was lost");
  return out;
}

}  // namespace

Result<std::vector<CaptureDisplay>> displays() {
  auto server = connect_server();
  if (!server) return server.err();
  return displays_of(*server);
}

Result<std::unique_ptr<X11DisplayWatch>> X11DisplayWatch::open() {
  auto server = connect_server();
  if (!server) return server.err();
  xcb_connection_t* conn = (*server)->connection();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_randr_id);
  bool events = ext && ext->present;
  if (events) {
    // Version 1.2 or later is what reports output and CRTC changes.
    Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(conn, xcb_randr_query_version(conn, 1, 5), nullptr));
    events = version && (version->major_version > 1 || version->minor_version >= 2);
  }
  if (events) {
    const uint16_t mask = XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                          XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(conn)); it.rem; xcb_screen_next(&it)) {
      xcb_randr_select_input(conn, it.data->root, mask);
    }
    xcb_flush(conn);
  }
  return std::unique_ptr<X11DisplayWatch>(new X11DisplayWatch(std::move(*server), events));
}

Result<std::optional<std::vector<CaptureDisplay>>> X11DisplayWatch::changed(bool relist) {
  xcb_connection_t* conn = server_->connection();
  // Takes every event queued so far; any of them may mean a new layout.
  bool notified = false;
  while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
    notified = true;
    std::free(ev);
  }
  if (xcb_connection_has_error(conn)) return Err(ErrorKind::ConnectionRefused, "the X connection was lost");
  if (!first_ && !relist && events_ && !notified) return std::optional<std::vector<CaptureDisplay>>();
  first_ = false;
  auto list = displays_of(server_);
  if (!list) return list.err();
  return std::optional<std::vector<CaptureDisplay>>(std::move(*list));
}

Result<std::unique_ptr<Capturer>> X11Display::open_capturer() const {
  auto c = X11Capturer::create(*this);
  if (!c) return c.err();
  return std::unique_ptr<Capturer>(std::move(c.value()));
}

Result<X11Capturer::Segment> X11Capturer::attach_segment(xcb_connection_t* conn, size_t size) {
  // Readable and writable by this user only; the X server of the session runs
  // as this user (or as root).
  int shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (shmid == -1) return from_errno(errno);
  void* addr = shmat(shmid, nullptr, SHM_RDONLY);
  if (addr == reinterpret_cast<void*>(-1)) {
    int code = errno;
    shmctl(shmid, IPC_RMID, nullptr);
    return from_errno(code);
  }
  uint32_t xid = xcb_generate_id(conn);
  xcb_generic_error_t* err = xcb_request_check(conn, xcb_shm_attach_checked(conn, xid, shmid, 0));
  if (err || xcb_connection_has_error(conn)) {
    std::string text = err ? x11_error_text("shared-memory attach", err) : "X connection lost";
    std::free(err);
    shmdt(addr);
    shmctl(shmid, IPC_RMID, nullptr);
    return Err(std::move(text));
  }
  // Both sides are attached: mark the segment for removal now, so that it
  // disappears with the last detach even if this process dies.
  shmctl(shmid, IPC_RMID, nullptr);
  return Segment{shmid, xid, static_cast<const uint8_t*>(addr)};
}

void X11Capturer::detach_segment(xcb_connection_t* conn, const Segment& seg) {
  xcb_shm_detach(conn, seg.xid);
  xcb_flush(conn);
  shmdt(seg.addr);
  shmctl(seg.shmid, IPC_RMID, nullptr);
}

Result<std::unique_ptr<X11Capturer>> X11Capturer::create(X11Display display) {
  const size_t size =
      size_t(display.rect.width) * display.rect.height * pixfmt_bytes_per_pixel(display.format);
  if (size == 0) return Err(ErrorKind::InvalidInput, "display has no pixels");
  xcb_connection_t* conn = display.server->connection();
  auto a = attach_segment(conn, size);
  if (!a) return a.err();
  auto b = attach_segment(conn, size);
  if (!b) {
    detach_segment(conn, *a);
    return b.err();
  }
  std::unique_ptr<X11Capturer> capturer(new X11Capturer(std::move(display), *a, *b, size));
  if (!std::getenv("NORVALIS_X11_NO_DAMAGE")) capturer->start_damage();
  capturer->warm_up();
  return capturer;
}

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22  // Linux 5.14
#endif

void X11Capturer::warm_up() {
  // The segment of the first frame only: the other one's pages come with the
  // second frame, after the viewer's first picture.
  // Older kernels refuse the advice: the pages then come at the first grab.
  (void)madvise(const_cast<uint8_t*>(segments_[next_].addr), size_, MADV_POPULATE_READ);
  // The outcome is dropped: a failing grab shows again at the first frame.
  (void)grab(next_);
}

Result<size_t> X11Capturer::grab(int i) {
  xcb_connection_t* conn = display_.server->connection();
  const Rect& r = display_.rect;
  xcb_generic_error_t* err = nullptr;
  Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
      conn,
      xcb_shm_get_image(conn, display_.root, r.x, r.y, r.width, r.height, 0xFFFFFFFF, XCB_IMAGE_FORMAT_Z_PIXMAP,
                        segments_[i].xid, 0),
      &err));
  // A failed request leaves the segment as it was; report it so that the
  // caller rebuilds the capturer instead of seeing an unchanged screen forever.
  if (err) {
    std::string text = x11_error_text("X11 image request", err);
    std::free(err);
    return Err(std::move(text));
  }
  if (!reply) return Err(ErrorKind::ConnectionAborted, "X11 image request failed: connection lost");
  if (reply->size > size_) return Err(ErrorKind::InvalidData, "X11 image larger than the segment");
  return size_t(reply->size);
}

Result<void> X11Capturer::grab_rows(int i, const std::vector<std::pair<uint32_t, uint32_t>>& spans) {
  xcb_connection_t* conn = display_.server->connection();
  const Rect& r = display_.rect;
  const size_t stride = size_ / r.height;
  // All requests go out before the first answer is awaited: one round trip
  // for the lot.
  std::vector<xcb_shm_get_image_cookie_t> cookies;
  cookies.reserve(spans.size());
  for (const auto& [top, bottom] : spans) {
    cookies.push_back(xcb_shm_get_image(conn, display_.root, r.x, int16_t(r.y + int32_t(top)), r.width,
                                        uint16_t(bottom - top), 0xFFFFFFFF, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                        segments_[i].xid, uint32_t(size_t(top) * stride)));
  }
  std::optional<Err> failure;
  for (size_t k = 0; k < cookies.size(); ++k) {
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(conn, cookies[k], &err));
    if (failure) {
      std::free(err);
      continue;  // every answer is taken, so none is left queued on the connection
    }
    if (err) {
      failure = Err(x11_error_text("X11 image request", err));
      std::free(err);
    } else if (!reply) {
      failure = Err(ErrorKind::ConnectionAborted, "X11 image request failed: connection lost");
    } else if (reply->size > size_t(spans[k].second - spans[k].first) * stride) {
      failure = Err(ErrorKind::InvalidData, "X11 image larger than the rows asked for");
    }
  }
  if (failure) return std::move(*failure);
  return {};
}

std::vector<std::pair<uint32_t, uint32_t>> X11Capturer::rows_to_read(const std::vector<Area>& areas) const {
  const uint32_t height = display_.rect.height;
  std::vector<std::pair<uint32_t, uint32_t>> rows;
  rows.reserve(areas.size() + 1);
  for (const Area& a : areas) rows.emplace_back(a.y, std::min(height, a.y + a.h));
  if (stale_top_ < stale_bottom_) rows.emplace_back(std::min(stale_top_, height), std::min(stale_bottom_, height));
  std::sort(rows.begin(), rows.end());
  // Spans a few rows apart are read as one: a request costs more than the
  // rows between them.
  constexpr uint32_t kJoinGap = 16;
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  for (const auto& [top, bottom] : rows) {
    if (top >= bottom) continue;
    if (!spans.empty() && top <= spans.back().second + kJoinGap) {
      spans.back().second = std::max(spans.back().second, bottom);
    } else {
      spans.emplace_back(top, bottom);
    }
  }
  return spans;
}

void X11Capturer::start_damage() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return;
  enigo::x11::note_display_errors(dpy);
  XSetIOErrorExitHandler(dpy, on_io_error_exit, nullptr);
  survive_lost_server(dpy);
  damage_.dpy = dpy;
  int event_base = 0, error_base = 0, fixes_event = 0, fixes_error = 0;
  int major = 1, minor = 1, fixes_major = 2, fixes_minor = 0;
  if (!XDamageQueryExtension(dpy, &event_base, &error_base) || !XDamageQueryVersion(dpy, &major, &minor) ||
      !XFixesQueryExtension(dpy, &fixes_event, &fixes_error) || !XFixesQueryVersion(dpy, &fixes_major, &fixes_minor) ||
      fixes_major < 2) {
    stop_damage();
    return;
  }
  damage_.event_base = event_base;
  damage_.damage = XDamageCreate(dpy, display_.root, XDamageReportNonEmpty);
  damage_.region = XFixesCreateRegion(dpy, nullptr, 0);
  XSync(dpy, False);
  if (damage_failed(dpy)) stop_damage();
}

void X11Capturer::stop_damage() {
  Display* dpy = damage_.dpy;
  if (!dpy) return;
  if (!damage_failed(dpy)) {
    if (damage_.region) XFixesDestroyRegion(dpy, damage_.region);
    if (damage_.damage) XDamageDestroy(dpy, damage_.damage);
  }
  XCloseDisplay(dpy);
  forget_lost_server(dpy);  // its noted errors go with it
  damage_ = Damage{};
  notified_ = false;
  pending_.clear();
}

void X11Capturer::read_damage_events(Timing timing) {
  Display* dpy = damage_.dpy;
  while (!damage_failed(dpy) && XEventsQueued(dpy, QueuedAfterReading) > 0) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type != damage_.event_base + XDamageNotify) continue;
    notified_ = true;
    if (timing != Timing::Untimed) {
      const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(ev);
      phase_.drawn(vexo_common::machine_now(), std::uint32_t(notify.timestamp), timing == Timing::Live);
    }
  }
}

X11Capturer::Polled X11Capturer::poll_damage(std::chrono::nanoseconds timeout, bool wakeable, Timing timing) {
  Display* dpy = damage_.dpy;
  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wakeable ? wake_fd_ : -1, POLLIN, 0}};
  const auto ns = std::max<std::int64_t>(timeout.count(), 0);
  const timespec ts{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
  const int n = ppoll(fds, 2, &ts, nullptr);
  if (n < 0 && errno != EINTR) return Polled::Failed;
  if (n > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
    XSync(dpy, False);  // the connection is gone: the I/O handler marks it failed
  }
  if (n > 0 && fds[0].revents) read_damage_events(timing);
  if (n > 0 && (fds[1].revents & POLLIN)) {
    std::uint64_t count = 0;
    (void)!::read(wake_fd_, &count, sizeof(count));
    return Polled::Woken;
  }
  return Polled::On;
}

bool X11Capturer::collect_damage(std::vector<Area>& into) {
  Display* dpy = damage_.dpy;
  notified_ = false;
  // Takes the damage so far; what is drawn from here on raises a new event.
  XDamageSubtract(dpy, damage_.damage, None, damage_.region);
  int n = 0;
  XRectangle* rects = XFixesFetchRegion(dpy, damage_.region, &n);
  if (damage_failed(dpy)) {
    if (rects) XFree(rects);
    return false;
  }
  const Rect& r = display_.rect;
  for (int i = 0; i < n; ++i) {
    const int32_t x0 = std::max<int32_t>(rects[i].x, r.x), y0 = std::max<int32_t>(rects[i].y, r.y);
    const int32_t x1 = std::min<int32_t>(int32_t(rects[i].x) + rects[i].width, int32_t(r.x) + r.width);
    const int32_t y1 = std::min<int32_t>(int32_t(rects[i].y) + rects[i].height, int32_t(r.y) + r.height);
    if (x0 < x1 && y0 < y1) into.push_back({uint32_t(x0 - r.x), uint32_t(y0 - r.y), uint32_t(x1 - x0), uint32_t(y1 - y0)});
  }
  if (rects) XFree(rects);
  // The drawings of a frame period, each taken apart, can add up to many
  // small areas: past a bound they are one, around them all.
  constexpr size_t kMostAreas = 256;
  if (into.size() > kMostAreas) {
    uint32_t x0 = UINT32_MAX, y0 = UINT32_MAX, x1 = 0, y1 = 0;
    for (const Area& a : into) {
      x0 = std::min(x0, a.x);
      y0 = std::min(y0, a.y);
      x1 = std::max(x1, a.x + a.w);
      y1 = std::max(y1, a.y + a.h);
    }
    into.assign(1, Area{x0, y0, x1 - x0, y1 - y0});
  }
  return true;
}

std::optional<std::vector<X11Capturer::Area>> X11Capturer::take_damage(std::chrono::nanoseconds wait) {
  Display* dpy = damage_.dpy;
  read_damage_events();
  // What was drawn while the frame's time was waited for is a change already.
  const bool drawn = notified_ || !pending_.empty();
  if (!drawn && wait <= std::chrono::nanoseconds::zero()) {
    // No time to wait: one round trip, so that whatever the X server drew
    // before this call has raised its event by the time the answer is here.
    XSync(dpy, False);
    read_damage_events();
  } else if (!drawn) {
    // Waits for the first drawing within the time-out (a still screen costs
    // one wake-up per call, and a change is taken as soon as it is drawn).
    // A drawing whose event comes later is taken by the next call.
    vexo_common::Clock& clock = *vexo_common::system_clock();
    const auto deadline = clock.now() + wait;
    while (!notified_ && !damage_failed(dpy)) {
      const auto left = clock.real_wait(std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.now()));
      if (left.count() <= 0) break;
      if (poll_damage(std::min<std::chrono::milliseconds>(left, std::chrono::seconds(1)), true, Timing::Untimed) !=
          Polled::On) {
        break;
      }
    }
  }
  if (damage_failed(dpy)) return std::nullopt;
  std::vector<Area> areas = std::move(pending_);
  pending_.clear();
  if (notified_ && !collect_damage(areas)) return std::nullopt;
  return areas;
}

std::optional<std::chrono::nanoseconds> X11Capturer::wait_frame_time(std::chrono::nanoseconds left) {
  Display* dpy = damage_.dpy;
  // The first frame is read whole, and without damage there is nothing to
  // wait on.
  if (!dpy || !have_saved_ || damage_failed(dpy)) return std::nullopt;
  // The drawings' times are the machine's: a wait for them is real time.
  using Instant = std::chrono::steady_clock::time_point;
  const Instant due = vexo_common::machine_now() + left;
  // Events that came before the wait are timed by their stamps alone.
  read_damage_events(Timing::FoundWaiting);
  bool failed = notified_ && !collect_damage(pending_);
  while (!failed) {
    const Instant now = vexo_common::machine_now();
    const Instant at = phase_.capture_at(now, due);
    if (now >= at) return now - due;
    if (poll_damage(at - now, false, Timing::Live) == Polled::Failed) break;
    failed = damage_failed(dpy) || (notified_ && !collect_damage(pending_));
  }
  // The damage connection failed (the next frame compares everything) or
  // the wait did: the rest of the period is slept out.
  std::this_thread::sleep_until(due);
  return std::chrono::nanoseconds::zero();
}

std::optional<std::pair<uint32_t, uint32_t>> changed_rows(const std::vector<std::pair<uint32_t, uint32_t>>& spans,
                                                          const uint8_t* now, const uint8_t* before, size_t stride) {
  const auto differs = [&](uint32_t row) {
    return std::memcmp(now + size_t(row) * stride, before + size_t(row) * stride, stride) != 0;
  };
  // The first changed row from the top and the last from the bottom: the
  // rows between them are converted anyway.
  std::optional<uint32_t> top;
  size_t first = 0;
  for (; first < spans.size() && !top; ++first) {
    for (uint32_t row = spans[first].first; row < spans[first].second; ++row) {
      if (differs(row)) {
        top = row;
        break;
      }
    }
  }
  if (!top) return std::nullopt;
  for (size_t k = spans.size(); k-- > 0;) {
    for (uint32_t row = spans[k].second; row-- > std::max(spans[k].first, *top);) {
      if (differs(row)) return std::pair<uint32_t, uint32_t>{*top, row + 1};
    }
  }
  return std::pair<uint32_t, uint32_t>{*top, *top + 1};
}

X11Capturer::~X11Capturer() {
  stop_damage();
  xcb_connection_t* conn = display_.server->connection();
  for (const Segment& seg : segments_) detach_segment(conn, seg);
}

Result<PixelBuffer> X11Capturer::frame(std::chrono::nanoseconds timeout) {
  // The areas to compare; none (everything) for the first frame and without
  // damage tracking.
  std::optional<std::vector<Area>> areas;
  if (damage_.dpy && have_saved_) {
    areas = take_damage(timeout);
    if (!areas) stop_damage();  // the damage connection failed: compare everything from now on
    else if (areas->empty()) return would_block();
  } else if (damage_.dpy) {
    (void)take_damage(std::chrono::nanoseconds::zero());  // the first frame is read whole: the damage so far is in it
  }
  const int now = next_;
  // With the drawn areas known, only the rows they touch are read (whole
  // rows land at their place in the segment; X pads a row of 4-byte pixels
  // to nothing), plus the rows in which the segment lags behind the last
  // frame: everywhere else it holds that frame already, which is the screen.
  const Rect& r = display_.rect;
  const bool whole_rows_fit = (size_t(r.width) * pixfmt_bytes_per_pixel(display_.format)) % 4 == 0;
  const auto spans = areas && whole_rows_fit ? rows_to_read(*areas) : std::vector<std::pair<uint32_t, uint32_t>>();
  // Until this grab succeeds, the segment may hold anything.
  stale_top_ = 0;
  stale_bottom_ = UINT32_MAX;
  if (areas && whole_rows_fit) {
    if (auto grabbed = grab_rows(now, spans); !grabbed) return grabbed.err();
  } else if (auto grabbed = grab(now); !grabbed) {
    return grabbed.err();
  }
  const uint8_t* picture = segments_[now].addr;
  const uint8_t* last = segments_[now ^ 1].addr;
  uint32_t changed_top = 0, changed_bottom = UINT32_MAX;
  bool unchanged = false;
  if (areas) {
    // Every row read is compared, whole: what was drawn after the damage
    // was taken and before the grab is in the picture too (its damage comes
    // with the next call, which then finds those pixels unchanged), and
    // rows left out of the changed ones would never be converted.
    const auto read = whole_rows_fit ? spans : std::vector<std::pair<uint32_t, uint32_t>>{{0, r.height}};
    const auto changed = changed_rows(read, picture, last, size_ / r.height);
    unchanged = !changed;
    if (changed) std::tie(changed_top, changed_bottom) = *changed;
  } else {
    unchanged = have_saved_ && std::memcmp(last, picture, size_) == 0;
  }
  if (unchanged) {
    // The segment now equals the last frame given out, everywhere.
    stale_top_ = stale_bottom_ = 0;
    return would_block();
  }
  // The frame given out stays in its segment until the grab after next; an
  // unchanged grab leaves the turn where it was. The other segment, grabbed
  // into next, holds the frame before, which differs from this one in the
  // changed rows only.
  have_saved_ = true;
  next_ = now ^ 1;
  stale_top_ = changed_top;
  stale_bottom_ = changed_bottom;
  PixelBuffer buf;
  buf.changed_top = changed_top;
  buf.changed_bottom = changed_bottom;
  buf.data = picture;
  buf.size = size_;
  buf.width = r.width;
  buf.height = r.height;
  buf.strides = {size_ / r.height};
  buf.pixfmt = display_.format;
  return buf;
}

}  // namespace scrap::x11

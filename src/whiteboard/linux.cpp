#include "whiteboard/linux.h"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>
#include <glib-unix.h>
#include <glib.h>
// Xlib's own Status is a macro for int.
#undef Status

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/linux/session.h"
#include "scrap/common/capture.h"
#include "vexo_common/thread.h"
#include "vexo_common/log.h"
#include "whiteboard/x11_overlay.h"

namespace whiteboard::linux {

using vexo_common::Err;
using vexo_common::Result;
using vexo_common::Status;

std::optional<std::string> xwayland_display_from(const std::string& output) {
  if (output.find("Xwayland") == std::string::npos) return std::nullopt;
  std::istringstream words(output);
  std::string word;
  for (int i = 0; i < 3; ++i) {
    if (!(words >> word)) return std::nullopt;
  }
  if (word.empty() || word[0] != ':') return std::nullopt;
  return word;
}

std::optional<std::string> get_xwayland_display() {
  auto out = platform::linux::run_shell_command("pgrep -a Xwayland");
  if (!out) return std::nullopt;
  return xwayland_display_from(*out);
}

DisplayRect union_of(const std::vector<DisplayRect>& displays) {
  std::int32_t left = INT32_MAX, top = INT32_MAX, right = INT32_MIN, bottom = INT32_MIN;
  for (const auto& d : displays) {
    left = std::min(left, d.x);
    top = std::min(top, d.y);
    right = std::max(right, std::int32_t(std::int64_t(d.x) + d.width));
    bottom = std::max(bottom, std::int32_t(std::int64_t(d.y) + d.height));
  }
  return {left, top, std::uint32_t(std::int64_t(right) - left), std::uint32_t(std::int64_t(bottom) - top)};
}

namespace {

// What keeps the overlay from showing is told on standard error too: the
// host that started it only logs at debug level.
void fail_loudly(const std::string& why) {
  NV_ERROR(LOG_TARGET, "{}", why);
  std::fprintf(stderr, "norvalis: %s\n", why.c_str());
}

// The frames are 32-bit pixels; without such a format the window's own
// creation says what fails.
bool has_32_bit_pixmap_format(Display* dpy) {
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(dpy, &count);
  if (!formats) return false;
  bool found = false;
  for (int i = 0; i < count; ++i) {
    if ((formats[i].depth == 24 || formats[i].depth == 32) && formats[i].bits_per_pixel == 32) found = true;
  }
  XFree(formats);
  return found;
}

// ---- the application -----------------------------------------------------------------

// Frames are drawn at most this often: putting an image does not wait for
// the display the way presenting to a compositor does, so drawing on every
// pass of the loop would keep a core busy.
constexpr guint kFrameIntervalMs = 16;

struct App {
  Display* dpy = nullptr;
  std::unique_ptr<FontFace> font_face;
  std::unique_ptr<X11Overlay> window;
  DisplayRect origin;
  OverlayState state;
  std::shared_ptr<vexo_common::Clock> clock = vexo_common::system_clock();
  GMainLoop* loop = nullptr;
  bool exit_requested = false;
  bool dirty = false;
  guint frame_source = 0;

  void request_exit() {
    if (exit_requested) return;
    exit_requested = true;
    // Events already queued are still handled first.
    g_idle_add_full(
        G_PRIORITY_LOW, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
        loop, nullptr);
  }

  void request_redraw() {
    dirty = true;
    if (frame_source) return;
    frame_source = g_timeout_add(
        kFrameIntervalMs,
        [](gpointer self) -> gboolean {
          auto& app = *static_cast<App*>(self);
          app.redraw();
          if (app.dirty) return G_SOURCE_CONTINUE;
          app.frame_source = 0;
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void redraw() {
    dirty = false;
    if (!window) return;
    if (auto st = window->draw(state, font_face.get(), *clock, {double(origin.x), double(origin.y)}); !st) {
      NV_ERROR(LOG_TARGET, "Failed to draw window: {}", st.error());
    }
    // Click marks grow and fade on every frame until they are gone.
    if (!state.clicks.empty()) dirty = true;
    // Waiting for the frame may have queued the server's events.
    pump_x_events();
  }

  void handle(WhiteboardMessage message) {
    if (std::holds_alternative<custom_event::Exit>(message.event)) {
      request_exit();
      return;
    }
    // What arrives while the window is still being made is kept and shown
    // with its first frame: the host sends a pointer's position only when
    // it changes.
    if (std::holds_alternative<custom_event::Clear>(message.event)) {
      // The peer's pointer is no longer to be shown.
      state.cursors.erase(message.key);
      request_redraw();
      return;
    }
    auto& cursor = std::get<Cursor>(message.event);
    if (cursor.btns != 0) state.clicks.push_back({clock->now(), cursor.x, cursor.y});
    state.cursors.insert_or_assign(message.key, std::move(cursor));
    request_redraw();
  }

  void resume() {
    auto displays = scrap::CaptureDisplay::all();
    if (!displays) {
      fail_loudly("Failed to get displays rect: " + displays.error());
      request_exit();
      return;
    }
    std::vector<DisplayRect> rects;
    for (const auto& d : *displays) rects.push_back({d.x(), d.y(), d.width(), d.height()});
    if (rects.empty()) {
      fail_loudly("Failed to get displays rect: no display");
      request_exit();
      return;
    }
    origin = union_of(rects);
    auto overlay = X11Overlay::create(dpy, origin, XShmQueryExtension(dpy));
    if (!overlay) {
      fail_loudly("Failed to create window: " + overlay.error());
      request_exit();
      return;
    }
    (*overlay)->empty_input_shape();
    // Made before the first frame: a window that can never show a frame
    // ends the overlay instead of failing on every redraw.
    if (auto st = (*overlay)->create_surface(); !st) {
      fail_loudly("Failed to create surface: " + st.error());
      request_exit();
      return;
    }
    window = std::move(*overlay);
    request_redraw();
  }

  void pump_x_events() {
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (!window || e.xany.window != window->window()) continue;
      if (e.type == Expose) request_redraw();
      if (e.type == DestroyNotify) request_exit();
    }
  }
};

// Posts into the main loop; refuses once the loop has ended.
class GlibLoopProxy : public EventLoopProxy {
 public:
  GlibLoopProxy(GMainContext* context, App* app) : context_(context), app_(app) {}
  Status post(WhiteboardMessage message) override {
    if (ended.load()) return Err("EventLoopClosed(" + ipc::Data(message).to_json() + ")");
    struct Posted {
      GlibLoopProxy* proxy;
      WhiteboardMessage message;
    };
    // Always queued for the main thread: invoking would run the handler on
    // this thread while the main thread does not own the context yet.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer p) -> gboolean {
          auto& posted = *static_cast<Posted*>(p);
          if (!posted.proxy->ended.load()) posted.proxy->app_->handle(std::move(posted.message));
          return G_SOURCE_REMOVE;
        },
        new Posted{this, std::move(message)}, [](gpointer p) { delete static_cast<Posted*>(p); });
    g_source_attach(source, context_);
    g_source_unref(source);
    return {};
  }
  std::atomic<bool> ended{false};

 private:
  GMainContext* context_;
  App* app_;
};

}  // namespace

int run() {
  if (!platform::linux::treat_session_as_x11()) {
    if (auto display = get_xwayland_display()) {
      setenv("DISPLAY", display->c_str(), 1);
      unsetenv("WAYLAND_DISPLAY");
    }
  }
  const char* display_name = std::getenv("DISPLAY");
  if (std::getenv("WAYLAND_DISPLAY") && (!display_name || !*display_name)) {
    // Only an X11 window can be made click-through here.
    fail_loudly("Unsupported windowing system for shape extension");
    return 1;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    fail_loudly(std::string("Failed to create event loop: cannot open display ") + (display_name ? display_name : ""));
    return 1;
  }
  // One process lifetime: the proxy outlives the loop, refusing posts after it.
  auto app = std::make_unique<App>();
  app->dpy = dpy;
  app->loop = g_main_loop_new(g_main_context_default(), FALSE);
  auto proxy = std::make_shared<GlibLoopProxy>(g_main_context_default(), app.get());
  EVENT_LOOP_PROXY().set(proxy);

  auto exit = std::make_shared<ExitSignal>();
  // Joined when this returns: every way out closes `exit` first, which ends
  // the server.
  vexo_common::Thread channel_server;
  try {
    channel_server = vexo_common::Thread("whiteboard-ipc", [exit] { server::run_channel_server(exit); });
  } catch (const std::system_error& e) {
    NV_ERROR(LOG_TARGET, "failed to spawn thread: {}", e.what());
    proxy->ended = true;
    return 1;
  }

  int major = 0, minor = 0;
  Bool pixmaps = False;
  if (!XShmQueryVersion(dpy, &major, &minor, &pixmaps)) {
    NV_WARN(LOG_TARGET, "SHM extension is not available. Performance may be poor.");
  }
  if (!has_32_bit_pixmap_format(dpy)) {
    NV_WARN(LOG_TARGET, "X11 server does not have a depth 24/32 format with 32 bits per pixel");
  }
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(dpy, &event_base, &error_base) || !XShapeQueryExtension(dpy, &event_base, &error_base)) {
    fail_loudly("Failed to create whiteboard application: Failed to create context: no XFixes or SHAPE");
    exit->send(std::monostate{});
    proxy->ended = true;
    exit->close();
    XCloseDisplay(dpy);
    return 1;
  }
  if (auto face = load_font_face()) {
    app->font_face = std::move(*face);
  } else {
    NV_ERROR(LOG_TARGET, "Failed to create font face: {}", face.error());
  }

  const guint x_watch = g_unix_fd_add(
      ConnectionNumber(dpy), G_IO_IN,
      [](gint, GIOCondition, gpointer self) -> gboolean {
        static_cast<App*>(self)->pump_x_events();
        return G_SOURCE_CONTINUE;
      },
      app.get());
  app->resume();
  app->pump_x_events();
  const bool shown = app->window != nullptr;
  if (shown) g_main_loop_run(app->loop);

  proxy->ended = true;
  g_source_remove(x_watch);
  if (app->frame_source) g_source_remove(app->frame_source);
  app->window.reset();
  g_main_loop_unref(app->loop);
  XCloseDisplay(dpy);
  exit->close();
  return shown ? 0 : 1;
}

}  // namespace whiteboard::linux

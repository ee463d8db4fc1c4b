#include "host/window_host.h"

#include <gtk/gtk.h>
#include <gtkmm/application.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

#include "host/main_loop.h"
#include "host/start_timeline.h"

namespace host {

struct WindowHost::Record {
  int64_t id = 0;
  uint64_t serial = 0;  // tells a window from a later one with the same id
  Gtk::Window* window = nullptr;
  std::unique_ptr<Gtk::Window> owned;  // sub-windows; the runner owns window 0
  std::unique_ptr<Engine> engine;
  WindowCallHandler call_handler;
  bool prevent_close = false;
  std::function<void()> close_requested;
  double opacity = 1.0;
  bool always_on_top = false;
  bool title_bar_hidden = false;
  GdkWindowState state = GdkWindowState(0);
  std::optional<Rect> last_frame;
  std::map<uint64_t, WindowListener> listeners;
  uint64_t next_listener = 1;
  std::vector<sigc::connection> connections;

  ~Record() {
    for (auto& c : connections) c.disconnect();
  }

  void emit(WindowEvent event) {
    // A listener may add or remove listeners.
    std::vector<WindowListener> current;
    for (auto& [token, listener] : listeners) current.push_back(listener);
    for (auto& listener : current) listener(event);
  }
};

namespace {

GdkWindowEdge gdk_edge(ResizeEdge edge) {
  switch (edge) {
    case ResizeEdge::TopLeft: return GDK_WINDOW_EDGE_NORTH_WEST;
    case ResizeEdge::Top: return GDK_WINDOW_EDGE_NORTH;
    case ResizeEdge::TopRight: return GDK_WINDOW_EDGE_NORTH_EAST;
    case ResizeEdge::Left: return GDK_WINDOW_EDGE_WEST;
    case ResizeEdge::Right: return GDK_WINDOW_EDGE_EAST;
    case ResizeEdge::BottomLeft: return GDK_WINDOW_EDGE_SOUTH_WEST;
    case ResizeEdge::Bottom: return GDK_WINDOW_EDGE_SOUTH;
    case ResizeEdge::BottomRight: return GDK_WINDOW_EDGE_SOUTH_EAST;
  }
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

// Where the pointer is, in root coordinates.
bool pointer_position(Gtk::Window& window, int& x, int& y) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window.gobj()));
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return false;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return true;
}

}  // namespace

WindowHost::WindowHost() = default;
WindowHost::~WindowHost() = default;

WindowHost& WindowHost::instance() {
  // Lives for the process; shutdown() empties it while GTK still runs.
  static WindowHost* host = new WindowHost();
  return *host;
}

void WindowHost::set_app_entry(AppEntry entry) { entry_ = entry; }

void WindowHost::set_window_created_callback(std::function<void(Engine&)> callback) {
  window_created_ = std::move(callback);
}

WindowHost::Record* WindowHost::find(int64_t id) const {
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : it->second.get();
}

WindowHost::Record& WindowHost::add_record(int64_t id, Gtk::Window& window, std::unique_ptr<Gtk::Window> owned) {
  auto record = std::make_unique<Record>();
  Record& r = *record;
  r.id = id;
  r.serial = next_serial_++;
  r.window = &window;
  r.owned = std::move(owned);

  r.connections.push_back(window.signal_delete_event().connect(
      [this, &r](GdkEventAny*) {
        if (r.prevent_close) {
          if (r.close_requested) r.close_requested();
        } else {
          close(r.id);
        }
        return true;  // the window is never destroyed behind the engine's back
      },
      false));
  r.connections.push_back(window.signal_window_state_event().connect(
      [&r](GdkEventWindowState* event) {
        GdkWindowState changed = event->changed_mask;
        GdkWindowState now = event->new_window_state;
        r.state = now;
        if (changed & GDK_WINDOW_STATE_MAXIMIZED)
          r.emit(now & GDK_WINDOW_STATE_MAXIMIZED ? WindowEvent::Maximized : WindowEvent::Unmaximized);
        if (changed & GDK_WINDOW_STATE_ICONIFIED)
          r.emit(now & GDK_WINDOW_STATE_ICONIFIED ? WindowEvent::Minimized : WindowEvent::Restored);
        if (changed & GDK_WINDOW_STATE_FULLSCREEN)
          r.emit(now & GDK_WINDOW_STATE_FULLSCREEN ? WindowEvent::EnteredFullScreen : WindowEvent::LeftFullScreen);
        return false;
      },
      true));
  r.connections.push_back(window.signal_configure_event().connect(
      [&r](GdkEventConfigure* event) {
        Rect now{double(event->x), double(event->y), double(event->width), double(event->height)};
        std::optional<Rect> before = r.last_frame;
        r.last_frame = now;
        if (before && (before->x != now.x || before->y != now.y)) r.emit(WindowEvent::Moved);
        if (before && (before->width != now.width || before->height != now.height)) r.emit(WindowEvent::Resized);
        return false;
      },
      true));
  if (start_timeline_on()) {
    r.connections.push_back(window.signal_map_event().connect(
        [id](GdkEventAny*) {
          start_mark("window " + std::to_string(id) + " mapped");
          return false;
        },
        false));
  }
  r.connections.push_back(window.signal_focus_in_event().connect(
      [&r](GdkEventFocus*) {
        r.emit(WindowEvent::Focused);
        return false;
      },
      true));
  r.connections.push_back(window.signal_focus_out_event().connect(
      [&r](GdkEventFocus*) {
        r.emit(WindowEvent::Blurred);
        return false;
      },
      true));

  windows_[id] = std::move(record);
  return r;
}

void WindowHost::run_entry_later(int64_t id) {
  const uint64_t serial = find(id)->serial;
  run_later([this, id, serial] {
    Record* r = find(id);
    if (!r || r->serial != serial || !r->engine || !entry_) return;
    try {
      entry_(*r->engine, r->engine->arguments());
    } catch (const std::exception& e) {
      // A window whose start failed stays empty; the others go on.
      std::fprintf(stderr, "window %lld: application entry failed: %s\n", static_cast<long long>(id), e.what());
    }
  });
}

void WindowHost::defer_setup(int64_t id, std::function<void()> fn) { deferred_[id] = std::move(fn); }

void WindowHost::run_deferred(int64_t id) {
  auto it = deferred_.find(id);
  if (it == deferred_.end()) return;
  auto fn = std::move(it->second);
  deferred_.erase(it);
  if (fn) fn();
}

void WindowHost::picture_painted() {
  start_mark("first picture painted");
  for (auto& [id, fn] : std::exchange(deferred_, {})) run_when_idle(std::move(fn));
}

Engine& WindowHost::adopt_main_window(Gtk::Window& window, std::vector<std::string> args) {
  if (find(0)) throw std::logic_error("the main window exists already");
  Record& r = add_record(0, window, nullptr);
  start_mark("window 0 created");
  r.engine = std::make_unique<Engine>(0, window, std::move(args));
  run_entry_later(0);
  return *r.engine;
}

int64_t WindowHost::create(const std::string& json) {
  const int64_t id = next_id_++;
  auto owned = std::make_unique<Gtk::Window>();
  Gtk::Window& window = *owned;
  Record& r = add_record(id, window, std::move(owned));
  start_mark("window " + std::to_string(id) + " created");
  r.engine = std::make_unique<Engine>(id, window, std::vector<std::string>{"multi_window", std::to_string(id), json});
  if (window_created_) window_created_(*r.engine);
  run_entry_later(id);
  return id;
}

Engine* WindowHost::engine(int64_t id) {
  Record* r = find(id);
  return r ? r->engine.get() : nullptr;
}

std::vector<int64_t> WindowHost::window_ids() const {
  std::vector<int64_t> ids;
  for (const auto& [id, record] : windows_) ids.push_back(id);
  return ids;
}

void WindowHost::set_window_call_handler(int64_t id, WindowCallHandler handler) {
  if (Record* r = find(id)) r->call_handler = std::move(handler);
}

void WindowHost::invoke(int64_t caller, int64_t target, std::string method, Value arg, ReplyFn reply) {
  const Record* from = find(caller);
  const uint64_t caller_serial = from ? from->serial : 0;
  auto answered = std::make_shared<bool>(false);
  ReplyFn answer = [this, caller, caller_serial, reply = std::move(reply), answered](MethodResponse response) {
    if (*answered) return;
    *answered = true;
    if (!reply) return;
    run_later([this, caller, caller_serial, reply, response = std::move(response)]() mutable {
      if (caller_serial != 0) {
        const Record* c = find(caller);
        if (!c || c->serial != caller_serial) return;  // the asking window is gone
      }
      reply(std::move(response));
    });
  };
  run_later([this, caller, target, call = MethodCall{std::move(method), std::move(arg)}, answer] {
    Record* r = find(target);
    if (!r) {
      answer(MethodResponse::error(kWindowNotFound, "window " + std::to_string(target) + " not found"));
      return;
    }
    WindowCallHandler handler = r->call_handler;  // it may clear itself
    if (!handler) {
      answer(MethodResponse::not_implemented());
      return;
    }
    try {
      handler(caller, call, answer);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "window %lld: call \"%s\" failed: %s\n", static_cast<long long>(target),
                   call.method.c_str(), e.what());
      answer(MethodResponse::error("error", e.what()));
    }
  });
}

bool WindowHost::set_frame(int64_t id, const Rect& frame) {
  Record* r = find(id);
  if (!r) return false;
  r->window->move(static_cast<int>(frame.x), static_cast<int>(frame.y));
  r->window->resize(std::max(1, static_cast<int>(frame.width)), std::max(1, static_cast<int>(frame.height)));
  return true;
}

std::optional<Rect> WindowHost::frame(int64_t id) const {
  Record* r = find(id);
  if (!r) return std::nullopt;
  int x = 0, y = 0, w = 0, h = 0;
  r->window->get_position(x, y);
  r->window->get_size(w, h);
  return Rect{double(x), double(y), double(w), double(h)};
}

bool WindowHost::center(int64_t id) {
  Record* r = find(id);
  if (!r) return false;
  GtkWidget* widget = GTK_WIDGET(r->window->gobj());
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkMonitor* monitor = nullptr;
  if (GdkWindow* gdk_window = gtk_widget_get_window(widget)) monitor = gdk_display_get_monitor_at_window(display, gdk_window);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return true;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int w = 0, h = 0;
  r->window->get_size(w, h);
  r->window->move(area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
  return true;
}

bool WindowHost::set_title(int64_t id, const std::string& title) {
  Record* r = find(id);
  if (!r) return false;
  r->window->set_title(title);
  return true;
}

bool WindowHost::show(int64_t id) {
  Record* r = find(id);
  if (!r) return false;
  run_deferred(id);
  start_mark("window " + std::to_string(id) + " shown");
  r->window->show();
  return true;
}

bool WindowHost::hide(int64_t id) {
  Record* r = find(id);
  if (!r) return false;
  r->window->hide();
  return true;
}

bool WindowHost::close(int64_t id) {
  auto it = windows_.find(id);
  if (it == windows_.end()) return false;
  std::unique_ptr<Record> record = std::move(it->second);
  windows_.erase(it);
  deferred_.erase(id);
  record->window->hide();
  // Destroyed in a later iteration: close may run inside the window's own
  // signal handler or the engine's own code.
  const uint64_t serial = record->serial;
  closing_.push_back(std::move(record));
  run_later([this, serial] {
    auto it = std::find_if(closing_.begin(), closing_.end(), [&](const auto& c) { return c->serial == serial; });
    if (it == closing_.end()) return;  // shutdown() came first
    std::unique_ptr<Record> closed = std::move(*it);
    closing_.erase(it);
    destroy_record(std::move(closed));
  });
  return true;
}

void WindowHost::destroy_record(std::unique_ptr<Record> record) {
  for (auto& c : record->connections) c.disconnect();
  record->engine.reset();
  if (!record->owned) {
    // The runner's window: leaving the application ends its run.
    if (GtkApplication* app = gtk_window_get_application(record->window->gobj()))
      gtk_application_remove_window(app, record->window->gobj());
  }
  record.reset();
}

bool WindowHost::focus(int64_t id) {
  Record* r = find(id);
  if (!r) return false;
  run_deferred(id);
  start_mark("window " + std::to_string(id) + " shown");
  r->window->present();
  return true;
}

bool WindowHost::minimize(int64_t id) {
  Record* r = find(id);
  if (!r) return false;
  r->window->iconify();
  return true;
}

bool WindowHost::restore(int64_t id) {
  Record* r = find(id);
  if (!r) return false;
  r->window->deiconify();
  return true;
}

bool WindowHost::maximize(int64_t id) {
  Record* r = find(id);
  if (!r) return false;
  r->window->maximize();
  return true;
}

bool WindowHost::unmaximize(int64_t id) {
  Record* r = find(id);
  if (!r) return false;
  r->window->unmaximize();
  return true;
}

bool WindowHost::is_maximized(int64_t id) const {
  Record* r = find(id);
  return r && r->window->is_maximized();
}

bool WindowHost::is_minimized(int64_t id) const {
  Record* r = find(id);
  return r && (r->state & GDK_WINDOW_STATE_ICONIFIED);
}

bool WindowHost::set_full_screen(int64_t id, bool full_screen) {
  Record* r = find(id);
  if (!r) return false;
  if (full_screen)
    r->window->fullscreen();
  else
    r->window->unfullscreen();
  return true;
}

bool WindowHost::is_full_screen(int64_t id) const {
  Record* r = find(id);
  return r && (r->state & GDK_WINDOW_STATE_FULLSCREEN);
}

bool WindowHost::is_visible(int64_t id) const {
  Record* r = find(id);
  return r && r->window->get_visible();
}

bool WindowHost::is_focused(int64_t id) const {
  Record* r = find(id);
  return r && r->window->has_toplevel_focus();
}

double WindowHost::scale_factor(int64_t id) const {
  Record* r = find(id);
  return r ? r->window->get_scale_factor() : 1.0;
}

bool WindowHost::set_prevent_close(int64_t id, bool prevent) {
  Record* r = find(id);
  if (!r) return false;
  r->prevent_close = prevent;
  return true;
}

bool WindowHost::is_prevent_close(int64_t id) const {
  Record* r = find(id);
  return r && r->prevent_close;
}

bool WindowHost::set_close_requested_handler(int64_t id, std::function<void()> handler) {
  Record* r = find(id);
  if (!r) return false;
  r->close_requested = std::move(handler);
  return true;
}

bool WindowHost::start_dragging(int64_t id) {
  Record* r = find(id);
  if (!r) return false;
  int x = 0, y = 0;
  if (!pointer_position(*r->window, x, y)) return false;
  r->window->begin_move_drag(1, x, y, gtk_get_current_event_time());
  return true;
}

bool WindowHost::start_resizing(int64_t id, ResizeEdge edge) {
  Record* r = find(id);
  if (!r) return false;
  int x = 0, y = 0;
  if (!pointer_position(*r->window, x, y)) return false;
  gtk_window_begin_resize_drag(r->window->gobj(), gdk_edge(edge), 1, x, y, gtk_get_current_event_time());
  return true;
}

bool WindowHost::set_opacity(int64_t id, double opacity) {
  Record* r = find(id);
  if (!r) return false;
  r->opacity = std::clamp(opacity, 0.0, 1.0);
  r->window->set_opacity(r->opacity);
  return true;
}

std::optional<double> WindowHost::opacity(int64_t id) const {
  Record* r = find(id);
  if (!r) return std::nullopt;
  return r->opacity;
}

bool WindowHost::set_always_on_top(int64_t id, bool on_top) {
  Record* r = find(id);
  if (!r) return false;
  r->always_on_top = on_top;
  r->window->set_keep_above(on_top);
  return true;
}

bool WindowHost::is_always_on_top(int64_t id) const {
  Record* r = find(id);
  return r && r->always_on_top;
}

bool WindowHost::set_skip_taskbar(int64_t id, bool skip) {
  Record* r = find(id);
  if (!r) return false;
  r->window->set_skip_taskbar_hint(skip);
  return true;
}

bool WindowHost::set_title_bar_hidden(int64_t id, bool hidden) {
  Record* r = find(id);
  if (!r) return false;
  r->title_bar_hidden = hidden;
  r->window->set_decorated(!hidden);
  if (Gtk::Widget* bar = r->window->get_titlebar()) bar->set_visible(!hidden);
  return true;
}

bool WindowHost::is_title_bar_hidden(int64_t id) const {
  Record* r = find(id);
  return r && r->title_bar_hidden;
}

uint64_t WindowHost::add_window_listener(int64_t id, WindowListener listener) {
  Record* r = find(id);
  if (!r || !listener) return 0;
  uint64_t token = r->next_listener++;
  r->listeners.emplace(token, std::move(listener));
  return token;
}

void WindowHost::remove_window_listener(int64_t id, uint64_t token) {
  if (Record* r = find(id)) r->listeners.erase(token);
}

void WindowHost::shutdown() {
  deferred_.clear();
  // Sub-windows first (newest first), the runner's window last.
  while (!windows_.empty()) {
    auto last = std::prev(windows_.end());
    std::unique_ptr<Record> record = std::move(last->second);
    windows_.erase(last);
    destroy_record(std::move(record));
  }
  while (!closing_.empty()) {
    std::unique_ptr<Record> record = std::move(closing_.back());
    closing_.pop_back();
    destroy_record(std::move(record));
  }
  next_id_ = 1;
}

}  // namespace host

#include "my_application.h"

#include <gdk/gdkx.h>
#include <glib.h>
#include <gtkmm/container.h>
#include <gtkmm/glarea.h>
#include <gtkmm/headerbar.h>
#include <gtkmm/icontheme.h>

#include <cstdio>

#include "bump_mouse.h"
#include "host/engine.h"
#include "host/window_host.h"
#include "shortcuts_inhibit.h"
#include "side_buttons.h"

namespace runner {

namespace {
constexpr int kMainWidth = 800, kMainHeight = 600;
constexpr int kCmWidth = 300, kCmHeight = 490;

// GDK interns the atoms of the window manager's frame timing at a window's
// first frame, each with a round trip to the X server. At that moment the
// server is busy with that very frame (a maximised session window's first
// paint took it 13-22 ms), and the first picture, ready meanwhile, waited
// for the answer before it could be painted. Interned at the start instead,
// while the server has nothing else to do.
void intern_frame_timing_atoms(GdkDisplay* display) {
  for (const char* name : {"_NET_WM_FRAME_DRAWN", "_NET_WM_FRAME_TIMINGS"}) {
    gdk_x11_atom_to_xatom_for_display(display, gdk_atom_intern_static_string(name));
  }
}
}  // namespace

Glib::RefPtr<MyApplication> MyApplication::create(bool connection_manager) {
  return Glib::RefPtr<MyApplication>(new MyApplication(connection_manager));
}

MyApplication::MyApplication(bool connection_manager)
    : Glib::ObjectBase("MyApplication"),
      // Every runner process is its own primary instance: a launch is handed
      // to a running main window by the core over D-Bus, not by GTK.
      Gtk::Application(kApplicationId, Gio::APPLICATION_NON_UNIQUE),
      connection_manager_(connection_manager) {}

MyApplication::~MyApplication() = default;

bool MyApplication::local_command_line_vfunc(char**& arguments, int& exit_status) {
  arguments_.clear();
  if (arguments && arguments[0]) {
    for (char** a = arguments + 1; *a; ++a) arguments_.emplace_back(*a);
  }
  try {
    register_application();
  } catch (const Glib::Error& e) {
    g_warning("Failed to register: %s", e.what().c_str());
    exit_status = 1;
    return true;
  }
  activate();
  exit_status = 0;
  return true;  // handled: no default command-line processing
}

void MyApplication::on_activate() {
  if (window_) {
    window_->present();
    return;
  }
  host::WindowHost& windows = host::WindowHost::instance();
  window_ = std::make_unique<Gtk::Window>();
  Gtk::Window& window = *window_;
  gtk_window_set_application(window.gobj(), gobj());  // hiding it does not end the run
  window.set_decorated(false);

  // Of the sizes 256, 128, 64 and 32, each set in turn, the last that loads
  // is the icon that stays: so the smallest is tried first and the next one
  // up only when it does not load. The window is not realised yet, so the
  // icons set and replaced before it never reached the X server; loading
  // them (the 256 one scaled down from a larger picture) took 20-45 ms of
  // every start, before the first window, on a loaded machine.
  Glib::RefPtr<Gtk::IconTheme> theme = Gtk::IconTheme::get_default();
  for (int size : {32, 64, 128, 256}) {
    try {
      if (auto icon = theme->load_icon("norvalis", size, Gtk::ICON_LOOKUP_NO_SVG)) {
        window.set_icon(icon);
        break;
      }
    } catch (const Glib::Error&) {
    }
  }

  GdkScreen* screen = gtk_window_get_screen(window.gobj());
  bool use_header_bar = true;
  if (screen && GDK_IS_X11_SCREEN(screen)) {
    const gchar* wm_name = gdk_x11_screen_get_window_manager_name(screen);
    if (g_strcmp0(wm_name, "GNOME Shell") != 0) use_header_bar = false;
    intern_frame_timing_atoms(gdk_screen_get_display(screen));
  }
  if (use_header_bar) {
    auto* bar = Gtk::make_managed<Gtk::HeaderBar>();
    bar->show();
    bar->set_title(kWindowTitle);
    bar->set_show_close_button(true);
    window.set_titlebar(*bar);
  } else {
    window.set_title(kWindowTitle);
  }

  if (connection_manager_) {
    window.set_default_size(kCmWidth, kCmHeight);
  } else {
    window.set_default_size(kMainWidth, kMainHeight);
  }

  host::Engine& engine = windows.adopt_main_window(window, arguments_);
  // Invisible until the UI is ready to show it. Without an application
  // nothing would ever raise it, so an empty window is shown as it is.
  windows.set_opacity(0, windows.app_entry() ? 0.0 : 1.0);
  if (!windows.app_entry()) std::fprintf(stderr, "norvalis: the UI application is not available; the window stays empty\n");

  try_set_transparent(window, screen, engine.view());
  window.show();
  engine.view().show();

  windows.set_window_created_callback(on_subwindow_created);
  fl_register_plugins(&engine);

  host_channel_ =
      std::make_unique<host::MethodChannel>(engine.messenger(), host::kHostChannel, host::ChannelEnd::Platform);
  host_channel_->set_method_call_handler(host_channel_call_handler);

  side_buttons_init_for_window(window, side_buttons_create_channel(engine));
}

void host_channel_call_handler(const host::MethodCall& call, host::ReplyFn reply) {
  if (call.method != "bumpMouse") {
    reply(host::MethodResponse::not_implemented());
    return;
  }
  auto [dx, dy] = bump_mouse_delta(call.arguments);
  reply(host::MethodResponse::success(bump_mouse(dx, dy)));
}

void try_set_transparent(Gtk::Window& window, GdkScreen* screen, Gtk::Widget& view) {
  // A trace of the window's set-up, for debugging only: the program's
  // standard output carries the results of its commands.
  g_debug("Try setting transparent");
  if (Gtk::GLArea* area = find_gl_area(view)) area->set_has_alpha(true);
  if (!screen) return;
  window.set_app_paintable(true);
  GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
  if (visual && gdk_screen_is_composited(screen)) gtk_widget_set_visual(GTK_WIDGET(window.gobj()), visual);
}

Gtk::GLArea* find_gl_area(Gtk::Widget& widget) {
  if (auto* area = dynamic_cast<Gtk::GLArea*>(&widget)) return area;
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (Gtk::Widget* child : container->get_children()) {
      if (Gtk::GLArea* area = find_gl_area(*child)) return area;
    }
  }
  return nullptr;
}

void on_subwindow_created(host::Engine& engine) {
  if (!engine.has_window()) return;
  wayland_shortcuts_inhibit_init_for_subwindow(GTK_WIDGET(engine.view().gobj()));
  side_buttons_init_for_window(engine.window(), side_buttons_create_channel(engine));
}

}  // namespace runner

void fl_register_plugins(host::Engine*) {}

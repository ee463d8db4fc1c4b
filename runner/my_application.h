// The runner's GTK application: one window, the UI engine's view in it, and
// the two method channels to the UI (the host channel and the side buttons).
#pragma once

#include <gdk/gdk.h>
#include <gtkmm/application.h>
#include <gtkmm/window.h>

#include <memory>
#include <string>
#include <vector>

#include "host/method_channel.h"

namespace host {
class Engine;
}  // namespace host

namespace Gtk {
class GLArea;
}  // namespace Gtk

namespace runner {

inline constexpr const char* kApplicationId = "com.norvalis.app";
inline constexpr const char* kWindowTitle = "norvalis";

class MyApplication : public Gtk::Application {
 public:
  // `connection_manager` picks the connection manager's smaller window.
  static Glib::RefPtr<MyApplication> create(bool connection_manager);
  ~MyApplication() override;

  // The arguments the UI gets: the command line without the program name.
  const std::vector<std::string>& entry_arguments() const { return arguments_; }

 protected:
  explicit MyApplication(bool connection_manager);
  bool local_command_line_vfunc(char**& arguments, int& exit_status) override;
  void on_activate() override;

 private:
  bool connection_manager_;
  std::vector<std::string> arguments_;
  std::unique_ptr<Gtk::Window> window_;
  std::unique_ptr<host::MethodChannel> host_channel_;
};

// The host channel's handler: "bumpMouse" moves the pointer and answers
// whether it moved; any other method is answered "not implemented" so that
// no caller waits for ever.
void host_channel_call_handler(const host::MethodCall& call, host::ReplyFn reply);

// Gives the window an alpha channel where the screen can show one, and the
// view's GL area (if any) a framebuffer with alpha.
void try_set_transparent(Gtk::Window& window, GdkScreen* screen, Gtk::Widget& view);
// The widget itself when it is a GL area, else the first one found depth
// first among a container's children, in child order; null when none is.
Gtk::GLArea* find_gl_area(Gtk::Widget& widget);

// The window-created callback for sub-windows: each gets the keyboard
// shortcuts inhibitor and its side-button channel (but no host channel).
void on_subwindow_created(host::Engine& engine);

}  // namespace runner

// The registration point of the UI plugins for an engine. The host layer's
// services are open to every engine without registration, so it registers
// nothing; it stays in the program's symbol table for code that looks it up.
extern "C" __attribute__((visibility("default"))) void fl_register_plugins(host::Engine* engine);

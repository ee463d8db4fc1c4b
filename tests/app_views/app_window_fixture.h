// A light application window at the top left of the Xvfb display whose
// content is one widget, and the lookups and scrolling the view tests make in
// it.
#pragma once

#include <memory>
#include <string>

#include "windows/app_root.h"
#include "gtk_fixture.h"

namespace gtktest {

class TestWindow {
 public:
  TestWindow(Gtk::Widget* content, int width, int height) {
    view_.set_visible_window(false);
    window_.add(view_);
    root_ = app::desktop::runApp(window_, view_, "", [content] { return content; }, app::theme::ThemeMode::light);
    show_at(window_, 0, 0, width, height);
  }
  ~TestWindow() {
    // The pointer leaves, so no hover state carries into the next window.
    xdotool({"mousemove", "1000", "760"});
    settle();
  }

 private:
  Gtk::Window window_;
  Gtk::EventBox view_;
  std::unique_ptr<app::desktop::AppRoot> root_;
};

// The first widget named `name` in the tree under `root`, depth first.
inline Gtk::Widget* findNamed(Gtk::Widget& root, const std::string& name) {
  if (root.get_name() == name) return &root;
  if (auto* c = dynamic_cast<Gtk::Container*>(&root))
    for (auto* child : c->get_children())
      if (auto* f = findNamed(*child, name)) return f;
  return nullptr;
}

}  // namespace gtktest

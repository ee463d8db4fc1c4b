// What the account's window tests share: a shown widget found by its name,
// and a real click at its middle.
#pragma once

#include <gtkmm.h>

#include <string>

#include "../app_views/gtk_fixture.h"

namespace account_test {

// The mapped widget named `name` under `root`, or null.
inline Gtk::Widget* findNamed(Gtk::Widget& root, const std::string& name) {
  if (root.get_name() == name && root.get_mapped()) return &root;
  if (auto* c = dynamic_cast<Gtk::Container*>(&root))
    for (auto* child : c->get_children())
      if (auto* f = findNamed(*child, name)) return f;
  return nullptr;
}

// Clicks the middle of a laid-out widget with the X pointer.
inline void clickOn(Gtk::Widget& w) {
  gtktest::settle();
  int x = 0, y = 0;
  gtktest::widget_origin(w, x, y);
  const auto a = w.get_allocation();
  // Away first: --sync waits for a motion, which never comes when the
  // pointer is already on the spot.
  gtktest::xdotool({"mousemove", "--sync", "1", "1"});
  gtktest::xdotool({"mousemove", "--sync", std::to_string(x + a.get_width() / 2), std::to_string(y + a.get_height() / 2)});
  gtktest::xdotool({"click", "1"});
  gtktest::settle();
}

}  // namespace account_test

// What the account's window tests share: a shown widget found by its name.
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

}  // namespace account_test

// Lookups in the windows a view opens by itself (popup menus, dialogs), found
// among the process's shown toplevel windows.
#pragma once

#include <gtkmm.h>

#include <string>

namespace gtktest {

namespace detail {
inline Gtk::MenuItem* findMenuItem(Gtk::Widget& w, const std::string& label) {
  if (auto* item = dynamic_cast<Gtk::MenuItem*>(&w); item && item->get_mapped() && item->get_label() == label)
    return item;
  if (auto* c = dynamic_cast<Gtk::Container*>(&w))
    for (auto* child : c->get_children())
      if (auto* f = findMenuItem(*child, label)) return f;
  return nullptr;
}
}  // namespace detail

// The shown item labelled `label` of an open menu; null when none is shown.
inline Gtk::MenuItem* shownMenuItem(const std::string& label) {
  for (auto* w : Gtk::Window::list_toplevels())
    if (w->get_mapped())
      if (auto* f = detail::findMenuItem(*w, label)) return f;
  return nullptr;
}

// The shown window titled `title`; null when none is shown.
inline Gtk::Window* shownWindowTitled(const std::string& title) {
  for (auto* w : Gtk::Window::list_toplevels())
    if (w->get_mapped() && w->get_title() == title) return w;
  return nullptr;
}

}  // namespace gtktest

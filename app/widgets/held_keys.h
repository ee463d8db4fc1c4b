// The keys the keyboard holds down at this moment, by the hardware codes
// GDK's key events carry.
#pragma once

#include <gtkmm/widget.h>

#include <set>

namespace app::desktop {

// Asked of the X server of `w`'s display; none on another display server,
// which does not tell.
std::set<guint> keysHeldDown(Gtk::Widget& w);

}  // namespace app::desktop

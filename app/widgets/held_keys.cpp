#include "widgets/held_keys.h"

#include <gdk/gdkx.h>

namespace app::desktop {

std::set<guint> keysHeldDown(Gtk::Widget& w) {
  std::set<guint> held;
  GdkDisplay* display = w.get_display() ? w.get_display()->gobj() : nullptr;
  if (!display || !GDK_IS_X11_DISPLAY(display)) return held;
  char keys[32] = {};
  XQueryKeymap(gdk_x11_display_get_xdisplay(display), keys);
  for (guint code = 0; code < 256; ++code)
    if (keys[code / 8] & (1 << (code % 8))) held.insert(code);
  return held;
}

}  // namespace app::desktop

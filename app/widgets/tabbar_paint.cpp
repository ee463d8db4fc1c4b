#include "widgets/tabbar_paint.h"

#include "widgets/vq/theme_scope.h"

namespace app::desktop {

const theme::TabbarTheme& tabbarOf(const Gtk::Widget& w) {
  if (WindowTheme* t = WindowTheme::of(w)) return theme::MyTheme::tabbar(t->theme());
  return theme::TabbarTheme::light();
}

Gdk::RGBA tabbarWidgetRgba(theme::Color c) {
  Gdk::RGBA r;
  r.set_rgba(c.red() / 255.0, c.green() / 255.0, c.blue() / 255.0, c.opacity());
  return r;
}

void setSymbolic(Gtk::Image& image, const std::string& name, int size, theme::Color color) {
  if (name.empty()) {
    image.clear();
    return;
  }
  auto iconTheme = Gtk::IconTheme::get_default();
  Gtk::IconInfo info = iconTheme->lookup_icon(name, size, Gtk::ICON_LOOKUP_FORCE_SIZE);
  if (!info) {
    image.set_from_icon_name(name, Gtk::ICON_SIZE_MENU);
    image.set_pixel_size(size);
    return;
  }
  bool wasSymbolic = false;
  try {
    image.set(info.load_symbolic(tabbarWidgetRgba(color), Gdk::RGBA(), Gdk::RGBA(), Gdk::RGBA(), wasSymbolic));
  } catch (const Glib::Error&) {
    image.set_from_icon_name(name, Gtk::ICON_SIZE_MENU);
  }
}

}  // namespace app::desktop

#include "widgets/list_search_action_listener.h"

namespace app::desktop {

ListSearchActionListener::ListSearchActionListener(models::TimeoutStringBuffer& buffer, Gtk::Widget* child,
                                                   std::function<void(const std::string&)> onNext,
                                                   std::function<void(const std::string&)> onSearch)
    : buffer_(buffer), onNext_(std::move(onNext)), onSearch_(std::move(onSearch)) {
  set_visible_window(false);
  set_can_focus(true);
  add_events(Gdk::KEY_PRESS_MASK);
  if (child) add(*child);
}

void ListSearchActionListener::on_map() {
  Gtk::EventBox::on_map();
  // Takes the focus when first shown.
  if (!focusedOnce_) {
    focusedOnce_ = true;
    grab_focus();
  }
}

bool ListSearchActionListener::on_key_press_event(GdkEventKey* e) {
  const gunichar c = gdk_keyval_to_unicode(e->keyval);
  if (c != 0 && !(e->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK))) {
    char text[8] = {};
    g_unichar_to_utf8(c, text);
    if (models::handleListSearchKey(buffer_, text, onNext_, onSearch_)) return true;
  }
  return Gtk::EventBox::on_key_press_event(e);
}

}  // namespace app::desktop

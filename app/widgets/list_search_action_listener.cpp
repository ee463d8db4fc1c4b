#include "widgets/list_search_action_listener.h"

namespace app::desktop {

ListSearchActionListener::ListSearchActionListener(Gtk::Widget* focus, models::TimeoutStringBuffer& buffer,
                                                   Gtk::Widget* child,
                                                   std::function<void(const std::string&)> onNext,
                                                   std::function<void(const std::string&)> onSearch)
    : focus_(focus ? focus : this), buffer_(buffer), onNext_(std::move(onNext)), onSearch_(std::move(onSearch)) {
  set_visible_window(false);
  if (focus_ == this) {
    set_can_focus(true);
    add_events(Gdk::KEY_PRESS_MASK);
  } else {
    focus_->add_events(Gdk::KEY_PRESS_MASK);
    focus_->signal_key_press_event().connect([this](GdkEventKey* e) { return takeKey(e); }, false);
  }
  if (child) add(*child);
}

void ListSearchActionListener::on_map() {
  Gtk::EventBox::on_map();
  // Takes the focus when first shown.
  if (!focusedOnce_) {
    focusedOnce_ = true;
    focus_->grab_focus();
  }
}

bool ListSearchActionListener::on_key_press_event(GdkEventKey* e) {
  // A key the focus node passed on has been looked at already.
  if (focus_ == this && takeKey(e)) return true;
  return Gtk::EventBox::on_key_press_event(e);
}

bool ListSearchActionListener::takeKey(const GdkEventKey* e) {
  // Control, Alt, Super and the like make a shortcut, not typed text.
  if ((e->state & gtk_accelerator_get_default_mod_mask() & ~GDK_SHIFT_MASK) != 0) return false;
  const gunichar c = gdk_keyval_to_unicode(e->keyval);
  if (c == 0) return false;
  char text[8] = {};
  g_unichar_to_utf8(c, text);
  return models::handleListSearchKey(buffer_, text, onNext_, onSearch_);
}

}  // namespace app::desktop

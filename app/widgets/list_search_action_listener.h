// Keyboard type-ahead for a list view: while the list's focus node has the
// focus, typed characters go to its TimeoutStringBuffer and move the
// selection to the first match (onSearch) or, typing the same single
// character again, to the next match (onNext). Keys without text, control
// keys and keys with a modifier other than Shift pass through.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <string>

#include "models/list_search.h"

namespace app::desktop {

class ListSearchActionListener : public Gtk::EventBox {
 public:
  // `child` is the list (made with Gtk::manage), shown inside the listener.
  // `focus` is the widget whose key presses are read (the list's tree, say),
  // ahead of that widget's own handling, so that its key bindings (space,
  // "+", "-", "/"...) do not take typed text; null: the listener itself.
  // The focus node takes the focus when the listener is first shown.
  // `buffer` and `focus` must outlive this.
  ListSearchActionListener(Gtk::Widget* focus, models::TimeoutStringBuffer& buffer, Gtk::Widget* child,
                           std::function<void(const std::string&)> onNext,
                           std::function<void(const std::string&)> onSearch);

 protected:
  bool on_key_press_event(GdkEventKey* e) override;
  void on_map() override;

 private:
  bool takeKey(const GdkEventKey* e);

  Gtk::Widget* focus_;
  models::TimeoutStringBuffer& buffer_;
  std::function<void(const std::string&)> onNext_, onSearch_;
  bool focusedOnce_ = false;
};

}  // namespace app::desktop

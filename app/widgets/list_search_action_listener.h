// Keyboard type-ahead for a list view: while the list has the focus, typed
// characters go to its TimeoutStringBuffer and move the selection to the
// first match (onSearch) or, typing the same single character again, to the
// next match (onNext). Keys without text and control keys pass through.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <string>

#include "models/list_search.h"

namespace app::desktop {

class ListSearchActionListener : public Gtk::EventBox {
 public:
  // `child` is the list (made with Gtk::manage); `buffer` must outlive this.
  ListSearchActionListener(models::TimeoutStringBuffer& buffer, Gtk::Widget* child,
                           std::function<void(const std::string&)> onNext,
                           std::function<void(const std::string&)> onSearch);

 protected:
  bool on_key_press_event(GdkEventKey* e) override;
  void on_map() override;

 private:
  models::TimeoutStringBuffer& buffer_;
  std::function<void(const std::string&)> onNext_, onSearch_;
  bool focusedOnce_ = false;
};

}  // namespace app::desktop

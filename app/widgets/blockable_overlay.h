// The top layer of a session page: while its state is middle-blocked it
// covers the page, catches every press (the views below get none) and runs
// the state's blocked-press action; otherwise it lets presses through.
#pragma once

#include <gtkmm/eventbox.h>

#include <memory>

#include "models/model_overlay.h"

namespace app::desktop {

class BlockableOverlay : public Gtk::EventBox {
 public:
  BlockableOverlay();
  void bind(std::shared_ptr<models::BlockableOverlayState> state);
  const std::shared_ptr<models::BlockableOverlayState>& state() const { return state_; }
  bool blocking() const { return get_visible(); }

 private:
  bool onPress(GdkEventButton* e);

  std::shared_ptr<models::BlockableOverlayState> state_;
  Subscription sub_;
};

}  // namespace app::desktop

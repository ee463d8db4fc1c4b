#include "widgets/blockable_overlay.h"

namespace app::desktop {

BlockableOverlay::BlockableOverlay() {
  set_name("blockable-overlay");
  set_visible_window(false);  // transparent: the page shows through
  set_above_child(true);
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK);
  signal_button_press_event().connect(sigc::mem_fun(*this, &BlockableOverlay::onPress), false);
  signal_button_release_event().connect([](GdkEventButton*) { return true; }, false);
  set_no_show_all(true);
  hide();
}

void BlockableOverlay::bind(std::shared_ptr<models::BlockableOverlayState> state) {
  sub_ = Subscription();
  state_ = std::move(state);
  const bool blocked = state_ && state_->middleBlocked().get();
  set_visible(blocked);
  if (!state_) return;
  sub_ = state_->addMiddleBlockedListener([this](bool v) { set_visible(v); });
}

bool BlockableOverlay::onPress(GdkEventButton*) {
  if (state_ && state_->onMiddleBlockedClick()) {
    auto action = state_->onMiddleBlockedClick();  // it may replace the state
    action();
  }
  return true;
}

}  // namespace app::desktop

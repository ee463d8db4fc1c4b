// The "Test" button of the General settings' wallpaper option: after a press
// it runs its action and stays disabled for a count-down of 5 s ... 0 s.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <string>

#include "models/stateful_controls.h"

namespace app::desktop {

class CountDownButton : public Gtk::Button {
 public:
  // `label` is the translated idle label ("Test"); `sched` must outlive it.
  CountDownButton(std::string label, std::function<void()> action, Scheduler& sched);
  const models::CountDown& countDown() const { return countDown_; }

 private:
  void update();
  std::string label_;
  std::function<void()> action_;
  models::CountDown countDown_;  // stops its timer when the button goes
  Subscription sub_;
};

}  // namespace app::desktop

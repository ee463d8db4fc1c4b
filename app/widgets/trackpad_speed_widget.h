// The trackpad speed control: a slider (10 to 1000 %, steps of 10) beside a
// small numeric field and "%". It edits the caller's value; the session's
// "Trackpad speed" dialog and the settings page's default-speed card use it
// with their own callbacks.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/scale.h>

#include "models/common/scheduler.h"
#include "models/trackpad_input.h"

namespace app::desktop {

class TrackpadSpeedWidget : public Gtk::Box {
 public:
  TrackpadSpeedWidget(int& value, models::TrackpadSpeedControl::Callbacks callbacks, Scheduler& sched);

  int value() const { return control_.value(); }
  Gtk::Scale& slider() { return scale_; }
  Gtk::Entry& field() { return entry_; }
  // The slider and its number field are both said by `name`.
  void setAccessibleName(const std::string& name);

 private:
  void showValue();

  models::TrackpadSpeedControl control_;
  Gtk::Scale scale_;
  Gtk::Entry entry_;
  Gtk::Label percent_{"%"};
  bool updating_ = false;
};

}  // namespace app::desktop

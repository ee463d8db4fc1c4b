#include "widgets/trackpad_speed_widget.h"

#include <cmath>

namespace app::desktop {

TrackpadSpeedWidget::TrackpadSpeedWidget(int& value, models::TrackpadSpeedControl::Callbacks callbacks,
                                         Scheduler& sched)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0), control_(value, std::move(callbacks), sched) {
  using C = models::TrackpadSpeedControl;
  scale_.set_range(C::kMin, C::kMax);
  scale_.set_increments(10, 10);
  scale_.set_digits(0);
  scale_.set_draw_value(false);
  scale_.set_hexpand(true);
  entry_.set_width_chars(4);
  entry_.set_size_request(56, -1);
  entry_.set_alignment(0.5);
  entry_.set_input_purpose(Gtk::INPUT_PURPOSE_DIGITS);
  entry_.set_margin_end(8);
  pack_start(scale_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(entry_, Gtk::PACK_SHRINK);
  pack_start(percent_, Gtk::PACK_SHRINK);

  control_.build();
  showValue();
  scale_.signal_value_changed().connect([this] {
    if (updating_) return;
    control_.updateValue(static_cast<int>(std::lround(scale_.get_value())));
    showValue();
  });
  entry_.signal_changed().connect([this] {
    if (updating_) return;
    control_.updateTextValue(entry_.get_text());
    updating_ = true;
    scale_.set_value(control_.value());
    updating_ = false;
  });
  entry_.signal_activate().connect([this] {
    control_.submitTextValue(entry_.get_text());
    showValue();
  });
}

void TrackpadSpeedWidget::showValue() {
  updating_ = true;
  scale_.set_value(control_.value());
  if (entry_.get_text() != control_.text()) entry_.set_text(control_.text());
  updating_ = false;
}

void TrackpadSpeedWidget::setAccessibleName(const std::string& name) {
  scale_.get_accessible()->set_name(name);
  entry_.get_accessible()->set_name(name);
}

}  // namespace app::desktop

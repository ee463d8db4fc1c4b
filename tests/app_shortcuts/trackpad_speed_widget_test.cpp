// The trackpad speed control under Xvfb: the slider and the field follow
// each other, and the settled value is reported once, a second after the
// last change (time on a manual scheduler).
#include <gtest/gtest.h>

#include <gtkmm.h>

#include "../app_views/gtk_fixture.h"
#include "models/common/scheduler.h"
#include "widgets/trackpad_speed_widget.h"

namespace {

TEST(TrackpadSpeedWidget, SliderAndFieldFollowEachOther) {
  app::ManualScheduler sched;
  int value = 150;
  std::vector<int> settled;
  Gtk::Window window;
  app::desktop::TrackpadSpeedWidget w(value, {[&](int v) { settled.push_back(v); }, nullptr, nullptr}, sched);
  window.add(w);
  gtktest::show_at(window, 10, 10, 400, 40);
  EXPECT_EQ(w.field().get_text(), "150");
  EXPECT_EQ(w.slider().get_value(), 150);

  w.slider().set_value(370);
  EXPECT_EQ(w.field().get_text(), "370");
  EXPECT_EQ(value, 370);
  sched.advance(app::Millis(1000));
  EXPECT_EQ(settled, std::vector<int>{370});

  w.field().set_text("2000");  // out of range: the slider stays
  EXPECT_EQ(w.slider().get_value(), 370);
  w.field().set_text("250");
  EXPECT_EQ(w.slider().get_value(), 250);
  EXPECT_EQ(value, 250);

  w.field().set_text("5000");
  w.field().activate();  // Enter clamps
  EXPECT_EQ(value, 1000);
  EXPECT_EQ(w.field().get_text(), "1000");
  EXPECT_EQ(w.slider().get_value(), 1000);
}

}  // namespace

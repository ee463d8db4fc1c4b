// The settings rows' own tooltip under Xvfb: it shows the text only once the
// pointer has rested for its delay, and goes on leave, on a click and with
// the row.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "../app_views/gtk_fixture.h"
#include "widgets/delayed_tooltip.h"

namespace {

using app::desktop::DelayedTooltip;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class DelayedTooltipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box_.set_size_request(200, 40);
    win_.add(box_);
    gtktest::show_at(win_, 0, 0, 300, 100);
    tip_ = std::make_unique<DelayedTooltip>(box_, "enable-bot-tip text");
  }
  void TearDown() override { tip_.reset(); }

  void cross(GdkEventType type, GdkNotifyType detail = GDK_NOTIFY_ANCESTOR) {
    GdkEvent* e = gdk_event_new(type);
    e->crossing.window = GDK_WINDOW(g_object_ref(box_.get_window()->gobj()));
    e->crossing.x_root = e->crossing.x = 20;
    e->crossing.y_root = e->crossing.y = 10;
    e->crossing.detail = detail;
    gtk_widget_event(GTK_WIDGET(box_.gobj()), e);
    gdk_event_free(e);
  }
  void click() {
    GdkEvent* e = gdk_event_new(GDK_BUTTON_PRESS);
    e->button.window = GDK_WINDOW(g_object_ref(box_.get_window()->gobj()));
    e->button.button = 1;
    gtk_widget_event(GTK_WIDGET(box_.gobj()), e);
    gdk_event_free(e);
  }
  bool shows() { return gtktest::pump_until([&] { return tip_->shown() != nullptr; }, 3000ms); }
  // Waits past the delay and says whether the tip came anyway.
  bool comes_after_delay() {
    gtktest::pump_until([] { return false; }, 600ms);
    return tip_->shown() != nullptr;
  }

  Gtk::Window win_;
  Gtk::EventBox box_;
  std::unique_ptr<DelayedTooltip> tip_;
};

TEST_F(DelayedTooltipTest, ShowsTheTextOnlyAfterThePointerRestedForTheDelay) {
  const auto start = Clock::now();
  cross(GDK_ENTER_NOTIFY);
  EXPECT_EQ(tip_->shown(), nullptr);
  ASSERT_TRUE(shows());
  EXPECT_GE(Clock::now() - start, 300ms);
  Gtk::Window* popup = tip_->shown();
  EXPECT_EQ(popup->get_accessible()->get_role(), Atk::ROLE_TOOL_TIP);
  EXPECT_EQ(popup->get_accessible()->get_name(), "enable-bot-tip text");

  // Onto a child of the row: still over it.
  cross(GDK_LEAVE_NOTIFY, GDK_NOTIFY_INFERIOR);
  EXPECT_NE(tip_->shown(), nullptr);
  cross(GDK_LEAVE_NOTIFY);
  EXPECT_EQ(tip_->shown(), nullptr);
}

TEST_F(DelayedTooltipTest, ALeaveBeforeTheDelayAClickAndAHiddenRowShowNothing) {
  cross(GDK_ENTER_NOTIFY);
  cross(GDK_LEAVE_NOTIFY);
  EXPECT_FALSE(comes_after_delay()) << "left before the delay";

  cross(GDK_ENTER_NOTIFY);
  click();
  EXPECT_FALSE(comes_after_delay()) << "clicked before the delay";

  cross(GDK_ENTER_NOTIFY);
  ASSERT_TRUE(shows());
  click();
  EXPECT_EQ(tip_->shown(), nullptr) << "a click takes a shown tip away";

  cross(GDK_ENTER_NOTIFY);
  ASSERT_TRUE(shows());
  box_.hide();
  EXPECT_EQ(tip_->shown(), nullptr) << "the row went";
}

}  // namespace

// The settings window under Xvfb over a fake of its core calls: the
// navigation's first-tab fallback and the registered page switcher, the
// remote-control guard that follows the incoming video count, and a switch
// row that stores its option and shows what was read back.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../app_models/fake_settings_calls.h"
#include "../app_views/app_window_fixture.h"
#include "../app_views/gtk_fixture.h"
#include "common/scheduler.h"
#include "desktop/pages/desktop_setting_page.h"
#include "desktop/pages/desktop_tab_page.h"
#include "common/widgets/setting_widgets.h"
#include "desktop/widgets/vq/settings_blocks.h"
#include "models/state_model.h"

namespace {

using app::ManualScheduler;
using app::Millis;
using app::desktop::DesktopSettingPage;
using K = app::models::SettingsTabKey;

class SettingsPage : public ::testing::Test {
 protected:
  void make(K initial, app::models::MainBuildFlags flags = {}) {
    registry_.put(std::make_shared<app::models::MainBuildFlags>(std::move(flags)));
    registry_.put(std::shared_ptr<app::models::SettingsCalls>(calls_));
    registry_.put(std::shared_ptr<app::models::StateGlobal>(std::shared_ptr<void>(), &state_));
    page_ = std::make_unique<DesktopSettingPage>(initial, &registry_);
    win_.add(*page_);
    gtktest::show_at(win_, 0, 0, 900, 1000);
  }
  void TearDown() override {
    if (page_) win_.remove();
    page_.reset();
    gtktest::settle();
  }
  // The fake core answers on the test's clock.
  bool pump(const std::function<bool()>& done) {
    return gtktest::pump_until([&] {
      sched_.advance(Millis(50));
      return done();
    });
  }

  ManualScheduler sched_;
  std::shared_ptr<app::testing::FakeSettingsCalls> calls_ = std::make_shared<app::testing::FakeSettingsCalls>(sched_);
  app::models::InstanceRegistry registry_;
  app::models::StateGlobal state_;
  Gtk::Window win_;
  std::unique_ptr<DesktopSettingPage> page_;
};

TEST_F(SettingsPage, AHiddenInitialTabOpensTheFirstAndTheSwitcherMovesTheTitle) {
  make(K::safety, {false, true, false, false, {}});  // outgoing only: no Security
  EXPECT_EQ(page_->selectedTab(), K::general);
  ASSERT_NE(page_->nav(), nullptr);
  const auto& items = page_->nav()->items();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_TRUE(items[0]->selected());
  EXPECT_EQ(page_->nav()->get_allocated_width(), 232);
  EXPECT_EQ(page_->title().get_text(), "General");

  auto controller = registry_.find<app::desktop::SettingPageController>("settingPageController");
  controller->jumpToPage(4);
  ASSERT_TRUE(pump([&] { return page_->nav()->items()[4]->selected(); }));
  EXPECT_EQ(page_->selectedTab(), K::about);
  EXPECT_EQ(page_->title().get_text(), "About");
  EXPECT_EQ(registry_.find<app::Observable<K>>("settingPageTabKey")->get(), K::about);

  // Closing the window takes its registrations with it.
  win_.remove();
  page_.reset();
  EXPECT_FALSE(registry_.isRegistered<app::desktop::SettingPageController>("settingPageController"));
  EXPECT_FALSE(registry_.isRegistered<app::Observable<K>>("settingPageTabKey"));
}

TEST_F(SettingsPage, RemoteControlWithVideoDimsTheWindowUntilTheSessionEnds) {
  calls_->fake().options["access-mode"] = "view";
  make(K::general);
  state_.videoConnCount().set(1);
  ASSERT_TRUE(pump([&] { return page_->controlBlocked(); }));
  state_.videoConnCount().set(0);
  EXPECT_FALSE(page_->controlBlocked()) << "no incoming video: usable at once";

  // With full access the remote user may change settings: the next ask of
  // the one-second guard lifts the block.
  calls_->fake().options["access-mode"] = "full";
  state_.videoConnCount().set(1);
  EXPECT_TRUE(gtktest::pump_until(
      [&] {
        sched_.advance(Millis(50));
        return !page_->controlBlocked();
      },
      std::chrono::milliseconds(3000)));
}

TEST_F(SettingsPage, ASwitchRowStoresAndShowsTheReadBackAndAFixedOneIsInert) {
  calls_->fixed = {"enable-udp-punch"};
  calls_->fake().localOptions["enable-udp-punch"] = "Y";
  make(K::general);
  auto* abr = dynamic_cast<app::desktop::VqSettingsToggle*>(gtktest::findNamed(*page_, "option-enable-abr"));
  auto* udp = dynamic_cast<app::desktop::VqSettingsToggle*>(gtktest::findNamed(*page_, "option-enable-udp-punch"));
  ASSERT_NE(abr, nullptr);
  ASSERT_NE(udp, nullptr);
  EXPECT_TRUE(abr->value());
  EXPECT_FALSE(udp->enabled());

  gtktest::click(*abr);
  ASSERT_TRUE(pump([&] { return calls_->fake().options["enable-abr"] == "N"; }));
  EXPECT_TRUE(pump([&] { return !abr->value(); }));

  gtktest::click(*udp);
  gtktest::settle();
  sched_.advance(Millis(100));
  EXPECT_TRUE(udp->value());
  EXPECT_EQ(calls_->fake().localOptions["enable-udp-punch"], "Y");

  // Texture rendering stores "Y" and "N" explicitly, read through its own call.
  auto* texture = dynamic_cast<app::desktop::OptionCheckBox*>(gtktest::findNamed(*page_, "option-use-texture-render"));
  ASSERT_NE(texture, nullptr);
  EXPECT_FALSE(texture->value());
  texture->model().change(true).detach();
  ASSERT_TRUE(pump([&] { return texture->value(); }));
  EXPECT_EQ(calls_->fake().localOptions["use-texture-render"], "Y");
  texture->model().change(false).detach();
  ASSERT_TRUE(pump([&] { return !texture->value(); }));
  EXPECT_EQ(calls_->fake().localOptions["use-texture-render"], "N");
}

}  // namespace

// The main window's tab page under Xvfb: the Settings tab and its entry
// points, the settings pages of a build, the General page's Wayland card, and
// the window sizes of an incoming-only build; and the action panel's close
// and maximise rules.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../app_models/fake_wayland_card_calls.h"
#include "../app_views/app_window_fixture.h"
#include "../app_views/gtk_fixture.h"
#include "fake_core_api.h"
#include "models/common/scheduler.h"
#include "widgets/dialog.h"
#include "pages/desktop_home_page.h"
#include "pages/desktop_tab_page.h"
#include "pages/settings/wayland_card.h"
#include "widgets/setting_widgets.h"
#include "models/state_model.h"

namespace {

using app::ManualScheduler;
using app::Millis;
using app::desktop::DesktopSettingPage;
using app::desktop::DesktopTabPage;
using app::desktop::SettingsTabKey;
using K = SettingsTabKey;

// Puts a real tab page in a GTK window and drives it with pointer clicks and direct controller
// calls, while the clock, the window operations and the core are test objects. The TabPage
// fixture's make() wires these into the page's environment, and each test then reads back what the
// page did from the recorder, the shared state and the recorded sizes. Whatever the page should
// find in the registry has to be there before make() runs. SettingsWaylandCard builds on that
// fixture with a fake that holds requests until the test answers them, so the states before and
// after an answer can both be checked.
struct RecordingWindow : app::models::WindowControl {
  int closes = 0;
  // Written by maximize() and unmaximize() and read by isMaximized(), so a second toggle sees the
  // effect of the first.
  bool max = false;
  void startDragging() override {}
  bool isMaximized() override { return max; }
  void maximize() override { max = true; }
  void unmaximize() override { max = false; }
  void minimize() override {}
  void close() override { ++closes; }
};

// The built-in options of a build, answered by key.
struct BuildinCore : app_test::FakeCoreApi {
  std::map<std::string, std::string> buildin;
  app::Result<std::string> mainGetBuildinOption(const std::string& key) override {
    auto it = buildin.find(key);
    // An option that is not set reads as an empty string, not as an error.
    return it == buildin.end() ? std::string() : it->second;
  }
};

TEST(SettingsTabKeys, FollowTheBuild) {
  using app::desktop::MainBuildFlags;
  struct Case {
    const char* what;
    MainBuildFlags flags;
    std::map<std::string, std::string> buildin;
    std::vector<K> expect;
  };
  // The last row mixes two causes: the options drop general and safety, while network stays
  // because its value is a lower-case "y". Account is missing too, though no option names it, so
  // that comes from the fourth flag.
  for (const Case& c : std::vector<Case>{
           {"plain build", {}, {}, {K::general, K::safety, K::network, K::display, K::account, K::about}},
           {"incoming only", {true, false, false, false}, {}, {K::general, K::safety, K::network, K::account, K::about}},
           {"outgoing only", {false, true, false, false}, {}, {K::general, K::network, K::display, K::account, K::about}},
           {"settings disabled", {false, false, true, false}, {}, {K::general, K::display, K::account, K::about}},
           {"hidden by options ('Y' only)",
            {false, false, false, true},
            {{"hide-general-settings", "Y"}, {"hide-security-settings", "Y"}, {"hide-network-settings", "y"}},
            {K::network, K::display, K::about}},
       }) {
    BuildinCore core;
    core.buildin = c.buildin;
    EXPECT_EQ(app::desktop::computeSettingsTabKeys(c.flags, &core), c.expect) << c.what;
  }
}

class TabPage : public ::testing::Test {
 protected:
  // The page gets plain pointers to registry_, state_ and sched_, so they must outlive it. The two
  // window callbacks only record their arguments, which lets a test compare the whole sequence of
  // calls; the GTK window is not resized by them.
  void make(app::desktop::MainBuildFlags flags = {}) {
    app::desktop::DesktopTabPageEnv env;
    env.registry = &registry_;
    env.flags = std::move(flags);
    env.tabBar.windowId = 4243;
    env.tabBar.state = &state_;
    env.tabBar.scheduler = &sched_;
    env.tabBar.window = window_;
    // The core says whether the build is incoming-only, as the flags do.
    auto core = std::make_shared<app_test::FakeCoreApi>();
    // Read from env.flags, since the parameter has already been moved from.
    core->answers.isIncomingOnly = env.flags.incomingOnly;
    env.tabBar.core = core;
    env.setWindowSize = [this](double w, double h) { sizes_.emplace_back(w, h); };
    env.setResizable = [this](bool r) { resizable_.push_back(r); };
    page_ = std::make_unique<DesktopTabPage>([] { return Gtk::make_managed<Gtk::Label>("home"); }, std::move(env));
    win_.add(*page_);
    gtktest::show_at(win_, 60, 60, 700, 400);
  }
  // The page leaves the window before it is destroyed, and it goes here and not with the fixture's
  // members: sizes_ and resizable_ are declared after page_, so they would be destroyed first
  // while the page's callbacks still refer to them. The null check covers a test that ended before
  // make().
  void TearDown() override {
    if (page_) win_.remove();
    page_.reset();
    gtktest::settle();
  }
  const DesktopSettingPage* settings() {
    // The pointer is borrowed from the tab and does not keep the page alive once the tab is
    // closed.
    return dynamic_cast<const DesktopSettingPage*>(page_->controller().widget("Settings").get());
  }

  ManualScheduler sched_;
  app::models::InstanceRegistry registry_;
  app::models::StateGlobal state_;
  std::shared_ptr<RecordingWindow> window_ = std::make_shared<RecordingWindow>();
  Gtk::Window win_;
  std::unique_ptr<DesktopTabPage> page_;
  std::vector<std::pair<double, double>> sizes_;
  std::vector<bool> resizable_;
};

TEST_F(TabPage, SettingsIconAndEntryPoints) {
  make();
  // The page puts its controller into the registry, which is how the static entry points reach it
  // with nothing but the registry in hand.
  EXPECT_EQ(registry_.tryFind<app::models::DesktopTabController>().get(), &page_->controller());
  EXPECT_EQ(registry_.find<app::Observable<int>>("remote_count_")->get(), 1);
  gtktest::click(page_->settingsIcon());
  ASSERT_TRUE(gtktest::pump_until([&] { return page_->controller().length() == 2; }));
  ASSERT_NE(settings(), nullptr);
  EXPECT_EQ(settings()->initialPage(), K::general);
  EXPECT_TRUE(page_->controller().state().tabs[1].closable);
  EXPECT_FALSE(page_->controller().state().tabs[0].closable);

  // Open already: only selected, the page stays (also its first page).
  const auto* before = settings();
  // Without this step Settings would already be selected, and the check for index 1 below would
  // prove nothing.
  page_->controller().jumpTo(0);
  DesktopTabPage::onAddSetting(registry_, K::network);
  EXPECT_EQ(settings(), before);
  EXPECT_EQ(page_->controller().state().selected, 1);

  // After closing it, switch2page opens a new one at the asked page.
  page_->controller().closeBy("Settings");
  // The new page is told from the old one by its first page, safety instead of general; the old
  // pointer is not compared again, as its page may be gone.
  app::desktop::switch2page(registry_, K::safety);
  ASSERT_NE(settings(), nullptr);
  EXPECT_EQ(settings()->initialPage(), K::safety);
}

TEST_F(TabPage, SwitchToAPageTheBuildHidesDoesNothing) {
  // The window's core says which pages the build hides.
  auto core = std::make_shared<BuildinCore>();
  core->buildin["hide-security-settings"] = "Y";
  // This is a different core from the one make() gives the tab bar, which has no such option set.
  // It must be registered before the page is built.
  registry_.put(std::shared_ptr<app::CoreApi>(core));
  make();
  app::desktop::switch2page(registry_, K::safety);
  EXPECT_EQ(page_->controller().length(), 1);
  // The counterpart to the refused call: the same entry point does open Settings for a page that
  // is not hidden, so the length goes from 1 to 2.
  app::desktop::switch2page(registry_, K::about);
  EXPECT_EQ(page_->controller().length(), 2);
}

TEST_F(TabPage, IncomingOnlyBuildResizesBetweenHomeAndSettings) {
  make({true, false, false, false});
  EXPECT_FALSE(page_->settingsIcon().get_visible()) << "hidden, still in the layout";
  // Opened by a direct call because the icon is hidden and cannot be clicked.
  DesktopTabPage::onAddSetting(registry_);  // from the home page
  page_->controller().jumpToByKey("Home");
  // Back on Home the window takes the home page's last measured size.
  const auto [homeW, homeH] = app::desktop::DesktopHomePage::getIncomingOnlyHomeSize();
  EXPECT_EQ(sizes_, (std::vector<std::pair<double, double>>{{768, 600}, {homeW, homeH}}));
  // One entry for each switch: resizable on Settings, fixed again on Home. Building the page on
  // Home adds no entry to either list.
  EXPECT_EQ(resizable_, (std::vector<bool>{true, false}));

  // On Home the maximise button does nothing, and the strip ignores taps.
  gtktest::click(*page_->tabBar().maximizeButton());
  // Nothing is expected to happen, so there is no condition to wait for; pending events are
  // handled before the flag is checked.
  gtktest::settle();
  EXPECT_FALSE(window_->max);
}

TEST_F(TabPage, MaximizeButtonTogglesAndFollowsTheWindowState) {
  make();
  gtktest::click(*page_->tabBar().maximizeButton());
  ASSERT_TRUE(gtktest::pump_until([&] { return window_->max; }));
  EXPECT_TRUE(state_.isMaximized().get());
  gtktest::click(*page_->tabBar().maximizeButton());
  ASSERT_TRUE(gtktest::pump_until([&] { return !window_->max; }));
  EXPECT_FALSE(state_.isMaximized().get());
}

}  // namespace

// ---- the General page's Wayland card ----------------------------------------------------

namespace {

class SettingsWaylandCard : public TabPage {
 protected:
  // The token and the fake core have to be in place before the Settings page opens, since its card
  // asks for the token straight away. A failed assertion here skips the test body, so card() can
  // dereference without a check.
  void SetUp() override {
    calls_->token = "t0k";
    registry_.put(std::shared_ptr<app::CoreApi>(calls_));
    make();
    DesktopTabPage::onAddSetting(registry_);
    ASSERT_NE(page(), nullptr);
    ASSERT_NE(page()->waylandCard(), nullptr);
  }
  DesktopSettingPage* page() {
    return dynamic_cast<DesktopSettingPage*>(page_->controller().widget("Settings").get());
  }
  app::desktop::WaylandCard& card() { return *page()->waylandCard(); }
  app::desktop::OverlayDialogManager& dialogs() { return page()->dialogs(); }
  Gtk::Widget* clearButton() { return gtktest::findNamed(card(), app::desktop::WaylandCard::kClearButtonName); }
  // Searches the topmost dialog only and gives null when there is none, so a button of a dialog
  // underneath is not found.
  Gtk::Widget* dialogButton(const std::string& label) {
    auto* card = dialogs().card(dialogs().topTag());
    return card ? gtktest::findNamed(*card, "dialog-button-" + label) : nullptr;
  }
  // The tab bar's page switch runs on the test's clock.
  bool pump(const std::function<bool()>& done) {
    // The clock moves 50 ms before each check, so done() sees work that came due in the same turn.
    // Pumping GTK events alone would not run timers held by the manual scheduler.
    return gtktest::pump_until([&] {
      sched_.advance(Millis(50));
      return done();
    });
  }
  // The card sits below the page's other cards: it is scrolled up first.
  gtktest::Clicker click{.scroll = true, .meanwhile = [this] { sched_.advance(Millis(50)); }};

  // Built on sched_, which exists by now because the base class is constructed first. The registry
  // shares ownership, so the fake can outlive this member, but registry_ is declared after sched_
  // and is destroyed before it.
  std::shared_ptr<app::testing::FakeWaylandCardCalls> calls_ =
      std::make_shared<app::testing::FakeWaylandCardCalls>(sched_);
};

TEST_F(SettingsWaylandCard, HiddenUntilTheTokenIsKnownAndCancelKeepsIt) {
  EXPECT_FALSE(card().get_visible());
  // The request is out but unanswered, which is the state in which the card must stay hidden.
  EXPECT_EQ(calls_->requests, (std::vector<std::string>{"wayland-restore-token get"}));
  calls_->answerAll();
  ASSERT_TRUE(pump([&] { return card().get_visible() && clearButton(); }));
  EXPECT_EQ(gtktest::findNamed(card(), app::desktop::WaylandCard::kDrmCheckName), nullptr) << "portable build";

  click(clearButton());
  ASSERT_TRUE(pump([&] { return dialogs().count() == 1; }));
  EXPECT_NE(dialogButton("OK"), nullptr);
  click(dialogButton("Cancel"));
  ASSERT_TRUE(pump([&] { return dialogs().count() == 0; }));
  // The one request is the first "get"; a clear would have made it two.
  EXPECT_EQ(calls_->requests.size(), 1u) << "nothing cleared";
  EXPECT_EQ(calls_->token, "t0k");
  EXPECT_TRUE(clearButton());
}

// The DRM switch is the settings' own switch row: it stores the option and
// shows it read back, and an option the build fixes cannot be changed.
TEST(SettingsWaylandCardDrm, TheSwitchStoresTheOptionUnlessTheBuildFixesIt) {
  for (const bool fixed : {false, true}) {
    SCOPED_TRACE(fixed ? "fixed" : "free");
    ManualScheduler sched;
    app::testing::FakeWaylandCardCalls calls(sched);
    calls.installed = calls.drmSupported = true;
    if (fixed) calls.fixed.insert("allow-drm-capture");
    Gtk::Overlay overlay;
    app::desktop::OverlayDialogManager dialogs(overlay);
    // Declared last so that it is destroyed first, as it works with the fake and the dialog
    // manager above. It is never put in a window, so the switch is driven through its model and
    // not by clicks.
    app::desktop::WaylandCard card(calls, dialogs);
    calls.answerAll();
    app::desktop::OptionCheckBox* check = nullptr;
    ASSERT_TRUE(gtktest::pump_until([&] {
      // Looked up again on each turn, because the card adds the switch some time after the answers
      // arrive.
      check = dynamic_cast<app::desktop::OptionCheckBox*>(
          gtktest::findNamed(card, app::desktop::WaylandCard::kDrmCheckName));
      return check != nullptr;
    }));
    const auto children = card.get_children();
    ASSERT_EQ(children.size(), 1u);
    EXPECT_NE(dynamic_cast<app::desktop::SettingCard*>(children.front()), nullptr) << "a settings card";
    EXPECT_EQ(check->model().interactive(), !fixed);
    if (fixed) continue;
    // The task is left to run by itself; its outcome is seen in the switch's value and in the
    // stored option.
    check->model().change(true).detach();
    ASSERT_TRUE(gtktest::pump_until([&] {
      sched.advance(Millis(50));
      return check->value();
    }));
    EXPECT_EQ(*calls.app.mainGetOptionSync("allow-drm-capture"), "Y");
  }
}

TEST_F(SettingsWaylandCard, ConfirmClearsAndAFailureIsShownInAnErrorBox) {
  calls_->answerAll();
  ASSERT_TRUE(pump([&] { return clearButton() != nullptr; }));

  calls_->clearError = "Failed to clear, please try again.";
  card().confirmClear();
  // No wait comes before this lookup, so confirmClear() must have opened its dialog by the time it
  // returns; otherwise the button would be null.
  click(dialogButton("OK"));
  ASSERT_TRUE(pump([&] { return !calls_->open.empty(); }));
  EXPECT_EQ(calls_->requests.back(), "wayland-restore-token clear");
  calls_->answer();
  // A count of 1 is not enough, since the confirm dialog alone gives that too. The tag tells the
  // error box apart, and it also carries the message checked below.
  ASSERT_TRUE(pump(
      [&] { return dialogs().count() == 1 && dialogs().topTag().find("-Error-") != std::string::npos; }));
  EXPECT_NE(dialogs().topTag().find("custom-nocancel-Error-Failed to clear, please try again."), std::string::npos)
      << dialogs().topTag();
  EXPECT_TRUE(clearButton()) << "the card keeps its button";
  // The error box has to go first, or it would still count as an open dialog in the second round.
  dialogs().dismissAll();

  calls_->clearError.clear();
  card().confirmClear();
  click(dialogButton("OK"));
  ASSERT_TRUE(pump([&] { return !calls_->open.empty(); }));
  calls_->answer();  // cleared; the card asks again
  // Both conditions matter: the dialog has closed without an error box taking its place, and a new
  // request is waiting.
  ASSERT_TRUE(pump([&] { return dialogs().count() == 0 && !calls_->open.empty(); }));
  EXPECT_EQ(calls_->requests.back(), "wayland-restore-token get");
  calls_->answerAll();
  ASSERT_TRUE(pump([&] { return !card().get_visible(); }));
  EXPECT_EQ(clearButton(), nullptr);
}

}  // namespace

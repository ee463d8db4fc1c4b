// The toast overlay of every window's root and the input block of the home
// page, under Xvfb: xdotool moves and clicks, screen pixels read back. Time
// of the block's check runs on a manual scheduler, the core is a fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "models/common.h"
#include "windows/app_root.h"
#include "pages/desktop_home_page.h"
#include "pages/desktop_tab_page.h"
#include "pages/home_settings_entries.h"
#include "widgets/animated_rotation.h"
#include "widgets/toast.h"
#include "fake_core.h"
#include "fake_home_core.h"
#include "gtk_fixture.h"

namespace app {
namespace {

using gtktest::pump_until;
using gtktest::screen_pixel;
using gtktest::settle;
using gtktest::xdotool;

struct TestWindow {
  Gtk::Window window;
  Gtk::EventBox view;
  TestWindow() {
    window.set_app_paintable(true);
    view.set_visible_window(false);
    window.add(view);
  }
  void show(int x, int y, int w = 320, int h = 240) { gtktest::show_at(window, x, y, w, h); }
  uint32_t pixel(int x, int y) {
    int ox = 0, oy = 0;
    window.get_window()->get_origin(ox, oy);
    return screen_pixel(ox + x, oy + y);
  }
};

int red(uint32_t p) { return (p >> 16) & 0xFF; }
int green(uint32_t p) { return (p >> 8) & 0xFF; }

TEST(Toast, OneAtATimeClickClosesErrorsRedEmptyLoads) {
  TestWindow w;
  auto root = desktop::runApp(w.window, w.view, "", [] { return nullptr; }, theme::ThemeMode::light);
  w.show(0, 0);
  desktop::ToastOverlay& toast = root->toast();
  EXPECT_EQ(desktop::ToastOverlay::of(w.view), &toast);

  desktop::showToast(w.view, "Copied");
  desktop::showToast(w.view, "Saved");  // replaces the first
  ASSERT_TRUE(pump_until([&] { return toast.showing(); }));
  EXPECT_EQ(toast.text(), "Saved");
  EXPECT_FALSE(toast.isError());
  EXPECT_FALSE(toast.loading());

  // An error is red, and a click on it closes it.
  toast.present("Failed", 60000, true);
  settle();
  int bx = 0, by = 0;
  // The bubble stands centred at 80 % of the height.
  ASSERT_TRUE(pump_until([&] {
    for (int y = 120; y < 240; ++y) {
      const auto p = w.pixel(160, y);
      if (red(p) > 150 && green(p) < 100) {
        by = y;
        bx = 160;
        return true;
      }
    }
    return false;
  }));
  EXPECT_GT(by, 240 * 6 / 10);
  gtktest::click(w.window, bx, by);
  EXPECT_TRUE(pump_until([&] { return !toast.showing(); }));

  // An empty text shows the loading indicator; its time ends it.
  toast.present("", 50);
  EXPECT_TRUE(toast.loading());
  EXPECT_TRUE(pump_until([&] { return !toast.showing(); }));
}

// The home page's block around a button and an entry, with the check of the
// pointer rule on a manual clock.
class Block : public ::testing::Test {
 protected:
  void SetUp() override {
    box.pack_start(button, true, true);
    box.pack_start(entry, false, false);
    button.signal_clicked().connect([this] { ++clicks; });
    block = std::make_unique<desktop::RemoteBlock>(core, sched, flag, box, true,
                                                   [this] { return Task<bool>::ready(mayBlock); });
    w.view.add(*block);
    w.view.show_all();
    w.show(400, 300, 200, 120);
    xdotool({"mousemove", "10", "10"});
    settle();
  }
  // Runs the check that the pointer's entry started (core answers, then
  // 120 ms, then the mouse time).
  void run_check() {
    settle();
    for (int i = 0; i < 4; ++i) {
      sched.run_pending();
      sched.advance(Millis(60));
      settle();
    }
  }
  void enter_only() { gtktest::point_at(w.window, 100, 30); }
  void enter() {
    enter_only();
    run_check();
  }

  ManualScheduler sched;
  testing::FakeCore core{sched};
  std::shared_ptr<Observable<bool>> flag = std::make_shared<Observable<bool>>(false);
  bool mayBlock = true;
  TestWindow w;
  Gtk::Box box{Gtk::ORIENTATION_VERTICAL};
  Gtk::Button button{"press"};
  Gtk::Entry entry;
  std::unique_ptr<desktop::RemoteBlock> block;
  int clicks = 0;
};

TEST_F(Block, ARecentRemoteMoveBlocksUnderTheMaskUntilThePointerLeaves) {
  const uint32_t light = w.pixel(100, 30);
  core.mouseTime = double(sched.unix_ms());
  enter();
  ASSERT_TRUE(flag->get());
  // Dimmed by half.
  EXPECT_TRUE(pump_until([&] { return red(w.pixel(100, 30)) < red(light) * 6 / 10; }));

  // Clicks and keys do not reach the content.
  gtktest::click(w.window, 100, 30);
  entry.grab_focus();
  xdotool({"type", "abc"});
  settle();
  EXPECT_EQ(clicks, 0);
  EXPECT_EQ(entry.get_text(), "");

  // Leaving clears it at once; then the content works again.
  xdotool({"mousemove", "10", "10"});
  EXPECT_TRUE(pump_until([&] { return !flag->get(); }));
  // (The pointer comes back first; its new check is still running. The
  // remote move is long past by now, however fast this machine ran the steps
  // above.)
  core.mouseTime = double(sched.unix_ms() - 1000);
  enter_only();
  // The mask goes with the next paint; clicks pass once it is gone. (The
  // button under the pointer may show its hover colour by then, a little
  // lighter than `light`: only the mask's dimming is looked for.)
  EXPECT_TRUE(pump_until([&] { return red(w.pixel(100, 30)) > red(light) * 9 / 10; }));
  gtktest::click(w.window, 100, 30);
  EXPECT_TRUE(pump_until([&] { return clicks == 1; })) << flag->get();
}

TEST_F(Block, AnOldMoveOrAllowedChangesDoNotBlock) {
  core.mouseTime = double(sched.unix_ms() - 120);
  enter();
  EXPECT_FALSE(flag->get());
  xdotool({"mousemove", "10", "10"});
  settle();

  mayBlock = false;
  core.mouseTime = double(sched.unix_ms());
  core.calls.clear();
  enter();
  EXPECT_FALSE(flag->get());
  // Without asking the core for the pointer's time.
  EXPECT_TRUE(core.calls_of("mainCheckMouseTime").empty());
}

// ---- the page with a fake core -----------------------------------------------------------

// Every label text shown under `w`, in tree order.
void collect(Gtk::Widget& w, std::vector<std::string>& out) {
  if (!w.get_visible()) return;
  if (auto* l = dynamic_cast<Gtk::Label*>(&w)) out.push_back(l->get_text());
  if (auto* c = dynamic_cast<Gtk::Container*>(&w)) c->forall([&](Gtk::Widget& child) { collect(child, out); });
}

class Page : public ::testing::Test {
 protected:
  // Makes the page in a window and runs the first polls.
  void open() {
    root = desktop::runApp(
        w.window, w.view, "",
        [this] {
          desktop::HomePageDeps deps;
          deps.core = &core;
          deps.sched = &sched;
          deps.state = &state;
          deps.translate = [](const std::string& key) { return "[" + key + "]"; };
          deps.openSettings = [this] { ++settingsOpened; };
          return desktop::buildDesktopHomePage(deps);
        },
        theme::ThemeMode::dark);
    w.show(0, 0, 800, 600);
    for (int i = 0; i < 5; ++i) {
      sched.run_pending();
      settle();
    }
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    collect(w.window, out);
    return out;
  }
  bool shows(const std::string& text) {
    const auto all = texts();
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  std::string dump() {
    std::string s;
    for (const auto& t : texts()) s += "|" + t;
    return s;
  }

  ManualScheduler sched;
  testing::FakeHomeCore core{sched};
  models::StateGlobal state;
  TestWindow w;
  std::unique_ptr<desktop::AppRoot> root;
  int settingsOpened = 0;
};

TEST_F(Page, ShowsTheIdThePasswordMaskedAndTheStatus) {
  core.connectStatus = R"({"status_num":1})";
  open();
  EXPECT_TRUE(shows("123 456 789")) << dump();
  EXPECT_TRUE(shows("\u2022\u2022\u2022\u2022\u2022\u2022")) << dump();
  EXPECT_FALSE(shows("abc123"));
  EXPECT_TRUE(shows("[Ready]")) << dump();
  EXPECT_TRUE(shows("[Your Desktop]"));
  EXPECT_FALSE(shows("[Security Alert]"));
}

// The one-time password's refresh turns once and asks for a new password.
TEST_F(Page, PasswordRefreshTurnsOnceAndAsksForANewPassword) {
  open();
  std::function<desktop::AnimatedRotationWidget*(Gtk::Widget&)> find = [&](Gtk::Widget& at) -> desktop::AnimatedRotationWidget* {
    if (auto* r = dynamic_cast<desktop::AnimatedRotationWidget*>(&at)) return r;
    if (auto* c = dynamic_cast<Gtk::Container*>(&at)) {
      for (auto* child : c->get_children()) {
        if (auto* found = find(*child)) return found;
      }
    }
    return nullptr;
  };
  // The password board is built again as its parts arrive: a control that
  // is shown is pressed.
  desktop::AnimatedRotationWidget* refresh = nullptr;
  ASSERT_TRUE(pump_until([&] {
    sched.run_pending();
    refresh = find(w.window);
    return refresh && refresh->get_mapped();
  }));
  EXPECT_EQ(refresh->get_tooltip_text(), "[Refresh Password]");
  // Pressed from the keyboard, as a focused control is.
  refresh->grab_focus();
  ASSERT_TRUE(pump_until([&] { return refresh->has_focus(); }));
  xdotool({"key", "Return"});
  ASSERT_TRUE(pump_until([&] { return core.passwordUpdates == 1; }));
  EXPECT_EQ(refresh->turns(), 1.0);
  // The turn ends on its own, and nothing keeps it turning.
  ASSERT_TRUE(pump_until([&] { return !refresh->turning(); }));
  EXPECT_EQ(refresh->shownTurns(), 1.0);
}

// A built-in permanent password is reported unless the build removes the
// warning explicitly.
TEST_F(Page, PresetPasswordWarningUnlessTheBuildRemovesIt) {
  core.presetPassword = true;
  open();
  EXPECT_TRUE(shows("[Security Alert]")) << dump();

  core.buildin["remove-preset-password-warning"] = "Y";
  dynamic_cast<desktop::DesktopHomePage*>(root->home())->rebuild();
  for (int i = 0; i < 3; ++i) {
    sched.run_pending();
    settle();
  }
  EXPECT_FALSE(shows("[Security Alert]")) << dump();
}

TEST_F(Page, AnErrorReplacesTheCardsAndAStoppedServiceOffersStart) {
  core.wayland = true;
  open();
  EXPECT_TRUE(shows("[wayland_experiment_tip]")) << dump();

  core.error = "display server error";
  core.options["stop-service"] = "Y";
  sched.advance(Millis(1000));
  for (int i = 0; i < 3; ++i) {
    sched.run_pending();
    settle();
  }
  EXPECT_TRUE(shows("[display server error]")) << dump();
  EXPECT_FALSE(shows("[wayland_experiment_tip]"));
  EXPECT_TRUE(shows("[Service is not running]")) << dump();
  EXPECT_TRUE(shows("[Start service]"));
  EXPECT_TRUE(shows("-") || shows("\u2022\u2022\u2022\u2022\u2022\u2022"));
}

// The label of the status line whose text is `text`; none when not shown.
Gtk::Label* findLabel(Gtk::Widget& w, const std::string& text) {
  if (auto* l = dynamic_cast<Gtk::Label*>(&w); l && l->get_visible() && l->get_text() == text) return l;
  Gtk::Label* found = nullptr;
  if (auto* c = dynamic_cast<Gtk::Container*>(&w))
    c->forall([&](Gtk::Widget& child) {
      if (!found) found = findLabel(child, text);
    });
  return found;
}

// A host server that reaches no rendezvous server is told whole, with the
// server the user set, however narrow the sidebar; once the host server
// itself is gone, the line says that.
TEST_F(Page, NotReadyStatusNamesWhatFailsUncut) {
  core.connectStatus = R"({"status_num":-1,"host_linked":true})";
  core.options["custom-rendezvous-server"] = "rendezvous.invalid.example:21116";
  open();
  const std::string text = "[Failed to connect to rendezvous server] rendezvous.invalid.example:21116";
  Gtk::Label* label = findLabel(w.window, text);
  ASSERT_TRUE(label) << dump();
  EXPECT_FALSE(label->get_layout()->is_ellipsized());
  EXPECT_GT(label->get_layout()->get_line_count(), 1) << "the text fits the sidebar on one line?";
  EXPECT_FALSE(shows("[not_ready_status]"));

  core.connectStatus = R"({"status_num":-1,"host_linked":false})";
  sched.advance(Millis(1000));
  for (int i = 0; i < 3; ++i) {
    sched.run_pending();
    settle();
  }
  EXPECT_TRUE(shows("[The host server does not answer]")) << dump();
  EXPECT_FALSE(shows(text));
}

TEST_F(Page, OutgoingOnlyShowsNeitherIdNorPasswordNorStatus) {
  core.outgoingOnly = true;
  core.disableSettings = true;
  open();
  EXPECT_FALSE(shows("123 456 789")) << dump();
  EXPECT_FALSE(shows("[Your Desktop]"));
  EXPECT_FALSE(shows("[One-time Password]"));
  EXPECT_FALSE(shows("[Ready]"));
  EXPECT_FALSE(shows("[not_ready_status]"));
  EXPECT_TRUE(shows("NorValis"));
}

// The main window's core as its settings tabs ask it: the build's built-in
// options; every other call fails at once, so nothing waits on a clock.
struct WindowBuildCore : app_test::FakeCoreApi {
  std::map<std::string, std::string> buildin;
  Result<std::string> mainGetBuildinOption(const std::string& key) override {
    auto it = buildin.find(key);
    return it == buildin.end() ? std::string() : it->second;
  }
};

}  // namespace
// ---- the way into the settings --------------------------------------------------------------

Gtk::Widget* findTooltip(Gtk::Widget& w, const std::string& tip) {
  if (w.get_mapped() && w.get_tooltip_text() == tip) return &w;
  if (auto* c = dynamic_cast<Gtk::Container*>(&w))
    for (auto* child : c->get_children())
      if (auto* f = findTooltip(*child, tip)) return f;
  return nullptr;
}

// The gear in the main window's tab page: it adds the Settings tab at the
// General page; in an outgoing-only build it opens the build's first
// settings page (here Network, the build hiding General).
TEST(HomeGear, OpensTheSettingsTabOfTheWindow) {
  for (bool outgoingOnly : {false, true}) {
    SCOPED_TRACE(outgoingOnly ? "outgoing only" : "plain build");
    ManualScheduler sched;
    testing::FakeHomeCore core{sched};
    core.outgoingOnly = outgoingOnly;
    models::StateGlobal state;
    // The build hides General: the window's core says so.
    auto windowCore = std::make_shared<WindowBuildCore>();
    windowCore->buildin["hide-general-settings"] = "Y";
    models::InstanceRegistry registry;
    registry.put(std::shared_ptr<CoreApi>(windowCore));
    desktop::DesktopTabPageEnv env;
    env.registry = &registry;
    env.flags.outgoingOnly = outgoingOnly;
    env.tabBar.windowId = 4244;
    env.tabBar.state = &state;
    env.tabBar.scheduler = &sched;
    desktop::DesktopTabPage* tabs = nullptr;
    TestWindow w;
    auto root = desktop::runApp(
        w.window, w.view, "",
        [&] {
          tabs = Gtk::make_managed<desktop::DesktopTabPage>(
              [&] {
                desktop::HomePageDeps deps;
                deps.core = &core;
                deps.sched = &sched;
                deps.state = &state;
                desktop::openSettingsThroughTabs(deps, registry);
                return desktop::buildDesktopHomePage(deps);
              },
              std::move(env));
          return tabs;
        },
        theme::ThemeMode::dark);
    w.show(0, 0, 900, 600);
    for (int i = 0; i < 5; ++i) {
      sched.run_pending();
      settle();
    }
    auto home = tabs->controller().widget("Home");
    ASSERT_TRUE(home);
    Gtk::Widget* gear = nullptr;
    ASSERT_TRUE(pump_until([&] { return (gear = findTooltip(*home, "Settings")) != nullptr; }));
    gtktest::click(*gear);
    ASSERT_TRUE(pump_until([&] {
      sched.run_pending();
      return tabs->controller().widget("Settings") != nullptr;
    }));
    auto* settings = dynamic_cast<desktop::DesktopSettingPage*>(tabs->controller().widget("Settings").get());
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->initialPage(),
              outgoingOnly ? desktop::SettingsTabKey::network : desktop::SettingsTabKey::general);
    EXPECT_EQ(tabs->controller().state().selected, 1);
    xdotool({"mousemove", "1000", "760"});
  }
}

}  // namespace app

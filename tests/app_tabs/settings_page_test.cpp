// The settings window under Xvfb over a fake of its core calls: the
// navigation's first-tab fallback and the registered page switcher, the
// remote-control guard that follows the incoming video count, and a switch
// row that stores its option and shows what was read back.
#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>

#include "../app_models/fake_settings_calls.h"
#include "../app_views/app_window_fixture.h"
#include "../app_views/gtk_fixture.h"
#include "fake_core_api.h"
#include "qr_reader.h"
#include "x11_picture.h"
#include "models/common/scheduler.h"
#include "pages/desktop_setting_page.h"
#include "pages/desktop_tab_page.h"
#include "widgets/security_dialogs.h"
#include "widgets/set_password_dialog.h"
#include "widgets/setting_widgets.h"
#include "widgets/two_factor_dialogs.h"
#include "widgets/toast.h"
#include "widgets/vq/dialog_blocks.h"
#include "widgets/vq/settings_blocks.h"
#include "widgets/vq/theme_scope.h"
#include "models/audio_input.h"
#include "models/settings_model_security.h"
#include "models/state_model.h"

namespace {

using app::ManualScheduler;
using app::Millis;
using app::desktop::DesktopSettingPage;
using K = app::models::SettingsTabKey;

// Runs a real settings page in a real window, with the core, the clock and the global state
// replaced by members the test controls. A test first sets the fake's options, then calls make(),
// acts on widgets and waits with pump(). Widgets are looked up again after a change, because the
// page rebuilds its tabs and old pointers go stale.
class SettingsPage : public ::testing::Test {
 protected:
  // The registry is filled before the page is built, because the page is given the registry in its
  // constructor. Anything the page should read while it is built must be in the fake before this
  // call. Note the order of the last two arguments: height comes before width.
  void make(K initial, app::models::MainBuildFlags flags = {}, int height = 1000, int width = 900) {
    registry_.put(std::make_shared<app::models::MainBuildFlags>(std::move(flags)));
    registry_.put(std::shared_ptr<app::CoreApi>(calls_));
    // An aliasing shared_ptr with an empty owner: it points at the fixture's member but never
    // deletes it, so `state_` stays a plain member that tests can change directly.
    registry_.put(std::shared_ptr<app::models::StateGlobal>(std::shared_ptr<void>(), &state_));
    page_ = std::make_unique<DesktopSettingPage>(initial, &registry_);
    win_.add(*page_);
    gtktest::show_at(win_, 0, 0, width, height);
  }
  // The page leaves the window before it is destroyed, and the loop then runs what that left
  // queued. It does nothing to a page that is already gone, so a test may call it halfway through
  // to start again with a new page.
  void TearDown() override {
    if (page_) win_.remove();
    page_.reset();
    gtktest::settle();
  }
  // The fake core answers on the test's clock.
  bool pump(const std::function<bool()>& done) {
    // Each check first moves the fake clock on by 50 ms, so delayed replies and timers come due
    // while the GTK loop runs. The result is false when the condition did not come true in time. A
    // condition that is always false therefore serves as a plain wait, used before checking that
    // something did not appear.
    return gtktest::pump_until([&] {
      sched_.advance(Millis(50));
      return done();
    });
  }

  // The order of these members matters: `calls_` is built from `sched_`, so the clock comes first.
  // Destruction runs backwards, so a page still alive goes before the window, the state and the
  // registry it uses.
  ManualScheduler sched_;
  std::shared_ptr<app::testing::FakeSettingsCalls> calls_ = std::make_shared<app::testing::FakeSettingsCalls>(sched_);
  app::models::InstanceRegistry registry_;
  app::models::StateGlobal state_;
  Gtk::Window win_;
  std::unique_ptr<DesktopSettingPage> page_;
};

TEST_F(SettingsPage, AHiddenInitialTabOpensTheFirstAndTheSwitcherMovesTheTitle) {
  // The asked-for tab is not offered with these flags, so the page has to fall back to its first
  // one.
  make(K::safety, {false, true, false, false});  // outgoing only: no Security
  EXPECT_EQ(page_->selectedTab(), K::general);
  ASSERT_NE(page_->nav(), nullptr);
  const auto& items = page_->nav()->items();
  // Five entries give the indices 0 to 4, so the jump to 4 below lands on the last one, About.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_TRUE(items[0]->selected());
  EXPECT_EQ(page_->nav()->get_allocated_width(), 232);
  EXPECT_EQ(page_->title().get_text(), "General");

  auto controller = registry_.find<app::desktop::SettingPageController>("settingPageController");
  controller->jumpToPage(4);
  ASSERT_TRUE(pump([&] { return page_->nav()->items()[4]->selected(); }));
  EXPECT_EQ(page_->selectedTab(), K::about);
  EXPECT_EQ(page_->title().get_text(), "About");
  // The selected tab is also published in the registry, and must agree with what the page itself
  // reports.
  EXPECT_EQ(registry_.find<app::Observable<K>>("settingPageTabKey")->get(), K::about);

  // Closing the window takes its registrations with it.
  win_.remove();
  page_.reset();
  EXPECT_FALSE(registry_.isRegistered<app::desktop::SettingPageController>("settingPageController"));
  EXPECT_FALSE(registry_.isRegistered<app::Observable<K>>("settingPageTabKey"));
}

// A page that goes before the loop's next turn (a window rebuilt at once)
// leaves its polls' first rounds unrun: they would ask through a page that
// is gone.
TEST_F(SettingsPage, APageGoneBeforeTheLoopTurnsPollsNothing) {
  registry_.put(std::make_shared<app::models::MainBuildFlags>());
  registry_.put(std::shared_ptr<app::CoreApi>(calls_));
  registry_.put(std::shared_ptr<app::models::StateGlobal>(std::shared_ptr<void>(), &state_));
  // Counts two of the questions the page polls the core with. The test compares this count before
  // and after the loop turns.
  const auto polls = [&] {
    return calls_->calls_of("mainGetOption approve-mode").size() +
           calls_->calls_of("mainGetCommon is-remote-modify-enabled-by-control-permissions").size();
  };
  // Built and destroyed in one statement, so the loop has no chance to run between the two.
  std::make_unique<DesktopSettingPage>(K::safety, &registry_).reset();
  // Taken after the page is gone: questions asked during construction are allowed, and only later
  // ones would fail the test.
  const auto asked = polls();
  // The loop runs on both sides of the clock step, so both work queued at once and work due on the
  // fake clock would show up.
  gtktest::settle();
  sched_.advance(Millis(50));
  gtktest::settle();
  EXPECT_EQ(polls(), asked);
}

// An incoming session with video, even one that may not change settings,
// leaves the page as it was: only a remote pointer over it blocks it.
TEST_F(SettingsPage, AnIncomingVideoSessionAloneLeavesThePageUsable) {
  calls_->fake().options["access-mode"] = "view";
  make(K::general);
  state_.videoConnCount().set(1);
  // Nothing is expected to happen, so there is no condition to wait for. Sixty steps of 50 ms give
  // a late reaction three seconds of fake time to appear.
  for (int i = 0; i < 60; ++i) {
    sched_.advance(Millis(50));
    gtktest::settle();
  }
  EXPECT_FALSE(page_->inputBlocked());
  EXPECT_TRUE(page_->nav()->is_sensitive());
  EXPECT_TRUE(page_->nav()->items()[1]->is_sensitive());
}

TEST_F(SettingsPage, ASwitchRowStoresAndShowsTheReadBackAndAFixedOneIsInert) {
  // A key listed as fixed cannot be changed by the user. Its row must still show the stored "Y",
  // but disabled.
  calls_->fixed = {"enable-udp-punch"};
  calls_->fake().localOptions["enable-udp-punch"] = "Y";
  make(K::general);
  auto* abr = dynamic_cast<app::desktop::VqSettingsToggle*>(gtktest::findNamed(*page_, "option-enable-abr"));
  auto* udp = dynamic_cast<app::desktop::VqSettingsToggle*>(gtktest::findNamed(*page_, "option-enable-udp-punch"));
  ASSERT_NE(abr, nullptr);
  ASSERT_NE(udp, nullptr);
  // Nothing is stored for this option, so the switch shows its default, which is on. The click
  // below therefore stores "N".
  EXPECT_TRUE(abr->value());
  EXPECT_FALSE(udp->enabled());

  gtktest::click(*abr);
  ASSERT_TRUE(pump([&] { return calls_->fake().options["enable-abr"] == "N"; }));
  // Storing and showing are waited for separately: the row changes after the value has been read
  // back, which may come later than the store.
  EXPECT_TRUE(pump([&] { return !abr->value(); }));

  gtktest::click(*udp);
  gtktest::settle();
  // The click on the disabled row should do nothing, so the clock is moved by a set amount instead
  // of waiting for a change.
  sched_.advance(Millis(100));
  EXPECT_TRUE(udp->value());
  EXPECT_EQ(calls_->fake().localOptions["enable-udp-punch"], "Y");

  // Texture rendering stores "Y" and "N" explicitly, read through its own call.
  auto* texture = dynamic_cast<app::desktop::OptionCheckBox*>(gtktest::findNamed(*page_, "option-use-texture-render"));
  ASSERT_NE(texture, nullptr);
  EXPECT_FALSE(texture->value());
  // The change runs as a task of its own. It is detached here, and its effect is picked up by the
  // pump that follows.
  texture->model().change(true).detach();
  ASSERT_TRUE(pump([&] { return texture->value(); }));
  EXPECT_EQ(calls_->fake().localOptions["use-texture-render"], "Y");
  texture->model().change(false).detach();
  ASSERT_TRUE(pump([&] { return !texture->value(); }));
  EXPECT_EQ(calls_->fake().localOptions["use-texture-render"], "N");
}

// The server dialog opened from the Network tab tells its outcome in the
// window's toast: unreadable clipboard text, then a save.
TEST_F(SettingsPage, TheServerDialogTellsItsOutcomeInAToast) {
  make(K::network);
  app::desktop::ToastOverlay toast;
  toast.attachTo(win_);
  Gtk::Widget* row = nullptr;
  // The row is found and checked in one condition. It must be mapped as well, because a click
  // needs a widget that is on screen.
  ASSERT_TRUE(pump([&] { return (row = gtktest::find_said(*page_, "ID/Relay Server")) && row->get_mapped(); }));
  gtktest::click(*row);
  // The dialog's widget `name`, laid out and drawn (the dialog is built
  // again after each outcome).
  auto shown = [&](const char* name) {
    Gtk::Widget* w = nullptr;
    const bool ok = pump([&] {
      w = gtktest::findNamed(*page_, name);
      // GTK gives a widget a 1x1 allocation before its first layout, so a width above 1 means that
      // it has really been placed.
      return w && w->get_mapped() && w->get_allocated_width() > 1;
    });
    if (ok) gtktest::wait_redraw(*w);
    return ok ? w : nullptr;
  };
  Gtk::Widget* import = shown("server-import");
  ASSERT_NE(import, nullptr);
  Gtk::Clipboard::get()->set_text("not a configuration");
  gtktest::click(*import);
  ASSERT_TRUE(pump([&] { return toast.showing() && toast.text() == "Invalid server configuration"; }));
  EXPECT_TRUE(toast.isError());

  Gtk::Widget* ok = shown("dialog-button-OK");
  ASSERT_NE(ok, nullptr);
  // The trailing slash is there on purpose: "relay.example/" must be stored as "relay.example".
  static_cast<Gtk::Entry*>(gtktest::findNamed(*page_, "server-relay"))->set_text("relay.example/");
  gtktest::click(*ok);
  ASSERT_TRUE(pump([&] { return toast.showing() && toast.text() == "Successful"; }));
  EXPECT_FALSE(toast.isError());
  EXPECT_EQ(calls_->fake().options["relay-server"], "relay.example");
  // Success closes the dialog, so its fields are gone. After the failed import it had stayed open
  // for another try.
  EXPECT_EQ(gtktest::findNamed(*page_, "server-relay"), nullptr);
}

// The General tab's audio card: the core's devices with the stored one
// chosen (a stored device that is gone leaves the first chosen, storing
// nothing), a choice stored; no card without devices or when outgoing only.
TEST_F(SettingsPage, TheAudioCardChoosesAmongTheCoresInputDevices) {
  // Looked up at each use, because the card is built again after a choice and an earlier pointer
  // would be stale.
  const auto combo = [&] { return dynamic_cast<Gtk::ComboBoxText*>(gtktest::findNamed(*page_, "audio-input-device")); };
  struct Case {
    std::vector<std::string> devices;
    std::string stored;
    bool outgoingOnly;
    std::string shown;  // empty: no card
  };
  // In the third row the stored "Unplugged" is not among the devices, so "Mic A" is shown while
  // the option keeps "Unplugged". The fourth has no devices and the fifth is outgoing only, so
  // neither shows a card.
  const std::vector<Case> cases = {
      {{"Mic A", "Monitor of Null Output"}, "Monitor of Null Output", false, "Monitor of Null Output"},
      {{"Mic A", "Mic B"}, "", false, "Mic A"},
      {{"Mic A", "Mic B"}, "Unplugged", false, "Mic A"},
      {{}, "", false, ""},
      {{"Mic A"}, "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + (c.outgoingOnly ? " outgoing only" : ""));
    // The previous case's page goes before the fake is changed, so the new one reads only its own
    // case's values. On the first pass there is no page yet.
    if (page_) win_.remove();
    page_.reset();
    calls_->soundInputs = c.devices;
    calls_->fake().options["audio-input"] = c.stored;
    app::models::MainBuildFlags flags;
    flags.outgoingOnly = c.outgoingOnly;
    make(K::general, flags);
    if (c.shown.empty()) {
      // The card could appear late, so the full wait is used up before its absence is checked. The
      // result is false by design and is ignored.
      pump([&] { return false; });
      EXPECT_EQ(combo(), nullptr);
      continue;
    }
    ASSERT_TRUE(pump([&] { return combo() != nullptr; }));
    EXPECT_EQ(combo()->get_active_text(), c.shown);
    EXPECT_EQ(calls_->fake().options["audio-input"], c.stored) << "shown, not stored";
  }

  // The last case left an outgoing-only page without a card, so the choice is tried on a new page.
  if (page_) win_.remove();
  page_.reset();
  calls_->soundInputs = {"Mic A", "Mic B"};
  calls_->fake().options["audio-input"] = "";
  make(K::general);
  ASSERT_TRUE(pump([&] { return combo() != nullptr; }));
  combo()->set_active_text("Mic B");
  // Checked without a wait: the choice reaches the fake's options while the combo box's change
  // signal is handled.
  EXPECT_EQ(calls_->fake().options["audio-input"], "Mic B");
  // The tab is built again with the stored choice.
  EXPECT_TRUE(pump([&] { return combo() && combo()->get_active_text() == "Mic B"; }));
}

// The wallpaper row only where the core can remove the wallpaper; "Test"
// only while the option is on, and a press asks the core for five seconds
// and disables the button for its count-down.
// The privacy-mode card is there only with a choice to make; its radios
// store the device option and show it after the rebuild.
TEST_F(SettingsPage, ThePrivacyModeCardOffersTheCoresImplementationsAndStoresTheChoice) {
  // A std::function, because the lambda calls itself. It searches depth first and returns the
  // first radio button with this exact label, or null.
  std::function<Gtk::RadioButton*(Gtk::Widget&, const std::string&)> radio = [&](Gtk::Widget& w,
                                                                                  const std::string& label) {
    if (auto* r = dynamic_cast<Gtk::RadioButton*>(&w); r && r->get_label() == label) return r;
    if (auto* c = dynamic_cast<Gtk::Container*>(&w))
      for (auto* child : c->get_children())
        if (auto* f = radio(*child, label)) return f;
    // The lambda's return type is deduced, so the null needs the same pointer type as the other
    // returns.
    return static_cast<Gtk::RadioButton*>(nullptr);
  };
  // The core answers with a JSON list of pairs: the key that is stored, then the label that is
  // shown. A single pair leaves nothing to choose.
  calls_->privacyImpls = R"([["impl_a","Privacy A"]])";
  make(K::display);
  // An "Auto" radio is there even without this card. Waiting for it shows that the tab has been
  // built, so the missing "Privacy A" below means something.
  ASSERT_TRUE(pump([&] { return radio(*page_, "Auto") != nullptr; }));
  EXPECT_EQ(radio(*page_, "Privacy A"), nullptr) << "one implementation: no card";

  win_.remove();
  page_.reset();
  calls_->privacyImpls = R"([["impl_a","Privacy A"],["impl_b","Privacy B"]])";
  calls_->defaultPrivacyImpl = "impl_a";
  make(K::display);
  ASSERT_TRUE(pump([&] { return radio(*page_, "Privacy B") != nullptr; }));
  EXPECT_TRUE(radio(*page_, "Privacy A")->get_active()) << "the core's default while nothing is stored";
  radio(*page_, "Privacy B")->set_active(true);
  // The stored key and both radios are checked in one condition, each looked up again, because the
  // card is replaced once the choice is stored.
  ASSERT_TRUE(pump([&] {
    auto* b = radio(*page_, "Privacy B");
    return calls_->fake().options["privacy-mode-impl-key"] == "impl_b" && b && b->get_active() &&
           !radio(*page_, "Privacy A")->get_active();
  }));
}

TEST_F(SettingsPage, TheWallpaperRowFollowsTheCoreAndItsTestCountsDown) {
  const auto row = [&] { return gtktest::findNamed(*page_, "option-allow-remove-wallpaper"); };
  const auto test = [&] { return dynamic_cast<Gtk::Button*>(gtktest::findNamed(*page_, "wallpaper-test")); };
  make(K::general);
  // The wait for another row proves that the tab is built. The pump after it then gives the
  // wallpaper row its full time to turn up before its absence is checked.
  ASSERT_TRUE(pump([&] { return gtktest::findNamed(*page_, "option-enable-abr") != nullptr; }));
  pump([&] { return row() != nullptr; });
  EXPECT_EQ(row(), nullptr);

  win_.remove();
  page_.reset();
  calls_->wallpaperRemovable = true;
  make(K::general);
  ASSERT_TRUE(pump([&] { return row() != nullptr; }));
  // The row is there but its option is off, so the test button must not be.
  EXPECT_EQ(test(), nullptr);

  win_.remove();
  page_.reset();
  calls_->fake().options["allow-remove-wallpaper"] = "Y";
  make(K::general);
  ASSERT_TRUE(pump([&] { return test() != nullptr; }));
  EXPECT_TRUE(test()->get_sensitive());
  test()->clicked();
  ASSERT_TRUE(pump([&] {
    // The fake logs a call as its name followed by its arguments, so this entry also proves the
    // five seconds that were asked for.
    const auto& c = calls_->fake().calls;
    return std::find(c.begin(), c.end(), "mainTestWallpaper 5") != c.end();
  }));
  // During the count-down the label is something other than "Test". The exact text would depend on
  // when it is read.
  EXPECT_NE(test()->get_label(), "Test");
}

// Switching the main toolbar's monitor button off switches the minimised
// toolbar's off too and takes its row away; switching it on brings the row
// back and scrolls the long tab until the row stands in view.
TEST_F(SettingsPage, TheMonitorSwitchRowsFollowEachOtherAndTheNewRowIsScrolledTo) {
  // A reference into the fake, so later reads through `local` see what the page has stored since.
  auto& local = calls_->fake().localOptions;
  local["allow-monitor-switch-main-toolbar"] = "Y";
  local["allow-monitor-switch-min-toolbar"] = "Y";
  // The window is only 500 high, so that the tab is longer than its view and has to scroll.
  make(K::general, {}, 500);
  const auto box = [&](const char* key) {
    return dynamic_cast<app::desktop::OptionCheckBox*>(gtktest::findNamed(*page_, std::string("option-") + key));
  };
  ASSERT_TRUE(pump([&] { return box("allow-monitor-switch-min-toolbar") != nullptr; }));
  box("allow-monitor-switch-main-toolbar")->model().change(false).detach();
  ASSERT_TRUE(pump([&] { return box("allow-monitor-switch-min-toolbar") == nullptr; }));
  // Only "not on" is required, so an empty value and an explicit "N" both pass.
  EXPECT_NE(local["allow-monitor-switch-min-toolbar"], "Y");

  box("allow-monitor-switch-main-toolbar")->model().change(true).detach();
  // The row's middle stands in the view's middle (or as near as the page's
  // ends allow), the animation over.
  ASSERT_TRUE(pump([&] {
    auto* row = box("allow-monitor-switch-min-toolbar");
    if (!row || !row->get_mapped()) return false;
    auto* page = dynamic_cast<Gtk::ScrolledWindow*>(row->get_ancestor(GTK_TYPE_SCROLLED_WINDOW));
    if (!page) return false;
    int x = 0, y = 0;
    // The position is relative to the scrolled window, so it already takes the scrolling into
    // account: y is 0 when the row touches the top of the view.
    if (!row->translate_coordinates(*page, 0, 0, x, y)) return false;
    const double middle = y + row->get_allocated_height() / 2.0;
    const auto a = page->get_vadjustment();
    const bool atEnd = a->get_value() >= a->get_upper() - a->get_page_size() - 1;
    // Take a view 400 high and a row 40 high: y must come to about 180, which puts the row's
    // middle at 200, half the view. At the tab's end that may be out of reach, so standing at the
    // end is accepted too. In both cases the row must be wholly in view and the page must have
    // scrolled.
    return a->get_value() > 0 && y >= 0 && y + row->get_allocated_height() <= a->get_page_size() &&
           (std::abs(middle - a->get_page_size() / 2) <= 1 || atEnd);
  }));
  EXPECT_EQ(local["allow-monitor-switch-main-toolbar"], "Y");
}

// The proxy password's eye says what a press does: crossed out while the
// text is hidden, open while it shows.
TEST_F(SettingsPage, TheProxyPasswordsEyeFollowsWhetherTheTextShows) {
  make(K::network);
  Gtk::Widget* row = nullptr;
  ASSERT_TRUE(pump([&] { return (row = gtktest::find_said(*page_, "Socks5/Http(s) Proxy")) && row->get_mapped(); }));
  gtktest::click(*row);
  Gtk::Entry* password = nullptr;
  ASSERT_TRUE(pump([&] { return (password = dynamic_cast<Gtk::Entry*>(gtktest::findNamed(*page_, "proxy-Password"))); }));
  const auto eye = [&] { return std::string(password->get_icon_name(Gtk::ENTRY_ICON_SECONDARY)); };
  // Emits the entry's own icon signal with a made-up left-button press, so the test does not
  // depend on where the icon is drawn.
  const auto press = [&] {
    GdkEventButton e{};
    e.type = GDK_BUTTON_PRESS;
    e.button = 1;
    g_signal_emit_by_name(password->gobj(), "icon-press", GTK_ENTRY_ICON_SECONDARY, &e);
  };
  EXPECT_FALSE(password->get_visibility());
  EXPECT_EQ(eye(), "view-conceal-symbolic");
  press();
  EXPECT_TRUE(password->get_visibility());
  EXPECT_EQ(eye(), "view-reveal-symbolic");
  press();
  EXPECT_FALSE(password->get_visibility());
  EXPECT_EQ(eye(), "view-conceal-symbolic");
}

// The custom quality and frame-rate sliders stop only on their steps: a
// drag between two is stored as the nearest step, a second after it.
TEST_F(SettingsPage, TheCustomQualitySlidersStoreWholeSteps) {
  auto& defaults = calls_->userDefaults;
  // The sliders belong to the custom quality, so it has to be stored before the page is built for
  // them to show.
  defaults["image_quality"] = "custom";
  defaults["custom_image_quality"] = "50";
  defaults["custom-fps"] = "30";
  make(K::display);
  const auto scale = [&](const char* said) { return dynamic_cast<Gtk::Scale*>(gtktest::find_said(*page_, said)); };
  ASSERT_TRUE(pump([&] { return scale("Bitrate") && scale("FPS"); }));
  struct Case {
    const char* said;
    const char* key;
    double moved;
    const char* stored;
  };
  // The expected values are the nearest multiples of 5: 57.3 is 2.3 from 55 and 2.7 from 60, 33.9
  // goes up to 35, and 97.6 is nearer to 100 than to 95. They are stored with a decimal, as
  // "55.0".
  for (const Case& c : {Case{"Bitrate", "custom_image_quality", 57.3, "55.0"}, Case{"FPS", "custom-fps", 33.9, "35.0"},
                        Case{"Bitrate", "custom_image_quality", 97.6, "100.0"}}) {
    SCOPED_TRACE(std::string(c.said) + " moved to " + std::to_string(c.moved));
    scale(c.said)->set_value(c.moved);
    // The store comes some time after the slider stops moving, so the fake clock has to run before
    // the value can be compared.
    ASSERT_TRUE(pump([&] { return defaults[c.key] == c.stored; })) << defaults[c.key];
  }
}

// ---- Security: the Password card and the permanent-password dialog ---------------------------

class SecurityTab : public SettingsPage {
 protected:
  template <class W>
  W* named(const std::string& name) {
    return dynamic_cast<W*>(gtktest::findNamed(*page_, name));
  }
  // An ASSERT in a helper leaves only the helper, not the test that called it. The test goes on,
  // marked as failed.
  void open() {
    // Within the screen: long pages are scrolled to what is pressed.
    make(K::safety, {}, 700);
    ASSERT_EQ(page_->selectedTab(), K::safety);
  }
  // The card is built again when the stored options change.
  bool sensitive(const std::string& name) {
    auto* w = gtktest::findNamed(*page_, name);
    return w && w->is_sensitive();
  }
  void type(const std::string& field, const std::string& text) {
    auto* e = named<Gtk::Entry>(field);
    ASSERT_NE(e, nullptr) << field;
    // Replaces the whole text and raises the entry's change signal, so counters, rules and error
    // lines react as they do to typing.
    e->set_text(text);
  }
  // The widget named `name` once it is on screen (a new dialog is laid out
  // first); null, a failure of the test, when it never showed.
  Gtk::Widget* shownNamed(const std::string& name) {
    Gtk::Widget* w = nullptr;
    if (pump([&] {
          w = gtktest::findNamed(*page_, name);
          return w && w->get_mapped() && w->get_allocated_width() > 1;
        }))
      return w;
    ADD_FAILURE() << name << " never showed";
    return nullptr;
  }
  gtktest::Clicker click{.scroll = true};
  // A missing label, a hidden one and an empty one all read as "", so tests can wait for an error
  // line to appear or to clear without knowing which of these it is.
  std::string shown(const std::string& label) {
    auto* l = named<Gtk::Label>(label);
    return l && l->get_visible() ? std::string(l->get_text()) : std::string();
  }
};

TEST_F(SecurityTab, TheCardFollowsTheStoredMethodAndApproval) {
  calls_->fake().options["verification-method"] = "use-permanent-password";
  open();
  ASSERT_NE(named<Gtk::RadioButton>("use-permanent-password"), nullptr);
  EXPECT_TRUE(named<Gtk::RadioButton>("use-permanent-password")->get_active());
  // With the permanent method chosen, the controls for one-time passwords are disabled and the
  // permanent password's button is enabled. The next step turns this round.
  EXPECT_FALSE(sensitive("temporary-password-length-8"));
  EXPECT_FALSE(sensitive("allow-numeric-one-time-password"));
  EXPECT_TRUE(sensitive("set-permanent-password"));
  EXPECT_EQ(gtktest::findNamed(*page_, "Unlock Security Settings"), nullptr) << "a portable program is never locked";

  // Changed elsewhere: the card follows within its refresh.
  calls_->fake().options["verification-method"] = "use-temporary-password";
  ASSERT_TRUE(pump([&] { return sensitive("temporary-password-length-8"); }));
  EXPECT_FALSE(sensitive("set-permanent-password"));
  auto* scroller = dynamic_cast<Gtk::ScrolledWindow*>(gtktest::findNamed(*page_, "security-page"));
  ASSERT_NE(scroller, nullptr);
  // GTK keeps a scroll value within the content's range, so the tab has to be laid out at its full
  // length before 300 can be set.
  ASSERT_TRUE(pump([&] { return scroller->get_vadjustment()->get_upper() > 800; }));
  scroller->get_vadjustment()->set_value(300);
  named<Gtk::RadioButton>("temporary-password-length-8")->set_active(true);
  ASSERT_TRUE(pump([&] { return calls_->fake().options["temporary-password-length"] == "8"; }));
  // The rebuilt tab stays where it was scrolled to.
  EXPECT_TRUE(pump([&] {
    auto* now = dynamic_cast<Gtk::ScrolledWindow*>(gtktest::findNamed(*page_, "security-page"));
    // Comparing with the old pointer makes sure that this is the rebuilt tab and not the old one,
    // which stood at 300 all along. The old widget is only compared here, not used.
    return now && now != scroller && now->get_vadjustment()->get_value() == 300;
  }));
  EXPECT_TRUE(pump([&] {
    auto* r = named<Gtk::RadioButton>("temporary-password-length-8");
    return r && r->get_active();
  }));

  // Accepting by a click leaves only the approval choice.
  calls_->fake().options["approve-mode"] = "click";
  // The password radios disappear altogether here. They are not just disabled, so a lookup gives
  // null.
  ASSERT_TRUE(pump([&] { return named<Gtk::RadioButton>("use-temporary-password") == nullptr; }));
  auto* approve = named<Gtk::ComboBoxText>("approve-mode");
  ASSERT_NE(approve, nullptr);
  EXPECT_EQ(approve->get_active_id(), "click");
  approve->set_active_id(" ");  // "Accept sessions via both": the default, stored empty
  ASSERT_TRUE(pump([&] { return calls_->fake().options["approve-mode"].empty(); }));
  EXPECT_TRUE(pump([&] { return named<Gtk::RadioButton>("use-temporary-password") != nullptr; }));
}

TEST_F(SecurityTab, APermanentMethodWaitsForASavedPassword) {
  calls_->fake().options["verification-method"] = "use-temporary-password";
  // Without a permanent password the method cannot be used yet, so choosing it opens the dialog
  // and stores nothing.
  calls_->fake().common["permanent-password-set"] = "false";
  open();
  auto* permanent = named<Gtk::RadioButton>("use-permanent-password");
  ASSERT_NE(permanent, nullptr);
  permanent->set_active(true);
  ASSERT_TRUE(pump([&] { return page_->dialogs().existing(app::desktop::kSetPasswordTag); }));
  EXPECT_EQ(gtktest::findNamed(*page_, "dialog-button-Remove"), nullptr) << "no password of this device to remove";
  // Cancelled: the method stays and the card shows it again.
  click(shownNamed("dialog-button-Cancel"));
  ASSERT_TRUE(pump([&] { return !page_->dialogs().existing(app::desktop::kSetPasswordTag); }));
  EXPECT_EQ(calls_->fake().options["verification-method"], "use-temporary-password");
  EXPECT_TRUE(pump([&] {
    auto* r = named<Gtk::RadioButton>("use-temporary-password");
    return r && r->get_active();
  }));

  named<Gtk::RadioButton>("use-permanent-password")->set_active(true);
  ASSERT_TRUE(pump([&] { return page_->dialogs().existing(app::desktop::kSetPasswordTag); }));
  auto* ok = gtktest::findNamed(*page_, "dialog-button-OK");
  ASSERT_NE(ok, nullptr);
  EXPECT_FALSE(ok->is_sensitive()) << "both fields empty";

  // Eight lowercase letters meet the lowercase rule but contain no digit or capital, which gives
  // the error "digit, uppercase" below.
  type("set-password", "abcdefgh");
  type("set-password-confirmation", "abcdefgh");
  EXPECT_NE(gtktest::findNamed(*page_, "password-rule-lowercase-met"), nullptr);
  EXPECT_NE(gtktest::findNamed(*page_, "password-rule-digit-unmet"), nullptr);
  // The strength shows as the three-segment meter, and a screen reader hears its word.
  auto* meter = dynamic_cast<app::desktop::VqStrengthMeter*>(gtktest::findNamed(*page_, "password-strength"));
  ASSERT_NE(meter, nullptr);
  EXPECT_GE(meter->level(), 1);
  EXPECT_FALSE(meter->label().get_text().empty());
  EXPECT_EQ(meter->get_accessible()->get_name(), meter->label().get_text());
  click(shownNamed("dialog-button-OK"));
  ASSERT_TRUE(pump([&] { return !shown("set-password-error").empty(); }));
  EXPECT_EQ(shown("set-password-error"), "digit, uppercase");
  // Both the call log and the fake's stored password are checked: a password that breaks the rules
  // must not be sent at all.
  EXPECT_TRUE(calls_->fake().calls_of("mainSetPermanentPasswordWithResult").empty() &&
              calls_->permanentPassword.empty());

  // Only the first field changes. The confirmation still holds "abcdefgh", so this password passes
  // the rules and then fails the comparison.
  type("set-password", "Abcdefg1");
  EXPECT_EQ(shown("set-password-error"), "") << "typing clears the error";
  click(shownNamed("dialog-button-OK"));
  ASSERT_TRUE(pump([&] { return !shown("set-password-confirmation-error").empty(); }));
  EXPECT_EQ(shown("set-password-confirmation-error"), "The confirmation is not identical.");

  type("set-password-confirmation", "Abcdefg1");
  click(shownNamed("dialog-button-OK"));
  // The method is stored at the end of the sequence, so once it has changed, the password must be
  // saved and the dialog closed, and neither needs a wait of its own.
  ASSERT_TRUE(pump([&] { return calls_->fake().options["verification-method"] == "use-permanent-password"; }));
  EXPECT_EQ(calls_->permanentPassword, "Abcdefg1");
  EXPECT_FALSE(page_->dialogs().existing(app::desktop::kSetPasswordTag));
}

TEST_F(SecurityTab, SetPermanentPasswordOffersRemoveAndAFailedSaveStaysOpen) {
  // Two separate facts: this device has a password of its own, and some permanent password is set.
  // The first is what brings the Remove button, which is missing in the test above.
  calls_->fake().common["local-permanent-password-set"] = "true";
  calls_->fake().common["permanent-password-set"] = "true";
  // The core will refuse the change, so Remove has to report a failure and leave the dialog open.
  calls_->refusePermanentPassword = true;
  open();
  click(shownNamed("set-permanent-password"));
  ASSERT_TRUE(pump([&] { return page_->dialogs().existing(app::desktop::kSetPasswordTag); }));
  ASSERT_NE(gtktest::findNamed(*page_, "set-password-tip"), nullptr);
  auto* remove = gtktest::findNamed(*page_, "dialog-button-Remove");
  ASSERT_NE(remove, nullptr);
  click(shownNamed("dialog-button-Remove"));
  ASSERT_TRUE(pump([&] { return shown("set-password-error") == "Failed"; }));
  EXPECT_TRUE(page_->dialogs().existing(app::desktop::kSetPasswordTag));
  // The password's field is outlined as in error, the confirmation's is not.
  const auto outlinedAsError = [&](const std::string& entry) {
    // The error state belongs to the input block around the entry, so the loop climbs the parents
    // until it meets that block.
    for (Gtk::Widget* w = gtktest::findNamed(*page_, entry); w; w = w->get_parent()) {
      if (auto* input = dynamic_cast<app::desktop::VqDialogInput*>(w)) return input->hasError();
    }
    ADD_FAILURE() << entry << " is not in a dialog input";
    return false;
  };
  EXPECT_TRUE(outlinedAsError("set-password"));
  EXPECT_FALSE(outlinedAsError("set-password-confirmation"));

  // The same dialog is used again, which shows that a refusal leaves it working.
  calls_->refusePermanentPassword = false;
  click(shownNamed("dialog-button-Remove"));
  ASSERT_TRUE(pump([&] { return !page_->dialogs().existing(app::desktop::kSetPasswordTag); }));
  EXPECT_EQ(calls_->fake().common["local-permanent-password-set"], "false");
}

TEST_F(SecurityTab, AnInstalledProgramStartsLocked) {
  calls_->installed = true;
  // A window 1500 wide leaves the banner room to spare, so a width of 680 comes from its own limit
  // and not from the window.
  make(K::safety, {}, 700, 1500);
  EXPECT_FALSE(sensitive("approve-mode"));
  EXPECT_FALSE(sensitive("use-both-passwords"));
  // The banner is one row of at most 680 at the page's top left: the lock
  // and its text, and the button at the row's end, centred beside them.
  auto* button = shownNamed("Unlock Security Settings button");
  auto* banner = gtktest::findNamed(*page_, "Unlock Security Settings");
  ASSERT_NE(button, nullptr);
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(banner->get_allocated_width(), 680);
  int bx = 0, by = 0;
  // Puts the button's corner in the banner's coordinates, so the checks do not depend on where the
  // page places the banner.
  ASSERT_TRUE(button->translate_coordinates(*banner, 0, 0, bx, by));
  // The row keeps 12 pixels of padding, so the button's right edge stands at 668. Above and below,
  // the same padding makes the banner 24 higher than the button: a button 36 high gives a banner
  // of 60, with both middles at 30.
  EXPECT_EQ(bx + button->get_allocated_width(), 680 - 12) << "the button ends the row";
  EXPECT_NEAR(by + button->get_allocated_height() / 2.0, banner->get_allocated_height() / 2.0, 1.0);
  EXPECT_EQ(banner->get_allocated_height(), button->get_allocated_height() + 24);
}

TEST_F(SecurityTab, ScreenShareShowsEveryPermissionOffAndKeepsTheStoredValues) {
  calls_->fake().options["access-mode"] = "view";
  // Stored as on before screen sharing is chosen, to tell "shown off" from "stored off": the
  // switch must come back on by itself at the end.
  calls_->fake().options["enable-keyboard"] = "Y";
  open();
  // Goes through the model's own list of permissions, so a permission added there is covered here
  // as well.
  for (const auto& row : app::models::permissionRows()) {
    auto* sw = named<app::desktop::VqSettingsToggle>(std::string("option-") + row.key);
    ASSERT_NE(sw, nullptr) << row.key;
    EXPECT_FALSE(sw->value()) << row.key;
    EXPECT_FALSE(sw->enabled()) << row.key;
  }
  EXPECT_EQ(gtktest::findNamed(*page_, "option-enable-privacy-mode"), nullptr);
  // The id " " stands for the default entry, which is stored as an empty option.
  named<Gtk::ComboBoxText>("access-mode")->set_active_id(" ");
  ASSERT_TRUE(pump([&] { return calls_->fake().options["access-mode"].empty(); }));
  EXPECT_TRUE(pump([&] {
    auto* sw = named<app::desktop::VqSettingsToggle>("option-enable-keyboard");
    return sw && sw->value() && sw->enabled();
  }));
  EXPECT_EQ(calls_->fake().options["enable-keyboard"], "Y");
}

TEST_F(SecurityTab, TheIpWhitelistDialogRefusesABadEntryAndStoresAGoodList) {
  open();
  // A click on the box does not change the setting itself. It opens the dialog, and the box
  // follows what is stored there.
  click(shownNamed("whitelist-check"));
  ASSERT_TRUE(pump([&] { return page_->dialogs().existing(app::desktop::kWhitelistTag); }));
  auto text = [&](const std::string& t) {
    auto* view = named<Gtk::TextView>("whitelist-text");
    ASSERT_NE(view, nullptr);
    view->get_buffer()->set_text(t);
  };
  // The first address is valid and the second is not, since 300 does not fit in a byte. The error
  // must name the bad entry, and the good one must not be stored on its own.
  text("127.0.0.1 300.1.1.1");
  click(shownNamed("dialog-button-OK"));
  ASSERT_TRUE(pump([&] { return shown("whitelist-error") == "Invalid IP 300.1.1.1"; })) << shown("whitelist-error");
  EXPECT_TRUE(calls_->fake().calls_of("mainSetOption whitelist").empty());

  // Entries are typed with spaces between them and stored with commas. An IPv4 range and an IPv6
  // address are both accepted.
  text("10.0.0.0/8 ::1");
  click(shownNamed("dialog-button-OK"));
  ASSERT_TRUE(pump([&] { return !page_->dialogs().existing(app::desktop::kWhitelistTag); }));
  EXPECT_EQ(calls_->fake().options["whitelist"], "10.0.0.0/8,::1");
  ASSERT_TRUE(pump([&] {
    auto* w = named<Gtk::Label>("whitelist-warning");
    auto* c = named<Gtk::CheckButton>("whitelist-check");
    return w && w->get_visible() && c && c->get_active();
  }));

  // Cleared: the default (empty) list, and the row shows it as not set.
  named<Gtk::CheckButton>("whitelist-check")->set_active(false);
  ASSERT_TRUE(pump([&] { return page_->dialogs().existing(app::desktop::kWhitelistTag); }));
  click(shownNamed("dialog-button-Clear"));
  ASSERT_TRUE(pump([&] { return !page_->dialogs().existing(app::desktop::kWhitelistTag); }));
  EXPECT_EQ(calls_->fake().options["whitelist"], "");
}

// A dialog's error line is read in either look: 4.5:1 on the dialog's card.
// A fixed red was 3.0:1 on the dark one.
class DialogErrorLook : public SecurityTab {
 protected:
  // Opens a dialog by `opener`, has `press` give an error in `error`, and
  // measures it in the dark and then the light look.
  void expectLegible(const char* opener, const std::string& tag, const char* press, const char* error,
                     const std::function<void()>& fill = {}) {
    open();
    // Applies the dark look to the window before the dialog opens. The same object changes the
    // look later, so the error line has to take its new colour while it is already showing.
    app::desktop::WindowTheme look(win_, app::theme::ThemeMode::dark);
    click(shownNamed(opener));
    ASSERT_TRUE(pump([&] { return page_->dialogs().existing(tag); }));
    // Some errors need something typed first. Without `fill`, the press alone must cause the
    // error.
    if (fill) fill();
    click(shownNamed(press));
    ASSERT_TRUE(pump([&] { return !shown(error).empty(); }));
    EXPECT_GE(contrastOnCard(error), 4.5) << "dark";
    look.setMode(app::theme::ThemeMode::light);
    EXPECT_GE(contrastOnCard(error), 4.5) << "light";
  }
  double contrastOnCard(const std::string& name) {
    auto* label = named<Gtk::Label>(name);
    // A missing label gives 0, which is below any contrast limit, so the check fails instead of
    // passing by accident.
    if (!label) return 0.0;
    // The text's colour: its own attribute, else what its style gives it.
    const auto style = label->get_style_context()->get_color(label->get_state_flags());
    // The style's channels have 16 bits. The shift keeps the upper eight, so 0xD3D3 becomes 0xD3,
    // and the three are packed as 0xRRGGBB.
    std::uint32_t text = (std::uint32_t(style.get_red_u() >> 8) << 16) | (std::uint32_t(style.get_green_u() >> 8) << 8) |
                         (style.get_blue_u() >> 8);
    // A foreground attribute on the label is painted over the style's colour, so it takes
    // precedence here. The list still belongs to the label, while the iterator is ours to destroy.
    if (PangoAttrList* attrs = gtk_label_get_attributes(label->gobj())) {
      PangoAttrIterator* it = pango_attr_list_get_iterator(attrs);
      if (const auto* fg = reinterpret_cast<PangoAttrColor*>(pango_attr_iterator_get(it, PANGO_ATTR_FOREGROUND))) {
        text = (std::uint32_t(fg->color.red >> 8) << 16) | (std::uint32_t(fg->color.green >> 8) << 8) | (fg->color.blue >> 8);
      }
      pango_attr_iterator_destroy(it);
    }
    // The card's colour carries its alpha in the top byte. The mask drops it, so both colours have
    // the same 0xRRGGBB form.
    return e2etest::contrast_ratio(text, app::desktop::paletteOf(*label).surface.argb & 0xFFFFFFu);
  }
};

TEST_F(DialogErrorLook, AnEntryTheWhitelistRefuses) {
  expectLegible("whitelist-check", app::desktop::kWhitelistTag, "dialog-button-OK", "whitelist-error", [this] {
    named<Gtk::TextView>("whitelist-text")->get_buffer()->set_text("300.1.1.1");
  });
}

TEST_F(DialogErrorLook, ABotTokenTheCoreRefuses) {
  // The bot's row is offered once a second factor is stored, so one is put in place before the tab
  // opens.
  calls_->fake().options["2fa"] = "sealed";
  expectLegible("bot-check", app::desktop::kBotTag, "dialog-button-OK", "bot-message",
                [this] { type("bot-token", "999:bad"); });
}

TEST_F(DialogErrorLook, APasswordTheCoreRefuses) {
  calls_->fake().common["local-permanent-password-set"] = "true";
  calls_->fake().common["permanent-password-set"] = "true";
  calls_->refusePermanentPassword = true;
  // Remove is the shortest way to a refusal: it goes to the core without anything having to be
  // typed.
  expectLegible("set-permanent-password", app::desktop::kSetPasswordTag, "dialog-button-Remove", "set-password-error");
}

TEST_F(SecurityTab, AFixedWhitelistShowsItsBoxDisabledAndItsRowOpensTheDialogReadOnly) {
  calls_->fixed = {"whitelist"};
  open();
  EXPECT_FALSE(sensitive("whitelist-check"));
  EXPECT_TRUE(sensitive("id-whitelist-check")) << "the other list is not fixed";
  // The box is disabled, so the row itself is clicked. The user can still read a fixed list, and
  // the dialog then has no button that would change it.
  click(shownNamed("whitelist-row"));
  ASSERT_TRUE(pump([&] { return page_->dialogs().existing(app::desktop::kWhitelistTag); }));
  EXPECT_FALSE(sensitive("whitelist-text"));
  EXPECT_NE(gtktest::findNamed(*page_, "dialog-button-Cancel"), nullptr);
  EXPECT_EQ(gtktest::findNamed(*page_, "dialog-button-OK"), nullptr);
  EXPECT_EQ(gtktest::findNamed(*page_, "dialog-button-Clear"), nullptr);
}

TEST_F(SecurityTab, ThePortFieldEmptiesOnAnImpossibleNumberAndApplyStoresIt) {
  calls_->fake().options["direct-server"] = "Y";
  calls_->fake().options["direct-access-port"] = "21118";
  open();
  auto* port = named<Gtk::Entry>("direct-access-port");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->get_text(), "21118");
  // 211180 is above 65535, the highest port, so the field empties as soon as the text changes.
  // 2000 is then accepted, but it is stored only on Apply.
  port->set_text("211180");
  EXPECT_EQ(port->get_text(), "");
  port->set_text("2000");
  click(shownNamed("direct-access-port-apply"));
  ASSERT_TRUE(pump([&] { return calls_->fake().options["direct-access-port"] == "2000"; }));
}

TEST_F(SecurityTab, UnlockingAsksForThePinOrForAdministratorRights) {
  calls_->installed = true;
  // With a PIN set, unlocking asks for that PIN. The last check confirms that administrator rights
  // were not asked for as well.
  calls_->unlockPin = "1234";
  open();
  ASSERT_NE(gtktest::findNamed(*page_, "unlock-pin-check"), nullptr) << "installed: the PIN row is offered";
  click(shownNamed("Unlock Security Settings button"));
  ASSERT_TRUE(pump([&] { return page_->dialogs().existing(app::desktop::kCheckUnlockPinTag); }));
  type("unlock-pin", "9999");
  // The PIN is hidden until its eye shows it.
  EXPECT_FALSE(named<Gtk::Entry>("unlock-pin")->get_visibility());
  named<Gtk::ToggleButton>("unlock-pin-eye")->set_active(true);
  EXPECT_TRUE(named<Gtk::Entry>("unlock-pin")->get_visibility());
  click(shownNamed("dialog-button-OK"));
  ASSERT_TRUE(pump([&] { return shown("unlock-pin-error") == "Wrong PIN"; }));
  // The spaces around the PIN are dropped before it is compared, so " 1234 " unlocks.
  type("unlock-pin", " 1234 ");
  click(shownNamed("dialog-button-OK"));
  ASSERT_TRUE(pump([&] { return gtktest::findNamed(*page_, "Unlock Security Settings") == nullptr; }));
  EXPECT_TRUE(sensitive("approve-mode"));
  EXPECT_TRUE(calls_->fake().calls_of("mainCheckSuperUserPermission").empty());
}

TEST_F(SecurityTab, WithoutAPinARefusedAdministratorCheckLeavesTheTabLocked) {
  calls_->installed = true;
  open();
  click(shownNamed("Unlock Security Settings button"));
  // Waits until the question has been put to the core. Checking for the lock earlier would prove
  // nothing, because the tab is locked from the start.
  ASSERT_TRUE(pump([&] { return !calls_->fake().calls_of("mainCheckSuperUserPermission").empty(); }));
  // The refusal has been answered once the fake's reply ran.
  sched_.advance(Millis(100));
  gtktest::settle();
  EXPECT_NE(gtktest::findNamed(*page_, "Unlock Security Settings"), nullptr);
  EXPECT_EQ(page_->dialogs().count(), 0u) << "refused silently";

  // The same button is pressed again with the rights granted, so a refusal must not leave it dead.
  calls_->superUser = true;
  click(shownNamed("Unlock Security Settings button"));
  ASSERT_TRUE(pump([&] { return gtktest::findNamed(*page_, "Unlock Security Settings") == nullptr; }));
}

TEST_F(SecurityTab, TheChangePinDialogShowsTheCoresRefusalAndEmptyFieldsRemoveThePin) {
  calls_->installed = true;
  // No PIN is stored, so unlocking goes through the administrator check, which the fake now
  // grants.
  calls_->superUser = true;
  calls_->unlockPin = "";
  open();
  click(shownNamed("Unlock Security Settings button"));
  ASSERT_TRUE(pump([&] { return gtktest::findNamed(*page_, "Unlock Security Settings") == nullptr; }));
  // The tab is rebuilt after unlocking, so the test waits until the PIN's box is enabled before
  // ticking it.
  ASSERT_TRUE(pump([&] { return sensitive("unlock-pin-check"); }));
  named<Gtk::CheckButton>("unlock-pin-check")->set_active(true);
  ASSERT_TRUE(pump([&] { return page_->dialogs().existing(app::desktop::kChangeUnlockPinTag); }));
  type("set-unlock-pin", "123");
  // Both entries are also too short, yet the mismatch is reported: the fields are compared before
  // the core judges the length. With two equal entries of three characters, the length error
  // appears.
  type("set-unlock-pin-confirmation", "124");
  click(shownNamed("dialog-button-OK"));
  ASSERT_TRUE(pump([&] { return shown("set-unlock-pin-confirmation-error") == "The confirmation is not identical."; }));
  type("set-unlock-pin", "123");
  type("set-unlock-pin-confirmation", "123");
  click(shownNamed("dialog-button-OK"));
  ASSERT_TRUE(pump([&] { return shown("set-unlock-pin-error") == "Unlock PIN must be 4 to 128 characters"; }));
  // Each field counts its characters against the core's limit.
  EXPECT_EQ(shown("set-unlock-pin-counter"), "3/128");
  type("set-unlock-pin", "4321");
  EXPECT_EQ(shown("set-unlock-pin-counter"), "4/128");
  type("set-unlock-pin-confirmation", "4321");
  click(shownNamed("dialog-button-OK"));
  ASSERT_TRUE(pump([&] { return !page_->dialogs().existing(app::desktop::kChangeUnlockPinTag); }));
  EXPECT_EQ(calls_->unlockPin, "4321");
  ASSERT_TRUE(pump([&] {
    auto* c = named<Gtk::CheckButton>("unlock-pin-check");
    return c && c->get_active();
  }));

  // Unticking opens the same dialog as ticking. Saving it with both fields empty is what removes
  // the PIN.
  named<Gtk::CheckButton>("unlock-pin-check")->set_active(false);
  ASSERT_TRUE(pump([&] { return page_->dialogs().existing(app::desktop::kChangeUnlockPinTag); }));
  type("set-unlock-pin", "");
  type("set-unlock-pin-confirmation", "");
  click(shownNamed("dialog-button-OK"));
  ASSERT_TRUE(pump([&] { return !page_->dialogs().existing(app::desktop::kChangeUnlockPinTag); }));
  EXPECT_EQ(calls_->unlockPin, "");
}

// ---- Security: the change of ID ------------------------------------------------------------

TEST_F(SecurityTab, ChangeIdWaitsForARegisteredServiceAndABuildThatAllowsIt) {
  calls_->buildin["disable-change-id"] = "Y";
  open();
  EXPECT_EQ(gtktest::findNamed(*page_, "change-id-button"), nullptr);
  // Ends the first page by hand, since the build's option must be changed before the next page is
  // made. The fake and `state_` carry over from one page to the next.
  TearDown();

  calls_->buildin["disable-change-id"] = "N";
  open();
  ASSERT_NE(gtktest::findNamed(*page_, "change-id-button"), nullptr);
  EXPECT_FALSE(sensitive("change-id-button")) << "not ready";
  // The status is changed directly and read back without a pump, so the button has to follow it at
  // once.
  state_.svcStatus().set(app::models::SvcStatus::connecting);
  EXPECT_FALSE(sensitive("change-id-button"));
  state_.svcStatus().set(app::models::SvcStatus::ready);
  EXPECT_TRUE(sensitive("change-id-button")) << "enabled without any user action";
  TearDown();

  // Locked, whatever the status.
  calls_->installed = true;
  open();
  EXPECT_FALSE(sensitive("change-id-button"));
}

TEST_F(SecurityTab, TheChangeIdDialogShowsTheRulesAndTheCoresAnswerAndClosesOnSuccess) {
  // The button is enabled only while the service is ready, so this comes before the tab is opened
  // and the button clicked.
  state_.svcStatus().set(app::models::SvcStatus::ready);
  open();
  click(shownNamed("change-id-button"));
  ASSERT_TRUE(pump([&] { return page_->dialogs().existing(app::desktop::kChangeIdTag); }));
  auto* field = named<Gtk::Entry>("change-id");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->get_max_length(), 16);
  // "abc" starts with a letter but is shorter than six characters, so exactly one rule appears in
  // the error after OK.
  type("change-id", "abc");
  EXPECT_EQ(named<Gtk::Label>("change-id-counter")->get_text(), "3/16");
  EXPECT_NE(gtktest::findNamed(*page_, "change-id-rule-starts with a letter-met"), nullptr);
  EXPECT_NE(gtktest::findNamed(*page_, "change-id-rule-length 6 to 16-unmet"), nullptr);
  click(shownNamed("dialog-button-OK"));
  ASSERT_TRUE(pump([&] { return shown("change-id-error") == "length 6 to 16"; })) << shown("change-id-error");
  EXPECT_TRUE(calls_->fake().calls_of("mainChangeId").empty()) << "rule failures never reach the core";
  // The field is outlined in the error colour while the error shows.
  auto input = [&] {
    auto* e = named<Gtk::Entry>("change-id");
    for (Gtk::Widget* w = e; w; w = w->get_parent()) {
      if (auto* i = dynamic_cast<app::desktop::VqDialogInput*>(w)) return i;
    }
    return static_cast<app::desktop::VqDialogInput*>(nullptr);
  };
  ASSERT_NE(input(), nullptr);
  EXPECT_TRUE(input()->hasError());
  // Four characters are still too few. The error goes because the text changed, and the rules are
  // judged again on the next OK.
  type("change-id", "abcd");
  EXPECT_EQ(shown("change-id-error"), "") << "a keystroke clears the error";
  EXPECT_FALSE(input()->hasError());

  calls_->changeIdAnswer = "Too frequent";
  // Ten characters are typed but six count: the spaces at both ends are left out of the counter
  // and out of what the core is sent, while the field keeps them.
  type("change-id", "  abcdef  ");
  EXPECT_EQ(named<Gtk::Label>("change-id-counter")->get_text(), "6/16");
  click(shownNamed("dialog-button-OK"));
  ASSERT_TRUE(pump([&] { return shown("change-id-error") == "Too frequent"; })) << shown("change-id-error");
  EXPECT_EQ(gtktest::findNamed(*page_, "change-id-busy"), nullptr) << "not busy once answered";
  // Compares the whole list, so it also proves that this was the first request and that it was
  // sent once.
  EXPECT_EQ(calls_->fake().calls_of("mainChangeId"), std::vector<std::string>{"mainChangeId abcdef"});
  EXPECT_GE(calls_->fake().calls_of("mainGetAsyncStatus").size(), 3u) << "polled while pending";
  EXPECT_TRUE(page_->dialogs().existing(app::desktop::kChangeIdTag));
  EXPECT_EQ(named<Gtk::Entry>("change-id")->get_text(), "  abcdef  ") << "kept for correction";

  // An empty answer from the core means success, and only then does the dialog close.
  calls_->changeIdAnswer = "";
  type("change-id", "newid42");
  click(shownNamed("dialog-button-OK"));
  ASSERT_TRUE(pump([&] { return !page_->dialogs().existing(app::desktop::kChangeIdTag); }));
  EXPECT_EQ(calls_->myId, "newid42");
}

// ---- Security: the second factor and trusted devices ------------------------------------------

// A store of "Enable trusted devices" that the core refuses is told in a
// toast, and the switch shows what is stored.
TEST_F(SecurityTab, ARefusedTrustedDevicesSwitchIsToldInAToast) {
  calls_->fake().options["2fa"] = "sealed";
  calls_->fake().options["enable-trusted-devices"] = "N";
  app::desktop::ToastOverlay toast;
  toast.attachTo(win_);
  open();
  auto* trusted = named<app::desktop::OptionCheckBox>("option-enable-trusted-devices");
  ASSERT_NE(trusted, nullptr);
  // Makes the core's calls of this name fail from here on. It is set after the tab has opened, so
  // only the change below meets the failure.
  calls_->fake().failing = {"mainSetOption"};
  trusted->model().change(true).detach();
  ASSERT_TRUE(pump([&] { return toast.showing(); }));
  EXPECT_EQ(toast.text(), "mainSetOption failed");
  EXPECT_TRUE(toast.isError());
  EXPECT_EQ(calls_->fake().options["enable-trusted-devices"], "N");
  // The switch is looked up again, because the refused change is followed by a new reading of what
  // is stored, which is still "N".
  EXPECT_TRUE(pump([&] {
    auto* again = named<app::desktop::OptionCheckBox>("option-enable-trusted-devices");
    return again && !again->value();
  }));
}

TEST_F(SecurityTab, AVerifiedCodeTurnsTheSecondFactorOnAndAWrongOneIsRefusedInTheDialog) {
  open();
  EXPECT_EQ(gtktest::findNamed(*page_, "option-enable-trusted-devices"), nullptr) << "off: only the two-factor row";
  named<Gtk::CheckButton>("2fa-check")->set_active(true);
  ASSERT_TRUE(pump([&] { return page_->dialogs().existing(app::desktop::kEnable2FaTag); }));
  Gtk::Widget* qr = nullptr;
  // The code has to be drawn at its full size before it is read back. A widget that is mapped but
  // not yet laid out would give the reader nothing to find.
  ASSERT_TRUE(pump([&] {
    qr = gtktest::findNamed(*page_, "2fa-qr");
    return qr && qr->get_mapped() && qr->get_allocated_width() >= 160;
  }));
  // If the reading fails, the reader's "error: ..." text lands in this comparison and says why.
  EXPECT_EQ(qrtest::readQr(*qr), calls_->otpauth) << "the QR code holds the whole address";
  EXPECT_EQ(shown("2fa-secret"), "JBFHX9CSUMMI2IFV");
  EXPECT_FALSE(sensitive("dialog-button-OK")) << "until six digits";
  type("2fa-code", "12345");
  EXPECT_FALSE(sensitive("dialog-button-OK"));
  type("2fa-code", "000000");  // six digits verify at once
  ASSERT_TRUE(pump([&] { return shown("2fa-code-error") == "wrong-2fa-code"; })) << shown("2fa-code-error");
  EXPECT_TRUE(calls_->fake().options["2fa"].empty());
  type("2fa-code", "00000");
  EXPECT_EQ(shown("2fa-code-error"), "") << "the next keystroke clears it";
  // A seventh digit is reported at once, without a press of OK, and the wording differs from that
  // for a wrong code.
  type("2fa-code", "1234567");
  EXPECT_EQ(shown("2fa-code-error"), "2FA code must be 6 digits.");

  // This is the code the fake accepts. Like the wrong one, it is verified as soon as the sixth
  // digit is in, so OK is not pressed.
  type("2fa-code", "123456");
  ASSERT_TRUE(pump([&] { return !page_->dialogs().existing(app::desktop::kEnable2FaTag); }));
  EXPECT_EQ(calls_->fake().options["2fa"], "sealed");
  ASSERT_TRUE(pump([&] { return gtktest::findNamed(*page_, "option-enable-trusted-devices") != nullptr; }))
      << "the trusted-device row appears without reopening the tab";
  EXPECT_TRUE(named<Gtk::CheckButton>("2fa-check")->get_active());

  // Off again only through the confirmation; Cancel changes nothing.
  named<Gtk::CheckButton>("2fa-check")->set_active(false);
  ASSERT_TRUE(pump([&] { return page_->dialogs().existing(app::desktop::kConfirmTag); }));
  click(shownNamed("dialog-button-Cancel"));
  ASSERT_TRUE(pump([&] { return !page_->dialogs().existing(app::desktop::kConfirmTag); }));
  EXPECT_EQ(calls_->fake().options["2fa"], "sealed");
  // Unticking had already cleared the box on screen. After Cancel it must show the stored state
  // again, which is still on.
  ASSERT_TRUE(pump([&] {
    auto* c = named<Gtk::CheckButton>("2fa-check");
    return c && c->get_active();
  }));
  named<Gtk::CheckButton>("2fa-check")->set_active(false);
  ASSERT_TRUE(pump([&] { return page_->dialogs().existing(app::desktop::kConfirmTag); }));
  click(shownNamed("dialog-button-OK"));
  // With the second factor off, the trusted-device row goes too, so its disappearance marks the
  // end of the change.
  ASSERT_TRUE(pump([&] { return gtktest::findNamed(*page_, "option-enable-trusted-devices") == nullptr; }));
  EXPECT_EQ(calls_->fake().options["2fa"], "");
}

TEST_F(SecurityTab, TrustedDevicesAreListedRenewedAndDeletedAndForeverStoresZero) {
  calls_->fake().options["2fa"] = "sealed";
  calls_->fake().options["enable-trusted-devices"] = "Y";
  calls_->fake().options["trusted-device-expiration-days"] = "14";
  // The page reads the real clock: a day and a half and an hour ahead stays
  // above one and a half days while the test runs (exactly 36 h is the
  // headless table's).
  const auto now = app::glib_scheduler().unix_ms();
  calls_->trustedDevices = nlohmann::json::parse(
      R"([{"record_id":[1],"time":1,"expires_at":0,"id":"111111","name":"ann","platform":"Linux"},)"
      R"({"record_id":[2],"time":2,"expires_at":)" + std::to_string(now + 37 * 3600 * 1000) +
      R"(,"id":"222222","name":"bob","platform":"Windows"}])");
  calls_->renewedExpiry = now + 11 * 3600 * 1000;
  open();
  auto* duration = named<Gtk::ComboBoxText>("trusted-device-expiration-days");
  ASSERT_NE(duration, nullptr);
  EXPECT_EQ(duration->get_active_id(), "90") << "an unoffered value shows 90";
  duration->set_active_id("0");
  ASSERT_TRUE(pump([&] { return calls_->fake().options["trusted-device-expiration-days"] == "0"; }));
  // The tab is built again with the stored choice.
  ASSERT_TRUE(pump([&] {
    auto* d = named<Gtk::ComboBoxText>("trusted-device-expiration-days");
    // The id alone would already match on the old combo box, so the pointer is compared to be sure
    // that the rebuilt one is meant.
    return d && d != duration && d->get_active_id() == "0";
  }));

  click(shownNamed("manage-trusted-devices"));
  ASSERT_TRUE(pump([&] { return page_->dialogs().existing(app::desktop::kManageTrustedDevicesTag); }));
  EXPECT_EQ(shown("trusted-device-days-111111"), "Forever");
  EXPECT_EQ(shown("trusted-device-days-222222"), "2");
  EXPECT_EQ(gtktest::findNamed(*page_, "trusted-device-renew-111111"), nullptr) << "a lasting trust has no renew";
  // Nothing is ticked yet, so there is nothing to delete.
  EXPECT_FALSE(sensitive("dialog-button-Delete"));

  click(shownNamed("trusted-device-renew-222222"));
  ASSERT_TRUE(pump([&] { return shown("trusted-device-days-222222") == "0"; }));
  // A record id is itself a list of numbers, so the one id [2] travels as [[2]]. The device's
  // visible id "222222" is not used for this.
  EXPECT_EQ(calls_->fake().calls_of("mainRenewTrustedDevices"), std::vector<std::string>{"mainRenewTrustedDevices [[2]]"});

  // Every row ticked one by one ticks "all"; one of two deleted alone.
  named<Gtk::CheckButton>("trusted-device-111111")->set_active(true);
  ASSERT_TRUE(pump([&] { return sensitive("dialog-button-Delete"); }));
  named<Gtk::CheckButton>("trusted-device-222222")->set_active(true);
  ASSERT_TRUE(pump([&] {
    auto* all = named<Gtk::CheckButton>("trusted-device-all");
    return all && all->get_active();
  }));
  // Leaves one of the two ticked. "All" must drop its tick without taking the remaining one with
  // it.
  named<Gtk::CheckButton>("trusted-device-222222")->set_active(false);
  ASSERT_TRUE(pump([&] {
    auto* all = named<Gtk::CheckButton>("trusted-device-all");
    return all && !all->get_active();
  }));
  // The press opens a confirmation on top of the table, and the core is asked only after its OK.
  click(shownNamed("dialog-button-Delete"));
  ASSERT_TRUE(pump([&] { return page_->dialogs().existing(app::desktop::kConfirmTag); }));
  click(shownNamed("dialog-button-OK"));
  ASSERT_TRUE(pump([&] { return gtktest::findNamed(*page_, "trusted-device-111111") == nullptr; }));
  EXPECT_EQ(calls_->fake().calls_of("mainRemoveTrustedDevices"), std::vector<std::string>{"mainRemoveTrustedDevices [[1]]"});
  EXPECT_NE(gtktest::findNamed(*page_, "trusted-device-222222"), nullptr);

  // All selected: one call clears every grant.
  named<Gtk::CheckButton>("trusted-device-all")->set_active(true);
  ASSERT_TRUE(pump([&] { return sensitive("dialog-button-Delete"); }));
  click(shownNamed("dialog-button-Delete"));
  ASSERT_TRUE(pump([&] { return page_->dialogs().existing(app::desktop::kConfirmTag); }));
  click(shownNamed("dialog-button-OK"));
  ASSERT_TRUE(pump([&] { return gtktest::findNamed(*page_, "trusted-device-222222") == nullptr; }));
  // Ticking every device uses the call that clears the whole list, not the one that removes
  // records by id.
  EXPECT_EQ(calls_->fake().calls_of("mainClearTrustedDevices").size(), 1u);
  EXPECT_TRUE(calls_->trustedDevices.empty());
}

TEST_F(SecurityTab, ATrustedDeviceTableWiderThanTheDialogIsScaledDownWhole) {
  calls_->fake().options["2fa"] = "sealed";
  calls_->fake().options["enable-trusted-devices"] = "Y";
  // Ninety wide letters make the name's column far wider than the dialog, which forces the table
  // to shrink.
  const std::string longName(90, 'w');
  calls_->trustedDevices = nlohmann::json::parse(
      R"([{"record_id":[1],"time":1,"expires_at":0,"id":"111111","name":")" + longName +
      R"(","platform":"Linux"}])");
  open();
  click(shownNamed("manage-trusted-devices"));
  ASSERT_TRUE(pump([&] { return page_->dialogs().existing(app::desktop::kManageTrustedDevicesTag); }));
  auto* table = named<Gtk::Grid>("trusted-devices");
  ASSERT_NE(table, nullptr);
  int min = 0, natural = 0;
  // The natural width is measured, so the table must fit the dialog without cutting its text
  // short.
  table->get_preferred_width(min, natural);
  EXPECT_LE(natural, 500) << "the whole table fits the dialog's 500 pixels";
  // Every text shrank by one factor, the name with the headers.
  auto scale_of = [](const std::string& text, Gtk::Widget& in) {
    double found = 0;
    std::function<void(Gtk::Widget&)> look = [&](Gtk::Widget& w) {
      if (auto* l = dynamic_cast<Gtk::Label*>(&w); l && l->get_text() == text) {
        PangoAttrIterator* it = pango_attr_list_get_iterator(gtk_label_get_attributes(l->gobj()));
        if (auto* a = reinterpret_cast<PangoAttrFloat*>(pango_attr_iterator_get(it, PANGO_ATTR_SCALE))) found = a->value;
        pango_attr_iterator_destroy(it);
      } else if (auto* c = dynamic_cast<Gtk::Container*>(&w)) {
        for (auto* child : c->get_children()) look(*child);
      }
    };
    look(in);
    return found;
  };
  const double name = scale_of(longName, *table);
  // The lower bound rules out the 0 of a failed search and a table too small to read. The upper
  // one proves that it was shrunk at all.
  EXPECT_GT(name, 0.3);
  EXPECT_LT(name, 1.0);
  // An exact comparison, since one factor is set on every text. A header scaled by itself would
  // differ.
  EXPECT_DOUBLE_EQ(scale_of("Platform", *table), name);

}

TEST_F(SecurityTab, TheBotIsStoredOnlyWithATokenTheCoreAccepts) {
  calls_->fake().options["2fa"] = "sealed";
  open();
  named<Gtk::CheckButton>("bot-check")->set_active(true);
  ASSERT_TRUE(pump([&] { return page_->dialogs().existing(app::desktop::kBotTag); }));
  type("bot-token", "   ");
  click(shownNamed("dialog-button-OK"));
  // Nothing should follow this press, so the loop is only left to run dry before the call log is
  // checked.
  gtktest::settle();
  EXPECT_TRUE(calls_->fake().calls_of("mainVerifyBot").empty()) << "only spaces: nothing happens";
  // The spaces around the token are dropped, as the logged call shows: "mainVerifyBot 999:bad".
  type("bot-token", " 999:bad ");
  click(shownNamed("dialog-button-OK"));
  ASSERT_TRUE(pump([&] { return shown("bot-message") == calls_->botRefusal; })) << shown("bot-message");
  EXPECT_EQ(calls_->fake().calls_of("mainVerifyBot"), std::vector<std::string>{"mainVerifyBot 999:bad"});
  // The dialog stayed open after the refusal, so the next token is typed straight into it.
  type("bot-token", "123:abc");
  click(shownNamed("dialog-button-OK"));
  ASSERT_TRUE(pump([&] { return !page_->dialogs().existing(app::desktop::kBotTag); }));
  EXPECT_EQ(calls_->fake().options["bot"], "sealed");
  ASSERT_TRUE(pump([&] {
    auto* b = named<Gtk::CheckButton>("bot-check");
    return b && b->get_active();
  }));
  // Removed after the confirmation.
  named<Gtk::CheckButton>("bot-check")->set_active(false);
  ASSERT_TRUE(pump([&] { return page_->dialogs().existing(app::desktop::kConfirmTag); }));
  click(shownNamed("dialog-button-OK"));
  ASSERT_TRUE(pump([&] { return calls_->fake().options["bot"].empty(); }));
}

TEST_F(SecurityTab, LockedTheSecondFactorsControlsAreInactive) {
  calls_->installed = true;
  calls_->fake().options["2fa"] = "sealed";
  calls_->fake().options["enable-trusted-devices"] = "Y";
  open();
  for (const char* name : {"2fa-check", "bot-check", "option-enable-trusted-devices", "manage-trusted-devices",
                           "trusted-device-expiration-days", "change-id-button"}) {
    // A missing control would also read as not sensitive, so each one must first be shown to
    // exist.
    ASSERT_NE(gtktest::findNamed(*page_, name), nullptr) << name;
    EXPECT_FALSE(sensitive(name)) << name;
  }
}

// The About page's facts can be selected and copied, but an empty one (no
// fingerprint yet) is no Tab stop: the focus would land on nothing.
TEST_F(SettingsPage, AnEmptyAboutFactTakesNoFocus) {
  // The panel is tested by itself, without a page or a window. A fact is given as its label, its
  // value and whether the value can be selected. The fingerprint asks for that too, but is empty.
  app::desktop::VqAboutPanel panel("tagline", {{"Version", "1.2.3", true}, {"Fingerprint", "", true}}, {}, "footer");
  std::vector<Gtk::Label*> labels;
  std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& w) {
    // A widget is tested both as a label and as a container, so labels at any depth are collected.
    if (auto* l = dynamic_cast<Gtk::Label*>(&w)) labels.push_back(l);
    if (auto* c = dynamic_cast<Gtk::Container*>(&w))
      for (auto* child : c->get_children()) walk(*child);
  };
  walk(panel);
  bool versionSelectable = false;
  for (auto* l : labels) {
    if (l->get_text() == "1.2.3") versionSelectable = l->get_selectable();
    EXPECT_FALSE(l->get_text().empty() && l->get_can_focus()) << "an empty label takes the focus";
  }
  // Guards the check in the loop, which would also pass if the walk had found no labels at all.
  EXPECT_TRUE(versionSelectable);
}

}  // namespace

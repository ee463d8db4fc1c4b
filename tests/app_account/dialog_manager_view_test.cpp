// The window's dialog manager in a real window under Xvfb: results handed to
// the caller of showFor, tags, the mask click and the back action (Escape),
// and a dialog shown under a tag in use closing the earlier one.
#include <gtest/gtest.h>

#include <gtkmm.h>

#include <optional>
#include <string>

#include "../app_views/gtk_fixture.h"
#include "widgets/dialog.h"
#include "widgets/server_settings_dialog.h"
#include "models/dialog_model.h"
#include "account_fixture.h"

// Last: Xlib's macros clash with the headers above.
#include <gdk/gdkx.h>

namespace {

using app::desktop::DialogDismiss;
using app::desktop::DialogFrame;
using app::desktop::OverlayDialogManager;

// Drives the dialog manager from its callers' side: a test opens a dialog, ends it by its close
// callback, its tag, a click, a key or a second dialog under the same tag, and reads the outcome
// from the returned task. A dialog ended without a value still completes its task, with an empty
// optional, so being done and having an answer are checked separately. Mouse tests need the window
// shown and laid out, and key tests also need it focused. Sign-out runs over the same overlay with
// a held HTTP answer, while the button style test needs no window.
struct DialogWindow : ::testing::Test {
  Gtk::Window window;
  Gtk::Overlay overlay;
  Gtk::DrawingArea page;
  std::unique_ptr<OverlayDialogManager> dm;

  void SetUp() override {
    overlay.add(page);
    window.add(overlay);
    gtktest::show_at(window, 0, 0, 700, 500);
    dm = std::make_unique<OverlayDialogManager>(overlay);
  }

  static DialogFrame frame(const std::string& title) {
    DialogFrame f;
    f.title = title;
    // Managed, so the container that takes the label deletes it; the frame only carries the
    // pointer.
    f.content = Gtk::manage(new Gtk::Label("body"));
    return f;
  }
  // A dialog answering an int; `closer` gets its close callback.
  app::Task<std::optional<int>> open(OverlayDialogManager::Close<int>* closer, DialogDismiss d = {},
                                     std::string tag = {}, std::string* shown = nullptr) {
    // Tests use `closer` and `shown` as soon as this returns, without running the loop, so the
    // builder has to run within showFor itself.
    return dm->showFor<int>(
        [closer](OverlayDialogManager::Close<int> close) {
          if (closer) *closer = close;
          return frame("t");
        },
        d, std::move(tag), shown);
  }
  void focusWindow() {
    // The key press goes to whichever X window holds the focus, and --sync waits until this one
    // has it. The window must already be realized, since its X id is read here.
    gtktest::xdotool({"windowfocus", "--sync", std::to_string(GDK_WINDOW_XID(window.get_window()->gobj()))});
    gtktest::settle();
  }
};

TEST_F(DialogWindow, ResultsReachTheCallerOnceAndTagsAreNeverReused) {
  OverlayDialogManager::Close<int> close0, close1;
  std::string t0, t1, t2;
  auto r0 = open(&close0, {}, {}, &t0);
  auto r1 = open(&close1, {}, {}, &t1);
  EXPECT_EQ(t0, "0");
  EXPECT_EQ(t1, "1");
  // The lower of two open dialogs is closed first: a close callback belongs to its own dialog, not
  // to the topmost one.
  close0(7);
  ASSERT_TRUE(r0.done());
  // The first star reaches the task's outcome, the second the value in it, which is itself an
  // optional.
  EXPECT_EQ(**r0.result(), std::optional<int>(7));
  close0(9);  // a second close changes nothing
  EXPECT_EQ(**r0.result(), std::optional<int>(7));
  EXPECT_FALSE(dm->existing("0"));
  // Only dialog 1 is open now, yet the next tag is 2: automatic tags count the dialogs shown so
  // far, so an old tag cannot name a newer dialog.
  auto r2 = open(nullptr, {}, {}, &t2);
  EXPECT_EQ(t2, "2");
  close1(std::nullopt);
  ASSERT_TRUE(r1.done());
  EXPECT_EQ(**r1.result(), std::nullopt);
  // closed from elsewhere: no result
  dm->dismissByTag("2");
  ASSERT_TRUE(r2.done());
  EXPECT_EQ(**r2.result(), std::nullopt);
  EXPECT_EQ(dm->count(), 0u);
}

TEST_F(DialogWindow, ATagInUseClosesTheEarlierDialogWithNoResult) {
  OverlayDialogManager::Close<int> firstClose, secondClose;
  auto first = open(&firstClose, {}, "login");
  // The first task is completed before this call returns, as no loop runs between it and the check
  // below.
  auto second = open(&secondClose, {}, "login");
  ASSERT_TRUE(first.done());
  EXPECT_EQ(**first.result(), std::nullopt);
  EXPECT_EQ(dm->count(), 1u) << "the earlier one is off the screen";
  firstClose(1);  // the earlier dialog's own close no longer touches the new one
  EXPECT_TRUE(dm->existing("login"));
  EXPECT_FALSE(second.done());
  secondClose(2);
  EXPECT_EQ(**second.result(), std::optional<int>(2));
}

TEST_F(DialogWindow, TheMaskAndTheBackActionCloseOnlyWhenAskedTo) {
  for (bool dismissible : {false, true}) {
    SCOPED_TRACE(dismissible);
    std::string tag;
    auto r = open(nullptr, DialogDismiss{.clickMask = dismissible, .back = false}, {}, &tag);
    // The card needs its place and size before clicks are aimed at it and at the mask.
    gtktest::settle();
    gtktest::click(dm->card(tag), 10, 10);  // inside the card: never
    EXPECT_TRUE(dm->existing(tag));
    gtktest::click(overlay, 5, 5);  // the mask's corner
    // When the dialog should close, the wait ends as soon as it does, within 5 seconds; when it
    // should not, the full 300 ms pass to show that nothing happens.
    gtktest::pump_until([&] { return r.done(); }, std::chrono::milliseconds(dismissible ? 5000 : 300));
    EXPECT_EQ(r.done(), dismissible);
    if (r.done()) {
      EXPECT_EQ(**r.result(), std::nullopt);
    }
    // The pass that must not close leaves its dialog open, and it would lie under the next pass's
    // dialog.
    dm->dismissAll();
  }
  focusWindow();
  for (bool dismissible : {false, true}) {
    SCOPED_TRACE(dismissible);
    std::string tag;
    auto r = open(nullptr, DialogDismiss{.clickMask = false, .back = dismissible}, {}, &tag);
    gtktest::settle();
    gtktest::xdotool({"key", "Escape"});
    gtktest::pump_until([&] { return r.done(); }, std::chrono::milliseconds(dismissible ? 5000 : 300));
    EXPECT_EQ(r.done(), dismissible);
    EXPECT_EQ(dm->existing(tag), !dismissible) << "the back action is swallowed either way";
    dm->dismissAll();
  }
}

// A short card is 420 pixels wide in a wide window, and a window made
// narrower narrows it to what its 40-pixel margins leave.
TEST_F(DialogWindow, TheCardKeepsItsLeastWidthWithinTheWindow) {
  const std::string tag = dm->show([] { return frame("t"); });
  Gtk::Widget* card = dm->card(tag);
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(gtktest::pump_until([&] { return card->get_allocated_width() == 420; }, std::chrono::milliseconds(5000)))
      << card->get_allocated_width();
  // 400 minus two margins of 40 leaves 320, less than the usual 420, so the margins decide; at 700
  // they leave 620 and the card stays at 420.
  window.resize(400, 500);
  EXPECT_TRUE(gtktest::pump_until([&] { return card->get_allocated_width() == 320; }, std::chrono::milliseconds(5000)))
      << card->get_allocated_width() << " in " << overlay.get_allocated_width();
  // Widening again shows that the narrowed width does not stick.
  window.resize(700, 500);
  EXPECT_TRUE(gtktest::pump_until([&] { return card->get_allocated_width() == 420; }, std::chrono::milliseconds(5000)))
      << card->get_allocated_width();
  dm->dismissAll();
}

// An HTTP service that answers only when the test says so.
struct HeldHttp final : app::http::HttpService {
  // One completer per request, in the order sent; a request's task stays open until the test
  // completes its entry.
  std::vector<app::Completer<app::http::Response>> pending;
  app::Task<app::http::Response> sendRequest(std::string, app::http::HttpMethod, std::optional<app::http::Headers>,
                                             std::optional<std::string>) override {
    pending.emplace_back();
    return pending.back().task();
  }
};

TEST_F(DialogWindow, SigningOutWaitsUnderALoadingDialogUntilTheServerIsTold) {
  account_test::AccountCore core;
  core.answers.mainGetApiServer = std::string("http://api");
  core.answers.mainGetMyId = std::string("123456789");
  core.answers.mainGetUuid = std::string("dXVpZA==");
  // The stored token and the user name set below stand for a finished sign-in, as no refresh runs
  // here.
  core.local["access_token"] = "tok";
  HeldHttp http;
  account_test::CountingDependents others;
  app::ManualScheduler sched;
  // The model is declared last because it is built on the core, service, dependents and scheduler
  // above, and so is destroyed before them.
  app::models::UserModel user{core, http, others, sched, {}};
  user.userName.set("ann");
  app::desktop::logOutWaiting(*dm, user);
  ASSERT_TRUE(gtktest::pump_until([&] { return http.pending.size() == 1u; }));
  // The request is out: the user waits, still signed in.
  ASSERT_EQ(dm->count(), 1u);
  EXPECT_NE(gtktest::find_said(*dm->card(dm->topTag()), "Waiting"), nullptr);
  EXPECT_TRUE(user.isLogin());
  // An empty response is enough to end the wait. By the time the dialog is gone, the user must
  // already be signed out.
  http.pending[0].complete(app::http::Response{});
  ASSERT_TRUE(gtktest::pump_until([&] { return dm->count() == 0u; }));
  EXPECT_FALSE(user.isLogin());
}

TEST(DialogButton, TheVariantFollowsTheGivenOneThenOutlineThenARedBackground) {
  using app::theme::VqButtonVariant;
  using app::models::DialogButtonStyle;
  struct Case {
    DialogButtonStyle style;
    VqButtonVariant expected;
  };
  // Style fields are outline, variant, background (0xAARRGGBB). A given variant beats a red
  // background, as the ghost row shows. Otherwise red turns primary into danger and secondary into
  // dangerGhost. 0xFFF95151 has red 249 and green 81 and counts as red; the last two rows sit
  // exactly on the limits and do not, so red must exceed 150 and green stay below 110.
  const Case cases[] = {
      {{false, std::nullopt, std::nullopt}, VqButtonVariant::primary},
      {{true, std::nullopt, std::nullopt}, VqButtonVariant::secondary},
      {{true, VqButtonVariant::ghost, 0xFFFF0000u}, VqButtonVariant::ghost},
      {{false, std::nullopt, 0xFFFF0000u}, VqButtonVariant::danger},
      {{false, std::nullopt, 0xFFF95151u}, VqButtonVariant::danger},
      {{true, std::nullopt, 0xFFF95151u}, VqButtonVariant::dangerGhost},
      {{false, std::nullopt, 0xFF966464u}, VqButtonVariant::primary},  // red exactly 150
      {{false, std::nullopt, 0xFFFF6E00u}, VqButtonVariant::primary},  // green exactly 110
  };
  for (const auto& c : cases) EXPECT_EQ(app::models::dialogButtonVariant(c.style), c.expected);
}

}  // namespace

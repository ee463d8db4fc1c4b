// The dialogs of the home page and the settings in a window of the program's
// default size (824x600) under Xvfb: each dialog's card lies inside the
// window, and every control of it lies inside the window too, or inside the
// dialog's scrolling content, which lies inside the window. A control below
// the window's edge could never be clicked.
#include <gtest/gtest.h>

#include <gtkmm.h>

#include <functional>
#include <string>
#include <vector>

#include "../app_views/gtk_fixture.h"
#include "account_api_routes.h"
#include "account_fixture.h"
#include "common/scheduler.h"
#include "common/widgets/login.h"
#include "common/widgets/server_settings_dialog.h"
#include "common/widgets/two_factor_dialogs.h"
#include "lang/lang.h"
#include "test_api_server.h"
#include "view_fixture.h"

namespace {

using namespace account_test;

// Opens each dialog of a case table over one overlay, waits until a named widget has been laid
// out, then compares the card and its controls with the window and dismisses the dialog before the
// next one. The fixture puts a real user model and HTTP service in front of a local API server, so
// the login dialog has providers to list. boxOf gives rectangles in window coordinates,
// Box::inside compares them, and controls() pairs each control with the scroller that may stand in
// for it.
constexpr int kWidth = 824, kHeight = 600;

struct Box {
  int x, y, w, h;
  // Touching edges count as inside: x 0 with width 824 fits a window 824 wide, while x 1 with that
  // width ends at 825 and does not.
  bool inside(const Box& o) const { return x >= o.x && y >= o.y && x + w <= o.x + o.w && y + h <= o.y + o.h; }
};
std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << b.w << "x" << b.h << "+" << b.x << "+" << b.y;
}

Box boxOf(Gtk::Widget& w, Gtk::Widget& top) {
  int x = 0, y = 0;
  // Both widgets must be realized under the same toplevel; otherwise GTK stores nothing and x and
  // y stay 0.
  w.translate_coordinates(top, 0, 0, x, y);
  return {x, y, w.get_allocated_width(), w.get_allocated_height()};
}

bool isControl(Gtk::Widget& w) {
  // The focus test catches custom widgets that take the keyboard without deriving from the classes
  // named here. A scrolled window can take the focus too, which is why controls() leaves it out.
  return dynamic_cast<Gtk::Button*>(&w) || dynamic_cast<Gtk::Entry*>(&w) || dynamic_cast<Gtk::ComboBox*>(&w) ||
         dynamic_cast<Gtk::Switch*>(&w) || w.get_can_focus();
}

// Every mapped control under `w` with the scrolled window it lies in (null
// when none).
void controls(Gtk::Widget& w, Gtk::ScrolledWindow* scroller,
              std::vector<std::pair<Gtk::Widget*, Gtk::ScrolledWindow*>>& out) {
  // An unmapped widget ends the walk for its whole subtree, so hidden parts of a dialog are not
  // measured.
  if (!w.get_mapped()) return;
  // The innermost scrolled window wins. The pointer is passed by value, so siblings outside the
  // scroller keep the outer one.
  if (auto* s = dynamic_cast<Gtk::ScrolledWindow*>(&w)) scroller = s;
  if (isControl(w) && !dynamic_cast<Gtk::ScrolledWindow*>(&w)) out.emplace_back(&w, scroller);
  if (auto* c = dynamic_cast<Gtk::Container*>(&w))
    for (auto* child : c->get_children()) controls(*child, scroller, out);
}

// Members come after what they are handed: destruction runs in reverse, so the login dialogs go
// before the dialog manager and user model, and those before the overlay, HTTP service and core.
struct DialogFit : ::testing::Test {
  testsupport::TestApiServer api;
  testsupport::AccountApiRoutes routes{api};
  AccountCore core;
  std::unique_ptr<app::http::HttpService> http = app::http::makeHttpService(core, app::glib_scheduler());
  CountingDependents others;
  std::unique_ptr<app::models::UserModel> user;
  Gtk::Window window;
  Gtk::Overlay overlay;
  Gtk::DrawingArea page;
  std::unique_ptr<app::desktop::OverlayDialogManager> dm;
  std::unique_ptr<app::desktop::LoginDialogs> login;

  void SetUp() override {
    ASSERT_EQ(api.error(), "");
    core.answers.mainGetApiServer = api.url();
    core.answers.mainGetMyId = std::string("123456789");
    core.answers.mainGetUuid = std::string("dXVpZA==");
    core.answers.mainHasValid2FaSync = false;
    core.answers.mainGenerate2Fa =
        std::string("otpauth://totp/NorValis:123456789?secret=JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI&issuer=NorValis");
    routes.addUser({.name = "ann", .password = "pw", .email = "ann@example.org"});
    // The first case waits for the github button, so nothing is measured before this list has come
    // back from the server.
    routes.setLoginOptions({"oidc/azure", "oidc/github"});
    // The English texts: their length decides how high a dialog grows.
    app::desktop::setDialogTranslator(
        [](const std::string& key) { return lang::translate_with_lang(key, "en_US.UTF-8", "en"); });
    user = std::make_unique<app::models::UserModel>(core, *http, others, app::glib_scheduler(), nullptr);
    overlay.add(page);
    window.add(overlay);
    gtktest::show_at(window, 0, 0, kWidth, kHeight);
    dm = std::make_unique<app::desktop::OverlayDialogManager>(overlay);
    login = std::make_unique<app::desktop::LoginDialogs>(
        app::desktop::LoginDeps{*user, core, *dm, app::glib_scheduler(), [](const std::string&) {}});
  }
  // The translator is set through a free function and outlives the fixture; it is cleared so that
  // later tests in the same process do not get these English texts.
  void TearDown() override { app::desktop::setDialogTranslator({}); }
};

TEST_F(DialogFit, EveryDialogFitsTheDefaultWindowOrScrolls) {
  struct Case {
    const char* what;
    // Opens the dialog; answers the name of a widget that shows once it is complete.
    std::function<std::string()> open;
    // What else the open dialog shows.
    std::function<void()> check = {};
  };
  const std::vector<Case> cases = {
      {"login with two single sign-on providers",
       [&] {
         login->loginDialog().detach();
         return std::string("login-provider-github");
       }},
      {"two-factor set-up",
       [&] {
         app::desktop::change2fa(*dm, core, {}, {});
         return std::string("2fa-code");
       }},
      {"server settings",
       [&] {
         // This address is one that gets rewritten, so the dialog is measured with the explanation
         // it adds to the row.
         app::models::ServerConfig config("id.example.org", "relay.example.org", "http://id.example.org:21114", "");
         app::desktop::showServerSettingsWithValue(config, *dm, core, {});
         return std::string("server-api");
       },
       [&] {
         // Where the account's requests go, in the field's own row.
         auto* used = dynamic_cast<Gtk::Label*>(findNamed(overlay, "server-api-used"));
         ASSERT_NE(used, nullptr);
         EXPECT_EQ(std::string(used->get_text()),
                   "Requests go to https://id.example.org: http:// is sent as https://; port 21114 is left out, so "
                   "port 443 is used");
       }},
      {"confirmation",
       [&] {
         std::string text;
         // 60 times 28 characters make 1680, far more than one line of the window can hold.
         for (int i = 0; i < 60; ++i) text += "a long confirmation message ";
         app::desktop::commonConfirmDialog(*dm, text, [] {});
         return std::string("confirm-text");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string ready = c.open();
    // GTK reports a width of 1 for a widget not yet allocated, so a larger one means that layout
    // has reached it.
    ASSERT_TRUE(gtktest::pump_until([&] {
      auto* w = findNamed(overlay, ready);
      return w && w->get_allocated_width() > 1;
    }));
    gtktest::settle();
    if (c.check) c.check();
    Gtk::Widget* card = dm->card(dm->topTag());
    ASSERT_NE(card, nullptr);
    const Box win{0, 0, window.get_allocated_width(), window.get_allocated_height()};
    EXPECT_TRUE(boxOf(*card, window).inside(win)) << "card " << boxOf(*card, window) << " in " << win;
    std::vector<std::pair<Gtk::Widget*, Gtk::ScrolledWindow*>> found;
    controls(*card, nullptr, found);
    // With no controls found, the loop below would pass without checking anything.
    EXPECT_FALSE(found.empty());
    for (const auto& [w, scroller] : found) {
      // A button at y 700 passes when its scroller spans y 100 to 500, since it can be scrolled
      // into view; without a scroller it fails in a window 600 high.
      Gtk::Widget& reach = scroller ? static_cast<Gtk::Widget&>(*scroller) : *w;
      EXPECT_TRUE(boxOf(reach, window).inside(win))
          << G_OBJECT_TYPE_NAME(w->gobj()) << " '" << std::string(w->get_name()) << "' at " << boxOf(*w, window)
          << (scroller ? " (scrolling, view at " : " (") << boxOf(reach, window) << ")";
    }
    // The next case relies on topTag() and findNamed() meeting only its own dialog.
    dm->dismissAll();
    gtktest::settle();
  }
}

}  // namespace

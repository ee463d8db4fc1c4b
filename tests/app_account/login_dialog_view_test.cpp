// The login dialog in a real window under Xvfb, against the stand-in API
// server through the real HTTP service and user model: the messages in
// order, a refusal, the e-mailed and second-factor code steps, one dialog
// for two callers; and every dialog of the home page and the settings in a
// window of the program's default size.
#include <gtest/gtest.h>

#include <gtkmm.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../app_views/gtk_fixture.h"
#include "account_api_routes.h"
#include "account_fixture.h"
#include "view_fixture.h"
#include "models/common/scheduler.h"
#include "widgets/login.h"
#include "widgets/server_settings_dialog.h"
#include "widgets/two_factor_dialogs.h"
#include "widgets/vq/vq_components.h"
#include "lang/lang.h"
#include "test_api_server.h"

// Last: Xlib's macros clash with the headers above.
#include <gdk/gdkx.h>

namespace {

using namespace account_test;

constexpr int kWidth = 824, kHeight = 600;

struct Box {
  int x, y, w, h;
  bool inside(const Box& o) const { return x >= o.x && y >= o.y && x + w <= o.x + o.w && y + h <= o.y + o.h; }
};
std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << b.w << "x" << b.h << "+" << b.x << "+" << b.y;
}

Box boxOf(Gtk::Widget& w, Gtk::Widget& top) {
  int x = 0, y = 0;
  w.translate_coordinates(top, 0, 0, x, y);
  return {x, y, w.get_allocated_width(), w.get_allocated_height()};
}

bool isControl(Gtk::Widget& w) {
  return dynamic_cast<Gtk::Button*>(&w) || dynamic_cast<Gtk::Entry*>(&w) || dynamic_cast<Gtk::ComboBox*>(&w) ||
         dynamic_cast<Gtk::Switch*>(&w) || w.get_can_focus();
}

// Every mapped control under `w` with the scrolled window it lies in (null
// when none).
void controls(Gtk::Widget& w, Gtk::ScrolledWindow* scroller,
              std::vector<std::pair<Gtk::Widget*, Gtk::ScrolledWindow*>>& out) {
  if (!w.get_mapped()) return;
  if (auto* s = dynamic_cast<Gtk::ScrolledWindow*>(&w)) scroller = s;
  if (isControl(w) && !dynamic_cast<Gtk::ScrolledWindow*>(&w)) out.emplace_back(&w, scroller);
  if (auto* c = dynamic_cast<Gtk::Container*>(&w))
    for (auto* child : c->get_children()) controls(*child, scroller, out);
}

struct LoginWindow : ::testing::Test {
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
  std::vector<std::string> opened;

  void SetUp() override {
    ASSERT_EQ(api.error(), "");
    core.answers.mainGetApiServer = api.url();
    core.answers.mainGetMyId = std::string("123456789");
    core.answers.mainGetUuid = std::string("dXVpZA==");
    routes.addUser({.name = "ann", .password = "pw", .email = "ann@example.org"});
    routes.addUser({.name = "eve", .password = "pw", .email = "eve@example.org", .code = "abc123"});
    routes.addUser({.name = "tom", .password = "pw", .code = "654321", .tfaType = "tfa_check"});
    routes.addUser({.name = "odd", .password = "pw", .code = "111111", .tfaType = "sms"});
    app::desktop::setDialogTranslator([](const std::string& key) {
      return key == "vq-login-subtitle" ? std::string("Sign in with your NorValis account.") : key;
    });
    user = std::make_unique<app::models::UserModel>(core, *http, others, app::glib_scheduler(), nullptr);
    overlay.add(page);
    window.add(overlay);
    gtktest::show_at(window, 0, 0, 800, 700);
    dm = std::make_unique<app::desktop::OverlayDialogManager>(overlay);
    login = std::make_unique<app::desktop::LoginDialogs>(app::desktop::LoginDeps{
        *user, core, *dm, app::glib_scheduler(), [this](const std::string& url) { opened.push_back(url); }});
  }
  void TearDown() override { app::desktop::setDialogTranslator({}); }

  Gtk::Widget* widget(const std::string& name) {
    Gtk::Widget* w = nullptr;
    // Found, and laid out (a click needs its place on screen).
    gtktest::pump_until([&] { return (w = findNamed(overlay, name)) != nullptr && w->get_allocated_width() > 1; });
    return w;
  }
  Gtk::Entry* entry(const std::string& name) { return dynamic_cast<Gtk::Entry*>(widget(name)); }
  std::string shownText(const std::string& name) {
    auto* l = dynamic_cast<Gtk::Label*>(findNamed(overlay, name));
    return l && l->get_visible() ? std::string(l->get_text()) : std::string();
  }
  bool waitText(const std::string& name, const std::string& text) {
    return gtktest::pump_until([&] { return shownText(name) == text; });
  }
  void signIn(const std::string& name) {
    entry("login-username")->set_text(name);
    entry("login-password")->set_text("pw");
    gtktest::click(widget("login-button"));
  }
};

TEST_F(LoginWindow, MessagesComeInOrderAndARefusalShowsTheServersText) {
  auto result = login->loginDialog();
  auto again = login->loginDialog();
  ASSERT_NE(widget("login-dialog"), nullptr);
  EXPECT_EQ(dm->count(), 1u) << "two calls, one dialog";
  EXPECT_EQ(widget("login-dialog")->get_allocated_width(), 360);
  EXPECT_NE(findNamed(overlay, "dialog-title"), nullptr);
  // The product's mark heads it, 36 pixels square.
  Gtk::Widget* logo = widget("dialog-logo");
  ASSERT_NE(logo, nullptr);
  EXPECT_NE(dynamic_cast<app::desktop::VqLogo*>(logo), nullptr);
  EXPECT_EQ(logo->get_allocated_height(), 36);
  EXPECT_EQ(findNamed(overlay, "dialog-icon"), nullptr);
  bool subtitle = false;
  std::function<void(Gtk::Widget&)> look = [&](Gtk::Widget& w) {
    if (auto* l = dynamic_cast<Gtk::Label*>(&w); l && l->get_text() == "Sign in with your NorValis account.") subtitle = true;
    if (auto* c = dynamic_cast<Gtk::Container*>(&w))
      for (auto* ch : c->get_children()) look(*ch);
  };
  look(overlay);
  EXPECT_TRUE(subtitle);

  gtktest::click(widget("login-button"));
  ASSERT_TRUE(waitText("login-username-message", "Username missed"));
  EXPECT_EQ(shownText("login-password-message"), "");
  entry("login-username")->set_text("ann");
  EXPECT_EQ(shownText("login-username-message"), "") << "typing clears it";
  gtktest::click(widget("login-button"));
  ASSERT_TRUE(waitText("login-password-message", "Password missed"));
  EXPECT_TRUE(api.requests("POST", "/api/login").empty());

  entry("login-password")->set_text("wrong");
  gtktest::click(widget("login-button"));
  ASSERT_TRUE(waitText("login-password-message", "Wrong e-mail address or password."));
  EXPECT_FALSE(result.done());

  entry("login-password")->set_text("pw");
  gtktest::click(widget("login-button"));
  ASSERT_TRUE(gtktest::pump_until([&] { return result.done() && again.done(); }));
  EXPECT_EQ(**result.result(), std::optional<bool>(true));
  EXPECT_EQ(**again.result(), std::optional<bool>(true)) << "both callers get the result";
  EXPECT_TRUE(routes.tokenValid(core.local["access_token"]));
  EXPECT_EQ(nlohmann::json::parse(core.local["user_info"])["name"], "ann");
  EXPECT_EQ(others.reloads, 1);
  EXPECT_EQ(dm->count(), 0u);
}

TEST_F(LoginWindow, AnEmailedCodeSignsIn) {
  auto result = login->loginDialog();
  signIn("eve");
  ASSERT_NE(widget("verification-dialog"), nullptr) << api.requests("POST", "/api/login").size();
  EXPECT_EQ(dynamic_cast<Gtk::Label*>(widget("verification-email"))->get_text(), "eve@example.org");
  entry("verification-code")->set_text("zzzzzz");  // six letters: complete, sent at once, refused
  ASSERT_TRUE(waitText("verification-code-message", "Wrong verification code."));
  entry("verification-code")->set_text("abc123");
  ASSERT_TRUE(gtktest::pump_until([&] { return result.done(); }));
  EXPECT_EQ(**result.result(), std::optional<bool>(true));
  EXPECT_TRUE(routes.tokenValid(core.local["access_token"]));
  EXPECT_EQ(dm->count(), 0u) << "both dialogs closed";
}

TEST_F(LoginWindow, ASecondFactorTakesDigitsOnlyAndCancellingKeepsTheLoginDialog) {
  auto result = login->loginDialog();
  signIn("tom");
  Gtk::Entry* code = entry("verification-code");
  ASSERT_NE(code, nullptr);
  int pos = 0;
  code->insert_text("12a", 3, pos);
  EXPECT_EQ(code->get_text(), "") << "a code with a letter is refused";
  gtktest::click(widget("dialog-button-Cancel"));
  ASSERT_TRUE(gtktest::pump_until([&] { return findNamed(overlay, "verification-dialog") == nullptr; }));
  EXPECT_NE(findNamed(overlay, "login-dialog"), nullptr);
  EXPECT_FALSE(result.done());
  EXPECT_TRUE(core.local["access_token"].empty());

  signIn("tom");
  code = entry("verification-code");
  ASSERT_NE(code, nullptr);
  code->set_text("654321");
  ASSERT_TRUE(gtktest::pump_until([&] { return result.done(); }));
  EXPECT_EQ(**result.result(), std::optional<bool>(true));
  const auto sent = api.requests("POST", "/api/login");
  EXPECT_EQ(nlohmann::json::parse(sent.back().body)["tfaCode"], "654321");
}

TEST_F(LoginWindow, AnUnknownCodeKindOpensNothingAndCancelAnswersFalse) {
  auto result = login->loginDialog();
  signIn("odd");
  ASSERT_TRUE(waitText("login-password-message", "Failed, bad tfa type from server"));
  EXPECT_EQ(findNamed(overlay, "verification-dialog"), nullptr);
  gtktest::xdotool({"windowfocus", "--sync", std::to_string(GDK_WINDOW_XID(window.get_window()->gobj()))});
  gtktest::xdotool({"key", "Escape"});
  ASSERT_TRUE(gtktest::pump_until([&] { return result.done(); }));
  EXPECT_EQ(**result.result(), std::optional<bool>(false));
  EXPECT_EQ(others.reloads, 1) << "a result, so the books and groups reload";
}

// A reply that is neither an answer nor a refusal says "Unknown Error: " and
// what was wrong, in the login dialog and in the code dialog alike; both stay
// open for another try.
TEST_F(LoginWindow, AnUnreadableReplyIsAnUnknownErrorInBothDialogs) {
  auto result = login->loginDialog();
  api.push("POST", "/api/login", {.status = 200, .body = "<html>busy</html>"});
  signIn("ann");
  ASSERT_TRUE(waitText("login-password-message", "Unknown Error: the reply is not a JSON object"));
  EXPECT_EQ(shownText("login-password-detail"), "");
  EXPECT_FALSE(result.done());

  signIn("eve");
  ASSERT_NE(widget("verification-dialog"), nullptr);
  api.push("POST", "/api/login", {.status = 502, .body = "<html>bad gateway</html>"});
  entry("verification-code")->set_text("abc123");
  ASSERT_TRUE(waitText("verification-code-message", "Unknown Error: the reply is not a JSON object"));
  EXPECT_FALSE(result.done());
  entry("verification-code")->set_text("abc12");
  entry("verification-code")->set_text("abc123");
  ASSERT_TRUE(gtktest::pump_until([&] { return result.done(); }));
  EXPECT_EQ(**result.result(), std::optional<bool>(true));
}

// The user name has the keyboard once the dialog shows, and a Tab pressed at
// once keeps the focus where it moved: a late grab of the user name once
// took it back from there.
TEST_F(LoginWindow, TheUserNameHasTheKeyboardAndATabPressedAtOnceStays) {
  auto result = login->loginDialog();
  Gtk::Entry* name = entry("login-username");
  Gtk::Entry* password = entry("login-password");
  ASSERT_TRUE(name && password);
  gtktest::xdotool({"windowfocus", "--sync", std::to_string(GDK_WINDOW_XID(window.get_window()->gobj()))});
  ASSERT_TRUE(gtktest::pump_until([&] { return window.get_focus() == name; }));
  gtktest::xdotool({"key", "Tab"});
  ASSERT_TRUE(gtktest::pump_until([&] { return window.get_focus() == password; }));
  gtktest::pump_until([] { return false; }, std::chrono::milliseconds(400));
  EXPECT_EQ(window.get_focus(), password) << "the focus went back to "
                                          << (window.get_focus() ? window.get_focus()->get_name() : "nothing");
}

// The dialogs of the home page and the settings in a window of the program's
// default size (824x600): each dialog's card lies inside the window, and
// every control of it lies inside the window too, or inside the dialog's
// scrolling content, which lies inside the window. A control below the
// window's edge could never be clicked.
TEST_F(LoginWindow, EveryDialogFitsTheDefaultWindowOrScrolls) {
  window.resize(kWidth, kHeight);
  ASSERT_TRUE(gtktest::pump_until([&] { return window.get_allocated_height() == kHeight; }));
  // The English texts: their length decides how high a dialog grows.
  app::desktop::setDialogTranslator(
      [](const std::string& key) { return lang::translate_with_lang(key, "en_US.UTF-8", "en"); });
  core.answers.mainHasValid2FaSync = false;
  core.answers.mainGenerate2Fa =
      std::string("otpauth://totp/NorValis:123456789?secret=JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP&issuer=NorValis");
  routes.setLoginOptions({"oidc/azure", "oidc/github"});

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
         for (int i = 0; i < 60; ++i) text += "a long confirmation message ";
         app::desktop::commonConfirmDialog(*dm, text, [] {});
         return std::string("confirm-text");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string ready = c.open();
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
    EXPECT_FALSE(found.empty());
    for (const auto& [w, scroller] : found) {
      Gtk::Widget& reach = scroller ? static_cast<Gtk::Widget&>(*scroller) : *w;
      EXPECT_TRUE(boxOf(reach, window).inside(win))
          << G_OBJECT_TYPE_NAME(w->gobj()) << " '" << std::string(w->get_name()) << "' at " << boxOf(*w, window)
          << (scroller ? " (scrolling, view at " : " (") << boxOf(reach, window) << ")";
    }
    dm->dismissAll();
    gtktest::settle();
  }
}

}  // namespace

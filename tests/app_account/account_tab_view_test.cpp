// The settings window's Account tab under Xvfb, over the window's account
// (the real user model and HTTP service) against the stand-in API server:
// "Login" opens the login dialog, a sign-in shows "Logout (Ann (@ann))" with
// the round avatar, and Enter in the confirmation signs out.
#include <gtest/gtest.h>

#include <gtkmm.h>

#include <memory>
#include <string>

#include "../app_views/gtk_fixture.h"
#include "account_api_routes.h"
#include "account_fixture.h"
#include "build_pace.h"
#include "view_fixture.h"
#include "widgets/dialog.h"
#include "pages/desktop_setting_page.h"
#include "widgets/window_account.h"
#include "../app_models/fake_settings_calls.h"
#include "widgets/setting_widgets.h"
#include "widgets/vq/settings_blocks.h"
#include "test_api_server.h"
#include "test_support.h"

// Last: Xlib's macros clash with the headers above.
#include <gdk/gdkx.h>

namespace {

using namespace account_test;
using K = app::models::SettingsTabKey;

// A PNG of one colour (0xRRGGBBAA).
std::string png(int width, int height, guint32 rgba) {
  auto pixbuf = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, width, height);
  pixbuf->fill(rgba);
  gchar* buffer = nullptr;
  gsize size = 0;
  pixbuf->save_to_buffer(buffer, size, "png");
  std::string out(buffer, size);
  g_free(buffer);
  return out;
}

// A 4x4 red PNG as a data address.
std::string redAvatar() {
  const std::string bytes = png(4, 4, 0xff0000ff);
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = std::string("data:image/png;base64,") + b64;
  g_free(b64);
  return out;
}

struct AccountTab : ::testing::Test {
  testsupport::TestApiServer api;
  testsupport::AccountApiRoutes routes{api};
  std::shared_ptr<AccountCore> core = std::make_shared<AccountCore>();
  std::shared_ptr<app::desktop::WindowAccount> account;
  app::ManualScheduler sched;
  std::shared_ptr<app::testing::FakeSettingsCalls> calls = std::make_shared<app::testing::FakeSettingsCalls>(sched);
  app::models::InstanceRegistry registry;
  Gtk::Window win;
  std::unique_ptr<app::desktop::DesktopSettingPage> page;

  void SetUp() override {
    ASSERT_EQ(api.error(), "");
    const std::string avatar = redAvatar();
    routes.addUser({.name = "ann", .password = "pw", .displayName = "Ann", .avatar = avatar});
    core->answers.mainGetApiServer = api.url();
    core->answers.mainGetMyId = std::string("123456789");
    core->answers.mainGetUuid = std::string("dXVpZA==");
    core->answers.mainResolveAvatarUrl = avatar;
    account = std::make_shared<app::desktop::WindowAccount>(std::shared_ptr<app::CoreApi>(core), nullptr);
    registry.put(std::make_shared<app::models::MainBuildFlags>());
    registry.put(account);
    registry.put(std::shared_ptr<app::CoreApi>(calls));
  }
  void make(K tab) {
    page = std::make_unique<app::desktop::DesktopSettingPage>(tab, &registry);
    win.add(*page);
    gtktest::show_at(win, 0, 0, 900, 740);
  }
  void TearDown() override {
    if (page) win.remove();
    page.reset();
    gtktest::settle();
  }
  // The settings calls answer on this clock; the HTTP answers on the loop.
  bool pump(const std::function<bool()>& done) {
    return gtktest::pump_until([&] {
      sched.advance(app::Millis(50));
      return done();
    });
  }
  Gtk::Widget* widget(const std::string& name) {
    Gtk::Widget* w = nullptr;
    pump([&] { return (w = findNamed(*page, name)) != nullptr && w->get_allocated_width() > 1; });
    return w;
  }
  std::string buttonLabel() {
    auto* b = widget("account-button");
    return b ? std::string(b->get_accessible()->get_name()) : std::string();
  }
};

TEST_F(AccountTab, SignInShowsTheUserAndEnterInTheConfirmationSignsOut) {
  make(K::account);
  EXPECT_EQ(buttonLabel(), "Login");
  EXPECT_EQ(findNamed(*page, "account-user"), nullptr);
  gtktest::click(widget("account-button"));
  ASSERT_NE(widget("login-dialog"), nullptr);
  dynamic_cast<Gtk::Entry*>(widget("login-username"))->set_text("ann");
  dynamic_cast<Gtk::Entry*>(widget("login-password"))->set_text("pw");
  gtktest::click(widget("login-button"));
  ASSERT_TRUE(gtktest::pump_until([&] { return buttonLabel() == "Logout (Ann (@ann))"; })) << buttonLabel();
  EXPECT_EQ(findNamed(*page, "login-dialog"), nullptr);
  Gtk::Widget* avatar = widget("account-avatar");
  ASSERT_NE(avatar, nullptr);
  EXPECT_EQ(avatar->get_allocated_width(), 44);
  EXPECT_EQ(avatar->get_allocated_height(), 44);
  int ax = 0, ay = 0;
  gtktest::widget_origin(*avatar, ax, ay);
  EXPECT_EQ(gtktest::screen_pixel(ax + 22, ay + 22), 0xff0000u) << "the avatar's own picture";
  EXPECT_NE(gtktest::screen_pixel(ax + 1, ay + 1), 0xff0000u) << "cut round";
  EXPECT_EQ(dynamic_cast<Gtk::Label*>(widget("account-handle"))->get_text(), "@ann");
  const std::string token = core->local["access_token"];
  ASSERT_TRUE(routes.tokenValid(token));

  gtktest::click(widget("account-button"));
  ASSERT_NE(widget("dialog-button-Logout"), nullptr);
  gtktest::xdotool({"windowfocus", "--sync", std::to_string(GDK_WINDOW_XID(win.get_window()->gobj()))});
  gtktest::xdotool({"key", "Return"});
  ASSERT_TRUE(gtktest::pump_until([&] { return buttonLabel() == "Login"; }));
  EXPECT_FALSE(routes.tokenValid(token)) << "the server was told";
  EXPECT_EQ(core->local.count("access_token"), 0u);
  EXPECT_EQ(findNamed(*page, "account-user"), nullptr);
}

// An API server typed as plain http on its plain-HTTP port is asked over
// https on port 443: the tab shows that address, why it is used, and, asking
// it itself, why it cannot be reached: in words, with the address and the
// library's text below, before any refresh of the signed-in user.
TEST_F(AccountTab, ShowsTheAddressInUseAndWhyItCannotBeReached) {
  core->options["api-server"] = "http://127.0.0.1:21114";
  core->options["custom-rendezvous-server"] = "";
  core->answers.mainGetApiServer = std::string("https://127.0.0.1");
  core->local["access_token"] = routes.issueToken("ann");
  make(K::account);
  auto text = [&](const std::string& name) {
    auto* l = dynamic_cast<Gtk::Label*>(widget(name));
    return l ? std::string(l->get_text()) : std::string();
  };
  EXPECT_EQ(text("account-api-server"), "API Server: https://127.0.0.1");
  EXPECT_EQ(text("account-api-server-notes"),
            "(http://127.0.0.1:21114: http:// is sent as https://; port 21114 is left out, so port 443 is used)");
  ASSERT_TRUE(gtktest::pump_until([&] { return !text("account-api-server-error").empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(text("account-api-server-error"), "api_server_connection_tip");
  EXPECT_EQ(text("account-api-server-error-detail").rfind("https://127.0.0.1: ", 0), 0u)
      << text("account-api-server-error-detail");
  // The refresh that fails the same way says nothing more.
  auto refresh = account->user.refreshCurrentUser();
  ASSERT_TRUE(gtktest::pump_until([&] { return refresh.done(); }, std::chrono::seconds(30)));
  ASSERT_FALSE(account->user.networkError.get().empty());
  EXPECT_EQ(text("account-api-server-error"), "api_server_connection_tip");
}

// A server that answers the tab's own question but not the refresh of the
// signed-in user: a silence or no connection is said in words with the
// address and the library's text below; another failure as it was.
TEST_F(AccountTab, AFailedRefreshOfTheUserIsSaidInWords) {
  core->local["access_token"] = routes.issueToken("ann");
  make(K::account);
  auto text = [&](const std::string& name) {
    auto* l = dynamic_cast<Gtk::Label*>(findNamed(*page, name));
    return l ? std::string(l->get_text()) : std::string();
  };
  ASSERT_TRUE(pump([&] { return text("account-api-server") == "API Server: " + api.url(); }));
  struct Case {
    vexo_common::ErrorKind kind;
    std::string error, said, detail;
  };
  const std::string where = "127.0.0.1:" + std::to_string(api.port());
  const Case cases[] = {
      {vexo_common::ErrorKind::Timeout, "Timeout was reached", "api_server_timeout_tip", "Timeout was reached"},
      {vexo_common::ErrorKind::ConnectionRefused, "Could not connect to server", "api_server_connection_tip",
       "Could not connect to server"},
      {vexo_common::ErrorKind::Other, "Empty reply from server", "Cannot reach " + api.url() + ": Empty reply from server",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    account->user.networkError.set("");
    account->user.networkErrorKind = c.kind;
    account->user.networkError.set(c.error);
    ASSERT_TRUE(pump([&] { return text("account-api-server-error") == c.said; })) << text("account-api-server-error");
    const std::string detail = text("account-api-server-error-detail");
    if (c.detail.empty()) {
      EXPECT_EQ(detail, "");
    } else {
      EXPECT_NE(detail.find(c.detail), std::string::npos) << detail;
      EXPECT_NE(detail.find(where), std::string::npos) << detail;
    }
  }
}

// The end-of-session note needs a signed-in user: switching it on while
// signed out asks for a sign-in; a cancelled one leaves it off.
TEST_F(AccountTab, TheNoteOptionAsksForASignInFirst) {
  make(K::general);
  std::function<Gtk::Widget*(Gtk::Widget&)> toggle = [&](Gtk::Widget& w) -> Gtk::Widget* {
    if (dynamic_cast<app::desktop::VqSettingsToggle*>(&w) && w.get_accessible() &&
        w.get_accessible()->get_name() == "note-at-conn-end-tip")
      return &w;
    if (auto* c = dynamic_cast<Gtk::Container*>(&w))
      for (auto* ch : c->get_children())
        if (auto* f = toggle(*ch)) return f;
    return nullptr;
  };
  Gtk::Widget* row = nullptr;
  ASSERT_TRUE(pump([&] { return (row = toggle(*page)) != nullptr && row->get_allocated_width() > 1; }));
  // Through the row's own change (the row lies below the visible part of
  // the page on this screen).
  auto press = [&] {
    row = toggle(*page);  // the row is built again after each change
    auto* box = dynamic_cast<app::desktop::OptionCheckBox*>(row);
    ASSERT_NE(box, nullptr);
    box->model().change(true).detach();
    gtktest::settle();
  };
  auto stored = [&] { return calls->fake().localOptions["allow-ask-for-note"]; };
  press();
  ASSERT_NE(widget("login-dialog"), nullptr);
  gtktest::xdotool({"windowfocus", "--sync", std::to_string(GDK_WINDOW_XID(win.get_window()->gobj()))});
  gtktest::xdotool({"key", "Escape"});
  ASSERT_TRUE(pump([&] { return findNamed(*page, "login-dialog") == nullptr; }));
  sched.advance(app::Millis(500));
  EXPECT_EQ(stored(), "") << "cancelled: nothing stored";

  press();
  dynamic_cast<Gtk::Entry*>(widget("login-username"))->set_text("ann");
  dynamic_cast<Gtk::Entry*>(widget("login-password"))->set_text("pw");
  gtktest::click(widget("login-button"));
  ASSERT_TRUE(pump([&] { return stored() == "Y"; })) << "signed in: stored";
  EXPECT_TRUE(account->user.isLogin());
}

// An "https://" avatar is fetched once for the window and drawn; what cannot
// be shown (no such file, not an image, too large a file or picture, a plain
// "http://" address) shows nothing, and the names stay.
TEST_F(AccountTab, AnHttpsAvatarIsFetchedOnceAndOneThatCannotBeShownShowsNothing) {
  testsupport::TestApiServer images(testsupport::TestApiServer::Scheme::Https);
  ASSERT_EQ(images.error(), "");
  testsupport::ScopedEnv trust("SSL_CERT_FILE", images.cert_file());
  images.set("GET", "/blue.png", {200, png(64, 32, 0x0000ffff), {{"Content-Type", "image/png"}}});
  images.set("GET", "/broken.png", {200, "not a picture"});
  images.set("GET", "/huge.png", {200, std::string((4u << 20) + 1, 'x')});
  images.set("GET", "/wide.png", {200, png(app::desktop::kMaxAvatarSide + 1, 2, 0x0000ffff)});
  make(K::account);
  account->user.displayName.set("Ann");
  account->user.userName.set("ann");

  auto show = [&](const std::string& url) {
    core->answers.mainResolveAvatarUrl = url;
    account->user.avatar.set(url);
  };
  auto centre = [&]() -> std::optional<uint32_t> {
    auto* a = findNamed(*page, "account-avatar");
    if (!a || !a->get_mapped() || a->get_allocated_width() != 44) return std::nullopt;
    gtktest::wait_redraw(*a);
    int x = 0, y = 0;
    gtktest::widget_origin(*a, x, y);
    return gtktest::screen_pixel(x + 22, y + 22);
  };
  show(images.url("/blue.png"));
  // A fetch over TLS on a loaded machine (or a sanitizer build) takes its time.
  ASSERT_TRUE(gtktest::pump_until([&] { return centre() == 0x0000ffu; }, testsupport::paced(30s)))
      << "the fetched picture, covering the square";
  EXPECT_EQ(findNamed(*page, "account-avatar")->get_allocated_height(), 44);

  struct Case {
    std::string path;
    bool fetched;
  };
  const Case cases[] = {{"/missing.png", true}, {"/broken.png", true}, {"/huge.png", true}, {"/wide.png", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    show(images.url(c.path));
    ASSERT_TRUE(images.wait_for("GET", c.path, 1, testsupport::paced(20s)));
    EXPECT_TRUE(gtktest::pump_until([&] { return findNamed(*page, "account-avatar") == nullptr; }, testsupport::paced(30s)));
    EXPECT_NE(findNamed(*page, "account-display-name"), nullptr) << "the names still show";
  }
  const int fetches = account->avatars.fetches();
  show("http://127.0.0.1:" + std::to_string(images.port()) + "/blue.png");
  gtktest::settle();
  EXPECT_EQ(findNamed(*page, "account-avatar"), nullptr);
  EXPECT_EQ(account->avatars.fetches(), fetches) << "plain http is never loaded";

  // Known for the window's life: shown again without another fetch.
  show(images.url("/blue.png"));
  EXPECT_TRUE(gtktest::pump_until([&] { return centre() == 0x0000ffu; }));
  EXPECT_EQ(account->avatars.fetches(), fetches);
  EXPECT_EQ(images.requests("GET", "/blue.png").size(), 1u);
}

// The settings calls with the core's effective API server: the stored one,
// else `derived`.
struct ApiServerCalls final : app::testing::FakeSettingsCalls {
  using FakeSettingsCalls::FakeSettingsCalls;
  std::string derived;
  app::Task<std::string> mainGetApiServer() override {
    const auto it = options.find("api-server");
    return app::Task<std::string>::ready(it != options.end() && !it->second.empty() ? it->second : derived);
  }
};

// A new API server stored from the Network tab's server dialog signs the
// user out at the old one, which issued the login: its token ends there,
// though the core now names the new server.
TEST_F(AccountTab, ANewApiServerSignsOutAtTheOldOne) {
  auto settings = std::make_shared<ApiServerCalls>(sched);
  settings->derived = api.url();
  registry.put(std::shared_ptr<app::CoreApi>(settings));
  const std::string token = routes.issueToken("ann");
  core->local["access_token"] = token;
  auto refresh = account->user.refreshCurrentUser();
  ASSERT_TRUE(gtktest::pump_until([&] { return refresh.done(); }));
  ASSERT_TRUE(account->user.isLogin());
  core->answers.mainGetApiServer = std::string("http://127.0.0.1:9");

  make(K::network);
  Gtk::Widget* row = nullptr;
  ASSERT_TRUE(pump([&] { return (row = gtktest::find_said(*page, "ID/Relay Server")) && row->get_mapped(); }));
  gtktest::click(*row);
  auto* field = dynamic_cast<Gtk::Entry*>(widget("server-api"));
  ASSERT_NE(field, nullptr);
  field->set_text("http://127.0.0.1:9");
  gtktest::click(widget("dialog-button-OK"));
  ASSERT_TRUE(pump([&] { return !account->user.isLogin(); }));
  EXPECT_FALSE(routes.tokenValid(token)) << "the old server was told";
  EXPECT_EQ(settings->options["api-server"], "http://127.0.0.1:9");
  EXPECT_EQ(core->local.count("access_token"), 0u);
}

}  // namespace

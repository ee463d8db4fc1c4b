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
#include "common/widgets/dialog.h"
#include "desktop/pages/desktop_setting_page.h"
#include "desktop/window_account.h"
#include "test_api_server.h"

// Last: Xlib's macros clash with the headers above.
#include <gdk/gdkx.h>

namespace {

using namespace account_test;
using K = app::models::SettingsTabKey;

Gtk::Widget* findNamed(Gtk::Widget& root, const std::string& name) {
  if (root.get_name() == name && root.get_mapped()) return &root;
  if (auto* c = dynamic_cast<Gtk::Container*>(&root))
    for (auto* child : c->get_children())
      if (auto* f = findNamed(*child, name)) return f;
  return nullptr;
}

// A 4x4 red PNG as a data address.
std::string redAvatar() {
  auto pixbuf = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, 4, 4);
  pixbuf->fill(0xff0000ff);
  gchar* buffer = nullptr;
  gsize size = 0;
  pixbuf->save_to_buffer(buffer, size, "png");
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(buffer), size);
  std::string out = std::string("data:image/png;base64,") + b64;
  g_free(b64);
  g_free(buffer);
  return out;
}

struct AccountTab : ::testing::Test {
  testsupport::TestApiServer api;
  testsupport::AccountApiRoutes routes{api};
  std::shared_ptr<AccountCore> core = std::make_shared<AccountCore>();
  std::shared_ptr<app::desktop::WindowAccount> account;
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
    page = std::make_unique<app::desktop::DesktopSettingPage>(K::account, &registry);
    win.add(*page);
    gtktest::show_at(win, 0, 0, 900, 800);
  }
  void TearDown() override {
    win.remove();
    page.reset();
    gtktest::settle();
  }
  Gtk::Widget* widget(const std::string& name) {
    Gtk::Widget* w = nullptr;
    gtktest::pump_until([&] { return (w = findNamed(*page, name)) != nullptr && w->get_allocated_width() > 1; });
    return w;
  }
  std::string buttonLabel() {
    auto* b = widget("account-button");
    return b ? std::string(b->get_accessible()->get_name()) : std::string();
  }
  void click(const std::string& name) {
    Gtk::Widget* w = widget(name);
    ASSERT_NE(w, nullptr) << name;
    gtktest::settle();
    int x = 0, y = 0;
    gtktest::widget_origin(*w, x, y);
    const auto a = w->get_allocation();
    gtktest::xdotool({"mousemove", "--sync", "1", "1"});
    gtktest::xdotool({"mousemove", "--sync", std::to_string(x + a.get_width() / 2), std::to_string(y + a.get_height() / 2)});
    gtktest::xdotool({"click", "1"});
    gtktest::settle();
  }
};

TEST_F(AccountTab, SignInShowsTheUserAndEnterInTheConfirmationSignsOut) {
  EXPECT_EQ(buttonLabel(), "Login");
  EXPECT_EQ(findNamed(*page, "account-user"), nullptr);
  click("account-button");
  ASSERT_NE(widget("login-dialog"), nullptr);
  dynamic_cast<Gtk::Entry*>(widget("login-username"))->set_text("ann");
  dynamic_cast<Gtk::Entry*>(widget("login-password"))->set_text("pw");
  click("login-button");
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

  click("account-button");
  ASSERT_NE(widget("dialog-button-Logout"), nullptr);
  gtktest::xdotool({"windowfocus", "--sync", std::to_string(GDK_WINDOW_XID(win.get_window()->gobj()))});
  gtktest::xdotool({"key", "Return"});
  ASSERT_TRUE(gtktest::pump_until([&] { return buttonLabel() == "Login"; }));
  EXPECT_FALSE(routes.tokenValid(token)) << "the server was told";
  EXPECT_EQ(core->local.count("access_token"), 0u);
  EXPECT_EQ(findNamed(*page, "account-user"), nullptr);
}

}  // namespace

// Single sign-on in the login dialog under Xvfb: the providers the stand-in
// API server offers, each press cancelling then starting in the core, the
// core's state polled once a second, the authorization address handed once
// to the desktop's https handler (a private one registered here that writes
// the address to a file), "Copy to clipboard" filling the X clipboard, the
// finished login closing the dialog, closing cancelling in the core.
#include <gtest/gtest.h>

#include <gtkmm.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <fstream>
#include <optional>
#include <string>

#include "../app_views/gtk_fixture.h"
#include "account_api_routes.h"
#include "account_fixture.h"
#include "view_fixture.h"
#include "models/common/scheduler.h"
#include "widgets/login.h"
#include "host/services.h"
#include "test_api_server.h"
#include "test_support.h"

// Last: Xlib's macros clash with the headers above.
#include <gdk/gdkx.h>

namespace {

using namespace account_test;
using Json = nlohmann::json;

// The private https handler, in place before GIO reads the desktop's
// handlers (before main).
struct HttpsHandler {
  testsupport::TempDir dir{"norvalis-sso"};
  std::filesystem::path urls = dir / "urls.txt";
  HttpsHandler() {
    std::filesystem::create_directories(dir / "data/applications");
    std::filesystem::create_directories(dir / "config");
    const auto script = dir / "handler.sh";
    testsupport::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + urls.string() + "'\n");
    chmod(script.c_str(), 0755);
    testsupport::write_file(dir / "data/applications/nv-test-https.desktop",
                            "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + script.string() +
                                " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n");
    testsupport::write_file(dir / "config/mimeapps.list",
                            "[Default Applications]\nx-scheme-handler/https=nv-test-https.desktop\n"
                            "x-scheme-handler/http=nv-test-https.desktop\n");
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  }
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    std::ifstream in(urls);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};
HttpsHandler& handler() {
  static HttpsHandler h;
  return h;
}
[[maybe_unused]] const auto& kHandler = handler();

std::string authState(const std::string& state, const std::string& failed, const std::optional<std::string>& url,
                      const Json& body = nullptr) {
  return Json{{"state_msg", state}, {"failed_msg", failed}, {"url", url ? Json(*url) : Json()}, {"auth_body", body}}.dump();
}

struct SsoWindow : ::testing::Test {
  testsupport::TestApiServer api;
  testsupport::AccountApiRoutes routes{api};
  AccountCore core;
  std::unique_ptr<app::http::HttpService> http = app::http::makeHttpService(core, app::glib_scheduler());
  CountingDependents others;
  std::unique_ptr<app::models::UserModel> user;
  app::ManualScheduler sched;
  Gtk::Window window;
  Gtk::Overlay overlay;
  Gtk::DrawingArea page;
  std::unique_ptr<app::desktop::OverlayDialogManager> dm;
  std::unique_ptr<app::desktop::LoginDialogs> login;

  void SetUp() override {
    ASSERT_EQ(api.error(), "");
    std::filesystem::remove(handler().urls);
    core.answers.mainGetApiServer = api.url();
    core.answers.mainGetProxyStatus = false;
    core.answers.mainAccountAuth = app::Result<void>();
    core.answers.mainAccountAuthCancel = app::Result<void>();
    routes.setLoginOptions({"oidc/azure", "oidc/github"});
    // The core's lookup fills "{...}" with what the braces hold.
    app::desktop::setDialogTranslator([](const std::string& key) {
      const auto open = key.find('{');
      const auto close = key.find('}');
      if (open == std::string::npos || close == std::string::npos || close < open) return key;
      return key.substr(0, open) + key.substr(open + 1, close - open - 1) + key.substr(close + 1);
    });
    user = std::make_unique<app::models::UserModel>(core, *http, others, app::glib_scheduler(), nullptr);
    overlay.add(page);
    window.add(overlay);
    gtktest::show_at(window, 0, 0, 800, 700);
    dm = std::make_unique<app::desktop::OverlayDialogManager>(overlay);
    login = std::make_unique<app::desktop::LoginDialogs>(app::desktop::LoginDeps{
        *user, core, *dm, sched, [](const std::string& url) {
          std::string err;
          if (!host::launch_url(url, &err)) ADD_FAILURE() << "could not open " << url << ": " << err;
        }});
  }
  void TearDown() override { app::desktop::setDialogTranslator({}); }

  bool pump(const std::function<bool()>& done) {
    return gtktest::pump_until([&] {
      sched.run_pending();
      return done();
    });
  }
  Gtk::Widget* widget(const std::string& name) {
    Gtk::Widget* w = nullptr;
    pump([&] { return (w = findNamed(overlay, name)) != nullptr && w->get_allocated_width() > 1; });
    return w;
  }
  std::vector<std::string> authCalls() {
    std::vector<std::string> out;
    for (const auto& c : core.calls) {
      if (c.method == "mainAccountAuthCancel") out.push_back("cancel");
      if (c.method == "mainAccountAuth") out.push_back("auth " + c.args[0].text());
    }
    return out;
  }
  // One poll of the core's state: a second of the test's clock.
  void tick() {
    sched.advance(app::Millis(1000));
    gtktest::settle();
  }
};

TEST_F(SsoWindow, ProvidersStartInTheCoreAndTheAddressOpensOnce) {
  core.answers.mainAccountAuthResult = authState("Requesting account auth", "", std::nullopt);
  auto result = login->loginDialog();
  Gtk::Widget* azure = widget("login-provider-azure");
  ASSERT_NE(azure, nullptr);
  EXPECT_EQ(azure->get_accessible()->get_name(), "Continue with Microsoft");
  EXPECT_EQ(widget("login-provider-github")->get_accessible()->get_name(), "Continue with GitHub");

  gtktest::click(widget("login-provider-azure"));
  ASSERT_TRUE(pump([&] { return authCalls() == std::vector<std::string>{"cancel", "auth azure"}; }));
  const std::string url = "https://idp.example/authorize?state=1";
  core.answers.mainAccountAuthResult = authState("Requesting account auth", "", url);
  tick();
  ASSERT_TRUE(pump([&] { return handler().opened().size() == 1; })) << "handed to the desktop's handler";
  EXPECT_EQ(handler().opened()[0], url);
  core.answers.mainAccountAuthResult = authState("Requesting account auth", "", std::string("https://idp.example/other"));
  tick();
  tick();
  ASSERT_NE(widget("login-provider-url"), nullptr);
  EXPECT_EQ(dynamic_cast<Gtk::Label*>(widget("login-provider-url"))->get_text(), url) << "the first address stays";
  EXPECT_EQ(handler().opened().size(), 1u) << "opened once";

  gtktest::click(widget("login-provider-copy"));
  // Another X client reads it; this process answers it from its loop.
  std::atomic<bool> read{false};
  testsupport::ProcessResult pasted;
  std::thread reader([&] {
    pasted = testsupport::run_process({"/usr/bin/xclip", "-o", "-selection", "clipboard"});
    read = true;
  });
  const bool got = pump([&] { return read.load(); });
  reader.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(pasted.out, url) << "an X client reads it from the clipboard";

  // another provider: the core cancels, then starts it
  core.answers.mainAccountAuthResult = authState("Requesting account auth", "", std::nullopt);
  gtktest::click(widget("login-provider-github"));
  ASSERT_TRUE(pump([&] {
    return authCalls() == std::vector<std::string>{"cancel", "auth azure", "cancel", "auth github"};
  }));
  EXPECT_EQ(findNamed(overlay, "login-provider-url"), nullptr) << "the first view is idle again";

  // the core signed in: the dialog closes signed in
  core.answers.mainAccountAuthResult = authState(
      "", "", std::nullopt,
      {{"type", "access_token"}, {"access_token", "t"}, {"user", {{"name", "ann"}, {"display_name", "Ann"}}}});
  tick();
  ASSERT_TRUE(pump([&] { return result.done(); }));
  EXPECT_EQ(**result.result(), std::optional<bool>(true));
  EXPECT_EQ(user->userName.get(), "ann");
}

TEST_F(SsoWindow, OtherAddressesStayInTheBoxAndClosingCancelsInTheCore) {
  core.answers.mainAccountAuthResult = authState("Requesting account auth", "", std::string("file:///etc/passwd"));
  auto result = login->loginDialog();
  gtktest::click(widget("login-provider-github"));
  ASSERT_TRUE(pump([&] { return findNamed(overlay, "login-provider-url") != nullptr; }));
  EXPECT_EQ(dynamic_cast<Gtk::Label*>(widget("login-provider-url"))->get_text(), "file:///etc/passwd");
  gtktest::settle();
  EXPECT_TRUE(handler().opened().empty()) << "only web addresses are launched";

  const auto before = authCalls().size();
  gtktest::xdotool({"windowfocus", "--sync", std::to_string(GDK_WINDOW_XID(window.get_window()->gobj()))});
  gtktest::xdotool({"key", "Escape"});
  ASSERT_TRUE(pump([&] { return result.done(); }));
  EXPECT_EQ(**result.result(), std::optional<bool>(false));
  ASSERT_TRUE(pump([&] { return authCalls().size() == before + 2; })) << "cancelled before and after the queue";
  // a state arriving later changes nothing
  core.answers.mainAccountAuthResult = authState("", "", std::nullopt, {{"type", "access_token"}, {"access_token", "t"}});
  tick();
  EXPECT_FALSE(user->isLogin());
}

TEST_F(SsoWindow, AFailureShowsUnderTheButtonAndEnablesThemAgain) {
  core.answers.mainAccountAuthResult = authState("", "Account auth failed", std::nullopt);
  auto result = login->loginDialog();
  gtktest::click(widget("login-provider-azure"));
  ASSERT_TRUE(pump([&] {
    auto* l = dynamic_cast<Gtk::Label*>(findNamed(overlay, "login-provider-failed"));
    return l && l->get_text() == "Account auth failed";
  }));
  const auto calls = authCalls().size();
  tick();
  tick();
  EXPECT_EQ(authCalls().size(), calls);
  gtktest::click(widget("login-provider-github"));  // enabled again
  ASSERT_TRUE(pump([&] { return authCalls().size() == calls + 2; }));
  dm->dismissAll();
  ASSERT_TRUE(pump([&] { return result.done(); }));
}

TEST_F(SsoWindow, AProviderShowsTheLogoTheServerSends) {
  const std::string svg =
      "<svg xmlns='http://www.w3.org/2000/svg' width='64' height='32'><rect width='64' height='32' fill='red'/></svg>";
  routes.setLoginOptions({"oidc/github", "common-oidc/" + Json::array({{{"name", "corp"}, {"icon", svg}},
                                                                        {{"name", "plain"}, {"icon", "not an svg"}}})
                                                                .dump()});
  auto result = login->loginDialog();
  Gtk::Widget* corp = widget("login-provider-corp");
  ASSERT_NE(corp, nullptr);
  auto* logo = dynamic_cast<Gtk::Image*>(findNamed(*corp, "vq-button-image"));
  ASSERT_NE(logo, nullptr) << "the server's SVG is drawn on the button";
  ASSERT_TRUE(logo->get_pixbuf());
  EXPECT_EQ(logo->get_pixbuf()->get_width(), 20) << "scaled to fit 20 pixels, keeping its shape";
  EXPECT_EQ(logo->get_pixbuf()->get_height(), 10);
  Gtk::Widget* plain = widget("login-provider-plain");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(findNamed(*plain, "vq-button-image"), nullptr)
      << "an unreadable logo leaves the generic glyph";
  EXPECT_EQ(findNamed(overlay, "login-provider-github"), nullptr) << "the common list alone decides";
  dm->dismissAll();
  ASSERT_TRUE(pump([&] { return result.done(); }));
}

}  // namespace

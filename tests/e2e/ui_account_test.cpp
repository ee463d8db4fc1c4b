// Signing in from the settings window on the real norvalis program against
// the stand-in API server, read through the accessibility bus: the Account
// tab's "Login" opens the login dialog, a wrong password shows the server's
// text, the right one turns the button into "Logout (Ann (@ann))", and Enter
// in the sign-out confirmation signs out on the server too.
#include "account_window.h"

namespace {

using e2etest::run_x_tool;

class UiAccount : public e2etest::AccountWindowTest {
 protected:
  void SetUp() override {
    AccountWindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    startProgram();
    open_settings();
    press("push button", "Account");
  }
};

TEST_F(UiAccount, SignInAndOutFromTheAccountTab) {
  press("push button", "Login");
  ASSERT_TRUE(waitShown("E-mail")) << failure_context();
  type("E-mail", "ann");
  type("Password", "nope");
  run_x_tool(ui_.display(), {"xdotool", "key", "Return"});  // Enter signs in
  ASSERT_TRUE(waitShown("Wrong e-mail address or password.")) << failure_context();

  type("Password", "pw");
  run_x_tool(ui_.display(), {"xdotool", "key", "Return"});
  ASSERT_TRUE(waitShown("Logout (Ann (@ann))")) << failure_context();
  // The dialog closes once the sign-in is through (its window may leave the
  // accessibility tree a moment after the account row changes).
  EXPECT_TRUE(testsupport::wait_until([&] { return !shown_field("E-mail").has_value(); }, std::chrono::seconds(30),
                                      std::chrono::milliseconds(100)))
      << "the dialog closed";
  ASSERT_EQ(api_.requests("POST", "/api/login").size(), 2u);

  press("push button", "Logout (Ann (@ann))");
  ASSERT_TRUE(waitShown("Logout")) << "the confirmation's button:\n" << failure_context();
  run_x_tool(ui_.display(), {"xdotool", "key", "Return"});
  ASSERT_TRUE(waitShown("Login")) << failure_context();
  EXPECT_TRUE(api_.wait_for("POST", "/api/logout", 1)) << "the server was told";
}

// The login dialog with two single sign-on providers and the second-factor
// set-up in the window at its default size: every control of them can be
// clicked, that is, lies inside the window, or is brought there by the
// wheel over the dialog (whose content scrolls between its header and its
// footer), which leaves the footer's buttons inside.
TEST_F(UiAccount, TheDialogsControlsAreReachableInTheDefaultWindow) {
  routes_.setLoginOptions({"oidc/azure", "oidc/github"});
  std::optional<e2etest::AccessibleNode> frame;
  for (const auto& n : window())
    if (n.role == "frame" && n.width > 0) frame = n;
  ASSERT_TRUE(frame) << failure_context();
  const auto inside = [&](const e2etest::AccessibleNode& n) {
    return n.x >= frame->x && n.y >= frame->y && n.x + n.width <= frame->x + frame->width &&
           n.y + n.height <= frame->y + frame->height;
  };
  const auto node = [&](const std::string& role, const std::string& name) {
    std::optional<e2etest::AccessibleNode> found;
    for (const auto& n : window())
      if (n.role == role && n.name == name && n.showing && n.width > 0) found = n;
    return found;
  };
  const auto where = [](const std::optional<e2etest::AccessibleNode>& n) {
    if (!n) return std::string("not shown");
    return std::to_string(n->width) + "x" + std::to_string(n->height) + "+" + std::to_string(n->x) + "+" +
           std::to_string(n->y);
  };
  // Wheels over the dialog's middle (over the page's right margin, where no
  // field takes the wheel, for a control of the page) until the control is
  // inside the window.
  const auto reach = [&](const std::string& role, const std::string& name, bool onPage = false) {
    const int wheel_x = onPage ? frame->x + frame->width - 24 : frame->x + frame->width / 2;
    const bool reached = testsupport::wait_until(
        [&] {
          const auto n = node(role, name);
          if (n && inside(*n)) return true;
          run_x_tool(ui_.display(), {"xdotool", "mousemove", std::to_string(wheel_x),
                                     std::to_string(frame->y + frame->height / 2), "click", "--repeat", "2", "5"});
          return false;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(300));
    EXPECT_TRUE(reached) << role << " '" << name << "' at " << where(node(role, name)) << " in the window at "
                         << where(frame) << ":\n"
                         << failure_context();
  };

  press("push button", "Login");
  // The providers' buttons may be below the fold of the dialog's content.
  ASSERT_TRUE(waitShown("E-mail")) << failure_context();
  for (const char* name : {"Continue with Microsoft", "Continue with GitHub"}) reach("push button", name);
  reach("text", "E-mail");
  reach("push button", "Login");
  run_x_tool(ui_.display(), {"xdotool", "key", "Escape"});
  ASSERT_TRUE(testsupport::wait_until([&] { return !shown("E-mail"); }, std::chrono::seconds(30),
                                      std::chrono::milliseconds(100)))
      << failure_context();

  press("push button", "Security");
  reach("check box", "Enable two-factor authentication", true);
  press("check box", "Enable two-factor authentication");
  ASSERT_TRUE(waitShown("Verification code")) << failure_context();
  for (const char* name : {"Cancel", "OK"}) reach("push button", name);
  reach("text", "Verification code");
}

}  // namespace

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

}  // namespace

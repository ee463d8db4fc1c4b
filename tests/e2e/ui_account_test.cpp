// Signing in from the settings window on the real norvalis program against
// the stand-in API server, read through the accessibility bus: the Account
// tab's "Login" opens the login dialog, a wrong password shows the server's
// text, the right one turns the button into "Logout (Ann (@ann))", and Enter
// in the sign-out confirmation signs out on the server too. A server slow to
// answer is named while the dialog waits for it, and its silence is said in
// words.
#include "account_window.h"

namespace {

using e2etest::run_x_tool;
using namespace std::chrono_literals;

class UiAccount : public e2etest::AccountWindowTest {
 protected:
  void SetUp() override {
    AccountWindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    startProgram();
    open_settings();
    click(shown_node("push button", "Account"));
  }
};

TEST_F(UiAccount, SignInAndOutFromTheAccountTab) {
  click(shown_node("push button", "Login"));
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

  click(shown_node("push button", "Logout (Ann (@ann))"));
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
          click(wheel_x, frame->y + frame->height / 2, {.button = 5, .times = 2});
          return false;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(300));
    EXPECT_TRUE(reached) << role << " '" << name << "' at " << where(node(role, name)) << " in the window at "
                         << where(frame) << ":\n"
                         << failure_context();
  };

  click(shown_node("push button", "Login"));
  // The providers' buttons may be below the fold of the dialog's content.
  ASSERT_TRUE(waitShown("E-mail")) << failure_context();
  for (const char* name : {"Continue with Microsoft", "Continue with GitHub"}) reach("push button", name);
  reach("text", "E-mail");
  reach("push button", "Login");
  run_x_tool(ui_.display(), {"xdotool", "key", "Escape"});
  ASSERT_TRUE(testsupport::wait_until([&] { return !shown("E-mail"); }, std::chrono::seconds(30),
                                      std::chrono::milliseconds(100)))
      << failure_context();

  click(shown_node("push button", "Security"));
  reach("check box", "Enable two-factor authentication", true);
  click(shown_node("check box", "Enable two-factor authentication"));
  ASSERT_TRUE(waitShown("Verification code")) << failure_context();
  for (const char* name : {"Cancel", "OK"}) reach("push button", name);
  reach("text", "Verification code");
}

// The shown node of that role and name, if any.
std::optional<e2etest::AccessibleNode> shownNode(const std::vector<e2etest::AccessibleNode>& nodes,
                                                 const std::string& role, const std::string& name) {
  for (const auto& n : nodes)
    if (n.role == role && n.name == name && n.showing && n.width > 0) return n;
  return std::nullopt;
}

std::string focusedIn(const std::vector<e2etest::AccessibleNode>& nodes) {
  for (const auto& n : nodes)
    if (n.focused) return n.role + " '" + n.name + "'";
  return "nothing";
}

// The login's answer held longer than the window waits for it (30 s): while
// the server holds it the dialog names where the sign-in goes, in a text and
// on its bar; then it says in words that the server did not answer, with the
// address and the library's own text below; the long texts wrap inside the
// dialog, which keeps its width, and the keyboard stays in the password field.
TEST_F(UiAccount, ASlowServerIsNamedWhileTheLoginWaitsAndItsSilenceIsSaidInWords) {
  api_.push("POST", "/api/login", {.status = 200, .body = "{}", .delay = 45s});
  click(shown_node("push button", "Login"));
  ASSERT_TRUE(waitShown("E-mail")) << failure_context();
  const auto dialog = shownNode(window(), "dialog", "Login");
  ASSERT_TRUE(dialog) << failure_context();
  type("E-mail", "ann");
  type("Password", "pw");
  run_x_tool(ui_.display(), {"xdotool", "key", "Return"});

  const std::string waiting = "Signing in to " + api_.url() + " ...";
  ASSERT_TRUE(waitShown(waiting, 25s)) << failure_context();
  ASSERT_TRUE(api_.wait_for("POST", "/api/login", 1));
  EXPECT_TRUE(shownNode(window(), "progress bar", waiting)) << "the bar is named:\n" << failure_context();
  EXPECT_EQ(focusedIn(window()), "password text 'Password'");

  const std::string said = "The API server did not answer in time. Please try again later, or check the server address.";
  ASSERT_TRUE(waitShown(said, 90s)) << failure_context();
  const auto nodes = window();
  bool detail = false, unknown = false;
  for (const auto& n : nodes) {
    if (n.role != "label" || !n.showing) continue;
    detail = detail || n.name.rfind(api_.url() + ": ", 0) == 0;
    unknown = unknown || n.name.find("Unknown Error") != std::string::npos;
  }
  EXPECT_TRUE(detail) << "the address and the library's text below:\n" << e2etest::describe(nodes);
  EXPECT_FALSE(unknown) << e2etest::describe(nodes);
  const auto after = shownNode(nodes, "dialog", "Login");
  ASSERT_TRUE(after) << e2etest::describe(nodes);
  EXPECT_EQ(after->width, dialog->width) << "the texts wrap inside the dialog";
  EXPECT_FALSE(shown(waiting)) << "no longer waiting";
  EXPECT_EQ(focusedIn(nodes), "password text 'Password'");
}

// A single sign-on whose provider address the server is slow to give: the
// provider's view names the server it waits for, in view, and the pressed
// button keeps the keyboard while the dialog's texts change; the server's
// silence is then said in words.
TEST_F(UiAccount, ASingleSignOnSaysWhereItWaitsAndKeepsTheFocus) {
  routes_.setLoginOptions({"oidc/github"});
  api_.set("POST", "/api/oidc/auth", {.status = 200, .body = R"({"error":"closed"})", .delay = 120s});
  click(shown_node("push button", "Login"));
  ASSERT_TRUE(waitShown("Continue with GitHub")) << failure_context();
  // The dialog's content scrolls in the default window: the wheel over it
  // brings the button inside.
  const auto inDialog = [&]() -> std::optional<e2etest::AccessibleNode> {
    const auto nodes = window();
    const auto d = shownNode(nodes, "dialog", "Login");
    const auto b = shownNode(nodes, "push button", "Continue with GitHub");
    if (d && b && b->y >= d->y && b->y + b->height <= d->y + d->height) return b;
    if (d)
      click(d->centre_x(), d->centre_y(), {.button = 5, .times = 2});
    return std::nullopt;
  };
  std::optional<e2etest::AccessibleNode> github;
  ASSERT_TRUE(testsupport::wait_until([&] { return (github = inDialog()).has_value(); }, 20s, 300ms))
      << failure_context();
  click(*github);
  // The text under the button, inside the dialog's view.
  const std::string waiting = "Signing in to " + api_.url() + " ...";
  const auto textInView = [&] {
    const auto nodes = window();
    const auto d = shownNode(nodes, "dialog", "Login");
    const auto t = shownNode(nodes, "label", waiting);
    return d && t && t->y >= d->y && t->y + t->height <= d->y + d->height;
  };
  const auto where = [&] {
    std::string out;
    for (const auto& n : window())
      if ((n.role == "dialog" && n.name == "Login") || n.name == waiting)
        out += n.role + " at " + std::to_string(n.x) + "," + std::to_string(n.y) + " " + std::to_string(n.width) + "x" +
               std::to_string(n.height) + (n.showing ? " showing\n" : "\n");
    return out;
  };
  ASSERT_TRUE(testsupport::wait_until(textInView, 25s, 100ms)) << where() << failure_context();
  ASSERT_TRUE(api_.wait_for("POST", "/api/oidc/auth", 1));
  const std::string button = "push button 'Continue with GitHub'";
  EXPECT_TRUE(testsupport::wait_until([&] { return focusedIn(window()) == button; }, 10s, 100ms))
      << focusedIn(window());
  EXPECT_TRUE(textInView()) << where();
  EXPECT_EQ(focusedIn(window()), button);

  // The core gives up on the silent server after its time-out (30 s): said
  // in words under the button, with the address and the core's text below.
  const std::string said = "The API server did not answer in time. Please try again later, or check the server address.";
  ASSERT_TRUE(waitShown(said, 90s)) << failure_context();
  bool detail = false;
  for (const auto& n : window()) detail = detail || (n.showing && n.name.rfind(api_.url() + ": ", 0) == 0);
  EXPECT_TRUE(detail) << "the address and the core's text below:\n" << failure_context();
}

}  // namespace

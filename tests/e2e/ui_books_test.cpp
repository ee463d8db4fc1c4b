// The address book and the announcements on the real norvalis program
// across a restart, against the stand-in API server: signed in from the
// Account tab (signed out, the address book offers only its Login), the
// home page's address book lists the server's book; the
// next start shows the cached book while the server is still answering
// nothing, and the server's new peer once it answers. A closed announcement
// stays closed after the restart.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "account_window.h"
#include "book_api_routes.h"

namespace {

using namespace std::chrono_literals;

class UiBooks : public e2etest::AccountWindowTest {
 protected:
  void SetUp() override {
    AccountWindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    books_.setTokenCheck([this](const std::string& token) { return routes_.tokenValid(token); });
    books_.addTag(testsupport::BookApiRoutes::kPersonalGuid, "work", 0xFF4CAF50);
    books_.addPeer(testsupport::BookApiRoutes::kPersonalGuid,
                   {{"id", "123456789"}, {"alias", "Office PC"}, {"tags", {"work"}}});
    api_.set("GET", "/api/v1/announcements",
             {200, nlohmann::json{{"announcements",
                                   {{{"id", 1}, {"title", "Maintenance tonight"}},
                                    {{"id", 2}, {"title", "New relay in Oslo"}}}}}
                       .dump()});
  }
  void TearDown() override { books_.releaseReplies(); }

  testsupport::BookApiRoutes books_{api_, ""};
};

TEST_F(UiBooks, CachedBooksShowAtTheNextStartBeforeTheSlowServerAnswers) {
  startProgram();
  ASSERT_TRUE(waitShown("Maintenance tonight")) << failure_context();
  ASSERT_TRUE(waitShown("New relay in Oslo")) << failure_context();
  // The card's own close button: on the title's row, right of it (the
  // window has a "Close" of its own).
  const auto title = shown("Maintenance tonight");
  ASSERT_TRUE(title);
  std::optional<e2etest::AccessibleNode> close;
  for (const auto& n : window())
    if (n.role == "push button" && n.name == "Close" && n.showing && n.width > 0 && n.x > title->x &&
        std::abs(n.centre_y() - title->centre_y()) < 24)
      close = n;
  ASSERT_TRUE(close) << failure_context();
  click(*close);
  ASSERT_TRUE(testsupport::wait_until([&] { return !shown("Maintenance tonight"); }, 30s, 100ms))
      << failure_context();

  // Signed out, the home page's address book offers only its Login, which
  // opens the window's login dialog.
  press("", "Address book");
  press("push button", "Login");
  ASSERT_TRUE(waitShown("E-mail")) << failure_context();
  e2etest::run_x_tool(ui_.display(), {"xdotool", "key", "Escape"});
  ASSERT_TRUE(testsupport::wait_until([&] { return !shown_field("E-mail"); }, 30s, 100ms)) << failure_context();

  signIn();
  press("page tab", "Home");
  press("", "Address book");
  ASSERT_TRUE(waitShown("Office PC (123456789)")) << failure_context();

  // The server has a new peer, and is slow: nothing it is asked is answered yet.
  books_.addPeer(testsupport::BookApiRoutes::kPersonalGuid, {{"id", "987654321"}, {"alias", "Lab box"}});
  books_.holdReplies();
  stopProgram();
  startProgram();
  // The address book is the tab shown last.
  ASSERT_TRUE(waitShown("Office PC (123456789)", 60s)) << "the cached book:\n" << failure_context();
  EXPECT_FALSE(shown("Lab box (987654321)")) << "the server answered nothing yet";

  books_.releaseReplies();
  ASSERT_TRUE(waitShown("Lab box (987654321)", 60s)) << "the server's book:\n" << failure_context();
  EXPECT_TRUE(shown("Office PC (123456789)"));
  // The announcements came again: the closed one stays closed.
  ASSERT_TRUE(waitShown("New relay in Oslo")) << failure_context();
  EXPECT_FALSE(shown("Maintenance tonight"));
}

}  // namespace

// The address book and the announcements on the real norvalis program
// across a restart, against the stand-in API server: signed in from the
// Account tab (signed out, the address book offers only its Login), the
// home page's address book lists the server's book; the
// next start shows the cached book while the server is still answering
// nothing, and the server's new peer once it answers. A closed announcement
// stays closed after the restart. A password remembered in a session with
// a real host reaches the personal book as the peer's hash.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "account_window.h"
#include "atspi_tree.h"
#include "book_api_routes.h"
#include "keyboard_walk.h"
#include "real_host.h"
#include "test_rendezvous_server.h"

namespace {

using namespace std::chrono_literals;

class UiBooks : public e2etest::AccountWindowTest {
 protected:
  void SetUp() override {
    AccountWindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fillWorkBook(books_);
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
  click(shown_node("", "Address book"));
  click(shown_node("push button", "Login"));
  ASSERT_TRUE(waitShown("E-mail")) << failure_context();
  e2etest::run_x_tool(ui_.display(), {"xdotool", "key", "Escape"});
  ASSERT_TRUE(testsupport::wait_until([&] { return !shown_field("E-mail"); }, 30s, 100ms)) << failure_context();

  signIn();
  click(shown_node("page tab", "Home"));
  click(shown_node("", "Address book"));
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

// A password typed into a session and remembered reaches the personal
// address book as the peer's hash, while the book does not follow the recent
// sessions: signed in, with the host in "My address book", the UI connects
// to a real host by its ID through the test rendezvous server, and the
// password dialog's "Remember password" is ticked.
class UiBookHash : public UiBooks {
 protected:
  void SetUp() override {
    UiBooks::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(host_.x_ok());
    auto st = host_.start(kPassword, {{"key", srv_.key()}, {"custom-rendezvous-server", srv_.address()}});
    ASSERT_TRUE(st) << st.error();
    // The program under test runs a host server of its own on this machine,
    // which comes to the same generated ID: the host moves to an ID of its own.
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          const auto done = host_.command({"--set-id", kHostId});
          return done.out == "Done!\n";
        },
        60s, 500ms));
    // The command registers the ID and goes; the host server then registers
    // under it itself (over UDP).
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          const auto reg = srv_.registration(kHostId);
          return reg && reg->udp;
        },
        60s, 200ms));
  }
  static constexpr const char* kHostId = "book-host";
  static constexpr const char* kPassword = "bookhashpass7";
  e2etest::RealHost host_{"800x600x24"};
  testsupport::TestRendezvousServer srv_;
};

TEST_F(UiBookHash, ARememberedPasswordIsStoredInThePersonalBook) {
  const std::string id = kHostId;
  books_.addPeer(testsupport::BookApiRoutes::kPersonalGuid, {{"id", id}, {"alias", "Host"}});

  auto env = bus_.program_env();
  env["SSL_CERT_FILE"] = (ui_.home() / "api-cert.pem").string();
  app_.clear();
  auto st = ui_.start_main_window(
      {{"api-server", api_.url()}, {"custom-rendezvous-server", srv_.address()}, {"key", srv_.key()}}, env);
  ASSERT_TRUE(st) << st.error();
  ASSERT_TRUE(testsupport::wait_until([&] { return !window().empty(); }, 60s, 200ms)) << ui_.logs();
  signIn();
  click(shown_node("page tab", "Home"));
  click(shown_node("", "Address book"));
  ASSERT_TRUE(waitShown("Host (" + id + ")")) << failure_context();

  // The ID field of the connect panel, then Enter.
  std::optional<e2etest::AccessibleNode> field;
  for (const auto& n : window())
    if (!field && n.role == "text" && n.showing && n.width > 0) field = n;
  ASSERT_TRUE(field) << failure_context();
  click(*field);
  e2etest::run_x_tool(ui_.display(), {"xdotool", "type", "--delay", "30", id});
  e2etest::run_x_tool(ui_.display(), {"xdotool", "key", "Return"});
  // The session window's password dialog takes the keyboard once the window
  // has the focus (no window manager hands it over). Keys typed on a loaded
  // machine before the field has it can still be lost: a wrong password is
  // answered with "Wrong password", whose Retry (Enter) asks again.
  const auto password_field_focused = [&] {
    return testsupport::wait_until(
        [&] {
          const std::string w =
              e2etest::run_x_tool(ui_.display(), {"xdotool", "search", "--onlyvisible", "--name", id}).out;
          if (!w.empty())
            e2etest::run_x_tool(ui_.display(), {"xdotool", "windowfocus", "--sync", w.substr(0, w.find('\n'))});
          const auto nodes = bus_.tree();
          const e2etest::AccessibleNode* f = e2etest::focused_node(nodes);
          return f && f->role == "password text";
        },
        60s, 200ms);
  };
  bool sent = false;
  for (int attempt = 0; attempt < 3 && !sent; ++attempt) {
    ASSERT_TRUE(password_field_focused()) << failure_context();
    e2etest::run_x_tool(ui_.display(), {"xdotool", "type", "--delay", "30", kPassword});
    // The field, its "Show password", "Remember password", then Cancel and OK.
    const auto focus_on = [&](const std::string& name) {
      std::string now;
      const bool on = testsupport::wait_until(
          [&] {
            const auto nodes = bus_.tree();
            const e2etest::AccessibleNode* f = e2etest::focused_node(nodes);
            now = f ? f->role + " '" + f->name + "'" : "none";
            return f && f->name == name;
          },
          30s, 100ms);
      EXPECT_TRUE(on) << "the focus is on " << now << ", not on '" << name << "'";
      return on;
    };
    e2etest::run_x_tool(ui_.display(), {"xdotool", "key", "Tab"});
    ASSERT_TRUE(focus_on("Show password")) << failure_context();
    e2etest::run_x_tool(ui_.display(), {"xdotool", "key", "Tab"});
    ASSERT_TRUE(focus_on("Remember password")) << failure_context();
    e2etest::run_x_tool(ui_.display(), {"xdotool", "key", "space"});
    e2etest::run_x_tool(ui_.display(), {"xdotool", "key", "Tab", "Tab"});
    ASSERT_TRUE(focus_on("OK")) << failure_context();
    e2etest::run_x_tool(ui_.display(), {"xdotool", "key", "Return"});
    const std::string update = "/api/ab/peer/update/" + std::string(testsupport::BookApiRoutes::kPersonalGuid);
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return (sent = !api_.requests("PUT", update).empty()) || shown("Wrong password"); }, 60s, 200ms))
        << failure_context();
    if (!sent) e2etest::run_x_tool(ui_.display(), {"xdotool", "key", "Return"});
  }
  ASSERT_TRUE(sent) << failure_context();
  const auto puts = api_.requests("PUT", "/api/ab/peer/update/" + std::string(testsupport::BookApiRoutes::kPersonalGuid));
  const auto body = nlohmann::json::parse(puts[0].body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << puts[0].body;
  EXPECT_EQ(body.value("id", ""), id) << puts[0].body;
  EXPECT_FALSE(body.value("hash", "").empty()) << puts[0].body;
  EXPECT_EQ(body.size(), 2u) << "the id and the hash only: " << puts[0].body;
  std::string stored;
  for (const auto& p : books_.peers(testsupport::BookApiRoutes::kPersonalGuid))
    if (p.value("id", "") == id) stored = p.value("hash", "");
  EXPECT_EQ(stored, body.value("hash", "")) << "the server's book keeps it";
}

}  // namespace

// What a session shows its windows: message boxes with their retry offer,
// login-error prompts, connection-error reports, and decoded pictures.
#include <gtest/gtest.h>

#include <cerrno>

#include <boost/asio/io_context.hpp>

#include "client/core/client_context.h"
#include "client/core/connection_error.h"
#include "client/io_loop/session_runner.h"
#include "client_fixture.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"

namespace au = vexo_common::async_util;
using client::Session;
using enum client::Direct;

namespace {

class SessionUiTest : public clienttest::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    session.emplace(Session::add(client::make_client_context(), {"10.0.0.5:21118", client::DEFAULT_CONN, "", false, {}, {}, ""}));
    session->ui_handler().add_window({1}, window.handler());
  }
  void set_link(client::Direct direct, bool received) {
    auto& lc = session->login_context();
    std::unique_lock lk(lc->lock);
    lc->value.direct = direct;
    lc->value.received = received;
  }
  std::optional<Session> session;
  clienttest::Window window;
};

}  // namespace

TEST_F(SessionUiTest, RetryIsOfferedOnlyForConnectionErrorsWorthRetrying) {
  struct Case {
    client::Direct direct;
    bool received;
    const char* title;
    const char* text;
    const char* retry;
  };
  const Case cases[] = {
      {Yes, false, "Connection Error", "Connection reset by peer (os error 104)", "true"},
      {Yes, true, "Connection Error", "os error 104, Failed", ""},
      {Unknown, false, "Connection Error", "Failed to connect: Please try later", ""},
      {Unknown, false, "Connection Error", "ID does not exist", ""},
      {Unknown, false, "Connection Error", "Timeout", "true"},
      {Unknown, false, "Connection Error", "Secure handshake failed", ""},
      {Unknown, false, "Connection Error", "peer is Offline", ""},
      {Unknown, false, "Error", "Timeout", ""},
      // A name the resolver does not know, for good or for now: tried again
      // it fails the same way.
      {Unknown, false, "Connection Error",
       "Cannot find the host \"nv-typo.invalid\": check the name and the network (Host not found (authoritative))",
       ""},
      {Unknown, false, "Connection Error",
       "Cannot find the host \"nv-typo.invalid\": check the name and the network (Host not found "
       "(non-authoritative), try again later)",
       ""},
  };
  for (const auto& c : cases) {
    set_link(c.direct, c.received);
    session->msgbox("error", c.title, c.text, "");
    auto box = window.last("msgbox");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->at("hasRetry"), c.retry) << c.text;
    EXPECT_EQ(box->at("text"), c.text);
  }
  // Over WebSocket a reset without the closing handshake is worth another
  // try; without WebSocket a handshake error is not.
  for (const auto& [ws, retry] : {std::pair{"Y", "true"}, std::pair{"N", ""}, std::pair{"y", ""}}) {
    vexo_common::config::Config::set_option("allow-websocket", ws);
    set_link(Unknown, false);
    session->msgbox("error", "Connection Error", "WebSocket protocol error: Connection reset without closing handshake",
                    "");
    auto box = window.last("msgbox");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->at("hasRetry"), retry) << ws;
  }
  session->msgbox("custom-error-trusted-device", "t", "denied", "");
  auto toast = window.last("toast");
  ASSERT_TRUE(toast);
  EXPECT_EQ(toast->at("dur_msec"), 10000);
}

TEST_F(SessionUiTest, LoginErrorsBecomePrompts) {
  struct Case {
    const char* error;
    const char* type;
    bool stays_open;
  };
  const Case cases[] = {
      {"Wrong Password", "re-input-password", true},
      {"Empty Password", "input-password", true},
      {"2FA Required", "input-2fa", true},
      {"No Password Access", "wait-remote-accept-nook", true},
      {"Wayland login screen is not supported", "error", true},
      {"Too many wrong attempts", "error", false},
  };
  for (const auto& c : cases) {
    {
      std::unique_lock lk(session->login_context()->lock);
      session->login_context()->value.password = {1, 2, 3};
    }
    EXPECT_EQ(session->handle_login_error(c.error), c.stays_open) << c.error;
    EXPECT_EQ(window.last("msgbox")->at("type"), c.type) << c.error;
  }
  EXPECT_EQ(window.events_named("msgbox")[0].at("title"), "Wrong Password");
  std::shared_lock lk(session->login_context()->lock);
  EXPECT_EQ(session->login_context()->value.password, (client::Bytes{1, 2, 3}))
      << "only a wrong or empty password clears the stored one";
}

TEST_F(SessionUiTest, ConnectionErrorsHintTheRelayOnlyForDirectLinks) {
  struct Case {
    client::Direct direct;
    bool received;
    const char* error;
    const char* type;
  };
  const Case cases[] = {
      {Yes, true, "Connection reset by peer", "relay-hint"},
      {Yes, false, "error 104 from the peer", "relay-hint2"},
      {No, true, "Connection reset by peer", "error"},
      {Yes, true, "Failed: deadline has elapsed", "error"},
      {Yes, true, "deadline has elapsed", "relay-hint"},
      {Yes, true, "Connection refused", "error"},
  };
  for (const auto& c : cases) {
    set_link(c.direct, c.received);
    // Whatever the thread's last system error was, only the error itself
    // counts ("Connection refused" stays without a hint).
    errno = ECONNRESET;
    client::handle_connection_error(*session, c.error);
    EXPECT_EQ(window.last("msgbox")->at("type"), c.type) << c.error;
  }
  EXPECT_EQ(client::os_error_of("read: Connection reset by peer"), 104);
  EXPECT_EQ(client::os_error_of("Timeout"), std::nullopt);
  EXPECT_EQ(count_logs("Connection closed: Connection refused(Connection refused)"), 1);

  // A restart asked for less than 300 s ago suppresses the report.
  {
    std::unique_lock lk(session->login_context()->lock);
    session->login_context()->value.restarting_remote_device = true;
    session->login_context()->value.restart_requested_at = std::chrono::steady_clock::now() - std::chrono::seconds(299);
  }
  client::handle_connection_error(*session, "Connection reset by peer");
  EXPECT_EQ(window.last("msgbox")->at("type"), "restarting");
  {
    std::unique_lock lk(session->login_context()->lock);
    session->login_context()->value.restart_requested_at = std::chrono::steady_clock::now() - std::chrono::seconds(300);
  }
  client::handle_connection_error(*session, "Connection reset by peer");
  EXPECT_EQ(window.last("msgbox")->at("type"), "relay-hint");
}

TEST_F(SessionUiTest, InsecureLinkQuestionDropsOtherCommands) {
  boost::asio::io_context io;
  client::CommandChannel ch;
  ch.send(client::cmd::SendMessage{});
  ch.send(client::cmd::ResetDecoder{});
  ch.send(client::cmd::ContinueInsecureConnection{});
  ch.send(client::cmd::Close{});
  EXPECT_TRUE(au::block_on(io, client::confirm_insecure_connection(*session, ch)));
  EXPECT_EQ(window.last("msgbox")->at("type"), "insecure-connection-nocancel-hasclose");
  EXPECT_FALSE(au::block_on(io, client::confirm_insecure_connection(*session, ch))) << "Close declines";
  ch.close();
  EXPECT_FALSE(au::block_on(io, client::confirm_insecure_connection(*session, ch))) << "a closed channel declines";
}

TEST_F(SessionUiTest, PicturesGoToTheWindowsThatShowTheirDisplay) {
  const auto& ui = session->ui_handler();
  auto picture = [](std::uint8_t v) {
    scrap::codec::RgbImage img;
    img.w = 2;
    img.h = 1;
    img.raw.assign(8, v);
    return img;
  };
  // One window: every display reaches it; a second picture before the UI
  // released the first is dropped.
  auto p1 = picture(1);
  ui.deliver_frame(1, p1);
  auto p2 = picture(2);
  ui.deliver_frame(1, p2);
  EXPECT_EQ(window.rgba_displays(), (std::vector<std::int32_t>{1}));
  std::vector<std::uint8_t> seen;
  EXPECT_TRUE(ui.with_rgba(1, [&](const client::RgbaSlot& s) { seen = s.data; }));
  EXPECT_EQ(seen, std::vector<std::uint8_t>(8, 1));
  ui.next_rgba(1);
  auto p3 = picture(3);
  ui.deliver_frame(1, p3);
  EXPECT_TRUE(p3.raw == std::vector<std::uint8_t>(8, 1)) << "the slot's old buffer comes back for reuse";
  EXPECT_EQ(window.rgba_displays(), (std::vector<std::int32_t>{1, 1}));

  // Two windows: only the one showing the display is told; a display nobody
  // shows is released at once.
  clienttest::Window second;
  session->ui_handler().remove_window({1});
  session->ui_handler().add_window({1}, window.handler({0}));
  session->ui_handler().add_window({2}, second.handler({2}));
  auto p4 = picture(4);
  ui.deliver_frame(2, p4);
  EXPECT_EQ(second.rgba_displays(), (std::vector<std::int32_t>{2}));
  auto p5 = picture(5);
  ui.deliver_frame(7, p5);
  EXPECT_FALSE(ui.with_rgba(7, [](const client::RgbaSlot&) {})) << "nobody shows display 7";
  EXPECT_EQ(window.rgba_displays(), (std::vector<std::int32_t>{1, 1}));
}

// The windows read every display member as a number (a boolean embedded
// cursor reads as "no cursor in the frames"), take the original size only
// when the peer gave one and learn a HiDPI display's scale from its scaled
// width.
TEST_F(SessionUiTest, DisplayListsCarryNumbersTheWindowsRead) {
  google::protobuf::RepeatedPtrField<jqb::DisplayInfo> displays;
  auto* hidpi = displays.Add();
  hidpi->set_width(2560);
  hidpi->set_height(1440);
  hidpi->set_cursor_embedded(true);
  hidpi->set_scale(1.5);
  hidpi->mutable_original_resolution()->set_width(3840);
  hidpi->mutable_original_resolution()->set_height(2160);
  auto* plain = displays.Add();
  plain->set_x(2560);
  plain->set_width(1920);
  plain->set_height(1080);
  session->ui_handler().sync_peer_info(displays);

  auto ev = window.last("sync_peer_info");
  ASSERT_TRUE(ev);
  auto list = nlohmann::json::parse((*ev)["displays"].get<std::string>());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["cursor_embedded"], 1);
  EXPECT_EQ(list[0]["scaled_width"], 1707);
  EXPECT_EQ(list[0]["original_width"], 3840);
  EXPECT_EQ(list[0]["original_height"], 2160);
  EXPECT_EQ(list[1]["cursor_embedded"], 0);
  EXPECT_EQ(list[1]["x"], 2560);
  EXPECT_FALSE(list[1].contains("scaled_width")) << "no scale given";
  EXPECT_FALSE(list[1].contains("original_width")) << "no original size given";
}

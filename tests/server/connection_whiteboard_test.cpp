// A peer's "show my cursor" over a real session: what the connection asks
// of the overlay, and what the peer is told where it cannot be shown.
#include <gtest/gtest.h>

#include "connection_test_util.h"
#include "server/services/input_service.h"

namespace servertest {
namespace {

using BO = jqb::OptionMessage;

class ShowMyCursor : public ConnectionHostTest {
 protected:
  void log_in(const std::function<void(jqb::LoginRequest&)>& kind = {}) {
    ASSERT_TRUE(peer.connect(host().port()));
    peer.login(peer.read_challenge(), "Secret-1", kind);
    auto res = peer.login_response();
    ASSERT_TRUE(res && res->has_peer_info());
  }
  void option(int show, int disable_keyboard = BO::NotSet) {
    jqb::Message m;
    auto* o = m.mutable_misc()->mutable_option();
    o->set_show_my_cursor(static_cast<BO::BoolOption>(show));
    o->set_disable_keyboard(static_cast<BO::BoolOption>(disable_keyboard));
    peer.send(m);
    ASSERT_TRUE(peer.round_trip(++mark));
  }
  void mouse(std::int32_t mask, std::int32_t x, std::int32_t y) {
    jqb::Message m;
    auto* e = m.mutable_mouse_event();
    e->set_mask(mask);
    e->set_x(x);
    e->set_y(y);
    peer.send(m);
  }
  RecordingWhiteboard& overlay() { return *host().whiteboard; }

  TestPeer peer;
  std::int64_t mark = 0;
};

// The colour the peer's ID and platform give, as the peer's side computes it.
std::uint32_t colour_of(const std::string& id_and_platform) {
  std::uint32_t h = 0;
  for (unsigned char c : id_and_platform) h = h * 31 + c;
  return (h & 0xFF7FFF) | 0xFF000000;
}

TEST_F(ShowMyCursor, ThePeersPointerGoesToTheOverlayWithItsColourAndName) {
  log_in();
  option(BO::Yes, BO::Yes);  // no keyboard: the pointer is shown, not injected
  ASSERT_EQ(overlay().calls().size(), 1u);
  const std::string add = overlay().calls()[0];
  ASSERT_EQ(add.rfind("add ", 0), 0u);
  const std::string key = add.substr(4);
  EXPECT_EQ(key.substr(key.size() - 7), "-cursor");
  const std::string id = key.substr(0, key.size() - 7);
  EXPECT_TRUE(!id.empty() && id.find_first_not_of("0123456789") == std::string::npos) << key;

  mouse(0, 10, 20);               // a move
  mouse((1 << 3) | 2, 11, 21);    // type 2 with the left button: a click mark
  mouse((2 << 3) | 2, 12, 22);    // the right button: not drawn
  mouse((1 << 3) | 1, 13, 23);    // type 1: not drawn
  mouse((3 << 3) | 2, 14, 24);    // two buttons: not drawn
  ASSERT_TRUE(peer.round_trip(++mark));
  ASSERT_TRUE(testsupport::wait_until([&] { return overlay().updates().size() >= 2; }));
  const std::uint32_t argb = colour_of("987654321Linux");
  const std::vector<std::pair<std::string, whiteboard::CustomEvent>> want = {
      {key, whiteboard::Cursor{10, 20, argb, 0, "tester"}},
      {key, whiteboard::Cursor{11, 21, argb, 1, "tester"}},
  };
  EXPECT_EQ(overlay().updates(), want);

  // Off: the key is removed and later pointer events are not drawn.
  option(BO::No);
  mouse(0, 30, 40);
  ASSERT_TRUE(peer.round_trip(++mark));
  EXPECT_EQ(overlay().calls(), (std::vector<std::string>{add, "remove " + key}));
  EXPECT_EQ(overlay().updates().size(), 2u);

  // The connection's end removes it again, whatever the option was.
  peer.kill();
  EXPECT_TRUE(testsupport::wait_until([&] { return overlay().calls().size() == 3; }));
  EXPECT_EQ(overlay().calls().back(), "remove " + key);
}

// A left release without a position marks where the peer's pointer was left.
TEST_F(ShowMyCursor, AClickMarkWithoutAPositionTakesThePointersLastPlace) {
  log_in();
  option(BO::Yes, BO::Yes);  // shown, not injected
  ASSERT_EQ(overlay().calls().size(), 1u);
  const std::string key = overlay().calls()[0].substr(4);
  const std::int32_t id = std::stoi(key.substr(0, key.size() - 7));
  server::input_service::LATEST_PEER_INPUT_CURSOR().set({1, id, 77, 88});
  mouse((1 << 3) | 2, 0, 0);
  ASSERT_TRUE(peer.round_trip(++mark));
  ASSERT_TRUE(testsupport::wait_until([&] { return overlay().updates().size() >= 1; }));
  const std::uint32_t argb = colour_of("987654321Linux");
  EXPECT_EQ(overlay().updates().back().second, whiteboard::CustomEvent(whiteboard::Cursor{77, 88, argb, 1, "tester"}));
}

// A connection whose last injected pointer move was relative sends deltas,
// not places: the overlay leaves its pointer out until an absolute move is
// injected again, and it draws no relative move at all.
TEST_F(ShowMyCursor, APeerInRelativeMouseModeIsNotDrawn) {
  // Injected into no desktop: these tests have no X server.
  testsupport::ScopedEnv no_x("DISPLAY", std::nullopt);
  log_in();
  option(BO::Yes);  // shown and injected
  ASSERT_EQ(overlay().calls().size(), 1u);
  const std::string key = overlay().calls()[0].substr(4);
  mouse(5, 3, 4);              // relative: not drawn
  mouse((1 << 3) | 2, 5, 6);   // a click mark while relative: not drawn
  mouse(0, 10, 20);            // absolute: leaves relative mode, drawn
  mouse(5, 1, 1);
  ASSERT_TRUE(peer.round_trip(++mark));
  option(BO::Yes, BO::Yes);    // shown, no longer injected: still relative
  mouse(0, 30, 40);
  mouse((1 << 3) | 2, 31, 41);
  ASSERT_TRUE(peer.round_trip(++mark));
  option(BO::Yes, BO::No);     // injected again: the absolute move ends it
  mouse(0, 50, 60);
  ASSERT_TRUE(peer.round_trip(++mark));
  ASSERT_TRUE(testsupport::wait_until([&] { return overlay().updates().size() >= 2; }));
  const std::uint32_t argb = colour_of("987654321Linux");
  const std::vector<std::pair<std::string, whiteboard::CustomEvent>> want = {
      {key, whiteboard::Cursor{10, 20, argb, 0, "tester"}},
      {key, whiteboard::Cursor{50, 60, argb, 0, "tester"}},
  };
  EXPECT_EQ(overlay().updates(), want);
}

TEST_F(ShowMyCursor, TheLoginsOptionsSwitchItOnToo) {
  log_in([](jqb::LoginRequest& lr) { lr.mutable_option()->set_show_my_cursor(BO::Yes); });
  ASSERT_TRUE(peer.round_trip(++mark));
  ASSERT_EQ(overlay().calls().size(), 1u);
  EXPECT_EQ(overlay().calls()[0].rfind("add ", 0), 0u);
}

TEST_F(ShowMyCursor, WhereTheDesktopCannotShowItThePeerIsToldWhy) {
  overlay().can_show = false;
  log_in();
  option(BO::Yes);
  auto box = peer.expect([](const jqb::Message& m) { return m.has_message_box(); }, 100);
  if (!box) {
    for (const auto& m : peer.skipped) {
      if (m.has_message_box()) box = m;
    }
  }
  ASSERT_TRUE(box);
  EXPECT_EQ(box->message_box().msgtype(), "nook-nocancel-hasclose");
  EXPECT_EQ(box->message_box().title(), "Show my cursor");
  EXPECT_EQ(box->message_box().text(),
            "This feature is not supported on native Wayland, please install XWayland or switch to X11.");
  EXPECT_TRUE(overlay().calls().empty());
  option(BO::No);  // nothing to take away
  EXPECT_TRUE(overlay().calls().empty());
}

}  // namespace
}  // namespace servertest

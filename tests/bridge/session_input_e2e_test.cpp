// Session input end to end, as the UI drives it: a client that only loads the
// built libnorvalis.so adds and starts a session with a real host server
// (`norvalis --server`) on its own X server, then sends mouse messages as the
// UI writes them through the session input export; the host's pointer (read
// with xdotool) and a focused test window show what arrived.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bridge_client.h"
#include "real_host.h"
#include "test_support.h"

// Last: Xlib defines macros that clash with names of the headers above.
#include "test_window.h"

using namespace std::chrono_literals;
using bridge::Value;
using bridge_test::BridgeClient;
using List = Value::List;

namespace {

const std::vector<std::uint8_t> kView(16, 0x37);

class SessionInputE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the host's settings commands need root";
    ASSERT_TRUE(host_.x_ok());
    auto st = host_.start(kPassword);
    ASSERT_TRUE(st) << st.error();
    win_ = std::make_unique<testsupport::TestWindow>(host_.display());
    ASSERT_TRUE(win_->ok());

    auto& c = core();
    auto added = c.sync("wire_session_add_sync", c.bytes(kView), c.text(host_.address()), false, false, false, false,
                        false, c.text(""), false, c.text(kPassword), false, static_cast<wire_uint_8_list*>(nullptr),
                        c.text(""));
    ASSERT_TRUE(added.ok) << bridge::describe(added.value);
    stream_ = c.new_port();
    c.call("wire_session_start", stream_, c.bytes(kView), c.text(host_.address()));
    // The login ends with the peer's information (or a message box).
    for (;;) {
      const Value v = c.next(stream_, 30s);
      ASSERT_TRUE(v.is<List>() && v.list().size() == 2 && v.list()[0] == Value(0)) << bridge::describe(v);
      const auto& item = v.list()[1].list();
      if (item[0] != Value(0)) continue;
      const auto ev = nlohmann::json::parse(item[1].text());
      const std::string name = ev.value("name", "");
      if (name == "peer_info") break;
      ASSERT_NE(name, "msgbox") << ev.dump() << host_.logs();
    }
  }
  void TearDown() override {
    if (stream_) {
      auto& c = core();
      EXPECT_EQ(c.await("wire_session_close", c.bytes(kView)), Value(List{0, nullptr}));
    }
  }
  static BridgeClient& core() {
    return BridgeClient::in_private_home("nv-e2e-session-input");
  }
  void mouse(const std::string& msg) {
    auto& c = core();
    EXPECT_EQ(c.await("wire_session_send_mouse", c.bytes(kView), c.text(msg)), Value(List{0, nullptr})) << msg;
  }
  // The host's pointer position as xdotool reads it.
  std::pair<int, int> host_pointer() {
    testsupport::ProcessOptions o;
    o.env["DISPLAY"] = host_.display();
    auto r = testsupport::run_process({"/usr/bin/xdotool", "getmouselocation", "--shell"}, o);
    int x = -1, y = -1;
    std::sscanf(r.out.c_str(), "X=%d\nY=%d", &x, &y);
    return {x, y};
  }
  std::vector<int> buttons_seen(std::size_t n) {
    std::vector<int> got;
    testsupport::wait_until(
        [&] {
          for (int b : win_->take_buttons()) got.push_back(b);
          return got.size() >= n;
        },
        10s, 10ms);
    return got;
  }

  static constexpr const char* kPassword = "Input-Json-7";
  e2etest::RealHost host_{"640x480x24"};
  std::unique_ptr<testsupport::TestWindow> win_;
  std::int64_t stream_ = 0;
};

}  // namespace

TEST_F(SessionInputE2e, MouseMessagesMoveAndClickTheHostPointer) {
  mouse(R"({"x":"123","y":"45"})");
  EXPECT_TRUE(testsupport::wait_until([&] { return host_pointer() == std::pair{123, 45}; }, 10s, 20ms))
      << host_pointer().first << "," << host_pointer().second;

  // Messages that do not parse send nothing: once the click that follows them
  // has arrived (the session keeps their order), the pointer is still there.
  win_->take_buttons();
  mouse(R"({"x":300,"y":"200"})");
  mouse(R"({"x":"300","y":"200")");
  mouse(R"({"x":"300","y":"200","alt":null})");
  mouse(R"({"type":"down","buttons":"left","x":"123","y":"45"})");
  mouse(R"({"type":"up","buttons":"left","x":"123","y":"45"})");
  EXPECT_EQ(buttons_seen(1), std::vector<int>{1});
  EXPECT_EQ(host_pointer(), (std::pair{123, 45}));

  // With the per-peer toggle, the left button arrives as the right one.
  auto& c = core();
  EXPECT_EQ(c.await("wire_session_toggle_option", c.bytes(kView), c.text("swap-left-right-mouse")),
            Value(List{0, nullptr}));
  mouse(R"({"type":"down","buttons":"left","x":"123","y":"45"})");
  mouse(R"({"type":"up","buttons":"left","x":"123","y":"45"})");
  EXPECT_EQ(buttons_seen(1), std::vector<int>{3});

  mouse(R"({"x":"+200","y":"150"})");
  EXPECT_TRUE(testsupport::wait_until([&] { return host_pointer() == std::pair{200, 150}; }, 10s, 20ms))
      << host_pointer().first << "," << host_pointer().second;
}

// Translate mode as the UI drives it: raw key events carry the key value and
// the text of the client's layout (German here, the host's US), and the host
// types that text; the AltGr key itself sends nothing, and a dead key neither:
// it composes with the next key, as the client's desktop would.
TEST_F(SessionInputE2e, TranslateModeRawKeysTypeTheirTextAndAltGrSendsNothing) {
  auto& c = core();
  EXPECT_EQ(c.await("wire_session_set_keyboard_mode", c.bytes(kView), c.text("translate")), Value(List{0, nullptr}));
  struct Key {
    std::string text;
    std::int32_t keysym, keycode;
  };
  // German y (the key of US z), AltGr, q with AltGr ("@"), a dead acute, e,
  // the key of US [ ("ü").
  const std::vector<Key> keys = {{"y", 0x79, 52},    {"", 0xFE03, 108}, {"@", 0x40, 24},
                                 {"", 0xFE51, 21},   {"e", 0x65, 26},   {"\u00fc", 0xFC, 34}};
  auto raw = [&](const Key& k, bool down) {
    EXPECT_EQ(c.await("wire_session_handle_ui_raw_key_event", c.bytes(kView), c.text(k.text), k.keysym, k.keycode,
                      std::int32_t{0}, down),
              Value(List{0, nullptr}));
  };
  win_->focus();
  win_->drain(std::chrono::milliseconds(20));
  win_->take_key_states();
  raw(keys[0], true);
  raw(keys[0], false);
  raw(keys[1], true);
  raw(keys[2], true);
  raw(keys[2], false);
  raw(keys[1], false);
  raw(keys[3], true);
  raw(keys[3], false);
  raw(keys[4], true);
  raw(keys[4], false);
  raw(keys[5], true);
  raw(keys[5], false);
  const std::string want = "y@\u00e9\u00fc";
  EXPECT_EQ(win_->typed(want), want) << host_.logs();
  for (unsigned state : win_->take_key_states()) EXPECT_EQ(state & Mod1Mask, 0u) << "Alt held at the host";
}

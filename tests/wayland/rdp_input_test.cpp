// Input through the RemoteDesktop portal: what each keyboard and pointer
// operation sends, against the scripted portal on a private bus (no real
// RemoteDesktop portal can run here).
#include "server/wayland/rdp_input.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config_test_fixture.h"
#include "dbus_fixture.h"
#include "scrap/wayland/pipewire.h"
#include "scrap/wayland/session_info.h"
#include "scripted_portal.h"
#include "vexo_common/config/local_config.h"

namespace {

using enigo::TavrelKey;
using enigo::TavrelKeyId;
using enigo::TavrelMouseButton;
using server::wayland::RdpInputKeyboard;
using server::wayland::RdpInputMouse;

class RdpInputTest : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    vexo_common::config::reset_local_config_for_tests();
    ASSERT_TRUE(bus_.ok());
    scrap::wayland::SERVER_PROCESS_PROBE().store(2);  // the UI process: a RemoteDesktop session
    testsupport::PortalScript script;
    script.streams = "[(uint32 42, {'size': <(1920, 1080)>, 'position': <(1920, 0)>})]";
    portal_ = std::make_unique<testsupport::ScriptedPortal>(bus_.address(), script);
    ASSERT_TRUE(portal_->ok());
    auto s = scrap::wayland::portal::request_portal_session(false);
    ASSERT_TRUE(s.ok()) << s.error();
    session_ = *s;
  }
  void TearDown() override {
    session_.reset();
    portal_.reset();
    scrap::wayland::SERVER_PROCESS_PROBE().store(0);
    ConfigTest::TearDown();
    vexo_common::config::reset_local_config_for_tests();
  }

  // The Notify calls since the session opened: "Method args" without the
  // session handle and options.
  std::vector<std::string> notified() const {
    std::vector<std::string> out;
    for (const auto& call : portal_->calls()) {
      const auto dot = call.find(".Notify");
      if (dot == std::string::npos) continue;
      const auto space = call.find(' ');
      std::string args = call.substr(call.find("@a{sv} {}, ") + 11);
      args.pop_back();  // ")"
      out.push_back(call.substr(dot + 1, space - dot - 1) + " " + args);
    }
    return out;
  }

  dbustest::PrivateBus bus_;
  testsupport::ScopedEnv bus_env_{"DBUS_SESSION_BUS_ADDRESS", bus_.address()};
  std::unique_ptr<testsupport::ScriptedPortal> portal_;
  std::shared_ptr<scrap::wayland::portal::PortalSession> session_;
};

TEST_F(RdpInputTest, KeyboardOperationsBecomeKeysymsKeycodesOrAPaste) {
  struct Case {
    const char* name;
    std::function<void(RdpInputKeyboard&)> act;
    std::vector<std::string> want;
    std::vector<std::string> pasted;
  } cases[] = {
      {"ASCII sequence as keysyms", [](auto& k) { k.key_sequence("aB"); },
       {"NotifyKeyboardKeysym 97, uint32 1", "NotifyKeyboardKeysym 97, uint32 0", "NotifyKeyboardKeysym 66, uint32 1",
        "NotifyKeyboardKeysym 66, uint32 0"},
       {}},
      {"other text pasted with Shift+Insert", [](auto& k) { k.key_sequence("é!"); },
       {"NotifyKeyboardKeycode 42, uint32 1", "NotifyKeyboardKeycode 110, uint32 1",
        "NotifyKeyboardKeycode 110, uint32 0", "NotifyKeyboardKeycode 42, uint32 0"},
       {"é!"}},
      {"a non-ASCII layout key is pasted once", [](auto& k) {
         (void)k.key_down(TavrelKey::layout(U'ж'));
         k.key_up(TavrelKey::layout(U'ж'));
       },
       {"NotifyKeyboardKeycode 42, uint32 1", "NotifyKeyboardKeycode 110, uint32 1",
        "NotifyKeyboardKeycode 110, uint32 0", "NotifyKeyboardKeycode 42, uint32 0"},
       {"ж"}},
      {"right Windows as raw 134 is sent as left Meta", [](auto& k) { k.key_click(TavrelKey::raw_code(134)); },
       {"NotifyKeyboardKeycode 125, uint32 1", "NotifyKeyboardKeycode 125, uint32 0"}, {}},
      {"raw keycodes lose 8", [](auto& k) { (void)k.key_down(TavrelKey::raw_code(38)); },
       {"NotifyKeyboardKeycode 30, uint32 1"}, {}},
      {"named key through the key table", [](auto& k) { k.key_click(TavrelKeyId::Return); },
       {"NotifyKeyboardKeycode 28, uint32 1", "NotifyKeyboardKeycode 28, uint32 0"}, {}},
      {"empty text sends nothing", [](auto& k) { k.key_sequence(""); }, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = notified().size();
    std::vector<std::string> pasted;
    RdpInputKeyboard kb(session_, [&](const std::string& t) {
      pasted.push_back(t);
      return true;
    });
    c.act(kb);
    const auto all = notified();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.want);
    EXPECT_EQ(pasted, c.pasted);
  }
}

TEST_F(RdpInputTest, ModifierFlagsFollowPressesAndAFailedClipboardSendsNothing) {
  RdpInputKeyboard kb(session_, [](const std::string&) { return false; });
  ASSERT_TRUE(kb.key_down(TavrelKeyId::Shift).ok());
  EXPECT_TRUE(kb.key_state(TavrelKeyId::Shift));
  kb.key_up(TavrelKeyId::Shift);
  EXPECT_FALSE(kb.key_state(TavrelKeyId::Shift));
  // A raw modifier sets the flag that only the named key reports.
  ASSERT_TRUE(kb.key_down(TavrelKey::raw_code(133)).ok());
  EXPECT_TRUE(kb.key_state(TavrelKeyId::Super));
  EXPECT_FALSE(kb.key_state(TavrelKey::raw_code(133)));
  const size_t before = notified().size();
  kb.key_sequence("ü");
  EXPECT_EQ(notified().size(), before);
}

TEST_F(RdpInputTest, PointerCallsCarryTheStreamOffsetAndScale) {
  RdpInputMouse scaled(session_, 42, 1920, 0, 2.0);
  scaled.move_to(4000, 600);
  scaled.move_relative(10, -4);
  RdpInputMouse plain(session_, 42, 1920, 0, std::nullopt);
  plain.move_to(2000, 100);
  plain.button_click(TavrelMouseButton::Left);
  EXPECT_TRUE(plain.button_down(TavrelMouseButton::Back).ok());  // no code for it: nothing sent
  plain.button_up(TavrelMouseButton::Right);
  plain.scroll_y(-3);
  plain.scroll_x(2);
  EXPECT_EQ(notified(), (std::vector<std::string>{
                            "NotifyPointerMotionAbsolute uint32 42, 80.0, 300.0", "NotifyPointerMotion 5.0, -2.0",
                            "NotifyPointerMotionAbsolute uint32 42, 80.0, 100.0", "NotifyPointerButton 272, uint32 1",
                            "NotifyPointerButton 272, uint32 0", "NotifyPointerButton 273, uint32 0",
                            "NotifyPointerAxis 0.0, -3.0", "NotifyPointerAxis 2.0, 0.0"}));
}

TEST_F(RdpInputTest, InstallingNeedsAPortalSessionAndTakesTheFirstStream) {
  enigo::Tavrel sim("wayland");
  auto& slot = scrap::wayland::RDP_SESSION_INFO();
  {
    std::lock_guard lock(slot.mu);
    slot.info.reset();
  }
  server::wayland::install_rdp_input(sim, nullptr);
  EXPECT_EQ(sim.custom_keyboard(), nullptr);
  EXPECT_EQ(sim.custom_mouse(), nullptr);
  {
    std::lock_guard lock(slot.mu);
    slot.info = scrap::wayland::RdpSessionInfo{session_, std::nullopt};
  }
  server::wayland::install_rdp_input(sim, nullptr);
  EXPECT_FALSE(sim.x11_mode);
  ASSERT_NE(dynamic_cast<RdpInputKeyboard*>(sim.custom_keyboard()), nullptr);
  ASSERT_NE(dynamic_cast<RdpInputMouse*>(sim.custom_mouse()), nullptr);
  sim.move_to(1920, 0);  // the stream's origin on the desktop
  EXPECT_EQ(notified().back(), "NotifyPointerMotionAbsolute uint32 42, 0.0, 0.0");
  std::lock_guard lock(slot.mu);
  slot.info.reset();
}

TEST(RdpInputDesktop, KdeOrNiriScaleThePointer) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {{"KDE", true}, {"kde", false}, {"GNOME:NIRI", true}, {"niri", true}, {"niriX", false},
               {nullptr, false}, {"", false}, {"\xff", false}};
  for (const auto& c : cases) EXPECT_EQ(server::wayland::is_kde_or_niri(c.value), c.want) << (c.value ? c.value : "unset");
}

}  // namespace

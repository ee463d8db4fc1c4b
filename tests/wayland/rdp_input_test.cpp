// Input through the RemoteDesktop portal: what each keyboard and pointer
// operation sends, against the scripted portal on a private bus (no real
// RemoteDesktop portal can run here).
#include "server/backends/wayland/rdp_input.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config_test_fixture.h"
#include "dbus_fixture.h"
#include "scrap/wayland/server_process.h"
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

// Each operation's portal calls, keyboard and pointer alike; a fresh back-end
// per row, so no row sees another's modifier flags.
TEST_F(RdpInputTest, OperationsBecomeTheirPortalCallSequences) {
  const std::string paste_keys[] = {"NotifyKeyboardKeycode 42, uint32 1", "NotifyKeyboardKeycode 110, uint32 1",
                                    "NotifyKeyboardKeycode 110, uint32 0", "NotifyKeyboardKeycode 42, uint32 0"};
  const std::vector<std::string> paste(std::begin(paste_keys), std::end(paste_keys));
  using Session = std::shared_ptr<scrap::wayland::portal::PortalSession>;
  struct Case {
    const char* name;
    std::function<void(RdpInputKeyboard&, const Session&)> act;
    std::vector<std::string> want;
    std::vector<std::string> pasted;
  } cases[] = {
      {"a layout letter is one keysym each way",
       [](auto& k, auto&) {
         EXPECT_TRUE(k.key_down(TavrelKey::layout(U'a')).ok());
         k.key_up(TavrelKey::layout(U'a'));
       },
       {"NotifyKeyboardKeysym 97, uint32 1", "NotifyKeyboardKeysym 97, uint32 0"},
       {}},
      {"an ASCII sequence is keysyms without modifiers", [](auto& k, auto&) { k.key_sequence("Hi!"); },
       {"NotifyKeyboardKeysym 72, uint32 1", "NotifyKeyboardKeysym 72, uint32 0", "NotifyKeyboardKeysym 105, uint32 1",
        "NotifyKeyboardKeysym 105, uint32 0", "NotifyKeyboardKeysym 33, uint32 1", "NotifyKeyboardKeysym 33, uint32 0"},
       {}},
      {"a line feed sends the whole text through the clipboard", [](auto& k, auto&) { k.key_sequence("Hi!\n"); },
       paste, {"Hi!\n"}},
      {"so does one non-ASCII letter", [](auto& k, auto&) { k.key_sequence("née"); }, paste, {"née"}},
      {"a non-ASCII layout key is pasted on press only",
       [](auto& k, auto&) {
         EXPECT_TRUE(k.key_down(TavrelKey::layout(U'ж')).ok());
         k.key_up(TavrelKey::layout(U'ж'));
       },
       paste, {"ж"}},
      {"a tab layout key is pasted", [](auto& k, auto&) { k.key_click(TavrelKey::layout(U'\t')); }, paste, {"\t"}},
      {"U+0000 is pasted as one byte", [](auto& k, auto&) { (void)k.key_down(TavrelKey::layout(U'\0')); }, paste,
       {std::string(1, '\0')}},
      {"right Windows as raw 134 is sent as left Meta", [](auto& k, auto&) { k.key_click(TavrelKey::raw_code(134)); },
       {"NotifyKeyboardKeycode 125, uint32 1", "NotifyKeyboardKeycode 125, uint32 0"}, {}},
      {"raw keycodes lose 8", [](auto& k, auto&) { (void)k.key_down(TavrelKey::raw_code(50)); },
       {"NotifyKeyboardKeycode 42, uint32 1"}, {}},
      {"a named key goes through the key table", [](auto& k, auto&) { k.key_click(TavrelKeyId::Return); },
       {"NotifyKeyboardKeycode 28, uint32 1", "NotifyKeyboardKeycode 28, uint32 0"}, {}},
      {"a named key the table lacks sends nothing and succeeds",
       [](auto& k, auto&) { EXPECT_TRUE(k.key_down(TavrelKeyId::Super).ok()); }, {}, {}},
      {"empty text sends nothing", [](auto& k, auto&) { k.key_sequence(""); }, {}, {}},
      {"move_to is scaled down, then the offset taken off",
       [](auto&, const Session& s) {
         RdpInputMouse(s, 42, 0, 0, 2.0).move_to(1920, 540);
         RdpInputMouse(s, 42, 1920, 0, std::nullopt).move_to(1920, 540);
         RdpInputMouse(s, 42, 1920, 0, 2.0).move_to(4000, 600);
       },
       {"NotifyPointerMotionAbsolute uint32 42, 960.0, 270.0", "NotifyPointerMotionAbsolute uint32 42, 0.0, 540.0",
        "NotifyPointerMotionAbsolute uint32 42, 80.0, 300.0"},
       {}},
      {"relative motion is scaled, without the offset",
       [](auto&, const Session& s) { RdpInputMouse(s, 42, 1920, 0, 2.0).move_relative(10, -4); },
       {"NotifyPointerMotion 5.0, -2.0"}, {}},
      {"buttons get evdev codes; the others send nothing",
       [](auto&, const Session& s) {
         RdpInputMouse m(s, 42, 0, 0, std::nullopt);
         m.button_click(TavrelMouseButton::Left);
         EXPECT_TRUE(m.button_down(TavrelMouseButton::Middle).ok());
         m.button_up(TavrelMouseButton::Right);
         EXPECT_TRUE(m.button_down(TavrelMouseButton::Back).ok());
         EXPECT_TRUE(m.button_down(TavrelMouseButton::Forward).ok());
         EXPECT_TRUE(m.button_down(TavrelMouseButton::ScrollUp).ok());
       },
       {"NotifyPointerButton 272, uint32 1", "NotifyPointerButton 272, uint32 0", "NotifyPointerButton 274, uint32 1",
        "NotifyPointerButton 273, uint32 0"},
       {}},
      {"scroll lengths go as they are: no scale, same sign",
       [](auto&, const Session& s) {
         RdpInputMouse m(s, 42, 1920, 0, 2.0);
         m.scroll_y(-3);
         m.scroll_x(2);
       },
       {"NotifyPointerAxis 0.0, -3.0", "NotifyPointerAxis 2.0, 0.0"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = notified().size();
    std::vector<std::string> pasted;
    RdpInputKeyboard kb(session_, [&](const std::string& t) {
      pasted.push_back(t);
      return true;
    });
    c.act(kb, session_);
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
  ASSERT_TRUE(kb.key_down(TavrelKey::raw_code(50)).ok());
  EXPECT_TRUE(kb.key_state(TavrelKeyId::Shift));
  EXPECT_FALSE(kb.key_state(TavrelKey::raw_code(50)));
  const size_t before = notified().size();
  kb.key_sequence("ü");
  EXPECT_EQ(notified().size(), before);
}

TEST_F(RdpInputTest, AFailedKeyCallIsReportedByPressOnlyAndReleasesStillGo) {
  testsupport::PortalScript script;
  script.errors["NotifyKeyboardKeycode"] = "org.freedesktop.DBus.Error.AccessDenied";
  script.errors["NotifyKeyboardKeysym"] = "org.freedesktop.DBus.Error.AccessDenied";
  portal_->set_script(script);
  RdpInputKeyboard kb(session_, [](const std::string&) { return true; });
  auto failed = kb.key_down(TavrelKeyId::RightShift);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "D-Bus error: refused by the script (org.freedesktop.DBus.Error.AccessDenied)");
  EXPECT_FALSE(kb.key_state(TavrelKeyId::RightShift));
  EXPECT_FALSE(kb.key_down(TavrelKey::layout(U'a')).ok());

  const size_t before = notified().size();
  kb.key_click(TavrelKeyId::RightShift);        // the release is sent after the failed press
  kb.key_sequence("ab");                        // a failure never stops the sequence
  (void)kb.key_down(TavrelKey::layout(U'é'));   // the failed Shift press stops the paste
  const auto all = notified();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
            (std::vector<std::string>{"NotifyKeyboardKeycode 54, uint32 1", "NotifyKeyboardKeycode 54, uint32 0",
                                      "NotifyKeyboardKeysym 97, uint32 1", "NotifyKeyboardKeysym 97, uint32 0",
                                      "NotifyKeyboardKeysym 98, uint32 1", "NotifyKeyboardKeysym 98, uint32 0",
                                      "NotifyKeyboardKeycode 42, uint32 1"}));

  // A flag that was set comes down with key_up even when the release fails.
  portal_->set_script(testsupport::PortalScript{});
  ASSERT_TRUE(kb.key_down(TavrelKeyId::RightShift).ok());
  EXPECT_TRUE(kb.key_state(TavrelKeyId::RightShift));
  portal_->set_script(script);
  kb.key_up(TavrelKeyId::RightShift);
  EXPECT_FALSE(kb.key_state(TavrelKeyId::RightShift));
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

// The session window's input operations on a registered session: mouse JSON
// (bad messages send nothing), relative-mouse markers, touch messages, key
// names and the one-shot actions, read from the session's command channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "bridge/ui_api_session_input.h"
#include "session_input_fixture.h"

using namespace bridgetest;
using CK = jqb::ControlKey;

namespace {

class SessionInputTest : public SessionTest {
 protected:
  std::vector<jqb::MouseEvent> mice() {
    std::vector<jqb::MouseEvent> out;
    for (auto& m : sent())
      if (m.has_mouse_event()) out.push_back(m.mouse_event());
    return out;
  }
  std::vector<jqb::KeyEvent> keys() {
    std::vector<jqb::KeyEvent> out;
    for (auto& m : sent())
      if (m.has_key_event()) out.push_back(m.key_event());
    return out;
  }
};

TEST_F(SessionInputTest, MouseMessagesBecomeMasksAndBadOnesSendNothing) {
  struct Case {
    std::string msg;
    std::optional<std::array<std::int32_t, 3>> sent;  // mask, x, y
    std::string swap = "";       // "swap-left-right-mouse"
    std::string reverse = "";    // reverse_mouse_wheel
  };
  const std::vector<Case> cases = {
      {R"({"type":"down","buttons":"left","x":"10","y":"20"})", {{9, 10, 20}}},
      {R"({"type":"down","buttons":"left","x":"10","y":"20"})", {{17, 10, 20}}, "Y"},
      {R"({"type":"up","buttons":"right"})", {{10, 0, 0}}, "Y"},
      {R"({"type":"up","buttons":"wheel"})", {{34, 0, 0}}, "Y"},
      {R"({"type":"up","buttons":"forward"})", {{130, 0, 0}}},
      {R"({"type":"nonsense","buttons":"nonsense"})", {{0, 0, 0}}},
      {R"({"type":"wheel","x":"0","y":"-120"})", {{3, 0, 120}}, "", "Y"},
      {R"({"type":"trackpad","x":"5","y":"-120"})", {{4, -5, 120}}, "", "Y"},
      {R"({"type":"wheel","x":"0","y":"-120"})", {{3, 0, -120}}, "", "y"},
      {R"({"type":"down","x":"10"})", {{1, 10, 0}}, "", "Y"},
      {R"({"type":"wheel","x":"-2147483648","y":"2147483647"})", {{3, INT32_MIN, -INT32_MAX}}, "", "Y"},
      {R"({"x":"+7","y":"-2147483648"})", {{0, 7, INT32_MIN}}},
      {R"({"x":" 7","y":"7.0"})", {{0, 0, 0}}},
      {R"({"x":"99999999999","y":"2147483648"})", {{0, 0, 0}}},
      {R"({"x":"","y":"-"})", {{0, 0, 0}}},
      {R"({"x":"1","type":"down","x":"2"})", {{1, 2, 0}}},
      {R"({"x":5})", std::nullopt},
      {R"({"type":"down","ctrl":true})", std::nullopt},
      {R"({"type":"down"} {"type":"up"})", std::nullopt},
      {R"({"type":"down","extra":{"a":"b"}})", std::nullopt},
      {R"({"type":"down","extra":null})", std::nullopt},
      {R"(["type","down"])", std::nullopt},
      {R"("down")", std::nullopt},
      {R"({"type":"down")", std::nullopt},
      {"", std::nullopt},
      // The message is read as strictly as JSON is: escapes and white space
      // are JSON's, and anything a JSON reader refuses sends nothing.
      {R"({"type":"d\u006fwn","x":"1\u0032"})", {{1, 12, 0}}},
      {" \r\n\t{ \"type\" : \"down\" , \"buttons\":\"left\" }\n ", {{9, 0, 0}}},
      {"\xEF\xBB\xBF{\"type\":\"down\"}", {{1, 0, 0}}},
      {"{}", {{0, 0, 0}}},
      {R"({"t\"ype":"down","x":"\ud83d\ude00","y":"\/\b\f\n\r\t\\"})", {{0, 0, 0}}},
      {"{\"type\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\",\"x\":\"\u00e9\"}", {{0, 0, 0}}},
      {R"({"type":"down",})", std::nullopt},
      {R"({"type":"down"}x)", std::nullopt},
      {R"({"type" "down"})", std::nullopt},
      {R"({,})", std::nullopt},
      {"{\"type\":\"do\nwn\"}", std::nullopt},
      {R"({"type":"\ud83d"})", std::nullopt},
      {R"({"type":"\ud83d\u0041"})", std::nullopt},
      {R"({"type":"\ude00"})", std::nullopt},
      {R"({"type":"\x41"})", std::nullopt},
      {R"({"type":"\u12"})", std::nullopt},
      {R"({"type":"\u12G4"})", std::nullopt},
      {"{\"type\":\"\xC3\x28\"}", std::nullopt},
      {"{\"type\":\"\xC0\xAF\"}", std::nullopt},
      {"{\"type\":\"\xED\xA0\x80\"}", std::nullopt},
      {"{\"type\":\"\xF0\x9F\x98\"}", std::nullopt},
      // The form the session window writes, and texts a byte away from it,
      // which the general reader reads alike or refuses.
      {R"({"buttons":"","type":"","x":"640","y":"-360"})", {{0, 640, -360}}},
      {R"({"buttons":"left","type":"down","x":"0","y":"0"})", {{9, 0, 0}}},
      {R"({"buttons":"left","type":"down","x":"0","y":"0"} )", {{9, 0, 0}}},
      {R"({"buttons":"l\u0065ft","type":"down","x":"0","y":"0"})", {{9, 0, 0}}},
      {R"({"buttons":"left","type":"down","x":"0","y":"0","extra":""})", {{9, 0, 0}}},
      {R"({"buttons":"","type":"","x":"1","y":"2"}x)", std::nullopt},
      {R"({"buttons":"","type":"","x":"1","y":"2")", std::nullopt},
      {R"({"buttons":"","type":"","x":"1","y":"2)", std::nullopt},
      {"{\"buttons\":\"\xF0\x9F\x98\",\"type\":\"\",\"x\":\"1\",\"y\":\"2\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg + " swap=" + c.swap + " reverse=" + c.reverse);
    edit_config([&](auto& cfg) {
      cfg.options["swap-left-right-mouse"] = c.swap;
      cfg.reverse_mouse_wheel = c.reverse;
    });
    // What JSON itself says of the text: an object of strings, or not.
    const auto j = nlohmann::json::parse(c.msg, nullptr, false);
    const bool json_ok = j.is_object() && std::all_of(j.begin(), j.end(), [](const auto& v) { return v.is_string(); });
    EXPECT_EQ(json_ok, c.sent.has_value()) << "the table and a JSON reader disagree";
    ui_api::session_send_mouse(kView, c.msg);
    auto m = mice();
    if (!c.sent) {
      EXPECT_TRUE(m.empty());
      continue;
    }
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].mask(), (*c.sent)[0]);
    EXPECT_EQ(m[0].x(), (*c.sent)[1]);
    EXPECT_EQ(m[0].y(), (*c.sent)[2]);
    EXPECT_EQ(m[0].modifiers_size(), 0);
  }
  ui_api::session_send_mouse(kNoView, R"({"type":"down"})");
  EXPECT_TRUE(mice().empty());
}

TEST_F(SessionInputTest, ModifierKeysArePresenceAndMergeWithHeldKeys) {
  ui_api::session_send_mouse(kView, R"({"type":"down","ctrl":"","command":"false"})");
  session->client().keyboard.key_state.set([](keyboard::LocalKey k) { return k == keyboard::LocalKey::Shift; });
  keyboard::MODIFIER_STATE().with([](auto& m) { m[keyboard::Code::ShiftLeft] = true; });
  ui_api::session_send_mouse(kView, R"({"type":"up"})");
  auto m = mice();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(std::vector<int>(m[0].modifiers().begin(), m[0].modifiers().end()),
            (std::vector<int>{CK::Control, CK::Meta}));
  EXPECT_EQ(std::vector<int>(m[1].modifiers().begin(), m[1].modifiers().end()), (std::vector<int>{CK::Shift}));
}

TEST_F(SessionInputTest, RelativeMouseMarkers) {
  struct Case {
    std::string msg;
    bool active_before;
    bool active_after;
    bool sends_zero_move;
    std::string warning;  // start of the warning logged, if any
  };
  const std::vector<Case> cases = {
      {R"({"relative_mouse_mode":"0"})", true, false, false, ""},
      {R"({"relative_mouse_mode":"off"})", true, false, false, ""},
      {R"({"relative_mouse_mode":"y"})", true, false, false, ""},
      {R"({"relative_mouse_mode":"1","type":"move_relative"})", false, true, true, ""},
      {R"({"relative_mouse_mode":"on","type":"move_relative","x":"0"})", false, true, true, ""},
      {R"({"relative_mouse_mode":"Y","type":"move_relative","ctrl":"x"})", false, false, false,
       "relative_mouse_mode activation marker contains unexpected fields"},
      {R"({"relative_mouse_mode":"1","type":"move_relative","x":"1"})", false, false, false,
       "relative_mouse_mode activation marker has non-zero coordinates: x=1, y=0"},
      {R"({"relative_mouse_mode":"1"})", false, false, false,
       "relative_mouse_mode activation marker has invalid type: None"},
      {R"({"relative_mouse_mode":"1","type":"down"})", false, false, false,
       "relative_mouse_mode activation marker has invalid type: Some(\"down\")"},
  };
  for (const auto& c : cases) {
    for (const auto& view : {kView, kNoView}) {
      SCOPED_TRACE(c.msg);
      clear_logs();
      keyboard::set_relative_mouse_mode(c.active_before);
      keyboard::RELATIVE_MOUSE_EXIT_PENDING().store(c.active_before);
      ui_api::session_send_mouse(view, c.msg);
      EXPECT_EQ(keyboard::RELATIVE_MOUSE_MODE_ON().load(), c.active_after);
      // The exit latch never outlives the mode.
      if (!c.active_after || !c.active_before) {
        EXPECT_FALSE(keyboard::RELATIVE_MOUSE_EXIT_PENDING().load());
      }
      auto m = mice();
      if (c.sends_zero_move && view == kView) {
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].mask(), 5);
        EXPECT_EQ(m[0].x(), 0);
      } else {
        EXPECT_TRUE(m.empty());
      }
      if (!c.warning.empty()) {
        EXPECT_EQ(count_logs_starting(c.warning), 1);
      }
    }
  }
}

TEST_F(SessionInputTest, TouchMessages) {
  edit_config([](auto& cfg) { cfg.reverse_mouse_wheel = "Y"; });
  ui_api::session_send_pointer(kView, R"({"k":"touch","v":{"t":"scale","v":120}})");
  ui_api::session_send_pointer(kView, R"({"k":"touch","v":{"t":"pan_update","v":{"x":-3,"y":7}},"ctrl":""})");
  ui_api::session_send_pointer(kView, R"({"k":"touch","v":{"t":"pan_start","v":{"x":4294967297,"y":2}}})");
  ui_api::session_send_pointer(kView, R"({"k":"touch","v":{"t":"pan_end","v":{"x":1,"y":2}}})");
  auto m = sent();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].pointer_device_event().touch_event().scale_update().scale(), 120);
  const auto& upd = m[1].pointer_device_event();
  EXPECT_EQ(upd.touch_event().pan_update().x(), 3);
  EXPECT_EQ(upd.touch_event().pan_update().y(), -7);
  EXPECT_EQ(std::vector<int>(upd.modifiers().begin(), upd.modifiers().end()), std::vector<int>{CK::Control});
  EXPECT_EQ(m[2].pointer_device_event().touch_event().pan_start().x(), 1);  // low 32 bits
  EXPECT_EQ(m[3].pointer_device_event().touch_event().pan_end().y(), 2);

  for (const char* bad : {R"({"k":"touch","v":{"t":"scale","v":1.5}})", R"({"k":"mouse","v":{"t":"scale","v":1}})",
                          R"({"k":"touch","v":{"t":"pan_start","v":{"x":1}}})",
                          R"({"k":"touch","v":{"t":"pan_start","v":{"x":1,"y":"2"}}})",
                          R"({"k":"touch","v":{"t":7,"v":1}})", R"({"k":"touch","v":[1]})",
                          R"({"k":"touch","v":{"t":"scale","v":18446744073709551615}})", "[", "{}"}) {
    SCOPED_TRACE(bad);
    ui_api::session_send_pointer(kView, bad);
    EXPECT_TRUE(sent().empty());
  }
  // An unknown kind is reported only for a session that exists.
  ui_api::session_send_pointer(kNoView, R"({"k":"touch","v":{"t":"spin","v":{"x":1,"y":2}}})");
  EXPECT_EQ(count_logs_starting("unknown touch pan event: "), 0);
  ui_api::session_send_pointer(kView, R"({"k":"touch","v":{"t":"spin","v":{"x":1,"y":2}}})");
  EXPECT_EQ(count_logs("unknown touch pan event: \"spin\""), 1);
  EXPECT_TRUE(sent().empty());
}

TEST_F(SessionInputTest, KeysByName) {
  EXPECT_EQ(ui_api::KEY_NAME_MAP().size(), 118u);
  struct Case {
    std::string name;
    bool shift;
    std::optional<ui_api::NamedKey> key;  // none: nothing sent
    std::vector<int> modifiers;
  };
  const std::vector<Case> cases = {
      {"a", false, ui_api::NamedKey{std::uint32_t{'a'}}, {}},
      {"VK_A", true, ui_api::NamedKey{std::uint32_t{'a'}}, {CK::Shift}},
      {"vk_a", false, std::nullopt, {}},
      {"VK_PLUS", false, ui_api::NamedKey{std::uint32_t{'='}}, {}},
      {"VK_BACKSLASH", false, ui_api::NamedKey{std::uint32_t{'\\'}}, {}},
      {"\xC3\xA9", false, ui_api::NamedKey{std::uint32_t{0xE9}}, {}},
      {"\xF0\x9F\x98\x80", false, ui_api::NamedKey{std::uint32_t{0x1F600}}, {}},
      {"\xC3", false, std::nullopt, {}},
      {"ab", false, std::nullopt, {}},
      {"", false, std::nullopt, {}},
      {"VK_SHIFT", true, ui_api::NamedKey{CK::Shift}, {}},
      {"RShift", true, ui_api::NamedKey{CK::RShift}, {}},
      {"VK_RETURN", true, ui_api::NamedKey{CK::Return}, {CK::Shift}},
      {"VK_NUMPAD7", false, ui_api::NamedKey{CK::Numpad7}, {}},
      {"LOCK_SCREEN", false, ui_api::NamedKey{CK::LockScreen}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_api::session_input_key(kView, c.name, true, false, false, false, c.shift, false);
    auto k = keys();
    if (!c.key) {
      EXPECT_TRUE(k.empty());
      continue;
    }
    ASSERT_EQ(k.size(), 1u);
    if (const auto* ch = std::get_if<std::uint32_t>(&*c.key))
      EXPECT_EQ(k[0].chr(), *ch);
    else
      EXPECT_EQ(k[0].control_key(), std::get<CK>(*c.key));
    EXPECT_TRUE(k[0].down());
    EXPECT_EQ(std::vector<int>(k[0].modifiers().begin(), k[0].modifiers().end()), c.modifiers);
  }
  ui_api::session_input_key(kNoView, "a", true, false, false, false, false, false);
  EXPECT_TRUE(keys().empty());
}

TEST_F(SessionInputTest, UiAndRawKeyEvents) {
  peer("Linux", "1.4.0");
  // The HID control keys.
  ui_api::session_handle_ui_key_event(kView, "ui_key", 102, 0, true);
  ui_api::session_handle_ui_key_event(kView, "ui_key", 4, 0, true);
  ui_api::session_handle_ui_raw_key_event(kView, "ui_key", 128, 0, 0, false);
  auto k = keys();
  ASSERT_EQ(k.size(), 2u);
  EXPECT_EQ(k[0].control_key(), CK::Power);
  EXPECT_TRUE(k[0].down());
  EXPECT_EQ(k[1].control_key(), CK::VolumeUp);
  EXPECT_FALSE(k[1].down());

  // Usage 4 is the A key: its X key code travels in map mode.
  edit_config([](auto& cfg) { cfg.keyboard_mode = "map"; });
  ui_api::session_handle_ui_key_event(kView, "a", 4, 0, true);
  ui_api::session_handle_ui_key_event(kView, "a", 4, 0, false);
  // The raw form: position code 38 is the A key as well.
  ui_api::session_handle_ui_raw_key_event(kView, "a", 38, 38, 0, true);
  ui_api::session_handle_ui_raw_key_event(kView, "a", 38, 38, 0, false);
  k = keys();
  ASSERT_EQ(k.size(), 4u);
  for (const auto& e : k) EXPECT_EQ(e.chr(), 38u);
  EXPECT_TRUE(k[0].down());
  EXPECT_FALSE(k[1].down());

  // Negative codes, and an unknown session, send nothing.
  ui_api::session_handle_ui_raw_key_event(kView, "a", -1, 38, 0, true);
  ui_api::session_handle_ui_raw_key_event(kView, "a", 38, -1, 0, true);
  ui_api::session_handle_ui_key_event(kNoView, "ui_key", 102, 0, true);
  EXPECT_TRUE(keys().empty());
}

TEST_F(SessionInputTest, OneShotActions) {
  ui_api::session_input_string(kView, "");
  ui_api::session_input_string(kView, "h\xC3\xA9llo");
  ui_api::session_lock_screen(kView);
  peer("Windows", "1.4.0");
  ui_api::session_ctrl_alt_del(kView);
  peer("Linux", "1.4.0");
  ui_api::session_ctrl_alt_del(kView);
  auto k = keys();
  ASSERT_EQ(k.size(), 5u);
  EXPECT_EQ(k[0].union_case(), jqb::KeyEvent::kSeq);
  EXPECT_EQ(k[0].seq(), "");
  EXPECT_EQ(k[1].seq(), "h\xC3\xA9llo");
  EXPECT_FALSE(k[1].down() || k[1].press());
  EXPECT_EQ(k[2].control_key(), CK::LockScreen);
  EXPECT_TRUE(k[2].down());
  EXPECT_EQ(k[3].control_key(), CK::CtrlAltDel);
  EXPECT_EQ(k[4].control_key(), CK::Delete);
  EXPECT_TRUE(k[4].press());

  EXPECT_FALSE(session->is_restarting_remote_device());
  ui_api::session_restart_remote_device(kView);
  EXPECT_TRUE(session->is_restarting_remote_device());
  auto m = sent();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(m[0].misc().restart_remote_device());

  for (auto* op : {&ui_api::session_lock_screen, &ui_api::session_ctrl_alt_del,
                   &ui_api::session_restart_remote_device})
    op(kNoView);
  ui_api::session_input_string(kNoView, "x");
  EXPECT_TRUE(sent().empty());
}

}  // namespace

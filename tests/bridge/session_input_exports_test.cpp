// The session input, keyboard and option exports of the built libnorvalis.so,
// called as the UI calls them (dlopen only), without a session: an unknown
// window gets the empty answer of each operation in exactly one post, a
// SessionID that is not 16 bytes is refused, and the keyboard settings
// answer synchronously.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge_client.h"
#include "test_support.h"

namespace {

using bridge::Value;
using bridge_test::BridgeClient;
using List = Value::List;

BridgeClient& core() {
  return BridgeClient::in_private_home("nv-bridge-input-exports");
}

std::vector<std::uint8_t> unknown_view() { return std::vector<std::uint8_t>(16, 0x5A); }

TEST(SessionInputExports, UnknownWindowGetsTheEmptyAnswerInOnePost) {
  auto& c = core();
  auto id = [&] { return c.bytes(unknown_view()); };
  std::vector<std::pair<std::string, std::pair<std::int64_t, Value>>> calls;
  auto async = [&](const char* name, Value expected, auto... args) {
    const std::int64_t port = c.new_port();
    c.call(name, port, id(), args...);
    calls.push_back({name, {port, expected}});
  };
  async("wire_session_send_mouse", nullptr, c.text(R"({"type":"down")"));
  async("wire_session_send_mouse", nullptr, c.text(R"({"relative_mouse_mode":"0"})"));
  async("wire_session_send_pointer", nullptr, c.text("[]"));
  async("wire_session_handle_ui_key_event", nullptr, c.text("a"), std::int32_t{4}, std::int32_t{0}, true);
  async("wire_session_handle_ui_raw_key_event", nullptr, c.text("a"), std::int32_t{38}, std::int32_t{38},
        std::int32_t{0}, false);
  async("wire_session_input_key", nullptr, c.text("VK_A"), true, false, false, false, false, false);
  async("wire_session_input_string", nullptr, c.text("x"));
  async("wire_session_input_os_password", nullptr, c.text("pw"));
  for (const char* name : {"wire_session_lock_screen", "wire_session_ctrl_alt_del",
                           "wire_session_restart_remote_device", "wire_session_get_view_style",
                           "wire_session_get_keyboard_mode", "wire_session_get_custom_image_quality",
                           "wire_session_get_remember", "wire_session_get_trackpad_speed"})
    async(name, nullptr);
  async("wire_session_get_toggle_option", nullptr, c.text("view-only"));
  async("wire_session_get_peer_option", "", c.text("remote_dir"));
  async("wire_session_get_common", nullptr, c.text("login_method"), c.text(""));
  async("wire_session_toggle_option", nullptr, c.text("view-only"));
  async("wire_session_set_custom_image_quality", nullptr, std::int32_t{50});
  async("wire_main_set_input_source", nullptr, c.text("Input source 2"));
  async("wire_session_get_platform", "", false);
  async("wire_session_get_platform", "", true);
  for (const auto& [name, call] : calls)
    EXPECT_EQ(c.next(call.first), Value(List{0, call.second})) << name;
  for (const auto& [name, call] : calls) EXPECT_TRUE(c.posts().take_all(call.first).empty()) << name;

  // A SessionID of the wrong length never reaches the operation.
  const std::int64_t port = c.new_port();
  c.call("wire_session_send_mouse", port, c.bytes({1, 2, 3}), c.text(R"({"type":"down"})"));
  EXPECT_EQ(c.next(port), Value(List{1, "PANIC_ERROR", "invalid uuid slice", nullptr}));

  auto r = c.sync("wire_session_get_toggle_option_sync", id(), c.text("view-only"));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, Value(false));
  r = c.sync("wire_session_is_keyboard_mode_supported", id(), c.text("legacy"));
  EXPECT_EQ(r.value, Value(false));
  r = c.sync("wire_session_get_reverse_mouse_wheel_sync", id());
  EXPECT_EQ(r.value, Value(nullptr));
}

TEST(SessionInputExports, KeyboardSettings) {
  auto& c = core();
  auto r = c.sync("wire_main_get_default_keyboard_shortcuts");
  ASSERT_TRUE(r.ok);
  const auto shortcuts = nlohmann::json::parse(r.value.text());
  ASSERT_EQ(shortcuts.size(), 10u);
  EXPECT_EQ(r.value.text().substr(0, 81),
            R"([{"action":"send_ctrl_alt_del","mods":["primary","alt","shift"],"key":"delete"},{)");
  r = c.sync("wire_main_supported_input_source");
  ASSERT_TRUE(r.ok);
  const auto sources = nlohmann::json::parse(r.value.text());
  ASSERT_FALSE(sources.empty());
  EXPECT_EQ(sources.back(), (nlohmann::json{"Input source 2", "input_source_2_tip"}));
  for (const char* name : {"wire_main_reload_keyboard_shortcuts", "wire_main_init_input_source"})
    EXPECT_EQ(c.sync(name).value, Value(nullptr)) << name;
  EXPECT_TRUE(c.sync("wire_main_get_input_source").value.is<std::string>());
}

}  // namespace

// The session window's option operations and the session queries behind
// them: the storing rule (a change starts from the record in the file, so
// another window's change survives), toggles and what they tell the peer,
// quality and frame rate, keyboard-mode choice, the key-dispatched values and
// the input-source choice.
#include <gtest/gtest.h>

#include "bridge/ui_api_keyboard.h"
#include "bridge/ui_api_session_options.h"
#include "client/features/clipboard_loop.h"
#include "keyboard/grab.h"
#include "keyboard/shortcuts.h"
#include "session_input_fixture.h"
#include "test_support.h"
#include "ui_session_interface/input.h"
#include "ui_session_interface/options.h"

using namespace bridgetest;
namespace cfg = vexo_common::config;
using Bool = jqb::OptionMessage;

namespace {

class SessionOptionsTest : public SessionTest {
 protected:
  std::vector<jqb::OptionMessage> options_sent() {
    std::vector<jqb::OptionMessage> out;
    for (auto& m : sent()) {
      EXPECT_TRUE(m.misc().has_option()) << m.ShortDebugString();
      out.push_back(m.misc().option());
    }
    return out;
  }
  static cfg::PeerConfig file() { return cfg::PeerConfig::load(kPeer); }
};

TEST_F(SessionOptionsTest, SettersStartFromTheFileSoOtherWindowsChangesSurvive) {
  struct Case {
    std::string what;
    std::function<void()> set;
    std::function<bool(const cfg::PeerConfig&)> holds;
  };
  const std::vector<Case> cases = {
      {"view style", [] { ui_api::session_set_view_style(kView, "adaptive"); },
       [](const cfg::PeerConfig& c) { return c.view_style == "adaptive"; }},
      {"trackpad speed", [] { ui_api::session_set_trackpad_speed(kView, 250); },
       [](const cfg::PeerConfig& c) { return c.trackpad_speed == 250; }},
      {"ui option", [] { ui_api::session_set_ui_option(kView, "zoom", "2"); },
       [](const cfg::PeerConfig& c) { return c.ui_options.at("zoom") == "2"; }},
      {"custom quality", [] { ui_api::session_set_custom_image_quality(kView, 50); },
       [](const cfg::PeerConfig& c) {
         return c.image_quality == "custom" && c.custom_image_quality == std::vector<std::int32_t>{50};
       }},
      {"free-form toggle", [] { ui_api::session_toggle_option(kView, "abc"); },
       [](const cfg::PeerConfig& c) { return c.options.count("abc") && c.options.at("abc") == "Y"; }},
      {"flag toggle", [] { ui_api::session_toggle_option(kView, "disable-audio"); },
       [](const cfg::PeerConfig& c) { return c.disable_audio; }},
      {"keyboard mode", [] { ui_api::session_set_keyboard_mode(kView, "map"); },
       [](const cfg::PeerConfig& c) { return c.keyboard_mode == "map"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cfg::PeerConfig::remove(kPeer);
    edit_config([](auto& rec) { rec = cfg::PeerConfig::default_record(); });
    // Another window of the same peer saves its own change meanwhile.
    edit_file([&](cfg::PeerConfig& rec) {
      rec.options["other-window"] = c.what;
      rec.ui_options["other-ui"] = "kept";
    });
    c.set();
    for (const auto& rec : {file(), session->login_context()->read([](const auto& lc) { return lc.config; })}) {
      EXPECT_TRUE(c.holds(rec));
      EXPECT_EQ(rec.options.count("other-window") ? rec.options.at("other-window") : "", c.what);
      EXPECT_EQ(rec.ui_options.count("other-ui") ? rec.ui_options.at("other-ui") : "", "kept");
    }
    channel->drain();
  }
}

TEST_F(SessionOptionsTest, FreeFormToggleFlipsAndStaysLocal) {
  for (bool expected : {true, false, true}) {
    ui_api::session_toggle_option(kView, "abc");
    EXPECT_EQ(ui_api::session_get_toggle_option(kView, "abc"), expected);
    EXPECT_EQ(ui_api::session_get_toggle_option_sync(kView, "abc"), expected);
    EXPECT_EQ(file().options.count("abc") == 1, expected);
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(window.named("sync_peer_option").empty());
  EXPECT_EQ(ui_api::session_get_toggle_option(kNoView, "abc"), std::nullopt);
  EXPECT_FALSE(ui_api::session_get_toggle_option_sync(kNoView, "abc"));
}

TEST_F(SessionOptionsTest, TogglesTellThePeer) {
  struct Case {
    std::string name;
    std::function<bool(const jqb::OptionMessage&)> first, second;  // the two messages of two toggles
  };
  const std::vector<Case> cases = {
      {"block-input", [](const auto& o) { return o.block_input() == Bool::Yes; },
       [](const auto& o) { return o.block_input() == Bool::Yes; }},
      {"privacy-mode", [](const auto& o) { return o.privacy_mode() == Bool::Yes; },
       [](const auto& o) { return o.privacy_mode() == Bool::Yes; }},
      {"disable-clipboard", [](const auto& o) { return o.disable_clipboard() == Bool::Yes; },
       [](const auto& o) { return o.disable_clipboard() == Bool::No; }},
      {"enable-file-copy-paste", [](const auto& o) { return o.enable_file_transfer() == Bool::Yes; },
       [](const auto& o) { return o.enable_file_transfer() == Bool::No; }},
      {"lock-after-session-end", [](const auto& o) { return o.lock_after_session_end() == Bool::Yes; },
       [](const auto& o) { return o.lock_after_session_end() == Bool::No; }},
      {"allow_swap_key", [](const auto& o) { return o.ByteSizeLong() == 0; },
       [](const auto& o) { return o.ByteSizeLong() == 0; }},
  };
  edit_file([](cfg::PeerConfig& rec) {
    rec.privacy_mode = rec.disable_clipboard = rec.enable_file_copy_paste = rec.lock_after_session_end = false;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = testsupport::read_file(cfg::PeerConfig::path(kPeer));
    ui_api::session_toggle_option(kView, c.name);
    ui_api::session_toggle_option(kView, c.name);
    auto o = options_sent();
    ASSERT_EQ(o.size(), 2u);
    EXPECT_TRUE(c.first(o[0])) << o[0].ShortDebugString();
    EXPECT_TRUE(c.second(o[1])) << o[1].ShortDebugString();
    if (c.name == "block-input") {
      EXPECT_EQ(testsupport::read_file(cfg::PeerConfig::path(kPeer)), before);
    }
  }
  EXPECT_FALSE(file().privacy_mode);  // the privacy toggle asks; the peer's answer sets it
}

TEST_F(SessionOptionsTest, ViewOnlyTwiceRestoresTheRecordsOptions) {
  edit_file([](cfg::PeerConfig& rec) {
    rec.disable_clipboard = true;
    rec.show_remote_cursor = false;
    rec.lock_after_session_end = true;
    rec.enable_file_copy_paste = true;
    rec.show_my_cursor = true;
  });
  keyboard::shortcuts::PENDING_RELEASE_ACTIONS().set({{keyboard::Code::KeyC, {kView, "toggle_chat"}}});
  ui_api::session_toggle_option(kView, "view-only");
  ui_api::session_toggle_option(kView, "view-only");
  auto o = options_sent();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].disable_keyboard(), Bool::Yes);
  EXPECT_EQ(o[0].disable_clipboard(), Bool::Yes);
  EXPECT_EQ(o[0].enable_file_transfer(), Bool::No);
  EXPECT_EQ(o[0].lock_after_session_end(), Bool::No);
  EXPECT_EQ(o[0].show_remote_cursor(), Bool::Yes);
  EXPECT_EQ(o[1].disable_keyboard(), Bool::No);
  EXPECT_EQ(o[1].disable_clipboard(), Bool::Yes);
  EXPECT_EQ(o[1].enable_file_transfer(), Bool::Yes);
  EXPECT_EQ(o[1].lock_after_session_end(), Bool::Yes);
  EXPECT_EQ(o[1].show_remote_cursor(), Bool::No);
  EXPECT_EQ(o[1].show_my_cursor(), Bool::No);
  EXPECT_FALSE(file().show_my_cursor);
  EXPECT_FALSE(file().view_only);
  // The other window learns the state after each toggle.
  auto ev = other.named("sync_peer_option");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["k"], "view-only");
  EXPECT_EQ(ev[0]["v"], true);
  EXPECT_EQ(ev[1]["v"], false);
  EXPECT_TRUE(window.named("sync_peer_option").empty());
  // Entering view-only forgets the shortcut keys held in this view.
  EXPECT_TRUE(keyboard::shortcuts::PENDING_RELEASE_ACTIONS().get().empty());
}

// Local copies go to the peer while some connected session takes them: a
// session that started in view mode takes them once it leaves it, none while
// its clipboard is off, and none once its connection has ended.
TEST_F(SessionOptionsTest, TheClipboardIsTakenOnceViewModeEnds) {
  namespace loop = client::clipboard_loop;
  session->server_keyboard_enabled().set(true);
  session->server_clipboard_enabled().set(true);
  const auto set_state = [&](client::RoundState state) {
    session->connection_round().with([state](client::RoundRecord& r) { r.state = state; });
  };
  set_state(client::RoundState::Connected);
  const auto start_in_view_mode = [](cfg::PeerConfig& rec) {
    rec.view_only = true;
    rec.disable_clipboard = false;
  };
  edit_file(start_in_view_mode);
  edit_config(start_in_view_mode);
  loop::has_sessions_needing_text_clipboard();
  const auto taken = [] { return loop::CLIENT_CLIPBOARD_STATE().get().text_needed; };
  ASSERT_FALSE(taken());
  const std::vector<std::pair<std::string, bool>> steps = {
      {"view-only", true}, {"disable-clipboard", false}, {"disable-clipboard", true}, {"view-only", false}};
  for (const auto& [toggle, expected] : steps) {
    ui_api::session_toggle_option(kView, toggle);
    EXPECT_EQ(taken(), expected) << "after toggling " << toggle;
  }
  // The window stays open after its connection ended, or while it connects
  // again: nothing is read for it until it is connected.
  ui_api::session_toggle_option(kView, "view-only");
  ASSERT_TRUE(taken());
  for (const auto state : {client::RoundState::Disconnected, client::RoundState::NotConnected}) {
    set_state(state);
    loop::has_sessions_needing_text_clipboard();
    EXPECT_FALSE(taken()) << static_cast<int>(state);
  }
  set_state(client::RoundState::Connected);
  loop::has_sessions_needing_text_clipboard();
  EXPECT_TRUE(taken());
}

TEST_F(SessionOptionsTest, QualityAndFrameRate) {
  ui_api::session_set_image_quality(kView, "custom");
  EXPECT_TRUE(sent().empty());
  ui_api::session_set_custom_fps(kView, 60);
  EXPECT_EQ(file().options.at("custom-fps"), "60");
  ui_api::session_set_image_quality(kView, "balanced");
  auto o = options_sent();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].custom_fps(), 60);
  EXPECT_EQ(o[1].image_quality(), jqb::Balanced);
  EXPECT_EQ(o[2].custom_fps(), 30);
  EXPECT_EQ(file().options.at("custom-fps"), "60");  // 30 is not stored
  EXPECT_EQ(ui_api::session_get_image_quality(kView), "balanced");
  // At 30 already, leaving custom sends only the quality.
  ui_api::session_set_image_quality(kView, "best");
  o = options_sent();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].image_quality(), jqb::Best);

  ui_api::session_set_custom_image_quality(kView, 50);
  o = options_sent();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].custom_image_quality(), 12800);
  EXPECT_EQ(ui_api::session_get_custom_image_quality(kView), std::vector<std::int32_t>{50});
  EXPECT_EQ(ui_api::session_get_image_quality(kView), "custom");
}

TEST_F(SessionOptionsTest, KeyboardModeChoice) {
  struct Case {
    std::string stored, platform, version, effective;
    std::vector<std::string> supported;
  };
  const std::vector<Case> cases = {
      {"", "Linux", "1.4.0", "legacy", {"legacy", "map", "translate", "auto"}},
      {"map", "Linux", "1.2.0", "map", {"legacy", "map", "translate", "auto"}},
      {"map", "aNdRoId", "1.4.0", "legacy", {"legacy", "translate", "auto"}},
      {"translate", "Windows", "1.1.9", "legacy", {"legacy"}},
      {"translate", "Windows", "1.2.0", "translate", {"legacy", "map", "translate", "auto"}},
      {"Map", "Linux", "1.4.0", "legacy", {"legacy", "map", "translate", "auto"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + "/" + c.platform + "/" + c.version);
    peer(c.platform, c.version);
    ui_api::session_set_keyboard_mode(kView, c.stored);
    EXPECT_EQ(ui_api::session_get_keyboard_mode(kView), c.effective);
    for (const char* m : {"legacy", "map", "translate", "auto"})
      EXPECT_EQ(ui_api::session_is_keyboard_mode_supported(kView, m),
                std::find(c.supported.begin(), c.supported.end(), m) != c.supported.end());
  }
  EXPECT_FALSE(ui_api::session_is_keyboard_mode_supported(kView, "Legacy"));
  EXPECT_FALSE(ui_api::session_is_keyboard_mode_supported(kNoView, "legacy"));
  EXPECT_EQ(ui_api::session_get_keyboard_mode(kNoView), std::nullopt);
  auto ev = other.named("sync_peer_option");
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back()["k"], "keyboard_mode");
  EXPECT_EQ(ev.back()["v"], "");
  EXPECT_TRUE(window.named("sync_peer_option").empty());
}

TEST_F(SessionOptionsTest, OptionsByKeyAndTheRemoteDirectory) {
  ui_api::session_set_ui_option(kView, "k", "v");
  EXPECT_EQ(ui_api::session_get_ui_option(kView, "k"), "v");
  ui_api::session_set_ui_option(kView, "k", "");
  EXPECT_EQ(ui_api::session_get_ui_option(kView, "k"), "");
  EXPECT_FALSE(file().ui_options.count("k"));

  ui_api::session_peer_option(kView, "codec-preference", "av1");
  EXPECT_EQ(ui_api::session_get_option(kView, "codec-preference"), "av1");
  EXPECT_EQ(ui_api::session_get_peer_option(kNoView, "codec-preference"), "");
  EXPECT_EQ(ui_api::session_get_option(kNoView, "codec-preference"), std::nullopt);

  // The remembered directory is kept per remote user.
  auto user = [this](const std::string& name) {
    edit_file([&](cfg::PeerConfig& c) { c.info.username = name; });
    edit_config([&](auto& c) { c.info.username = name; });
  };
  user("alice");
  edit_file([](cfg::PeerConfig& c) { c.options["remote_dir"] = "not json"; });
  ui_api::session_peer_option(kView, "remote_dir", "/home/alice");
  EXPECT_EQ(ui_api::session_get_option(kView, "remote_dir"), "/home/alice");
  user("bob");
  EXPECT_EQ(ui_api::session_get_option(kView, "remote_dir"), "");
  ui_api::session_peer_option(kView, "remote_dir", "/srv");
  ui_api::session_peer_option(kView, "remote_dir", "");
  EXPECT_EQ(nlohmann::json::parse(file().options.at("remote_dir")), (nlohmann::json{{"alice", "/home/alice"}}));
  EXPECT_TRUE(sent().empty());
}

TEST_F(SessionOptionsTest, CommonValuesAndQueries) {
  peer("Windows", "1.3.9");
  EXPECT_EQ(ui_api::session_get_common(kView, "is_screenshot_supported", ""), "false");
  peer("windows", "1.4.0");
  EXPECT_EQ(ui_api::session_get_common(kView, "is_screenshot_supported", ""), "true");
  EXPECT_EQ(ui_api::session_get_common(kView, "login_method", ""), "");
  EXPECT_EQ(ui_api::session_get_common(kView, "nothing", ""), "");
  EXPECT_EQ(ui_api::session_get_common(kNoView, "nothing", ""), std::nullopt);
  EXPECT_EQ(session->get_path_sep(true), "/");
  EXPECT_EQ(session->get_path_sep(false), "/");
  peer("Windows", "1.4.0");
  EXPECT_EQ(session->get_path_sep(true), "\\");
  EXPECT_EQ(session->get_platform(false), "Linux");
  EXPECT_EQ(ui_api::session_get_remember(kView), false);

  // The file clipboard needs the keyboard, file transfer, the toggle, and no
  // view-only.
  edit_config([](auto& c) { c.enable_file_copy_paste = false; });
  EXPECT_FALSE(client::clipboard_loop::is_file_clipboard_required(*session));
  edit_config([](auto& c) { c.enable_file_copy_paste = true; });
  EXPECT_TRUE(client::clipboard_loop::is_file_clipboard_required(*session));
  session->server_file_transfer_enabled().set(false);
  EXPECT_FALSE(client::clipboard_loop::is_file_clipboard_required(*session));
  session->server_file_transfer_enabled().set(true);
  edit_config([](auto& c) { c.view_only = true; });
  EXPECT_FALSE(client::clipboard_loop::is_file_clipboard_required(*session));

  cfg::LocalConfig::set_option("access_token", "");
  EXPECT_EQ(ui_session_interface::get_audit_server("conn"), "");

  for (const auto& [value, yes] : std::vector<std::pair<std::string, bool>>{{"Y", true}, {"y", false}, {"", false}}) {
    ui_api::session_set_common(kView, "continue-insecure-connection", value);
    auto c = commands();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(std::holds_alternative<client::cmd::ContinueInsecureConnection>(c[0]), yes) << value;
    EXPECT_EQ(std::holds_alternative<client::cmd::CancelInsecureConnection>(c[0]), !yes) << value;
  }
  ui_api::session_set_common(kView, "other", "Y");
  EXPECT_TRUE(commands().empty());
}

TEST_F(SessionOptionsTest, ShortcutsAndInputSource) {
  auto defaults = nlohmann::json::parse(ui_api::main_get_default_keyboard_shortcuts());
  ASSERT_EQ(defaults.size(), 10u);
  EXPECT_EQ(ui_api::main_get_default_keyboard_shortcuts().substr(0, 80),
            R"([{"action":"send_ctrl_alt_del","mods":["primary","alt","shift"],"key":"delete"},)");
  EXPECT_EQ(defaults[8]["action"], "toggle_chat");
  for (const auto& b : defaults) EXPECT_EQ(b["mods"], (nlohmann::json{"primary", "alt", "shift"}));

  cfg::LocalConfig::set_option("keyboard-shortcuts",
                               R"({"enabled":true,"bindings":[{"action":"screenshot","mods":["ctrl"],"key":"p"}]})");
  ui_api::main_reload_keyboard_shortcuts();
  EXPECT_EQ(keyboard::shortcuts::snapshot()->bindings,
            (std::vector<keyboard::shortcuts::Binding>{
                {"screenshot", {keyboard::shortcuts::ShortcutModifier::Ctrl}, "p"}}));
  cfg::LocalConfig::set_option("keyboard-shortcuts", "{bad");
  ui_api::main_reload_keyboard_shortcuts();
  EXPECT_TRUE(keyboard::shortcuts::snapshot()->bindings.empty());
  EXPECT_EQ(count_logs_starting("Failed to parse keyboard shortcut config: "), 1);

  EXPECT_EQ(ui_api::get_input_source(true), "Input source 1");
  EXPECT_EQ(ui_api::supported_input_source(false), R"([["Input source 2","input_source_2_tip"]])");
  EXPECT_EQ(ui_api::supported_input_source(true),
            R"([["Input source 1","input_source_1_tip"],["Input source 2","input_source_2_tip"]])");

  // The grab at the X server is not taken here: its commands go nowhere.
  keyboard::set_grab_commands(session->client().keyboard, {[] {}, [] {}});
  keyboard::KEYBOARD_GRAB_ENABLED().store(true);
  ui_api::set_input_source(kView, "Input source 2", true);
  EXPECT_FALSE(keyboard::KEYBOARD_GRAB_ENABLED().load());
  EXPECT_EQ(ui_api::get_input_source(true), "Input source 2");
  EXPECT_EQ(ui_api::get_input_source(false), "Input source 2");
  // The value in force: nothing stored, but the other windows re-read it.
  ui_api::set_input_source(kView, "Input source 2", true);
  EXPECT_EQ(other.named("sync_peer_option").size(), 2u);
  EXPECT_EQ(other.named("sync_peer_option").back()["k"], "input_source");
  EXPECT_TRUE(window.named("sync_peer_option").empty());
  // A value that is neither source is stored as it is.
  ui_api::set_input_source(kNoView, "Input source 9", true);
  EXPECT_EQ(ui_api::get_input_source(true), "Input source 9");
  EXPECT_EQ(ui_api::get_input_source(false), "Input source 2");
  ui_api::set_input_source(kView, "Input source 1", true);
  EXPECT_TRUE(keyboard::KEYBOARD_GRAB_ENABLED().load());
  EXPECT_EQ(client::get_cur_session_id(), kView);
  keyboard::KEYBOARD_GRAB_ENABLED().store(false);
  ui_api::init_input_source(true);
  EXPECT_TRUE(keyboard::KEYBOARD_GRAB_ENABLED().load());
  keyboard::reset_grab_for_tests(session->client().keyboard);
  client::set_cur_session_id({});
}

}  // namespace

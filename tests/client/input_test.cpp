// Input from the controlling side and cursor shapes from the host: the
// session's key and mouse messages (modes, modifier flags, the Control/Meta
// exchange), the commands the io loop carries out for them, and the cursor
// cache with its checks; then the same messages through a running session to
// a host on loopback.
#include <gtest/gtest.h>

#include <zstd.h>

#include <boost/asio/io_context.hpp>

#include "base/protos/messages.h"
#include "base/stream_messages.h"

#include "client/core/client_context.h"
#include "client/io_loop/io_loop.h"
#include "client_fixture.h"
#include "test_support.h"
#include "client/core/session_registry.h"
#include "client/features/session_keys.h"
#include "client/io_loop/session_runner.h"
#include "keyboard/grabbed_keys.h"
#include "vexo_common/async_util.h"
#include "vexo_common/clock.h"
#include "vexo_common/compress.h"
#include "vexo_common/common_helpers.h"

using client::Session;
using keyboard::LocalKey;
using keyboard::LocalKeyEvent;
using CK = jqb::ControlKey;

namespace {

// Turns the repeated field into a plain vector, so comparisons check the order of the modifiers as
// well as which ones are set.
std::vector<int> mods(const google::protobuf::RepeatedField<int>& m) { return {m.begin(), m.end()}; }

// Both code fields get the same X keycode, so a map-mode event for a Linux peer comes out with the
// number that went in (38 stays 38). Without text the event carries no text at all.
LocalKeyEvent key_event(std::uint32_t x_keycode, bool press, std::optional<std::string> text = std::nullopt) {
  LocalKeyEvent ev;
  ev.kind = press ? LocalKeyEvent::Kind::Press : LocalKeyEvent::Kind::Release;
  ev.key = keyboard::key_from_x_keycode(x_keycode);
  ev.position_code = ev.platform_code = x_keycode;
  if (text) ev.text = keyboard::KeyText{text, {}, false};
  return ev;
}

// A session whose commands land in a channel the test reads.
class InputTest : public clienttest::ClientTest {
 protected:
  // The base class sets up first, then the key state is reset, because it is kept outside the
  // fixture and an earlier test may have touched it. The session is never started here; its
  // commands stay in the channel until the test reads them.
  void SetUp() override {
    ClientTest::SetUp();
    keyboard::reset_key_state();
    session.emplace(Session::add(client::make_client_context(), {"10.0.0.5:21118", client::DEFAULT_CONN, "", false, {}, {}, ""}));
    // Reports every key as up, so results do not depend on what is held on the machine running the
    // tests. Tests that need held keys replace this function.
    session->client().keyboard.key_state.set([](LocalKey) { return false; });
    session->ui_handler().add_window({1}, window.handler());
    session->set_sender(channel, 0);
  }
  // Undoes what lives outside the fixture object: the registry entry, the current view, the
  // relative mouse mode, the grab flag and the suppressed modifiers. Left in place, these would
  // reach the next test. The id and connection type must match the ones used in SetUp.
  void TearDown() override {
    client::remove_session("10.0.0.5:21118", client::DEFAULT_CONN);
    client::set_cur_session_id({});
    keyboard::set_relative_mouse_mode(false);
    keyboard::GRAB_ACTIVE().store(false);
    keyboard::SUPPRESSED_MODIFIERS().set({});
    keyboard::reset_key_state();
    ClientTest::TearDown();
  }
  // Fills in the login context directly, as a login would leave it. Calling it again switches to
  // another peer within one test; the mode and swap setting then return to their defaults unless
  // passed, while view_only is not touched.
  void peer(const std::string& platform, const std::string& version, const std::string& mode = "",
            bool swap = false) {
    auto& lc = session->login_context();
    std::unique_lock lk(lc->lock);
    jqb::PeerInfo info;
    info.set_platform(platform);
    info.set_version(version);
    lc->value.peer_info = info;
    // The numeric version is derived from the same text that is put in the peer info, so the two
    // cannot disagree.
    lc->value.version = vexo_common::version_to_number(version);
    lc->value.config.keyboard_mode = mode;
    lc->value.config.allow_swap_key = swap;
  }
  // The messages queued so far.
  std::vector<jqb::Message> sent() {
    std::vector<jqb::Message> out;
    // Draining empties the channel: a message is returned once, and the next call sees only what
    // was queued since. Commands other than SendMessage are dropped on the way.
    for (auto& c : channel->drain())
      if (auto* m = std::get_if<client::cmd::SendMessage>(&c)) out.push_back(std::move(m->message));
    return out;
  }
  // The session holds the current view ({1}) in the registry.
  void make_current() {
    // Both steps are needed: grabbed keys are routed by the current view id, and that id must lead
    // to a registered session. View {1} is the window added in SetUp.
    client::insert_session(*session);
    client::set_cur_session_id({1});
  }
  // Built on sent(), so it also uses up the queue and discards messages that are not key events.
  // Tests rely on this to start their next step with an empty channel.
  std::vector<jqb::KeyEvent> keys() {
    std::vector<jqb::KeyEvent> out;
    for (auto& m : sent())
      if (m.has_key_event()) out.push_back(m.key_event());
    return out;
  }
  // Shared with the session and, in tests that build an IoLoop, with that loop as well.
  std::shared_ptr<client::CommandChannel> channel = std::make_shared<client::CommandChannel>();
  // Empty until SetUp, because the session may only be created after the base fixture has been set
  // up.
  std::optional<Session> session;
  clienttest::Window window;
};

// A zstd-compressed cursor image of w x h RGBA pixels.
jqb::CursorData cursor(std::uint64_t id, std::int32_t w, std::int32_t h, std::int32_t hotx = 0,
                       std::int32_t hoty = 0, std::uint8_t shade = 0x40) {
  // Negative sizes are clamped to zero for the pixel buffer only, since converting them to size_t
  // would ask for a huge allocation. A 16 x -1 cursor thus packs zero bytes, while the message
  // still says height -1.
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(std::max(w, 0)) * std::max(h, 0) * 4, shade);
  auto z = vexo_common::compress::compress(rgba);
  jqb::CursorData c;
  c.set_id(id);
  c.set_width(w);
  c.set_height(h);
  c.set_hotx(hotx);
  c.set_hoty(hoty);
  c.set_colors(std::string(z.begin(), z.end()));
  return c;
}

}  // namespace

TEST_F(InputTest, KeyboardModeFollowsWhatThePeerTakes) {
  struct Case {
    std::string stored, platform, version, mode;
  };
  // A stored mode is used only if the peer takes it, otherwise legacy is. The rows bracket the
  // rules: translate is refused at 1.1.9 and taken at 1.2.0, map is refused for Android, an empty
  // setting means legacy, and "Map" shows that case matters.
  const std::vector<Case> cases = {
      {"", "Linux", "1.5.0", "legacy"},          {"map", "Linux", "1.5.0", "map"},
      {"map", "Android", "1.5.0", "legacy"},     {"translate", "Linux", "1.1.9", "legacy"},
      {"translate", "Linux", "1.2.0", "translate"}, {"auto", "Windows", "1.2.0", "auto"},
      {"Map", "Linux", "1.5.0", "legacy"},
  };
  for (const auto& c : cases) {
    peer(c.platform, c.version, c.stored);
    EXPECT_EQ(session->get_keyboard_mode(), c.mode) << c.stored << " " << c.platform << " " << c.version;
  }
}

TEST_F(InputTest, MouseModifiersAndTheControlMetaExchange) {
  struct Case {
    bool alt, ctrl, shift, command, swap;
    std::vector<int> modifiers;
  };
  // Modifiers come in the fixed order Alt, Shift, Control, Meta. The exchange replaces each value
  // in its own place, so ctrl and command with swap on give Meta, Control and not Control, Meta.
  const std::vector<Case> cases = {
      {true, true, true, true, false, {CK::Alt, CK::Shift, CK::Control, CK::Meta}},
      {false, true, false, true, true, {CK::Meta, CK::Control}},
      {false, true, false, false, true, {CK::Meta}},
      {true, false, true, false, true, {CK::Alt, CK::Shift}},
  };
  for (const auto& c : cases) {
    peer("Linux", "1.5.0", "", c.swap);
    client::send_mouse(client::mouse_mask(client::kMouseTypeDown, client::kMouseButtonRight), 10, -20, c.alt, c.ctrl,
                       c.shift, c.command, *session);
    jqb::PointerDeviceEvent touch;
    // Selects the touch member of the message without filling any field, which is enough to make
    // this a touch event.
    touch.mutable_touch_event();
    client::send_pointer_device_event(touch, c.alt, c.ctrl, c.shift, c.command, *session);
    auto out = sent();
    ASSERT_EQ(out.size(), 2u);
    // The down type combined with the right button. The same type with the left button gives 9 in
    // the last test.
    EXPECT_EQ(out[0].mouse_event().mask(), 17);
    EXPECT_EQ(out[0].mouse_event().x(), 10);
    EXPECT_EQ(out[0].mouse_event().y(), -20);
    EXPECT_EQ(mods(out[0].mouse_event().modifiers()), c.modifiers);
    // Touch events keep the flags as they are.
    std::vector<int> plain;
    if (c.alt) plain.push_back(CK::Alt);
    if (c.shift) plain.push_back(CK::Shift);
    if (c.ctrl) plain.push_back(CK::Control);
    if (c.command) plain.push_back(CK::Meta);
    EXPECT_EQ(mods(out[1].pointer_device_event().modifiers()), plain);
  }
}

TEST_F(InputTest, NudgeMovesThePointerAndEndsWithARightClickOnlyWhenAsked) {
  using Events = std::vector<std::tuple<int, int, int>>;
  // Each tuple is mask, x, y. The click adds 17, the mask of a right button press, and then 18,
  // both at 0,0.
  const Events moves{{10, 0, 0}, {0, 0, 0}, {0, 3, 3}};
  Events clicked = moves;
  clicked.insert(clicked.end(), {{17, 0, 0}, {18, 0, 0}});
  for (const auto& [rightClick, want] : {std::pair{true, clicked}, std::pair{false, moves}}) {
    // A new clock for each pass keeps the sleep counts apart, and the pauses cost no real time.
    auto clock = std::make_shared<vexo_common::ManualClock>();
    client::nudge_mouse(*session, rightClick, clock);
    Events got;
    for (auto& m : sent()) got.emplace_back(m.mouse_event().mask(), m.mouse_event().x(), m.mouse_event().y());
    EXPECT_EQ(got, want) << rightClick;
    // Three pauses with and without the click, so the click adds none of its own.
    EXPECT_EQ(clock->sleeps().size(), 3u);
  }
}

TEST_F(InputTest, KeyEventsThroughTheSession) {
  // Control and Meta exchanged: control keys, modifiers and map-mode codes.
  peer("Windows ", "1.5.0", "map", true);
  jqb::KeyEvent ctrl;
  ctrl.set_control_key(CK::Control);
  ctrl.add_modifiers(CK::Meta);
  session->send_key_event(ctrl);
  jqb::KeyEvent code;
  // In map mode a key travels as a number in chr, so the exchange has to rewrite that number too:
  // 0x1D goes in and 0xE05B comes out.
  code.set_chr(0x1D);
  session->send_key_event(code);
  auto out = keys();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].control_key(), CK::Meta);
  EXPECT_EQ(mods(out[0].modifiers()), std::vector<int>{CK::Control});
  EXPECT_EQ(out[1].chr(), 0xE05Bu) << "the Windows table despite the trailing blank";

  peer("Linux", "1.5.0", "map", false);
  // Sends the same event object again. Seeing Control shows that the exchange is off and also that
  // the earlier send left the caller's event unchanged.
  session->send_key_event(ctrl);
  EXPECT_EQ(keys().at(0).control_key(), CK::Control);

  // Named keys: press wins over down; modifiers but the key itself.
  session->input_key(CK::Alt, true, true, true, true, false, false);
  // After the key come down, press and then the modifier flags. This call has down without press
  // and only Shift set.
  session->input_key(std::uint32_t{'a'}, true, false, false, false, true, false);
  out = keys();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].press());
  EXPECT_FALSE(out[0].down());
  EXPECT_EQ(mods(out[0].modifiers()), std::vector<int>{CK::Control});
  EXPECT_EQ(out[1].chr(), static_cast<std::uint32_t>('a'));
  EXPECT_TRUE(out[1].down());
  // Legacy is expected although the stored mode is still map: input_key does not follow the stored
  // keyboard mode.
  EXPECT_EQ(out[1].mode(), jqb::Legacy);
  EXPECT_EQ(mods(out[1].modifiers()), std::vector<int>{CK::Shift});

  // Media keys by USB usage.
  for (std::uint32_t usage : {102u, 103u, 127u, 128u, 129u}) session->send_hid_control_key(usage, true);
  out = keys();
  ASSERT_EQ(out.size(), 4u) << "usage 103 sends nothing";
  EXPECT_EQ(out[0].control_key(), CK::Power);
  // Index 3 belongs to usage 129, the fifth one sent, because 103 left no message.
  EXPECT_EQ(out[3].control_key(), CK::VolumeDown);
  EXPECT_EQ(out[3].mode(), jqb::Translate);
}

TEST_F(InputTest, PipelineDropsHeldModifierRepeats) {
  peer("Linux", "1.5.0", "map");
  // Presses without a release between them are what a held key produces by auto-repeat. The first
  // goes out, the next two are dropped, and the release follows, which makes two messages from
  // four events.
  for (int i = 0; i < 3; ++i) client::session_keys::process_key_event("map", key_event(50, true), 0, *session);
  client::session_keys::process_key_event("map", key_event(50, false), 0, *session);
  auto out = keys();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].down());
  EXPECT_FALSE(out[1].down());
  EXPECT_EQ(out[1].chr(), 50u);

  // The peer's platform text is compared in lower case.
  peer("Windows", "1.5.0", "map");
  // The event holds X code 38, but a Windows peer has to get the code of its own platform, 0x1E.
  // The lock state 2 passed here arrives as the CapsLock modifier.
  client::session_keys::process_key_event("auto", key_event(38, true), 2, *session);
  out = keys();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].chr(), 0x1Eu);
  EXPECT_EQ(mods(out[0].modifiers()), std::vector<int>{CK::CapsLock});

  // A matched shortcut consumes the key.
  session->client().shortcut_matcher.set([](const std::string&, const LocalKeyEvent&, const Session&) { return true; });
  // An ordinary press like the one above, which did go out, so an empty queue afterwards is down
  // to the matcher.
  client::session_keys::process_key_event("map", key_event(39, true), 0, *session);
  session->client().shortcut_matcher.set({});
  EXPECT_TRUE(keys().empty());
}

TEST_F(InputTest, LegacyCtrlAltDelGoesToTheCurrentSession) {
  peer("Windows", "1.5.0", "legacy");
  make_current();
  // The combination is recognised by asking for the held keys, not from earlier press events: none
  // are fed in here, and one key event is enough to produce CtrlAltDel.
  session->client().keyboard.key_state.set([](LocalKey k) { return k == LocalKey::Control || k == LocalKey::Alt; });
  client::session_keys::process_key_event("legacy", key_event(119, true), 0, *session);
  auto out = keys();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].control_key(), CK::CtrlAltDel);
}

// Grabbed keys go to the session of the registry's current view.
TEST_F(InputTest, GrabReleaseSendsEveryOutstandingKeyAndTapsAlt) {
  peer("Linux", "1.5.0", "map");
  make_current();
  // False means the event was consumed. Each press is also recorded as outstanding, which is what
  // the release below works from.
  for (std::uint32_t code : {38u, 64u}) EXPECT_FALSE(keyboard::on_grabbed_event(session->client().keyboard, key_event(code, true)));
  auto out = keys();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].down() && out[1].down());

  keyboard::release_pressed_keys(session->client().keyboard, "map", keyboard::take_pressed_keys());
  out = keys();
  // Per key in the map's order: KeyA's release; AltLeft's release, press and
  // release again.
  std::map<std::uint32_t, std::vector<bool>> by_key;
  // Grouped by key because the order between the two keys is not fixed, while the order within one
  // key is. Four messages in total: one for 38 and three for 64.
  for (const auto& k : out) by_key[k.chr()].push_back(k.down());
  EXPECT_EQ(out.size(), 4u);
  EXPECT_EQ(by_key[38], std::vector<bool>{false});
  EXPECT_EQ(by_key[64], (std::vector<bool>{false, true, false}));
  EXPECT_TRUE(keyboard::PRESSED_KEYS().get().empty());
  // Every flag passed in is false, so a true alt could only come from remembered key state. That
  // state has to be cleared along with sending the release.
  EXPECT_FALSE(keyboard::modifier_keys_state(false, false, false, false).alt);

  // A Windows peer already saw the release of a modifier that a shortcut
  // suppressed: it is only marked up, and the view's book entry goes.
  peer("Windows", "1.5.0", "map");
  EXPECT_FALSE(keyboard::on_grabbed_event(session->client().keyboard, key_event(37, true)));
  // Reading the queue also takes the press out of it, so the emptiness check after the release
  // sees only what the release itself sent.
  ASSERT_EQ(keys().size(), 1u);
  // Enters the suppressed Control by hand, under the view's id and then the key, in place of
  // running a real shortcut.
  keyboard::SUPPRESSED_MODIFIERS().with([](auto& book) {
    book[client::SessionID{1}][keyboard::key_from_x_keycode(37)] = key_event(37, true);
  });
  keyboard::release_pressed_keys(session->client().keyboard, "map", keyboard::take_pressed_keys());
  EXPECT_TRUE(keys().empty());
  EXPECT_FALSE(keyboard::modifier_keys_state(false, false, false, false).ctrl);
  EXPECT_TRUE(keyboard::SUPPRESSED_MODIFIERS().get().empty());
}

TEST_F(InputTest, ControlAltLeavesRelativeMouseModeOnNewerPeers) {
  struct Case {
    std::string version;
    bool view_only;
    bool gesture;
  };
  // The gesture needs version 1.4.5 or later and a session that is not view-only: 1.4.4 fails by
  // one step, and 1.5.0 is new enough but fails on view_only.
  for (const Case& c : {Case{"1.4.5", false, true}, Case{"1.4.4", false, false}, Case{"1.5.0", true, false}}) {
    SCOPED_TRACE(c.version + (c.view_only ? " view-only" : ""));
    peer("Linux", c.version, "map");
    {
      // Written on every pass, false included, because peer() does not reset this setting. The
      // block releases the lock before the key events run.
      std::unique_lock lk(session->login_context()->lock);
      session->login_context()->value.config.view_only = c.view_only;
    }
    make_current();
    keyboard::GRAB_ACTIVE().store(true);
    keyboard::set_relative_mouse_mode(true);
    // The window keeps events from earlier passes, so only the difference to this count belongs to
    // the current case.
    const std::size_t pushed_before = window.events_named("exit_relative_mouse_mode").size();

    for (auto [code, press] : {std::pair{37u, true}, {64u, true}, {64u, false}, {37u, false}})
      keyboard::on_grabbed_event(session->client().keyboard, key_event(code, press));
    auto out = keys();
    const std::size_t pushed = window.events_named("exit_relative_mouse_mode").size() - pushed_before;
    if (c.gesture) {
      // Control goes through; the Alt press completing the gesture and its
      // release are swallowed; one event asks the window to leave the mode.
      ASSERT_EQ(out.size(), 2u);
      EXPECT_EQ(out[0].chr(), 37u);
      EXPECT_EQ(out[1].chr(), 37u);
      EXPECT_FALSE(out[1].down());
      EXPECT_EQ(pushed, 1u);
    } else {
      // Without the gesture, all four events reach the peer as ordinary keys and the window is
      // told nothing.
      EXPECT_EQ(out.size(), 4u);
      EXPECT_EQ(pushed, 0u);
    }
    // With both keys up again no exit may still be pending, or it would carry over into the next
    // case.
    EXPECT_FALSE(keyboard::RELATIVE_MOUSE_EXIT_PENDING().load());
    keyboard::reset_key_state();
  }

  // Other input passes back; a key without a name is consumed unsent.
  LocalKeyEvent other;
  EXPECT_TRUE(keyboard::on_grabbed_event(session->client().keyboard, other));
  EXPECT_FALSE(keyboard::on_grabbed_event(session->client().keyboard, key_event(255, true)));
  EXPECT_TRUE(keys().empty());
}

TEST_F(InputTest, ElevationRequestsAndPortForwardCommands) {
  boost::asio::io_context io;
  auto pair = clienttest::connected_pair(io);
  client::io_loop::IoLoop loop(*session, channel);
  auto run = [&](client::SessionCommand c) {
    // Runs the handler to its end on io, so whatever it writes is already on its way when the host
    // end is read below.
    return vexo_common::async_util::block_on(io, loop.handle_msg_from_ui(std::move(c), pair.client));
  };
  EXPECT_TRUE(run(client::cmd::ElevateWithLogon{"root", "pw"}));
  EXPECT_TRUE(loop.elevation_requested());
  auto got = vexo_common::async_util::block_on(io, pair.host.next());
  // Two separate checks: the read did not fail, and it returned a frame rather than the end of the
  // stream.
  ASSERT_TRUE(got && *got);
  auto msg = base::protos::decode_message(std::string_view(reinterpret_cast<const char*>((*got)->data()), (*got)->size()));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->misc().elevation_request().logon().username(), "root");

  // Port-forward commands have no effect in a desktop session.
  EXPECT_TRUE(run(client::cmd::RemovePortForward{5900}));
  EXPECT_TRUE(run(client::cmd::AddPortForward{5900, "h", 22}));
}

// ---- cursor shapes ------------------------------------------------------------------

TEST(CursorImage, ChecksComeBeforeUnpacking) {
  struct Case {
    jqb::CursorData data;
    std::string error;  // empty: accepted
  };
  // The limit follows from the announced size: 16 x 16 pixels of 4 bytes are 1024 bytes, and the
  // bound is the most zstd needs to pack that many.
  constexpr std::size_t ZSTD_COMPRESSBOUND_16x16 = ZSTD_COMPRESSBOUND(16 * 16 * 4);
  auto oversize = cursor(1, 16, 16);
  // One byte over the limit and not zstd data either. Getting the size error shows that the length
  // is checked before unpacking is tried.
  oversize.set_colors(std::string(ZSTD_COMPRESSBOUND_16x16 + 1, 'x'));
  auto short_data = cursor(1, 16, 16);
  {
    // Valid zstd data that passes the length check but unpacks to 1000 bytes where 1024 are
    // needed, so it is refused only after unpacking.
    auto z = vexo_common::compress::compress(std::vector<std::uint8_t>(1000, 7));
    short_data.set_colors(std::string(z.begin(), z.end()));
  }
  auto garbage = cursor(1, 4, 4);
  garbage.set_colors("not zstd");
  // Rows sit on the edges: 512 is the largest side accepted and 513 is refused; a hotspot may be
  // at 511 in a 512 wide image but not at 16 in a 16 wide one.
  const std::vector<Case> cases = {
      {cursor(1, 512, 512, 511, 511), ""},
      {cursor(1, 0, 16), "invalid source size 0x16"},
      {cursor(1, 513, 16), "invalid source size 513x16"},
      {cursor(1, 16, -1), "invalid source size 16x-1"},
      {cursor(1, 16, 16, 16, 0), "hotspot (16,0) is outside the cursor image"},
      {cursor(1, 16, 16, -1, 0), "hotspot (-1,0) is outside the cursor image"},
      {oversize, "compressed cursor data too large: " + std::to_string(ZSTD_COMPRESSBOUND_16x16 + 1) +
                     " bytes (limit " + std::to_string(ZSTD_COMPRESSBOUND_16x16) + ")"},
      {short_data, "invalid RGBA length: expected 1024, got 1000"},
  };
  for (const auto& c : cases) {
    auto r = client::decompress_cursor(c.data);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.err().text;
      EXPECT_EQ(r->colors().size(), static_cast<std::size_t>(c.data.width()) * c.data.height() * 4);
      EXPECT_EQ(static_cast<std::uint8_t>(r->colors()[0]), 0x40);
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.err().text, c.error);
    }
  }
  // Eight bytes are within the limit for 4 x 4, so this one fails in the unpacking itself. Its
  // exact text is not fixed, only that there is one.
  auto bad = client::decompress_cursor(garbage);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.err().text.empty());
}

// A peer that sends ever new shapes: the cache keeps the newest ones within
// its count and byte limits, and a shape stored again counts as new.
TEST(CursorImage, CacheKeepsTheNewestShapesWithinItsLimits) {
  client::CursorCache cache;
  const auto shape = [](std::uint64_t id, std::size_t bytes) {
    return client::new_cursor_entry(id, std::string(bytes, 'z'), 0, 0, 16, 16);
  };
  const std::size_t n = client::kMaxCachedCursors;
  // Ids 0 to n+9 are ten more than fit, so 0 to 9 are pushed out and 10 is the oldest one left.
  for (std::uint64_t id = 0; id < n + 10; ++id) cache.insert(shape(id, 64));
  EXPECT_EQ(cache.size(), n);
  EXPECT_FALSE(cache.get(9));
  EXPECT_TRUE(cache.get(10));
  cache.insert(shape(10, 64));  // the oldest, stored again
  // The cache is full, so one shape has to go. Storing 10 again made it newer than 11, which is
  // therefore the one dropped.
  cache.insert(shape(n + 10, 64));
  EXPECT_TRUE(cache.get(10));
  EXPECT_FALSE(cache.get(11));

  cache.clear();
  const std::size_t quarter = client::kMaxCachedCursorBytes / 4;
  // Four times (limit / 4 + 1) is over the limit even if the division rounds down, so the fourth
  // insert pushes out shape 0.
  for (std::uint64_t id = 0; id < 4; ++id) cache.insert(shape(id, quarter + 1));
  EXPECT_EQ(cache.size(), 3u) << "four quarters and a bit are over the byte limit";
  EXPECT_FALSE(cache.get(0));
  // Too big on its own: every other shape is dropped, and the byte limit still gives way to the
  // newest one.
  cache.insert(shape(9, client::kMaxCachedCursorBytes + 1));
  EXPECT_EQ(cache.size(), 1u) << "the newest shape stays, whatever its size";
  EXPECT_TRUE(cache.get(9));
}

class CursorTest : public InputTest {
 protected:
  void SetUp() override {
    InputTest::SetUp();
    loop.emplace(*session, channel);
  }
  // Runs a peer message through the io loop.
  void from_peer(const jqb::Message& m) {
    const auto bytes = m.SerializeAsString();
    client::Bytes b(bytes.begin(), bytes.end());
    // Returns only once the message has been handled, so tests can look at the window and the
    // cache right after the call.
    vexo_common::async_util::block_on(io, loop->handle_msg_from_peer(b, pair.client));
  }
  void from_peer_cursor(const jqb::CursorData& c) {
    jqb::Message m;
    *m.mutable_cursor_data() = c;
    from_peer(m);
  }
  void from_peer_id(std::uint64_t id) {
    jqb::Message m;
    m.set_cursor_id(id);
    from_peer(m);
  }
  std::vector<std::string> cursor_ids() {
    std::vector<std::string> out;
    for (auto& e : window.events_named("cursor_id")) out.push_back(e.at("id"));
    return out;
  }
  // Declared before the stream pair, which is built from it and so must also be destroyed first.
  boost::asio::io_context io;
  clienttest::StreamPair pair = clienttest::connected_pair(io);
  std::optional<client::io_loop::IoLoop> loop;
};

TEST_F(CursorTest, CurrentPeerCachesByIdAndRefusesBadShapes) {
  peer("Linux", "1.5.0");
  from_peer_cursor(cursor(7, 16, 16, 3, 4));
  auto shapes = window.cursors();
  ASSERT_EQ(shapes.size(), 1u);
  EXPECT_EQ(shapes[0].id(), 7u);
  // The window gets the unpacked pixels, 16 x 16 x 4 bytes.
  EXPECT_EQ(shapes[0].colors().size(), 1024u);
  EXPECT_EQ(shapes[0].hotx(), 3);
  auto cached = session->cursor_cache().get(7);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->colors(), cursor(7, 16, 16).colors()) << "the cache keeps the compressed bytes";

  // A bad shape under a known id: the window switches to the id, the cache
  // keeps the good shape.
  from_peer_cursor(cursor(7, 16, 16, 16, 0));
  EXPECT_EQ(window.cursors().size(), 1u);
  EXPECT_EQ(cursor_ids(), std::vector<std::string>{"7"});
  EXPECT_EQ(session->cursor_cache().get(7)->hotx(), 3);
  // Width 600 is over the 512 limit. The shape is not cached, yet its id is still announced to the
  // window, as the list below shows.
  from_peer_cursor(cursor(8, 600, 16));
  EXPECT_FALSE(session->cursor_cache().get(8));

  from_peer_id(7);
  // The list covers the whole test: 7 from the bad shape, 8 from the oversized one and 7 from the
  // plain id message. The first good shape added no entry, since it went to the window as an
  // image.
  EXPECT_EQ(cursor_ids(), (std::vector<std::string>{"7", "8", "7"}));
}

TEST_F(CursorTest, OlderPeerMergesIdenticalImagesByHash) {
  peer("Linux", "1.4.9");
  const auto a = cursor(1, 8, 8);
  // Peers before 1.5.0 get their shapes cached by image hash instead of id. The copy below differs
  // only in its id, so it has the same hash and finds the entry already there.
  const std::uint64_t hash = client::cursor_data_hash(a);
  from_peer_cursor(a);
  auto b = a;
  b.set_id(2);
  from_peer_cursor(b);
  ASSERT_EQ(window.cursors().size(), 1u) << "the second id is not unpacked again";
  EXPECT_EQ(window.cursors()[0].id(), hash);
  EXPECT_EQ(cursor_ids(), std::vector<std::string>{std::to_string(hash)});
  EXPECT_TRUE(session->cursor_cache().get(hash));
  EXPECT_EQ(session->cursor_cache().size(), 1u);

  from_peer_id(2);
  from_peer_id(99);
  // The first entry came from the repeated image, the second from id 2, which is translated to the
  // hash. Id 99 was never seen with an image and is passed on as it is.
  EXPECT_EQ(cursor_ids(), (std::vector<std::string>{std::to_string(hash), std::to_string(hash), "99"}));

  // A refused image under a known id moves the id to its hash.
  const auto bad = cursor(1, 8, 8, 9, 0);
  from_peer_cursor(bad);
  EXPECT_EQ(loop->cursor_ids().remap(1), client::cursor_data_hash(bad));
  EXPECT_EQ(session->cursor_cache().size(), 1u);
}

// ---- through a running session ------------------------------------------------------

TEST_F(InputTest, InputReachesTheHostInOrderAndCursorsComeBack) {
  clienttest::HostOptions o;
  o.peer_info.set_platform("Linux");
  o.peer_info.set_version("1.5.3");
  o.peer_info.add_displays()->set_width(64);
  const auto shape = cursor(42, 16, 16, 1, 2);
  // The shape is captured by copy because the host runs this later, once the client has logged in.
  o.after_login = [shape](vexo_common::stream::Stream& s) -> vexo_common::Task<void> {
    jqb::Message m;
    *m.mutable_cursor_data() = shape;
    (void)co_await vexo_common::stream::send(s, m);
    jqb::Message id;
    id.set_cursor_id(42);
    (void)co_await vexo_common::stream::send(s, id);
  };
  clienttest::TestHost host(o);
  clienttest::Window w;
  Session s = Session::add(client::make_client_context(), {host.address(), client::DEFAULT_CONN, o.password, false, {}, {}, ""});
  s.ui_handler().add_window({1}, w.handler());
  s.start();
  // The host sends the shape before the id, so once the id has arrived the shape has been handled
  // and can be checked without waiting again.
  ASSERT_TRUE(w.wait_event("cursor_id"));
  ASSERT_EQ(w.cursors().size(), 1u);
  EXPECT_EQ(w.cursors()[0].id(), 42u);
  EXPECT_TRUE(s.cursor_cache().get(42));

  const std::string mode = s.get_keyboard_mode();
  client::send_mouse(client::kMouseTypeMove, 5, 6, false, false, false, false, s);
  client::session_keys::process_key_event(mode, key_event(38, true, "a"), 0, s);
  client::session_keys::process_key_event(mode, key_event(38, false), 0, s);
  client::send_mouse(client::mouse_mask(client::kMouseTypeDown, client::kMouseButtonLeft), 5, 6, false, true, false,
                     false, s);
  // Keeps only input messages, so the indexes below do not depend on what else the client sends,
  // such as its login.
  auto input = [&host] {
    std::vector<jqb::Message> out;
    for (auto& m : host.received())
      if (m.has_key_event() || m.has_mouse_event()) out.push_back(m);
    return out;
  };
  // The messages cross a real connection, so their arrival has to be waited for. They are then
  // expected in the order sent: move, press, release, click.
  ASSERT_TRUE(testsupport::wait_until([&] { return input().size() >= 4; }));
  auto got = input();
  EXPECT_EQ(got[0].mouse_event().x(), 5);
  EXPECT_EQ(got[1].key_event().chr(), 38u);
  EXPECT_TRUE(got[1].key_event().down());
  EXPECT_FALSE(got[2].key_event().down());
  EXPECT_EQ(got[3].mouse_event().mask(), 9);
  EXPECT_EQ(mods(got[3].mouse_event().modifiers()), std::vector<int>{CK::Control});
  // Ends the session while the window and the host it works with still exist.
  s.close_and_join();
}

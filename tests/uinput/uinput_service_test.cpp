// The root service's uinput channels over real sockets: who is admitted,
// and the exact events each request writes to the (recording) devices.
#include <fcntl.h>
#include <grp.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>

#include "server/backends/uinput/keymap.h"
#include "peer_client.h"
#include "uinput_test_util.h"

namespace uinputtest {
namespace {

// Run again with NV_UINPUT_PEER=APP:UID, this program is the peer of a check
// and ends before the tests start.
const bool kPeerMode = [] {
  const char* peer = std::getenv("NV_UINPUT_PEER");
  if (!peer) return false;
  const std::string s(peer);
  const auto colon = s.rfind(':');
  const int rc = run_peer(s.substr(0, colon), server::uinput::kMousePostfix, s.substr(colon + 1));
  std::fflush(stdout);
  std::_Exit(rc);
}();

namespace data = ipc::data;
using ipc::Data;
using ipc::InputKey;
using ipc::Key;

Data kbd(ipc::DataKeyboard k) { return data::Keyboard{std::move(k)}; }
Data mouse(ipc::DataMouse m) { return data::Mouse{std::move(m)}; }

class UinputServiceTest : public UinputTest {
 protected:
  // The answer to a key-state question; as the handler serves one request at
  // a time, everything sent before it has been applied when it comes.
  std::optional<bool> key_state(ipc::IpcConnection& c, InputKey k) {
    send(c, kbd(ipc::keyboard::GetKeyState{k}));
    auto a = answer(c);
    if (!a) return std::nullopt;
    auto* r = std::get_if<data::KeyboardResponse>(&*a);
    if (!r) return std::nullopt;
    if (auto* s = std::get_if<ipc::keyboard_response::GetKeyState>(&r->value)) return s->value;
    last_state_error_ = std::get<ipc::keyboard_response::GetKeyStateError>(r->value).value;
    return std::nullopt;
  }
  std::string last_state_error_;
};

TEST_F(UinputServiceTest, KeyboardRequestsWriteTheirExactEvents) {
  ServerThread server(ui::uinput_keyboard_service);
  wait_listening(ui::kKeyboardPostfix);
  auto c = connect(ui::kKeyboardPostfix);
  ASSERT_TRUE(key_state(c, InputKey::named(Key::Shift)).has_value());
  ASSERT_EQ(rec_.keyboard_count(), 1u);
  auto dev = rec_.keyboard(0);

  const std::uint16_t kShift = KEY_LEFTSHIFT;
  struct Case {
    const char* what;
    std::vector<Data> requests;
    std::vector<Write> writes;
  } cases[] = {
      {"Raw code is the evdev code + 8", {kbd(ipc::keyboard::KeyDown{InputKey::raw(38)})}, {{key(KEY_A, 1), syn()}}},
      {"Raw below 8 is refused", {kbd(ipc::keyboard::KeyDown{InputKey::raw(5)})}, {}},
      {"a key without an evdev code", {kbd(ipc::keyboard::KeyDown{InputKey::named(Key::VolumeUp)})}, {}},
      {"named key up", {kbd(ipc::keyboard::KeyUp{InputKey::named(Key::RWin)})}, {{key(KEY_RIGHTMETA, 0), syn()}}},
      {"click is one write", {kbd(ipc::keyboard::KeyClick{InputKey::named(Key::Return)})},
       {{key(KEY_ENTER, 1), key(KEY_ENTER, 0), syn()}}},
      {"text with a capital",
       {kbd(ipc::keyboard::Sequence{"Ab"})},
       {{key(kShift, 1), syn()}, {key(KEY_A, 1), key(KEY_A, 0), syn()}, {key(kShift, 0), syn()},
        {key(KEY_B, 1), key(KEY_B, 0), syn()}}},
      {"empty text", {kbd(ipc::keyboard::Sequence{""})}, {}},
      {"accented letter skipped", {kbd(ipc::keyboard::Sequence{"\xc3\xa9x"})}, {{key(KEY_X, 1), key(KEY_X, 0), syn()}}},
      {"character down and up",
       {kbd(ipc::keyboard::KeyDown{InputKey::layout(U'?')}), kbd(ipc::keyboard::KeyUp{InputKey::layout(U'?')})},
       {{key(kShift, 1), syn()}, {key(KEY_SLASH, 1), syn()}, {key(KEY_SLASH, 0), syn()}, {key(kShift, 0), syn()}}},
      {"non-ASCII key up", {kbd(ipc::keyboard::KeyUp{InputKey::layout(U'\u00e9')})}, {}},
      {"another channel's message", {mouse(ipc::mouse::MoveTo{1, 2})}, {}},
  };
  for (const auto& tc : cases) {
    for (const auto& r : tc.requests) send(c, r);
    ASSERT_TRUE(key_state(c, InputKey::named(Key::Alt)).has_value()) << tc.what;
    EXPECT_EQ(dev->take(), tc.writes) << tc.what;
  }
  EXPECT_TRUE(logged("Invalid Raw keycode 5 (must be >= 8 due to XKB offset), skipping"));
  EXPECT_TRUE(logged("Skipping non-ASCII character key up in uinput service"));
  EXPECT_EQ(count_logged("Skipping non-ASCII character in uinput service (no clipboard access)"), 1);
  EXPECT_TRUE(logged("Unexpected data type in keyboard handler"));
}

TEST_F(UinputServiceTest, ThePortalTypesWhenItCanAndTheKeyboardOtherwise) {
  ServerThread server(ui::uinput_keyboard_service);
  wait_listening(ui::kKeyboardPostfix);
  auto c = connect(ui::kKeyboardPostfix);
  ASSERT_TRUE(key_state(c, InputKey::named(Key::Alt)).has_value());
  auto dev = rec_.keyboard(0);
  std::mutex mu;
  std::vector<std::pair<std::int32_t, bool>> calls;
  bool refuse = false;
  ui::PORTAL_KEYSYM().set([&](std::int32_t keysym, bool pressed) -> vexo_common::Status {
    std::lock_guard lk(mu);
    calls.emplace_back(keysym, pressed);
    if (refuse) return vexo_common::Err("org.freedesktop.DBus.Error.UnknownObject");
    return {};
  });
  send(c, kbd(ipc::keyboard::Sequence{"A"}));
  send(c, kbd(ipc::keyboard::KeyDown{InputKey::layout(U'b')}));
  ASSERT_TRUE(key_state(c, InputKey::named(Key::Alt)).has_value());
  EXPECT_TRUE(dev->take().empty()) << "the portal typed";
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(calls, (std::vector<std::pair<std::int32_t, bool>>{{'A', true}, {'A', false}, {'b', true}}));
    calls.clear();
    refuse = true;
  }
  // A refused press falls back to the virtual keyboard.
  send(c, kbd(ipc::keyboard::Sequence{"A"}));
  ASSERT_TRUE(key_state(c, InputKey::named(Key::Alt)).has_value());
  EXPECT_EQ(dev->take(), (std::vector<Write>{{key(KEY_LEFTSHIFT, 1), syn()}, {key(KEY_A, 1), key(KEY_A, 0), syn()},
                                             {key(KEY_LEFTSHIFT, 0), syn()}}));
  ui::PORTAL_KEYSYM().set({});
  std::lock_guard lk(mu);
  EXPECT_EQ(calls.size(), 1u) << "no release after a refused press";
}

TEST_F(UinputServiceTest, KeyStateComesFromTheDevice) {
  ServerThread server(ui::uinput_keyboard_service);
  wait_listening(ui::kKeyboardPostfix);
  auto c = connect(ui::kKeyboardPostfix);
  {
    std::lock_guard lk(rec_.mu);
    (*rec_.key_bits)[KEY_LEFTSHIFT / 8] |= 1 << (KEY_LEFTSHIFT % 8);
    (*rec_.key_bits)[KEY_RIGHTCTRL / 8] |= 1 << (KEY_RIGHTCTRL % 8);
    (*rec_.led_bits)[0] = 1 << LED_CAPSL;
  }
  struct Case {
    InputKey key;
    bool down;
  } cases[] = {
      {InputKey::named(Key::Shift), true},    {InputKey::named(Key::Control), true},
      {InputKey::named(Key::Alt), false},     {InputKey::named(Key::CapsLock), true},
      {InputKey::named(Key::NumLock), false}, {InputKey::raw(50), true},
      {InputKey::raw(7), false},              {InputKey::raw(38), false},
      {InputKey::named(Key::Return), false},
  };
  for (const auto& tc : cases) EXPECT_EQ(key_state(c, tc.key), std::optional<bool>(tc.down)) << ui::key_debug_text(tc.key);

  // Without the key state only raw keys report the failure.
  {
    std::lock_guard lk(rec_.mu);
    rec_.key_bits.reset();
    rec_.led_bits.reset();
  }
  EXPECT_EQ(key_state(c, InputKey::named(Key::Shift)), std::optional<bool>(false));
  EXPECT_EQ(key_state(c, InputKey::named(Key::CapsLock)), std::optional<bool>(false));
  EXPECT_EQ(key_state(c, InputKey::raw(50)), std::nullopt);
  EXPECT_EQ(last_state_error_, "EVIOCGKEY: No such device");
  EXPECT_TRUE(logged("Failed to query uinput layout modifier state: EVIOCGKEY: No such device"));
}

TEST_F(UinputServiceTest, TwoKeyboardClientsEachGetADeviceAndAreServedTogether) {
  ServerThread server(ui::uinput_keyboard_service);
  wait_listening(ui::kKeyboardPostfix);
  auto a = connect(ui::kKeyboardPostfix);
  auto b = connect(ui::kKeyboardPostfix);
  send(b, kbd(ipc::keyboard::KeyDown{InputKey::raw(38)}));
  ASSERT_TRUE(key_state(b, InputKey::named(Key::Alt)).has_value());
  ASSERT_TRUE(key_state(a, InputKey::named(Key::Alt)).has_value());
  ASSERT_EQ(rec_.keyboard_count(), 2u);
  std::size_t with_events = 0;
  for (std::size_t i = 0; i < 2; ++i) with_events += !rec_.keyboard(i)->take().empty();
  EXPECT_EQ(with_events, 1u) << "each client writes to its own device";
}

TEST_F(UinputServiceTest, MouseRequestsWriteTheirExactEventsAndRefreshRebuildsTheDevice) {
  ServerThread control(ui::uinput_control_service);
  ServerThread mice(ui::uinput_mouse_service);
  wait_listening(ui::kControlPostfix);
  wait_listening(ui::kMousePostfix);

  // No range yet: the mouse channel drops the connection.
  {
    auto early = connect(ui::kMousePostfix);
    auto r = run(early.next_timeout(5000));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.is(vexo_common::ErrorKind::Closed)) << r.error();
    EXPECT_EQ(rec_.mouse_count(), 0u);
  }
  auto ctl = connect(ui::kControlPostfix);
  send(ctl, data::Control{ipc::control::Resolution{0, 1919, 0, 1079}});
  auto ack = answer(ctl);
  ASSERT_TRUE(ack && std::holds_alternative<data::Empty>(*ack));

  auto m = connect(ui::kMousePostfix);
  const Data refresh = mouse(ipc::mouse::Refresh{});
  auto sync = [&] {
    send(m, refresh);
    auto a = answer(m);
    return a && std::holds_alternative<data::Empty>(*a);
  };
  ASSERT_TRUE(sync());
  ASSERT_EQ(rec_.mouse_count(), 2u);
  EXPECT_EQ(rec_.mouse(0).range, (ui::MouseRange{0, 1919, 0, 1079}));
  EXPECT_TRUE(rec_.mouse(0).destroyed) << "the refresh replaced the first device";

  const auto rel = [](std::uint16_t c, std::int32_t v) { return InputEvent{EV_REL, c, v}; };
  const auto abs = [](std::uint16_t c, std::int32_t v) { return InputEvent{EV_ABS, c, v}; };
  struct Case {
    const char* what;
    ipc::DataMouse request;
    std::vector<Write> writes;
    std::size_t pauses;
  } cases[] = {
      {"move to", ipc::mouse::MoveTo{10, 20}, {{abs(ABS_X, 10)}, {abs(ABS_Y, 20)}, {syn()}}, 1},
      {"relative (4, 5) halves", ipc::mouse::MoveRelative{4, 5}, {{rel(REL_X, 2)}, {rel(REL_Y, 3)}, {syn()}}, 1},
      {"relative (1, -1) stays", ipc::mouse::MoveRelative{1, -1}, {{rel(REL_X, 1)}, {rel(REL_Y, -1)}, {syn()}}, 1},
      {"right click", ipc::mouse::Click{ipc::MouseButton::Right},
       {{key(BTN_RIGHT, 1)}, {syn()}, {key(BTN_RIGHT, 0)}, {syn()}}, 2},
      {"middle down", ipc::mouse::Down{ipc::MouseButton::Middle}, {{key(BTN_MIDDLE, 1)}, {syn()}}, 1},
      {"back button", ipc::mouse::Down{ipc::MouseButton::Back}, {}, 0},
      {"scroll y 3", ipc::mouse::ScrollY{3},
       {{rel(REL_WHEEL, -1)}, {syn()}, {rel(REL_WHEEL, -1)}, {syn()}, {rel(REL_WHEEL, -1)}, {syn()}}, 3},
      {"scroll x -1", ipc::mouse::ScrollX{-1}, {{rel(REL_HWHEEL, -1)}, {syn()}}, 1},
      {"scroll y minimum", ipc::mouse::ScrollY{INT32_MIN}, {}, 0},
      {"scroll x minimum", ipc::mouse::ScrollX{INT32_MIN}, {}, 0},
  };
  for (const auto& tc : cases) {
    const std::size_t before = clock_->sleeps().size();
    send(m, mouse(tc.request));
    ASSERT_TRUE(sync()) << tc.what;
    const std::size_t n = rec_.mouse_count();
    EXPECT_EQ(rec_.mouse(n - 2).pipe->take(), tc.writes) << tc.what;
    EXPECT_EQ(clock_->sleeps().size() - before, tc.pauses) << tc.what << ": one 1 ms pause per event";
  }

  // A huge scroll is cut: it would hold the channel's one thread for weeks.
  send(m, mouse(ipc::mouse::ScrollY{2000000000}));
  ASSERT_TRUE(sync());
  EXPECT_EQ(rec_.mouse(rec_.mouse_count() - 2).pipe->take().size(), std::size_t(2 * ui::kMaxScrollSteps));
  EXPECT_TRUE(logged("Scroll of 2000000000 steps cut to 100"));

  // A new range applies at the next refresh; a failed rebuild keeps the device and does not answer.
  send(ctl, data::Control{ipc::control::Resolution{-1920, 1919, 0, 1079}});
  ASSERT_TRUE(answer(ctl));
  ASSERT_TRUE(sync());
  EXPECT_EQ(rec_.mouse(rec_.mouse_count() - 1).range, (ui::MouseRange{-1920, 1919, 0, 1079}));
  {
    std::lock_guard lk(rec_.mu);
    rec_.fail_mouse = true;
  }
  const std::size_t before_failure = rec_.mouse_count();
  send(m, refresh);
  EXPECT_TRUE(wait_logged("Failed to recreate uinput mouse, keeping current: open /dev/uinput"));
  send(m, mouse(ipc::mouse::MoveTo{5, 6}));
  {
    std::lock_guard lk(rec_.mu);
    rec_.fail_mouse = false;
  }
  ASSERT_TRUE(sync());
  // Had the failed refresh been answered, that answer would have ended this wait first.
  EXPECT_EQ(rec_.mouse_count(), before_failure + 1);
  EXPECT_EQ(rec_.mouse(before_failure - 1).pipe->take(),
            (std::vector<Write>{{abs(ABS_X, 5)}, {abs(ABS_Y, 6)}, {syn()}}));
}

TEST(UinputWriters, ButtonAndWheelPrimitives) {
  auto clock = std::make_shared<vexo_common::ManualClock>();
  ui::set_device_clock(clock);
  PacketPipe p;
  ASSERT_TRUE(ui::emit_button_press(p.device_fd, ui::UInputMouseButton::Right));
  ASSERT_TRUE(ui::emit_button_release(p.device_fd, ui::UInputMouseButton::Middle));
  ASSERT_TRUE(ui::emit_wheel_step(p.device_fd, ui::UInputWheelDirection::WheelDown));
  ASSERT_TRUE(ui::emit_wheel_step(p.device_fd, ui::UInputWheelDirection::WheelLeft));
  ASSERT_TRUE(ui::emit_button_press(p.device_fd, ui::UInputMouseButton::Task));
  EXPECT_EQ(p.take(), (std::vector<Write>{{key(0x111, 1)}, {syn()}, {key(0x112, 0)}, {syn()},
                                          {InputEvent{EV_REL, 8, -1}}, {syn()}, {InputEvent{EV_REL, 6, -1}}, {syn()},
                                          {key(0x117, 1)}, {syn()}}));
  EXPECT_EQ(clock->sleeps(), std::vector<std::chrono::nanoseconds>(5, std::chrono::milliseconds(1)));

  // A descriptor that refuses writes: the error after the first write, no report, no pause.
  const int ro = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto st = ui::emit_button_press(ro, ui::UInputMouseButton::Left);
  ::close(ro);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "failed while trying to write to a file");
  EXPECT_EQ(clock->sleeps().size(), 5u);
  ui::set_device_clock(nullptr);
}

TEST(UinputKeymap, MapKeyAndTheAdvertisedKeys) {
  struct Case {
    InputKey key;
    std::optional<ui::MappedKey> mapped;
  } cases[] = {
      {InputKey::layout(U'A'), ui::MappedKey{KEY_A, true}},
      {InputKey::layout(U'a'), ui::MappedKey{KEY_A, false}},
      {InputKey::layout(U'|'), ui::MappedKey{KEY_BACKSLASH, true}},
      {InputKey::layout(U' '), ui::MappedKey{KEY_SPACE, false}},
      {InputKey::named(Key::Decimal), ui::MappedKey{KEY_KPCOMMA, false}},
      {InputKey::named(Key::Apps), ui::MappedKey{KEY_COMPOSE, false}},
      {InputKey::layout(U'\u00e9'), std::nullopt},
      {InputKey::raw(38), std::nullopt},
      {InputKey::named(Key::VolumeUp), std::nullopt},
  };
  for (const auto& tc : cases) {
    auto m = ui::map_key(tc.key);
    if (tc.mapped) {
      ASSERT_TRUE(m) << ui::key_debug_text(tc.key);
      EXPECT_EQ(*m, *tc.mapped) << ui::key_debug_text(tc.key);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error(), "Failed to map key " + ui::key_debug_text(tc.key));
    }
  }
  EXPECT_EQ(ui::map_key(InputKey::raw(38)).error(), "Failed to map key Raw(38)");
  EXPECT_TRUE(ui::is_named_evdev_key(BTN_LEFT));
  EXPECT_FALSE(ui::is_named_evdev_key(84));
  EXPECT_FALSE(ui::is_named_evdev_key(744));
}

// The kernel's own devices, where the kernel offers uinput.
TEST(UinputKernel, KeyboardAndMouseDevices) {
  if (::access("/dev/uinput", W_OK) != 0) GTEST_SKIP() << "no writable /dev/uinput on this kernel";
  auto kb = ui::create_keyboard_device();
  ASSERT_TRUE(kb) << kb.error();
  const InputEvent press[] = {key(KEY_LEFTSHIFT, 1)};
  ASSERT_TRUE(ui::emit_events((*kb)->write_fd(), press));
  auto bits = (*kb)->key_bits();
  ASSERT_TRUE(bits) << bits.error();
  EXPECT_TRUE(((*bits)[KEY_LEFTSHIFT / 8] >> (KEY_LEFTSHIFT % 8)) & 1);
  const InputEvent release[] = {key(KEY_LEFTSHIFT, 0)};
  ASSERT_TRUE(ui::emit_events((*kb)->write_fd(), release));
  auto mouse = ui::create_mouse_device(ui::MouseRange{0, 1919, 0, 1079});
  ASSERT_TRUE(mouse) << mouse.error();
  EXPECT_TRUE(ui::emit_button_press((*mouse)->write_fd(), ui::UInputMouseButton::Left));
  EXPECT_TRUE(ui::emit_button_release((*mouse)->write_fd(), ui::UInputMouseButton::Left));
}

// ---- who may connect ---------------------------------------------------------------

class UinputPeerTest : public UinputTest {
 protected:
  // This very program (the same executable) as `uid`, run again as a peer.
  std::string same_program_peer(uid_t uid) {
    testsupport::ProcessOptions o;
    o.env["HOME"] = home_->path().string();
    o.env["NV_UINPUT_PEER"] = app_ + ":" + std::to_string(uid);
    return testsupport::run_process({"/proc/self/exe", "--gtest_list_tests"}, o).out;
  }
  // The helper program (another executable) as `uid`.
  std::string other_program_peer(const std::string& uid) {
    testsupport::ProcessOptions o;
    o.env["HOME"] = home_->path().string();
    return testsupport::run_process(
               {testsupport::build_path("tests/uinput/uinput_peer_helper").string(), app_, ui::kMousePostfix, uid}, o)
        .out;
  }
};

TEST_F(UinputPeerTest, OnlyRootOrTheActiveUserRunningThisProgramIsServed) {
  ASSERT_EQ(::geteuid(), 0u) << "the peer checks need root to take other uids";
  ui::UINPUT_MOUSE_RANGE().set(ui::MouseRange{0, 99, 0, 99});
  ServerThread mice(ui::uinput_mouse_service);
  wait_listening(ui::kMousePostfix);

  EXPECT_EQ(same_program_peer(65534), "closed\n");
  EXPECT_TRUE(wait_logged("Rejected unauthorized connection on uinput ipc channel: postfix=_uinput_mouse, "
                          "peer_uid=Some(65534), active_uid=Some(4242)"));
  EXPECT_EQ(same_program_peer(65534), "closed\n");
  EXPECT_EQ(count_logged("Rejected unauthorized connection on uinput ipc channel"), 1) << "5 s between such lines";
  EXPECT_EQ(rec_.mouse_count(), 0u) << "no device for a refused peer";

  // The active user and root running this program are served.
  EXPECT_EQ(same_program_peer(4242), "served\n");
  EXPECT_EQ(same_program_peer(0), "served\n");
  EXPECT_TRUE(testsupport::wait_until([&] { return rec_.mouse_count() == 4; })) << "a device each, and a second for the refresh";

  // Another program is refused whoever runs it, also root without any desktop user.
  EXPECT_EQ(other_program_peer("4242"), "closed\n");
  ui::ACTIVE_UID_SOURCE().set([] { return std::optional<std::uint32_t>(); });
  EXPECT_EQ(same_program_peer(0), "served\n");
  EXPECT_EQ(other_program_peer("0"), "closed\n");
  EXPECT_TRUE(logged("Rejected connection on protected uinput ipc channel due to executable mismatch: "
                     "postfix=_uinput_mouse, err=Peer executable path mismatch on ipc channel '_uinput_mouse'"));
  EXPECT_EQ(same_program_peer(4242), "closed\n");
  EXPECT_EQ(rec_.mouse_count(), 6u);
}

TEST_F(UinputPeerTest, OnlyProtectedChannelsAreChecked) {
  ui::ChannelLogs logs;
  EXPECT_TRUE(ui::check_uinput_ipc_peer("_cm", -1, logs.refusals));
  EXPECT_FALSE(ui::check_uinput_ipc_peer("_uinput_keyboard", -1, logs.refusals));
  EXPECT_FALSE(ui::check_uinput_ipc_peer("_service", -1, logs.refusals));
}

}  // namespace
}  // namespace uinputtest

// The host server's uinput clients against the real root-side servers (with
// recording devices): what reaches the virtual keyboard for layout-aware
// input, the key-state questions, and the answer limits on a manual clock.
#include <future>

#include "server/services/input_service.h"
#include "server/backends/uinput/client.h"
#include "uinput_test_util.h"

namespace uinputtest {
namespace {

namespace ul = server::uinput_layout;
using enigo::TavrelKey;
using enigo::TavrelKeyId;

class UinputClientTest : public UinputTest {
 protected:
  void SetUp() override {
    UinputTest::SetUp();
    ui::set_client_clock(clock_);
    server::input_service::set_input_clock(clock_);
    saved_cache_ = ul::UINPUT_LAYOUT_CACHE().get();
    ul::UINPUT_LAYOUT_CACHE().set(ul::LayoutCache(std::string("Uinput keyboard layout has not been detected")));
  }
  void TearDown() override {
    ul::KEYBOARD_LAYOUT_DETECTOR().set({});
    ul::UINPUT_LAYOUT_CACHE().set(saved_cache_);
    ui::set_client_clock(nullptr);
    server::input_service::set_input_clock(vexo_common::system_clock());
    server::input_service::set_host_tavrel(nullptr);
    UinputTest::TearDown();
  }
  void use_us_layout() {
    auto built = ul::build_layout_tables(ul::LayoutNames{"pc105", "us", "", ""});
    ASSERT_TRUE(std::holds_alternative<ul::LayoutTables>(built)) << std::get<std::string>(built);
    ul::UINPUT_LAYOUT_CACHE().set(ul::LayoutCache(std::get<ul::LayoutTables>(std::move(built))));
  }
  std::unique_ptr<ui::UInputKeyboard> keyboard() {
    auto kb = ui::UInputKeyboard::create();
    EXPECT_TRUE(kb) << kb.error();
    // A round trip: the root side has made its device.
    EXPECT_FALSE((*kb)->key_state(TavrelKeyId::Alt));
    return std::move(*kb);
  }
  // Everything written since the last call, once the handler has caught up.
  std::vector<Write> writes(ui::UInputKeyboard& kb) {
    (void)kb.key_state(TavrelKeyId::Alt);
    return rec_.keyboard(0)->take();
  }
  void hold_shift(bool on) {
    std::lock_guard lk(rec_.mu);
    auto& b = (*rec_.key_bits)[KEY_LEFTSHIFT / 8];
    b = on ? (b | (1 << (KEY_LEFTSHIFT % 8))) : (b & ~(1 << (KEY_LEFTSHIFT % 8)));
  }
  ul::LayoutCache saved_cache_;
};

TEST_F(UinputClientTest, LayoutAwareKeysPressTheirModifiersOnce) {
  ServerThread server(ui::uinput_keyboard_service);
  wait_listening(ui::kKeyboardPostfix);
  auto kb = keyboard();
  use_us_layout();
  const std::uint16_t kShift = KEY_LEFTSHIFT;

  // 'A' needs Shift: pressed for it, and again on a repeat without questions.
  ASSERT_TRUE(kb->key_down(TavrelKey::layout(U'A')));
  ASSERT_TRUE(kb->key_down(TavrelKey::layout(U'A')));
  EXPECT_EQ(writes(*kb), (std::vector<Write>{{key(kShift, 1), syn()}, {key(KEY_A, 1), syn()},
                                             {key(kShift, 1), syn()}, {key(KEY_A, 1), syn()}}));
  kb->key_up(TavrelKey::layout(U'A'));
  EXPECT_EQ(writes(*kb), (std::vector<Write>{{key(KEY_A, 0), syn()}, {key(kShift, 0), syn()}}));
  EXPECT_EQ(kb->held_count(), 0u);
  kb->key_up(TavrelKey::layout(U'A'));
  EXPECT_TRUE(writes(*kb).empty()) << "a character not held sends nothing";

  // With Shift already held, the character neither presses nor releases it.
  hold_shift(true);
  ASSERT_TRUE(kb->key_down(TavrelKey::layout(U'?')));
  kb->key_up(TavrelKey::layout(U'?'));
  EXPECT_EQ(writes(*kb), (std::vector<Write>{{key(KEY_SLASH, 1), syn()}, {key(KEY_SLASH, 0), syn()}}));
  hold_shift(false);

  // A text: one unresolvable character is skipped, the rest typed, the error logged once.
  kb->key_sequence("a\u0436B");
  EXPECT_EQ(writes(*kb), (std::vector<Write>{{key(KEY_A, 1), syn()},
                                             {key(KEY_A, 0), syn()},
                                             {key(kShift, 1), syn()},
                                             {key(KEY_B, 1), syn()},
                                             {key(KEY_B, 0), syn()},
                                             {key(kShift, 0), syn()}}));
  EXPECT_EQ(count_logged("Uinput layout-aware keyboard input failed: " + std::string(ul::kCharNotInLayout)), 1);
  kb->key_sequence("");
  EXPECT_TRUE(writes(*kb).empty());

  // A character held by key_down and typed again: re-pressed, released, forgotten.
  ASSERT_TRUE(kb->key_down(TavrelKey::layout(U'b')));
  kb->key_click(TavrelKey::layout(U'b'));
  EXPECT_EQ(writes(*kb), (std::vector<Write>{{key(KEY_B, 1), syn()}, {key(KEY_B, 1), syn()}, {key(KEY_B, 0), syn()}}));
  EXPECT_EQ(kb->held_count(), 0u);

  // Failures within 5 s make one line; the next after that carries the count.
  kb->key_sequence("\u0436");
  kb->key_sequence("\u0436");
  EXPECT_EQ(count_logged("Uinput layout-aware keyboard input failed"), 1);
  clock_->advance(std::chrono::seconds(6));
  kb->key_sequence("\u0436");
  EXPECT_TRUE(logged("Uinput layout-aware keyboard input failed: " + std::string(ul::kCharNotInLayout) + " (x3)"));
}

TEST_F(UinputClientTest, WithoutALayoutTheRootServiceTypes) {
  ServerThread server(ui::uinput_keyboard_service);
  wait_listening(ui::kKeyboardPostfix);
  auto kb = keyboard();
  ASSERT_TRUE(kb->key_down(TavrelKey::layout(U'A')));
  kb->key_up(TavrelKey::layout(U'A'));
  kb->key_sequence("");
  kb->key_sequence("z");
  EXPECT_EQ(writes(*kb),
            (std::vector<Write>{{key(KEY_LEFTSHIFT, 1), syn()}, {key(KEY_A, 1), syn()}, {key(KEY_A, 0), syn()},
                                {key(KEY_LEFTSHIFT, 0), syn()}, {key(KEY_Z, 1), key(KEY_Z, 0), syn()}}));
  EXPECT_TRUE(logged("Uinput layout unavailable: Uinput keyboard layout has not been detected; using legacy character "
                     "mapping (may differ from the host layout)"));
}

TEST_F(UinputClientTest, LostRootServiceAnswersFalse) {
  std::unique_ptr<ui::UInputKeyboard> kb;
  {
    ServerThread server(ui::uinput_keyboard_service);
    wait_listening(ui::kKeyboardPostfix);
    kb = keyboard();
  }
  EXPECT_FALSE(kb->key_state(TavrelKeyId::Shift));
  EXPECT_EQ(count_logged("Failed to get key state "), 1);
  EXPECT_FALSE(kb->key_down(TavrelKey::layout(U'x')));
}

// A root side that reads the range and closes the channel at once, without
// an answer.
vexo_common::Task<void> read_the_range_and_close() {
  auto listener = co_await ipc::new_listener(ui::kControlPostfix);
  if (!listener) co_return;
  auto conn = co_await listener->accept();
  if (!conn) co_return;
  (void)co_await conn->next();
}

TEST_F(UinputClientTest, TheRangeIsSentWhenTheRootSideClosesRightAfterReadingIt) {
  ServerThread control(read_the_range_and_close);
  wait_listening(ui::kControlPostfix);
  const auto st = ui::connect_uinput_control(ui::MouseRange{0, 1919, 0, 1079});
  EXPECT_TRUE(st) << st.error();
}

TEST_F(UinputClientTest, MouseRefreshAndItsLimit) {
  ServerThread control(ui::uinput_control_service);
  ServerThread mice(ui::uinput_mouse_service);
  wait_listening(ui::kControlPostfix);
  wait_listening(ui::kMousePostfix);
  ASSERT_TRUE(ui::connect_uinput_control(ui::MouseRange{0, 1919, 0, 1079}));

  auto sim = std::make_unique<enigo::Tavrel>("wayland");
  sim->x11_mode = false;
  server::input_service::set_host_tavrel(std::move(sim));
  EXPECT_TRUE(ui::refresh_uinput_mouse()) << "no custom mouse: nothing to refresh";

  struct OtherMouse : enigo::MouseBackend {
    void move_to(int32_t, int32_t) override {}
    void move_relative(int32_t, int32_t) override {}
    vexo_common::Status button_down(enigo::TavrelMouseButton) override { return {}; }
    void button_up(enigo::TavrelMouseButton) override {}
    void button_click(enigo::TavrelMouseButton) override {}
    void scroll_x(int32_t) override {}
    void scroll_y(int32_t) override {}
  };
  {
    auto& h = server::input_service::HOST_TAVREL();
    std::lock_guard lk(h.lock);
    h.sim->set_custom_mouse(std::make_unique<OtherMouse>());
  }
  EXPECT_EQ(ui::refresh_uinput_mouse().error(), "failed to downcast custom mouse to UInputMouse");

  auto m = ui::UInputMouse::create();
  ASSERT_TRUE(m) << m.error();
  {
    auto& h = server::input_service::HOST_TAVREL();
    std::lock_guard lk(h.lock);
    h.sim->set_custom_mouse(std::move(*m));
  }
  ASSERT_TRUE(ui::update_uinput_mouse_range(ui::MouseRange{-100, 1919, 0, 1079}));
  ASSERT_TRUE(testsupport::wait_until([&] { return rec_.mouse_count() == 2; }));
  EXPECT_EQ(rec_.mouse(1).range, (ui::MouseRange{-100, 1919, 0, 1079}));

  // A rebuild that fails is not answered: the refresh ends at its 1000 ms limit.
  {
    std::lock_guard lk(rec_.mu);
    rec_.fail_mouse = true;
  }
  auto pending = std::async(std::launch::async, [] { return ui::refresh_uinput_mouse(); });
  while (pending.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
    clock_->advance(std::chrono::milliseconds(100));
  auto st = pending.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "uinput mouse refresh timeout 1000, deadline has elapsed");
}

TEST_F(UinputClientTest, HostStartUpInstallsBothClients) {
  // Not the machine's desktop layout: a fixed one. The refresh that start-up
  // begins runs on a thread of its own, which must be over before the test
  // ends (and the process with it).
  ul::UINPUT_LAYOUT_REFRESH_LOCK().set({});
  ul::PENDING_LAYOUT_REFRESH().set({});
  ul::KEYBOARD_LAYOUT_DETECTOR().set([] { return ul::Detection(ul::LayoutSource(ul::LayoutNames{"pc105", "us", "", ""})); });
  EXPECT_FALSE(ui::setup_uinput_devices(ui::MouseRange{0, 1920, 0, 1080})) << "no root service";
  ServerThread control(ui::uinput_control_service);
  ServerThread keyboards(ui::uinput_keyboard_service);
  ServerThread mice(ui::uinput_mouse_service);
  for (auto* p : {ui::kControlPostfix, ui::kKeyboardPostfix, ui::kMousePostfix}) wait_listening(p);
  ASSERT_TRUE(ui::setup_uinput_devices(ui::MouseRange{0, 1920, 0, 1080}));
  const auto refresh = ul::PENDING_LAYOUT_REFRESH().exchange({}).done;
  ASSERT_TRUE(refresh) << "the first text waits for the layout refresh start-up began";
  EXPECT_TRUE(refresh->receive_blocking());
  ul::LookupLogs logs;
  EXPECT_TRUE(ul::uinput_layout_available(logs));
  EXPECT_EQ(ui::UINPUT_MOUSE_RANGE().get(), (ui::MouseRange{0, 1920, 0, 1080}));
  {
    auto& h = server::input_service::HOST_TAVREL();
    std::lock_guard lk(h.lock);
    ASSERT_TRUE(dynamic_cast<ui::UInputKeyboard*>(h.sim->custom_keyboard()));
    ASSERT_TRUE(dynamic_cast<ui::UInputMouse*>(h.sim->custom_mouse()));
    EXPECT_FALSE(h.sim->x11_mode);
    h.sim->key_click(TavrelKeyId::Escape);
    (void)h.sim->key_state(TavrelKeyId::Alt);
  }
  EXPECT_EQ(rec_.keyboard(0)->take(), (std::vector<Write>{{key(KEY_ESC, 1), key(KEY_ESC, 0), syn()}}));
  EXPECT_TRUE(ui::refresh_uinput_mouse());
  EXPECT_EQ(rec_.mouse_count(), 2u);
}

}  // namespace
}  // namespace uinputtest

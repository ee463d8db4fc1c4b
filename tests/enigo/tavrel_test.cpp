// The input simulator against a real X server (Xvfb), and its back-end mode
// with recording back-ends (no uinput or portal can run here).
#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "enigo/tavrel.h"
#include "log_capture.h"
#include "test_support.h"
#include "test_window.h"
#undef Status

using namespace enigo;
using testsupport::TestWindow;

namespace {

class TavrelX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new testsupport::Xvfb();
    env_ = new testsupport::ScopedEnv("DISPLAY", xvfb_->display());
  }
  static void TearDownTestSuite() {
    delete env_;
    delete xvfb_;
  }
  void SetUp() override {
    ASSERT_TRUE(xvfb_->ok());
    win_ = std::make_unique<TestWindow>(xvfb_->display());
    ASSERT_TRUE(win_->ok());
    sim_ = std::make_unique<Tavrel>("x11");
    ASSERT_TRUE(sim_->has_xdo());
    ASSERT_TRUE(sim_->has_key_controller());
    sim_->move_to(100, 100);
    win_->drain();
  }
  void TearDown() override {
    // No key or button stays down into the next case.
    if (win_) {
      EXPECT_EQ(win_->keys_down(), std::vector<int>{});
    }
  }
  static inline testsupport::Xvfb* xvfb_ = nullptr;
  static inline testsupport::ScopedEnv* env_ = nullptr;
  std::unique_ptr<TestWindow> win_;
  std::unique_ptr<Tavrel> sim_;
};

TEST_F(TavrelX11, MovesThePointerAndPressesButtons) {
  // libxdo flushes without waiting; the server applies the move soon after.
  auto at = [&](int x, int y) {
    return testsupport::wait_until([&] {
      auto p = win_->pointer();
      return p.x == x && p.y == y;
    });
  };
  sim_->move_to(123, 45);
  EXPECT_TRUE(at(123, 45));
  sim_->move_relative(7, -5);
  EXPECT_TRUE(at(130, 40));

  ASSERT_TRUE(sim_->button_down(TavrelMouseButton::Left).ok());
  EXPECT_TRUE(testsupport::wait_until([&] { return (win_->pointer().mask & Button1Mask) != 0; }));
  sim_->button_up(TavrelMouseButton::Left);
  EXPECT_TRUE(testsupport::wait_until([&] { return (win_->pointer().mask & Button1Mask) == 0; }));
  sim_->button_click(TavrelMouseButton::Right);
  EXPECT_EQ(win_->take_buttons(), (std::vector<int>{1, 3}));
}

TEST_F(TavrelX11, DeferredMovesReachTheServerOnFlushAndBeforeAnyOtherOperation) {
  auto at = [&](int x, int y) {
    return testsupport::wait_until([&] {
      auto p = win_->pointer();
      return p.x == x && p.y == y;
    });
  };
  for (int i = 0; i < 50; ++i) sim_->move_to_deferred(10 + i, 20 + i);
  sim_->flush_moves();
  EXPECT_TRUE(at(59, 69));
  // Other operations send the moves before themselves, whatever connection
  // they use: the click lands where the moves ended, the key after them.
  sim_->move_to_deferred(200, 100);
  sim_->button_click(TavrelMouseButton::Left);
  EXPECT_EQ(win_->take_buttons(), std::vector<int>{1});
  EXPECT_TRUE(at(200, 100));
  sim_->move_to_deferred(210, 110);
  sim_->key_click(TavrelKeyId::Shift);
  EXPECT_TRUE(at(210, 110));
  sim_->move_to_deferred(220, 120);
  sim_->move_to(230, 130);
  EXPECT_TRUE(at(230, 130));
}

TEST_F(TavrelX11, WheelStepsAreSeparateClicks) {
  struct Case {
    bool vertical;
    int32_t length;
    std::vector<int> buttons;
  };
  const Case cases[] = {
      {true, -3, {4, 4, 4}}, {true, 2, {5, 5}}, {false, -1, {6}}, {false, 1, {7}},
      {true, 0, {}},         {true, INT32_MIN, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.vertical ? "y " : "x ") << c.length);
    if (c.vertical) {
      sim_->scroll_y(c.length);
    } else {
      sim_->scroll_x(c.length);
    }
    EXPECT_EQ(win_->take_buttons(), c.buttons);
  }
}

TEST_F(TavrelX11, SideButtonsAreEightAndNine) {
  unsigned char map[32];
  int n = XGetPointerMapping(win_->display(), map, 32);
  if (n < 9) GTEST_SKIP() << "this X server's pointer has " << n << " buttons";
  ASSERT_TRUE(sim_->button_down(TavrelMouseButton::Back).ok());
  sim_->button_up(TavrelMouseButton::Back);
  ASSERT_TRUE(sim_->button_down(TavrelMouseButton::Forward).ok());
  sim_->button_up(TavrelMouseButton::Forward);
  EXPECT_EQ(win_->take_buttons(), (std::vector<int>{8, 9}));
}

TEST_F(TavrelX11, ModifierKeysThroughTheControllerAndTheirState) {
  ASSERT_TRUE(sim_->key_down(TavrelKeyId::Shift).ok());
  EXPECT_TRUE(win_->key_down(50));
  EXPECT_TRUE(sim_->key_state(TavrelKeyId::Shift));
  // The right-hand twin is never reported active on X11.
  EXPECT_FALSE(sim_->key_state(TavrelKeyId::RightShift));
  sim_->key_up(TavrelKeyId::Shift);
  EXPECT_FALSE(win_->key_down(50));
  EXPECT_FALSE(sim_->key_state(TavrelKeyId::Shift));

  // A number-pad digit presses the main row's digit.
  ASSERT_TRUE(sim_->key_down(TavrelKeyId::Numpad5).ok());
  EXPECT_TRUE(win_->key_down(14));
  sim_->key_up(TavrelKeyId::Numpad5);

  sim_->key_click(TavrelKeyId::CapsLock);
  EXPECT_TRUE(sim_->key_state(TavrelKeyId::CapsLock));
  sim_->key_click(TavrelKeyId::CapsLock);
  EXPECT_FALSE(sim_->key_state(TavrelKeyId::CapsLock));
}

TEST_F(TavrelX11, TypesCharactersIncludingOnesTheKeymapLacks) {
  for (char32_t c : {U'a', U'A', U'é', U'€', U'7'}) sim_->key_click(TavrelKey::layout(c));
  EXPECT_EQ(win_->typed("aAé€7"), "aAé€7");
  // Press and release as two calls, as a held key of the client does.
  ASSERT_TRUE(sim_->key_down(TavrelKey::layout(U'ж')).ok());
  sim_->key_up(TavrelKey::layout(U'ж'));
  EXPECT_EQ(win_->typed("ж"), "ж");
  // The keycodes bound for characters are given back.
  sim_->clear_remapped_keycodes();
  for (int i = 0; i < 3; ++i) sim_->key_click(TavrelKey::layout(U'ж'));
  EXPECT_EQ(win_->typed("жжж"), "жжж");
  sim_->clear_remapped_keycodes();
}

// A character bound to a spare keycode just as the window translates its
// first key (the window's requests after that translation have not reached
// the server yet): the window still learns the binding and reads the
// character, where it read nothing before it loaded its map on creation.
TEST_F(TavrelX11, ACharacterBoundAsTheWindowReadsItsFirstKeyIsTyped) {
  XKeyEvent first{};
  first.type = KeyPress;
  first.display = win_->display();
  first.keycode = 38;
  char buf[8];
  KeySym sym = NoSymbol;
  XLookupString(&first, buf, sizeof buf, &sym, nullptr);
  EXPECT_EQ(sym, KeySym(XK_a));
  sim_->key_click(TavrelKey::layout(U'ö'));
  EXPECT_EQ(win_->typed("ö"), "ö");
  sim_->clear_remapped_keycodes();
}

// After the server's layout changes, characters go to the keys of the new
// layout: with the old mapping the French "a" key (the US "q") would be missed.
TEST_F(TavrelX11, CharactersFollowALayoutChange) {
  auto setxkbmap = [](const char* layout) {
    testsupport::ProcessOptions o;
    o.env["DISPLAY"] = xvfb_->display();
    return testsupport::run_process({"/usr/bin/setxkbmap", layout}, o).exit_code;
  };
  sim_->key_click(TavrelKey::layout(U'a'));
  EXPECT_EQ(win_->typed("a"), "a");
  ASSERT_EQ(setxkbmap("fr"), 0);
  // The window reads keys through the new layout once it has seen the change.
  sim_->key_click(TavrelKey::raw_code(24));
  ASSERT_TRUE(testsupport::wait_until([&] { return win_->drain() == "a"; }, std::chrono::seconds(20),
                                      std::chrono::milliseconds(50)));
  for (char32_t c : {U'a', U'q', U'z', U'é'}) sim_->key_click(TavrelKey::layout(c));
  EXPECT_EQ(win_->typed("aqzé"), "aqzé");
  sim_->clear_remapped_keycodes();
  ASSERT_EQ(setxkbmap("us"), 0);
}

TEST_F(TavrelX11, TextAndRawKeysGoThroughLibxdo) {
  sim_->key_sequence("hi 42");
  EXPECT_EQ(win_->typed("hi 42"), "hi 42");
  // A text holding a NUL types nothing.
  sim_->key_sequence(std::string_view("a\0b", 3));
  EXPECT_EQ(win_->drain(), "");
  // Raw keycode 38 is the "a" key of the default keymap.
  ASSERT_TRUE(sim_->key_down(TavrelKey::raw_code(38)).ok());
  EXPECT_TRUE(win_->key_down(38));
  sim_->key_up(TavrelKey::raw_code(38));
  EXPECT_EQ(win_->typed("a"), "a");
}

TEST_F(TavrelX11, PointerButtonCheckReportsTheCount) {
  testsupport::LogCapture logs;
  check_pointer_buttons();
  unsigned char map[32];
  int n = XGetPointerMapping(win_->display(), map, 32);
  if (n >= 9) {
    EXPECT_EQ(logs.count_equal(fmt::format("X11 pointer has {} buttons, side buttons supported", n)), 1);
  } else {
    EXPECT_EQ(logs.count_starting(fmt::format("X11 pointer has only {} buttons (need 9)", n)), 1);
  }
}

// Without a display neither libxdo nor the controller is there: every
// operation does nothing and reports success.
TEST(TavrelNoDisplay, EveryOperationIsANoOp) {
  testsupport::ScopedEnv no_display("DISPLAY", std::nullopt);
  testsupport::LogCapture logs;
  Tavrel sim("x11");
  EXPECT_TRUE(sim.x11_mode);
  EXPECT_FALSE(sim.has_xdo());
  EXPECT_EQ(logs.count_equal("Failed to create xdo context, xdo functions will be disabled"), 1);
  EXPECT_TRUE(sim.key_down(TavrelKeyId::Alt).ok());
  EXPECT_TRUE(sim.button_down(TavrelMouseButton::Left).ok());
  EXPECT_FALSE(sim.key_state(TavrelKeyId::CapsLock));
  sim.key_click(TavrelKey::layout(U'x'));
  sim.scroll_y(5);
  sim.move_to(1, 1);
  sim.move_to_deferred(2, 2);
  sim.flush_moves();
}

struct Recorder {
  std::vector<std::string> calls;
};

class RecordingKeyboard : public KeyboardBackend {
 public:
  RecordingKeyboard(Recorder& r, bool fail = false) : r_(r), fail_(fail) {}
  ~RecordingKeyboard() override { r_.calls.push_back("kbd destroyed"); }
  void key_sequence(std::string_view t) override { r_.calls.push_back("seq " + std::string(t)); }
  Status key_down(const TavrelKey& k) override {
    r_.calls.push_back("down " + key_debug_name(k));
    if (fail_) return vexo_common::Err("no such key");
    return {};
  }
  void key_up(const TavrelKey& k) override { r_.calls.push_back("up " + key_debug_name(k)); }
  void key_click(const TavrelKey& k) override { r_.calls.push_back("click " + key_debug_name(k)); }
  bool key_state(const TavrelKey&) override { return true; }

 private:
  Recorder& r_;
  bool fail_;
};

class RecordingMouse : public MouseBackend {
 public:
  RecordingMouse(Recorder& r, std::string name) : r_(r), name_(std::move(name)) {}
  ~RecordingMouse() override { r_.calls.push_back(name_ + " destroyed"); }
  void move_to(int32_t x, int32_t y) override { r_.calls.push_back(fmt::format("{} move {} {}", name_, x, y)); }
  void move_relative(int32_t, int32_t) override {}
  Status button_down(TavrelMouseButton b) override {
    r_.calls.push_back(name_ + " down " + std::string(button_name(b)));
    return {};
  }
  void button_up(TavrelMouseButton) override {}
  void button_click(TavrelMouseButton) override {}
  void scroll_x(int32_t) override {}
  void scroll_y(int32_t n) override { r_.calls.push_back(fmt::format("{} scroll {}", name_, n)); }

 private:
  Recorder& r_;
  std::string name_;
};

TEST(TavrelBackends, WaylandForwardsToTheInstalledBackends) {
  testsupport::ScopedEnv no_display("DISPLAY", std::nullopt);
  testsupport::LogCapture logs;
  // Before the simulator: its back-ends write to it when they go with it.
  Recorder r;
  Tavrel sim("wayland");
  EXPECT_FALSE(sim.x11_mode);
  EXPECT_TRUE(sim.key_down(TavrelKeyId::Alt).ok());
  EXPECT_EQ(logs.count_equal("Tavrel::key_down: no custom_keyboard set for Wayland!"), 1);
  sim.key_sequence("x");
  sim.key_sequence("x");
  EXPECT_EQ(logs.count_equal("Tavrel::key_sequence: no custom_keyboard set for Wayland!"), 2);

  sim.set_custom_keyboard(std::make_unique<RecordingKeyboard>(r, true));
  auto st = sim.key_down(TavrelKeyId::Alt);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "no such key");
  sim.key_click(TavrelKey::layout(U'é'));
  EXPECT_TRUE(sim.key_state(TavrelKeyId::Shift));

  sim.set_custom_mouse(std::make_unique<RecordingMouse>(r, "m1"));
  sim.move_to(3, 4);
  sim.set_custom_mouse(std::make_unique<RecordingMouse>(r, "m2"));
  sim.scroll_y(-2);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"down Alt", "click Layout('é')", "m1 move 3 4", "m1 destroyed",
                                               "m2 scroll -2"}));
}

TEST(TavrelBackends, X11ModeIgnoresBackendsUntilSwitched) {
  testsupport::ScopedEnv no_display("DISPLAY", std::nullopt);
  Recorder r;
  Tavrel sim("x11");
  sim.set_custom_mouse(std::make_unique<RecordingMouse>(r, "m"));
  sim.move_to(1, 2);
  EXPECT_TRUE(r.calls.empty());
  sim.x11_mode = false;
  sim.move_to(1, 2);
  // A back-end gets a deferred move at once.
  sim.move_to_deferred(5, 6);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"m move 1 2", "m move 5 6"}));
}

TEST(TavrelBackends, LockStateFromTheKeyboardLeds) {
  testsupport::ScopedEnv no_display("DISPLAY", std::nullopt);
  testsupport::TempDir leds;
  Tavrel sim("wayland");
  sim.led_dir = leds.path();
  std::filesystem::create_directories(leds / "input1::capslock");
  struct Case {
    const char* content;
    bool active;
  };
  const Case cases[] = {{"1\n", true}, {"1", true}, {"+1", true}, {"0\n", false}, {" 1", false},
                        {"2", false},  {"", false},  {"1x", false}, {"-1", false}};
  for (const auto& c : cases) {
    testsupport::write_file(leds / "input1::capslock" / "brightness", c.content);
    EXPECT_EQ(sim.key_state(TavrelKeyId::CapsLock), c.active) << '"' << c.content << '"';
  }
  EXPECT_FALSE(sim.key_state(TavrelKeyId::NumLock));  // no file
  EXPECT_FALSE(sim.key_state(TavrelKeyId::Shift));
}

}  // namespace

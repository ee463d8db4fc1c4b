// The uinput keyboard's character tables, built with the real libxkbcommon
// from the real XKB data of this machine, and their refresh thread with a
// detector installed in place of the desktop's (none runs here) and the input
// service's clock made manual.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <future>

#include "log_capture.h"
#include "server/services/input_service.h"
#include "server/backends/uinput/layout_cache.h"

namespace ul = server::uinput_layout;
namespace is = server::input_service;

namespace {

ul::LayoutTables tables_of(const ul::LayoutSource& source) {
  auto built = ul::build_layout_tables(source);
  if (auto* error = std::get_if<std::string>(&built)) ADD_FAILURE() << *error;
  return std::holds_alternative<ul::LayoutTables>(built) ? std::get<ul::LayoutTables>(built) : ul::LayoutTables{};
}

std::string error_of(const ul::LayoutSource& source) {
  auto built = ul::build_layout_tables(source);
  return std::holds_alternative<std::string>(built) ? std::get<std::string>(built) : "(tables)";
}

// The keymap text of XKB names, as a compositor would hand it over.
std::string keymap_text(const char* layouts) {
  void* h = dlopen("libxkbcommon.so.0", RTLD_NOW);
  if (!h) return {};
  auto ctx_new = reinterpret_cast<decltype(&xkb_context_new)>(dlsym(h, "xkb_context_new"));
  auto from_names = reinterpret_cast<decltype(&xkb_keymap_new_from_names)>(dlsym(h, "xkb_keymap_new_from_names"));
  auto as_string = reinterpret_cast<decltype(&xkb_keymap_get_as_string)>(dlsym(h, "xkb_keymap_get_as_string"));
  auto keymap_unref = reinterpret_cast<decltype(&xkb_keymap_unref)>(dlsym(h, "xkb_keymap_unref"));
  auto ctx_unref = reinterpret_cast<decltype(&xkb_context_unref)>(dlsym(h, "xkb_context_unref"));
  xkb_rule_names names{nullptr, "pc105", layouts, "", ""};
  xkb_context* ctx = ctx_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  xkb_keymap* km = from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  char* text = as_string(km, XKB_KEYMAP_FORMAT_TEXT_V1);
  std::string out = text;
  std::free(text);
  keymap_unref(km);
  ctx_unref(ctx);
  return out;
}

const ul::LayoutNames kUs{"pc105", "us", "", ""};
const ul::LayoutNames kDe{"pc105", "de", "", ""};
// X11 key codes of this keymap.
constexpr std::uint16_t kA = 38, kOne = 10, kEquals = 21, kQ = 24, kSpace = 65, kLeftShift = 50;

}  // namespace

TEST(LayoutTables, CharactersFromRealLayouts) {
  const auto us = tables_of(kUs);
  const auto de = tables_of(kDe);
  using E = ul::LayoutKeyEntry;
  struct Case {
    const char* what;
    const ul::LayoutTables& tables;
    unsigned state;
    char32_t ch;
    E want;
  };
  const Case cases[] = {
      {"plain letter", us, 0, U'a', {kA, {}}},
      {"Shift for the capital", us, 0, U'A', {kA, {kLeftShift}}},
      {"Caps Lock gives the capital alone", us, ul::kCapsLockState, U'A', {kA, {}}},
      {"held Shift is not listed", us, ul::kShiftState, U'A', {kA, {}}},
      {"with and without Shift: without wins", us, 0, U' ', {kSpace, {}}},
      {"main row before the keypad", us, ul::kNumLockState, U'1', {kOne, {}}},
      {"main row with Shift before the keypad without", us, 0, U'+', {kEquals, {kLeftShift}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto it = c.tables[c.state].find(c.ch);
    ASSERT_NE(it, c.tables[c.state].end());
    EXPECT_EQ(it->second, c.want);
  }
  // A character on the third level only is pressed with that level's key.
  auto at = de[0].find(U'@');
  ASSERT_NE(at, de[0].end());
  EXPECT_EQ(at->second.key, kQ);
  ASSERT_EQ(at->second.modifiers.size(), 1u);
  EXPECT_NE(at->second.modifiers[0], kLeftShift);
  // A keypad-only character of the held-Shift state is not merged.
  EXPECT_FALSE(us[ul::kShiftState].contains(U'a'));
}

TEST(LayoutTables, KeymapTextAndItsFailures) {
  const std::string two = keymap_text("us,de");
  ASSERT_FALSE(two.empty());
  // The second group is German: its z and y are swapped.
  const auto de = tables_of(ul::LayoutKeymap{ul::LayoutKeymap::Origin::Xwayland, two, 1});
  EXPECT_EQ(de[0].at(U'z').key, 29);
  const struct {
    ul::LayoutSource source;
    std::string error;
  } failures[] = {
      {ul::LayoutNames{"pc105", "no-such-layout", "", ""}, "Cannot compile the detected XKB keyboard map"},
      {ul::LayoutKeymap{ul::LayoutKeymap::Origin::Compositor, "not a keymap", std::nullopt},
       "Cannot compile the detected XKB keyboard map"},
      {ul::LayoutKeymap{ul::LayoutKeymap::Origin::Compositor, two, std::nullopt}, "Cannot determine the active XKB group"},
      {ul::LayoutKeymap{ul::LayoutKeymap::Origin::Compositor, two, 2},
       "The detected keyboard layout group is absent from the keymap"},
  };
  for (const auto& f : failures) EXPECT_EQ(error_of(f.source), f.error);
  // One layout needs no group.
  EXPECT_EQ(tables_of(ul::LayoutKeymap{ul::LayoutKeymap::Origin::Compositor, keymap_text("us"), std::nullopt})[0].at(U'z').key,
            52);
}

TEST(LayoutTables, KeypadCharactersWhereNoShiftIsHeld) {
  // '/' only on the keypad, and no Shift key at all: the Shift states hold
  // nothing, so they are filled like the plain ones.
  const std::string no_shift = R"(xkb_keymap {
  xkb_keycodes { minimum = 8; maximum = 255; <AE01> = 10; <KPDV> = 106; };
  xkb_types { include "complete" };
  xkb_compat { include "complete" };
  xkb_symbols { key <AE01> { [ 1 ] }; key <KPDV> { [ KP_Divide ] }; };
};)";
  const auto plain = tables_of(ul::LayoutKeymap{ul::LayoutKeymap::Origin::Compositor, no_shift, std::nullopt});
  for (unsigned s = 0; s < 8; ++s) {
    SCOPED_TRACE(s);
    ASSERT_TRUE(plain[s].contains(U'/'));
    EXPECT_EQ(plain[s].at(U'/').key, 106);
  }
  // With a held Shift the keypad's characters stay out.
  const auto us = tables_of(kUs);
  EXPECT_TRUE(us[0].contains(U'/'));
  EXPECT_EQ(us[0].at(U'/').key, 61);
  const std::uint16_t kp_divide = 106;
  for (unsigned s : {ul::kShiftState, ul::kShiftState | ul::kNumLockState}) {
    if (us[s].contains(U'/')) {
      EXPECT_NE(us[s].at(U'/').key, kp_divide) << s;
    }
  }
}

class LayoutRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    is::set_input_clock(clock_);
    ul::UINPUT_LAYOUT_REFRESH_LOCK().set({});
    ul::PENDING_LAYOUT_REFRESH().set({});
    ul::UINPUT_LAYOUT_CACHE().set(std::string("none yet"));
    ul::KEYBOARD_LAYOUT_DETECTOR().set([this] {
      ++detections_;
      return detection_;
    });
  }
  void TearDown() override {
    ul::KEYBOARD_LAYOUT_DETECTOR().set({});
    is::set_input_clock(vexo_common::system_clock());
  }
  // Runs one refresh to its end (the spacing of refreshes passed first).
  bool refresh() {
    clock_->advance(std::chrono::seconds(1));
    auto done = ul::uinput_layout_refresh();
    return done && done->receive_blocking().has_value();
  }
  std::string reason() {
    auto cache = ul::UINPUT_LAYOUT_CACHE().get();
    return std::holds_alternative<std::string>(cache) ? std::get<std::string>(cache) : "(tables)";
  }

  std::shared_ptr<vexo_common::ManualClock> clock_ = std::make_shared<vexo_common::ManualClock>();
  std::atomic<int> detections_{0};
  ul::Detection detection_ = ul::LayoutSource(kUs);
};

TEST_F(LayoutRefresh, RebuildsOnChangeKeepsTablesOnFailureDropsThemWhenUnreliable) {
  testsupport::LogCapture logs;
  ASSERT_TRUE(refresh());
  EXPECT_EQ(reason(), "(tables)");
  // Once per second at most.
  EXPECT_EQ(ul::uinput_layout_refresh(), nullptr);
  clock_->advance(std::chrono::milliseconds(999));
  EXPECT_EQ(ul::uinput_layout_refresh(), nullptr);
  EXPECT_EQ(detections_, 1);

  // The same layout again: the tables are not rebuilt (a marker survives).
  ul::UINPUT_LAYOUT_CACHE().write([](ul::LayoutCache& c) { std::get<ul::LayoutTables>(c)[0].erase(U'a'); });
  ASSERT_TRUE(refresh());
  EXPECT_FALSE(std::get<ul::LayoutTables>(ul::UINPUT_LAYOUT_CACHE().get())[0].contains(U'a'));
  detection_ = ul::LayoutSource(kDe);
  ASSERT_TRUE(refresh());
  EXPECT_TRUE(std::get<ul::LayoutTables>(ul::UINPUT_LAYOUT_CACHE().get())[0].contains(U'a'));

  // A failed detection keeps the tables; an unreliable one drops them, and a
  // failure without tables leaves its reason.
  detection_ = ul::DetectionError{ul::DetectionError::Kind::Failed, "bus gone"};
  ASSERT_TRUE(refresh());
  EXPECT_EQ(reason(), "(tables)");
  EXPECT_EQ(logs.count_equal("Uinput layout refresh failed (previous mapping retained: true): bus gone"), 1);
  detection_ = ul::DetectionError{ul::DetectionError::Kind::UnreliableSource, "two layouts claim to be active"};
  ASSERT_TRUE(refresh());
  EXPECT_EQ(reason(), "two layouts claim to be active");
  detection_ = ul::LayoutSource(ul::LayoutNames{"pc105", "no-such-layout", "", ""});
  ASSERT_TRUE(refresh());
  EXPECT_EQ(reason(), "Cannot compile the detected XKB keyboard map");
  // The unreliable detection forgot the source: the German layout is built again.
  detection_ = ul::LayoutSource(kDe);
  ASSERT_TRUE(refresh());
  EXPECT_EQ(reason(), "(tables)");
}

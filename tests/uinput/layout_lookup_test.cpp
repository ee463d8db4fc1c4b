// Character lookups in the layout cache with tables built by libxkbcommon
// from real layouts (US and Russian).
#include <gtest/gtest.h>

#include <mutex>

#include "server/services/input_service.h"
#include "server/backends/uinput/layout_cache.h"
#include "vexo_common/clock.h"
#include "vexo_common/log.h"

namespace {

namespace ul = server::uinput_layout;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. If the build
// fails, the caller gets empty tables and the failure is already recorded.
ul::LayoutTables tables(const char* layout) {
  auto built = ul::build_layout_tables(ul::LayoutNames{"pc105", layout, "", ""});
  EXPECT_TRUE(std::holds_alternative<ul::LayoutTables>(built));
  return std::holds_alternative<ul::LayoutTables>(built) ? std::get<ul::LayoutTables>(built) : ul::LayoutTables{};
}

// The clock, the layout cache and the log hook are global to the process. The fixture replaces
// them for a test and puts the cache and the system clock back afterwards.
class LayoutLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    server::input_service::set_input_clock(clock_);
    saved_ = ul::UINPUT_LAYOUT_CACHE().get();
    // The hook may be called from whichever thread logs, so the list is locked. It captures this
    // fixture, so TearDown has to remove it before the object goes away.
    vexo_common::log::set_capture_hook([this](vexo_common::log::Level, std::string_view, std::string_view m) {
      std::lock_guard lk(mu_);
      logs_.emplace_back(m);
    });
  }
  void TearDown() override {
    vexo_common::log::set_capture_hook({});
    ul::UINPUT_LAYOUT_CACHE().set(saved_);
    server::input_service::set_input_clock(vexo_common::system_clock());
  }
  // Counts log entries that contain the text, not occurrences: an entry that holds it twice adds
  // one.
  int count(const std::string& needle) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : logs_) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::shared_ptr<vexo_common::ManualClock> clock_ = std::make_shared<vexo_common::ManualClock>();
  // Carries the state of the repeat limit from one lookup to the next, so replacing it makes the
  // next warning count as the first.
  ul::LookupLogs lookup_logs_;
  ul::LayoutCache saved_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(LayoutLookup, WithoutTablesTheCharacterGoesToTheFixedMapping) {
  // A cache built from a string holds the reason why there are no tables, and that reason
  // reappears in the warning below.
  ul::UINPUT_LAYOUT_CACHE().set(ul::LayoutCache(std::string("Uinput keyboard layout has not been detected")));
  for (int i = 0; i < 3; ++i) {
    auto r = ul::resolve_layout_char({}, U'x', lookup_logs_);
    ASSERT_TRUE(r);
    // Key code 0 with the character itself tells the caller to use the fixed mapping. A lookup
    // without tables is a success, not an error.
    EXPECT_EQ(*r, (ul::ResolvedChar{0, U'x', {}}));
  }
  EXPECT_EQ(count("Uinput layout unavailable: Uinput keyboard layout has not been detected; using legacy character "
                  "mapping (may differ from the host layout)"),
            1);
  // The manual clock stands still until this step, so the three lookups above gave one line. After
  // five seconds the next lookup logs again, now with a repeat count.
  clock_->advance(std::chrono::seconds(5));
  (void)ul::resolve_layout_char({}, U'x', lookup_logs_);
  EXPECT_EQ(count("(may differ from the host layout) (x3)"), 1);
  EXPECT_FALSE(ul::uinput_layout_available(lookup_logs_));
}

TEST_F(LayoutLookup, StatesShortcutsAndTheLegacyFallback) {
  const auto us = tables("us");
  const auto ru = tables("ru");
  const auto de = tables("de");
  // Key codes here are XKB's, which lie 8 above the kernel's: left Shift is 42 and becomes 50, the
  // A key is 30 and becomes 38.
  constexpr std::uint16_t kShiftL = 50;
  using S = ul::ModifierState;
  // The first field is Caps Lock. The last is empty when no shortcut is in progress; otherwise it
  // tells whether Shift is held. So false is not the same as empty: it allows the ASCII fallback
  // that plain typing does not get.
  const S plain{}, ctrl{false, false, false}, ctrl_shift{false, false, true}, caps{true, false, std::nullopt};
  struct Case {
    const char* what;
    // A reference, so the tables built above must outlive the rows.
    const ul::LayoutTables& t;
    S state;
    char32_t c;
    std::optional<ul::ResolvedChar> want;  // none: "Character cannot be generated ..."
    bool fallback_warning;
  } cases[] = {
      {"us letter", us, plain, U'a', ul::ResolvedChar{38, std::nullopt, {}}, false},
      {"us capital needs Shift", us, plain, U'A', ul::ResolvedChar{38, std::nullopt, {kShiftL}}, false},
      {"Caps Lock turns it round", us, caps, U'a', ul::ResolvedChar{38, std::nullopt, {kShiftL}}, false},
      {"Shift held: a letter uses the plain table", us, ctrl_shift, U'C', ul::ResolvedChar{54, std::nullopt, {kShiftL}},
       false},
      {"Shift held: a symbol uses the Shift table", us, ctrl_shift, U'!', ul::ResolvedChar{10, std::nullopt, {}}, false},
      {"Shift held: missing there, found plain", us, ctrl_shift, U'1', ul::ResolvedChar{10, std::nullopt, {}}, false},
      // The third level through right Alt: a key the virtual keyboard has
      // (not the keymap's unnamed level-3 key 92).
      {"German @ with AltGr", de, plain, U'@', ul::ResolvedChar{24, std::nullopt, {108}}, false},
      {"Cyrillic letter", ru, plain, U'\u0436', ul::ResolvedChar{47, std::nullopt, {}}, false},
      {"Control+c on a Cyrillic layout", ru, ctrl, U'c', ul::ResolvedChar{54, std::nullopt, {}}, true},
      {"upper-case shortcut takes the lower-case key", ru, ctrl, U'C', ul::ResolvedChar{54, std::nullopt, {}}, true},
      {"shortcut symbol that needs Shift", ru, ctrl, U'@', ul::ResolvedChar{11, std::nullopt, {kShiftL}}, true},
      {"c without a shortcut", ru, plain, U'c', std::nullopt, false},
      {"space is never a legacy shortcut", ru, ctrl, U'\u00a0', std::nullopt, false},
      {"non-ASCII shortcut", ru, ctrl, U'\u00e9', std::nullopt, false},
  };
  for (const auto& tc : cases) {
    ul::UINPUT_LAYOUT_CACHE().set(ul::LayoutCache(tc.t));
    // Without the reset, the repeat limit could hold back a warning that a later row expects,
    // because the clock does not move between rows.
    lookup_logs_ = {};
    // The captured log grows over the whole test, so a row is judged by the difference and not by
    // the total.
    const int before = count("Uinput layout lacks an ASCII shortcut character; using its legacy physical mapping");
    auto r = ul::resolve_layout_char(tc.state, tc.c, lookup_logs_);
    if (tc.want) {
      ASSERT_TRUE(r) << tc.what << ": " << r.error();
      EXPECT_EQ(*r, *tc.want) << tc.what;
    } else {
      ASSERT_FALSE(r) << tc.what;
      EXPECT_EQ(r.error(), ul::kCharNotInLayout) << tc.what;
    }
    EXPECT_EQ(count("Uinput layout lacks an ASCII shortcut character") - before, tc.fallback_warning ? 1 : 0) << tc.what;
  }
  // The last row's lookup failed, yet its tables are still in the cache: availability depends on
  // having tables, not on finding a character.
  EXPECT_TRUE(ul::uinput_layout_available(lookup_logs_));
}

}  // namespace

// The keyboard layout of a Wayland desktop as character tables for the
// uinput keyboard, which sends key codes and not characters: for each
// character the key to press and the modifier keys to hold, per lock and
// Shift state. A short-lived thread ("uinput-layout") rebuilds the tables
// from the detected layout with libxkbcommon, loaded at run time; the key
// path starts it and may wait for it a little.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "server/backends/uinput/layout_detect.h"
#include "vexo_common/channel.h"
#include "vexo_common/clock.h"
#include "vexo_common/config.h"
#include "vexo_common/locked.h"
#include "vexo_common/result.h"

namespace enigo {
struct TavrelKey;
}

namespace server::uinput_layout {

inline constexpr const char* LOG_TARGET = "libnorvalis::server::uinput::layout::cache";

// ---- the detected layout ---------------------------------------------------------

// Finds the desktop's active layout (its types are layout_detect.h's): the installed detector (tests), else
// the desktop's own sources (layout_detect.h).
Detection detect_keyboard_layout();
vexo_common::HookSlot<std::function<Detection()>>& KEYBOARD_LAYOUT_DETECTOR();

// ---- the tables ------------------------------------------------------------------

struct LayoutKeyEntry {
  std::uint16_t key = 0;                 // XKB key code to press
  std::vector<std::uint16_t> modifiers;  // XKB key codes of the modifier keys to hold
  friend bool operator==(const LayoutKeyEntry&, const LayoutKeyEntry&) = default;
};
using CharTable = std::unordered_map<char32_t, LayoutKeyEntry>;
// Indexed by state: bit 0 Caps Lock locked, bit 1 Num Lock locked, bit 2 a
// Shift key held.
using LayoutTables = std::array<CharTable, 8>;
inline constexpr unsigned kCapsLockState = 1, kNumLockState = 2, kShiftState = 4;

// The tables, or the reason why there are none.
using LayoutCache = std::variant<LayoutTables, std::string>;
vexo_common::RwLocked<LayoutCache>& UINPUT_LAYOUT_CACHE();

// Builds the eight tables of a layout with libxkbcommon; an error text names
// the step that failed.
std::variant<LayoutTables, std::string> build_layout_tables(const LayoutSource& source);

// ---- the refresh -----------------------------------------------------------------

struct RefreshState {
  std::optional<LayoutSource> source;  // what the tables in the cache were built from
  std::optional<vexo_common::Instant> last_refresh;
  bool refresh_running = false;
  // A failed refresh and a refresh that could not start, each logged at
  // most once per 5 s.
  vexo_common::config::LogThrottle failed_log{std::chrono::seconds(5)};
  vexo_common::config::LogThrottle start_failed_log{std::chrono::seconds(5)};
};
vexo_common::Locked<RefreshState>& UINPUT_LAYOUT_REFRESH_LOCK();

// One message when a refresh is over; closed without one when its thread
// ended before that.
using RefreshCompletion = vexo_common::Channel<std::monostate>;

// Starts a refresh thread unless one runs, the last one ended less than 1 s
// ago (by the input service's clock), or the refresh state is busy (never
// waits for it). Gives the started refresh's completion, or null.
std::shared_ptr<RefreshCompletion> uinput_layout_refresh();

// ---- looking characters up ---------------------------------------------------------

// The lock and modifier state a character is typed in. `shortcut_shift` is
// absent when none of Control, Alt and Meta is held; otherwise whether Shift is.
struct ModifierState {
  bool caps_lock = false;
  bool num_lock = false;
  std::optional<bool> shortcut_shift;
  friend bool operator==(const ModifierState&, const ModifierState&) = default;
};
// A key to press and the XKB key codes of the modifiers to hold for it. A
// Layout key with no modifiers means there are no tables: the receiver types
// the character with its own fixed mapping.
struct ResolvedChar {
  std::uint16_t raw = 0;  // XKB key code; 0 with `layout_char` set
  std::optional<char32_t> layout_char;
  std::vector<std::uint16_t> modifiers;
  friend bool operator==(const ResolvedChar&, const ResolvedChar&) = default;
};
inline constexpr const char* kCharNotInLayout = "Character cannot be generated in the detected XKB layout";

// The lookups' log lines, each at most once per 5 s of the input clock:
// kept by whoever looks characters up (the uinput keyboard).
struct LookupLogs {
  vexo_common::config::LogThrottle unavailable{std::chrono::seconds(5)};         // the check below
  vexo_common::config::LogThrottle unavailable_lookup{std::chrono::seconds(5)};  // a lookup without tables
  vexo_common::config::LogThrottle shortcut_fallback{std::chrono::seconds(5)};
};

// Whether the cache holds tables (logs why not).
bool uinput_layout_available(LookupLogs& logs);
// The key recipe of `c` in the cached tables for the state; shortcut
// characters missing from the layout (Control+C on a Cyrillic layout) take
// the US key of the character.
vexo_common::Result<ResolvedChar> resolve_layout_char(const ModifierState& state, char32_t c, LookupLogs& logs);

// The completion of the refresh that host server start-up began; the first
// key event that needs the layout takes it. With it, the logs of an input's
// wait for a refresh (one that outlasted the wait, one whose worker ended
// without an answer), each at most once per 5 s.
struct PendingRefresh {
  std::shared_ptr<RefreshCompletion> done;
  vexo_common::config::LogThrottle slow_log{std::chrono::seconds(5)};
  vexo_common::config::LogThrottle lost_log{std::chrono::seconds(5)};
};
vexo_common::Locked<PendingRefresh>& PENDING_LAYOUT_REFRESH();
// Host server start-up: begins the first refresh and keeps its completion.
void start_first_layout_refresh();

}  // namespace server::uinput_layout

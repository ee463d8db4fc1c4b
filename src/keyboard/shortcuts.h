// Session keyboard shortcuts of the controlling side.
//
// The bindings the user saved in the local option "keyboard-shortcuts" (a
// JSON object {"enabled", "pass_through", "bindings": [{"action", "mods",
// "key"}]}) are parsed, filtered for this platform and kept in a process-wide
// cache, which the matcher reads on every key press of a remote session.
//
// The matcher stands at the head of the key pipeline: a press that completes
// a binding is consumed and reported to its view as "shortcut_triggered";
// keys down at the peer are released there first, and modifiers the user
// keeps holding are pressed at the peer again when typing goes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keyboard/keyboard.h"
#include "vexo_common/locked.h"
#include "vexo_common/result.h"

namespace keyboard {

// True while the core's own keyboard grab ("Input source 1") is in use.
std::atomic<bool>& KEYBOARD_GRAB_ENABLED();

namespace shortcuts {

inline constexpr const char* LOG_TARGET = "libnorvalis::keyboard::shortcuts";

enum class ShortcutModifier { Primary = 0, Ctrl = 1, Alt = 2, Shift = 3 };

struct Binding {
  std::string action;
  std::vector<ShortcutModifier> mods;  // as stored: order and repeats kept
  std::string key;
  bool operator==(const Binding&) const = default;
};

struct Bindings {
  bool enabled = false;
  bool pass_through = false;
  std::vector<Binding> bindings;
  bool operator==(const Bindings&) const = default;
};

// Strict reading of the stored text: a repeated key in one object, a value of
// the wrong type, a binding without one of its three keys or an unknown
// modifier name rejects the whole text; other keys are skipped.
vexo_common::Result<Bindings> parse_bindings(std::string_view text);

// Whether `action` is offered on `platform` ("linux", "ios", "android", ...).
bool is_action_supported(std::string_view platform, std::string_view action, bool is_wayland);

// The nine defaults (Control+Alt+Shift with Delete, Enter, arrows, P, M, S,
// I, C), and the same as compact JSON for the UI.
std::vector<Binding> default_bindings();
std::string default_bindings_json();

// The bindings in force; a reader keeps its snapshot while reloads go on.
vexo_common::RwLocked<std::shared_ptr<const Bindings>>& KEYBOARD_SHORTCUT_CACHE();
std::shared_ptr<const Bindings> snapshot();

// Rebuilds the cache from "keyboard-shortcuts" for this session's display
// server. An empty text, and an invalid one (logged), turn shortcuts off.
void reload_keyboard_shortcuts();
// The same from a given text.
void apply_keyboard_shortcuts(const std::string& text, bool is_wayland);

// The binding name of a physical key ("a", "digit1", "f1", "arrow_up", ...);
// none for keys that never take part in a binding.
std::optional<std::string_view> shortcut_key_name(PhysicalKey key);

// The seven actions that fire when their key is released.
bool fires_on_release(std::string_view action);

// The action bound to a key press with the modifiers held now, or none. With
// AltGr held, the context's AltGr question decides.
std::optional<std::string> lookup_shortcut_action(KeyboardContext& kb, const LocalKeyEvent& ev);

// Whether right Alt types characters in the active layout (AltGr): the
// answer, or the reason it cannot be told (the context's `altgr` replaces it
// for tests, AltGrQuery); this default asks the X server's keyboard state.
vexo_common::Result<bool> right_alt_is_altgr_x11();

// ---- matching ---------------------------------------------------------------------------

// Where the matcher sends key events and reports its actions.
struct MatchTarget {
  std::string peer_platform;                              // lower case
  std::function<void(jqb::KeyEvent)> send;                // one peer key event
  std::function<bool(const ViewId&)> allow_swap_key;      // the view's toggle option
  std::function<void(const ViewId&, const std::string&)> push_triggered;  // "shortcut_triggered"
};

// Keys whose press fired or armed a shortcut and that are still down.
vexo_common::Locked<std::set<PhysicalKey>>& TRIGGERED_KEYS();
// Actions armed by a press, run when that key is released.
vexo_common::Locked<std::map<PhysicalKey, std::pair<ViewId, std::string>>>& PENDING_RELEASE_ACTIONS();

// One key event of view `view`: true when it was consumed.
bool match_key_event(KeyboardContext& kb, const ViewId& view, const LocalKeyEvent& ev, const std::string& mode,
                     const MatchTarget& target);

// Grabbed keys: the current view, events to the current session.
bool match_grabbed_shortcut(KeyboardContext& kb, const LocalKeyEvent& ev, const std::string& mode);

// Lower-cased platform of the current session ("windows" without one).
std::string current_peer_platform(KeyboardContext& kb);

// Drops what the matcher keeps for the view.
void remove_session(const ViewId& view);
// Empties TRIGGERED_KEYS and PENDING_RELEASE_ACTIONS (view-only switched on).
void clear_triggered();
// Forgets the keys down since their press fired a shortcut: the view gave
// the keys away (the pointer left it, or another control took the
// keyboard), so their release may reach another window, and the next press
// must fire again. An action waiting for its key's release still waits.
void forget_fired_presses();

// The key pressed and released around releasing Alt and Meta at a Windows
// peer, so the lone release does not open its menu: left Control by position,
// or left Meta when "allow_swap_key" is on.
jqb::KeyEvent release_guard_key(bool down, bool allow_swap_key);
void send_release_guard_key_current(KeyboardContext& kb, bool down, bool allow_swap_key);

}  // namespace shortcuts
}  // namespace keyboard

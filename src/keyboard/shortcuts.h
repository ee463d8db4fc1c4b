// Session keyboard shortcuts: the bindings the user saved in the local option
// "keyboard-shortcuts" (a JSON array of {"action", "mods", "key"}), kept in a
// process-wide cache, and what the matcher keeps per session view.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vexo_common/locked.h"

namespace keyboard {

// True while the core's own keyboard hook ("Input source 1") captures the
// local keyboard; the UI handles keys otherwise.
std::atomic<bool>& CORE_KEY_HOOK_ACTIVE();

namespace shortcuts {

struct Binding {
  std::string action;
  std::vector<std::string> mods;  // "primary", "ctrl", "alt", "shift"
  std::string key;
  bool operator==(const Binding&) const = default;
};

// The bindings in force.
vexo_common::Locked<std::vector<Binding>>& CACHE();

// Parses "keyboard-shortcuts" into CACHE. A text that is not such an array
// keeps the cache empty and is logged; an empty option means no bindings.
void reload_keyboard_shortcuts();

using ViewId = std::array<std::uint8_t, 16>;
// The matcher's two process-wide tables: the views whose shortcut keys are
// held down, and the actions fired by a held chord (so that a repeat does
// not fire again).
vexo_common::Locked<std::map<ViewId, std::set<std::string>>>& HELD_CHORDS();
vexo_common::Locked<std::set<std::string>>& FIRED_ACTIONS();
// Drops what the matcher keeps for the view.
void remove_session(const ViewId& view);

}  // namespace shortcuts
}  // namespace keyboard

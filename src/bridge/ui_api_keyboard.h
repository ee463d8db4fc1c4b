// The settings window's keyboard-shortcut operations and the choice of the
// keyboard input source: "Input source 1" is the core's own keyboard hook
// (X11 only), "Input source 2" leaves keys to the UI. The choice is the local
// option "input-source".
#pragma once

#include <string>

#include "client/core/session.h"

namespace ui_api {

inline constexpr const char* kInputSource1 = "Input source 1";
inline constexpr const char* kInputSource2 = "Input source 2";

// The built-in bindings as a compact JSON array of {"action", "mods", "key"}.
std::string main_get_default_keyboard_shortcuts();
// Reads the saved bindings (local option "keyboard-shortcuts") into the
// shortcut cache.
void main_reload_keyboard_shortcuts();

// The input source in force: on X11 the option, "Input source 1" when it is
// empty; on Wayland always "Input source 2". `x11` defaults to the session's
// display server.
std::string main_get_input_source();
std::string get_input_source(bool x11);
// On X11: marks the core's hook active when it is the selection.
void main_init_input_source();
void init_input_source(bool x11);
// The sources offered, as a JSON list of [name, tip key] pairs.
std::string main_supported_input_source();
std::string supported_input_source(bool x11);

// Switches the input source for the window `id` and stores the choice; the
// session's other windows are told to re-read it.
void main_set_input_source(const client::SessionID& id, const std::string& value);
void set_input_source(const client::SessionID& id, const std::string& value, bool x11);

}  // namespace ui_api

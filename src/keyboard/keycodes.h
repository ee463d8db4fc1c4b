// Physical key identities of the controlling side and the code tables that
// turn them into peer codes: the legacy control keys and fallback
// characters, and the map-mode key codes of each peer platform (Windows scan
// codes, macOS virtual key codes, Android key codes, X keycodes).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

#include "message.pb.h"

namespace keyboard {

// The keys in declaration order; the order matters for the contiguous ranges
// of the key sets.
enum class Code : std::uint16_t {
  AltLeft, AltRight, Backspace, CapsLock, ControlLeft, ControlRight, Delete, ArrowDown, End, Escape,
  F1, F10, F11, F12, F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
  F2, F3, F4, F5, F6, F7, F8, F9,
  Home, ArrowLeft, MetaLeft, MetaRight, PageDown, PageUp, Enter, ArrowRight, ShiftLeft, ShiftRight, Space, Tab,
  ArrowUp, PrintScreen, ScrollLock, Pause, NumLock, Backquote,
  Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9, Digit0, Minus, Equal,
  KeyQ, KeyW, KeyE, KeyR, KeyT, KeyY, KeyU, KeyI, KeyO, KeyP, BracketLeft, BracketRight,
  KeyA, KeyS, KeyD, KeyF, KeyG, KeyH, KeyJ, KeyK, KeyL, Semicolon, Quote, Backslash,
  IntlBackslash, IntlRo, IntlYen, KanaMode,
  KeyZ, KeyX, KeyC, KeyV, KeyB, KeyN, KeyM, Comma, Period, Slash,
  Insert, NumpadEnter, NumpadSubtract, NumpadAdd, NumpadMultiply, NumpadDivide, NumpadDecimal, NumpadEqual,
  NumpadComma, Numpad0, Numpad1, Numpad2, Numpad3, Numpad4, Numpad5, Numpad6, Numpad7, Numpad8, Numpad9,
  AudioVolumeUp, AudioVolumeDown, AudioVolumeMute, Lang1, Lang2, Lang3, Lang4, Lang5, Fn, ContextMenu,
  Cancel, Clear, Kana, Hangul, Junja, Final, Hanja, Kanji, Print, Select, Execute, Help, Sleep, Separator,
  Unknown,  // carries the raw code it came from
  Raw,      // a platform-specific raw code
  Convert, NonConvert,
};

// The identity of one physical key, independent of the layout.
struct PhysicalKey {
  Code code = Code::Unknown;
  std::uint32_t raw = 0;  // Unknown and Raw only

  constexpr PhysicalKey() = default;
  constexpr PhysicalKey(Code c) : code(c) {}  // NOLINT: keys are named by their code
  constexpr PhysicalKey(Code c, std::uint32_t r) : code(c), raw(r) {}
  static constexpr PhysicalKey unknown(std::uint32_t raw) { return {Code::Unknown, raw}; }

  friend constexpr auto operator<=>(const PhysicalKey&, const PhysicalKey&) = default;
};

// The eight Shift, Control, Alt and Meta keys (the named keys, not a raw
// code that happens to share their value).
constexpr bool is_modifier_key(PhysicalKey k) {
  switch (k.code) {
    case Code::ShiftLeft: case Code::ShiftRight: case Code::ControlLeft: case Code::ControlRight:
    case Code::AltLeft: case Code::AltRight: case Code::MetaLeft: case Code::MetaRight:
      return k.raw == 0;
    default:
      return false;
  }
}

std::string_view key_name(PhysicalKey key);

// X keycodes are evdev codes plus 8; codes that name no key give Unknown.
PhysicalKey key_from_x_keycode(std::uint32_t keycode);
// The X keycode of a key; Unknown gives its raw code, keys that come from no
// X keycode give nothing.
std::optional<std::uint32_t> x_keycode_of(PhysicalKey key);

// The key of a USB HID usage (keyboard page, usages 0 to 231); usages that
// name no key here, and every larger value, give Unknown carrying the value.
PhysicalKey key_from_usb_hid(std::uint32_t usage);

// Key sets that decide which lock states travel with an event.
bool is_keypad_key(PhysicalKey key);
bool is_caps_key(PhysicalKey key);
bool is_lock_key(PhysicalKey key);  // CapsLock, ScrollLock, NumLock

// Legacy mode: the control key a key always gives, and the character of a
// key's row when the event carries no text.
std::optional<jqb::ControlKey> legacy_control_key(PhysicalKey key);
std::optional<char32_t> fallback_char(PhysicalKey key);

// Map-mode codes by peer platform; nothing where the key gives no event.
std::optional<std::uint32_t> windows_scan_code(PhysicalKey key);
std::optional<std::uint32_t> macos_key_code(PhysicalKey key, bool iso_layout);
std::optional<std::uint32_t> android_key_code(PhysicalKey key);

// Control and Meta exchanged: Control <-> Meta, RWin -> Control,
// RControl -> Meta; other known keys stay, unknown values become Unknown.
jqb::ControlKey swap_control_key(int key);
// The same exchange on a map-mode code of `platform` (lower-case:
// "windows", "macos", anything else is X keycodes): left or right Control
// becomes left Meta, left or right Meta becomes left Control; a code that
// names no key there becomes 0.
std::uint32_t swap_map_code(std::uint32_t code, std::string_view platform);

// Appends Alt, Shift, Control, Meta (in that order) for the set flags,
// leaving out the one the event's control key already is.
void add_key_modifiers(jqb::KeyEvent& ev, bool alt, bool ctrl, bool shift, bool command);

}  // namespace keyboard

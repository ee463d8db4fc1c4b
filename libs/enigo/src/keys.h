// Keys and pointer buttons of the input simulator, and how each reaches X11:
// the libxdo key-sequence text, the fixed X keycode the keyboard controller
// presses, the modifier-mask bit of the key-state query and the X button
// number. The numbering is fixed: IPC messages carry the names, and the index
// is the variant number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace enigo {

enum class TavrelKeyId : uint16_t {
  Alt, Backspace, CapsLock, Command, Control, Delete, DownArrow, End, Escape,
  F1, F10, F11, F12, F2, F3, F4, F5, F6, F7, F8, F9,
  Home, LeftArrow, Meta, Option, PageDown, PageUp, Return, RightArrow, Shift, Space, Super, Tab,
  UpArrow, Windows,
  Numpad0, Numpad1, Numpad2, Numpad3, Numpad4, Numpad5, Numpad6, Numpad7, Numpad8, Numpad9,
  Cancel, Clear, Pause, Kana, Hangul, Junja, Final, Hanja, Kanji, Convert, Select, Print, Execute,
  Snapshot, Insert, Help, Sleep, Separator, VolumeUp, VolumeDown, Mute, Scroll, NumLock, RWin, Apps,
  Multiply, Add, Subtract, Decimal, Divide, Equals, NumpadEnter, RightShift, RightControl, RightAlt,
  Layout,  // carries a character
  Raw,     // carries a 16-bit X keycode
};
inline constexpr int kTavrelKeyCount = 82;

// One key: the variant, plus the character of `Layout` or the keycode of `Raw`.
struct TavrelKey {
  TavrelKeyId id = TavrelKeyId::Alt;
  char32_t ch = 0;
  uint16_t raw = 0;

  constexpr TavrelKey() = default;
  constexpr TavrelKey(TavrelKeyId k) : id(k) {}  // NOLINT(implicit)
  static constexpr TavrelKey layout(char32_t c) { TavrelKey k(TavrelKeyId::Layout); k.ch = c; return k; }
  static constexpr TavrelKey raw_code(uint16_t code) { TavrelKey k(TavrelKeyId::Raw); k.raw = code; return k; }
  friend constexpr bool operator==(const TavrelKey&, const TavrelKey&) = default;
};

enum class TavrelMouseButton : uint8_t {
  Left, Middle, Right, Back, Forward, ScrollUp, ScrollDown, ScrollLeft, ScrollRight,
};

// The variant name ("Alt", "Numpad5", "Layout", ...), as IPC messages write it.
std::string_view key_name(TavrelKeyId id);
std::optional<TavrelKeyId> key_from_name(std::string_view name);
// The key as logs name it: the variant name, with the character or keycode of
// `Layout` and `Raw` ("Layout('a')", "Raw(118)").
std::string key_debug_name(const TavrelKey& key);

std::string_view button_name(TavrelMouseButton b);
std::optional<TavrelMouseButton> button_from_name(std::string_view name);
int x_button_number(TavrelMouseButton b);

// The libxdo key-sequence text of a key ("U" + upper-case hex code point for
// `Layout`, the decimal keycode for `Raw`; empty for keys X11 cannot press).
std::string keysequence_name(const TavrelKey& key);
// The fixed X keycode the keyboard controller presses for the key, or none
// (also for `Layout` and `Raw`).
std::optional<uint8_t> controller_key(const TavrelKey& key);
// The X modifier-mask bit that tells whether the key is active, or 0.
unsigned x11_state_bit(const TavrelKey& key);

// A Unicode scalar value: at most U+10FFFF and not a surrogate.
constexpr bool is_unicode_scalar(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }
// UTF-8 of one scalar (empty for a value that is not one).
std::string utf8_encode(char32_t c);

}  // namespace enigo

#include "enigo/keys.h"

#include <array>

#include <fmt/format.h>

namespace enigo {
namespace {

struct KeyRow {
  std::string_view name;
  std::string_view xdo;  // libxdo key-sequence text
  uint8_t keycode;       // controller keycode, 0 for none
  unsigned state_bit;    // X modifier-mask bit, 0 for none
};

// Indexed by TavrelKeyId; `Layout` and `Raw` build their texts.
constexpr std::array<KeyRow, kTavrelKeyCount> kKeys{{
    {"Alt", "Alt", 64, 0x08},
    {"Backspace", "BackSpace", 22, 0},
    {"CapsLock", "Caps_Lock", 66, 0x02},
    {"Command", "Super", 133, 0},
    {"Control", "Control", 37, 0x04},
    {"Delete", "Delete", 119, 0},
    {"DownArrow", "Down", 116, 0},
    {"End", "End", 115, 0},
    {"Escape", "Escape", 9, 0},
    {"F1", "F1", 67, 0},
    {"F10", "F10", 76, 0},
    {"F11", "F11", 95, 0},
    {"F12", "F12", 96, 0},
    {"F2", "F2", 68, 0},
    {"F3", "F3", 69, 0},
    {"F4", "F4", 70, 0},
    {"F5", "F5", 71, 0},
    {"F6", "F6", 72, 0},
    {"F7", "F7", 73, 0},
    {"F8", "F8", 74, 0},
    {"F9", "F9", 75, 0},
    {"Home", "Home", 110, 0},
    {"LeftArrow", "Left", 113, 0},
    {"Meta", "Super", 133, 0x40},
    {"Option", "Option", 0, 0},
    {"PageDown", "Page_Down", 117, 0},
    {"PageUp", "Page_Up", 112, 0},
    {"Return", "Return", 36, 0},
    {"RightArrow", "Right", 114, 0},
    {"Shift", "Shift", 50, 0x01},
    {"Space", "space", 65, 0},
    {"Super", "Super", 133, 0},
    {"Tab", "Tab", 23, 0},
    {"UpArrow", "Up", 111, 0},
    {"Windows", "Super", 133, 0},
    // The number-pad digits type the main row's digits on both X11 paths.
    {"Numpad0", "U30", 19, 0},
    {"Numpad1", "U31", 10, 0},
    {"Numpad2", "U32", 11, 0},
    {"Numpad3", "U33", 12, 0},
    {"Numpad4", "U34", 13, 0},
    {"Numpad5", "U35", 14, 0},
    {"Numpad6", "U36", 15, 0},
    {"Numpad7", "U37", 16, 0},
    {"Numpad8", "U38", 17, 0},
    {"Numpad9", "U39", 18, 0},
    {"Cancel", "Cancel", 0, 0},
    {"Clear", "Clear", 8, 0},
    {"Pause", "Pause", 127, 0},
    {"Kana", "Kana", 0, 0},
    {"Hangul", "Hangul", 0, 0},
    {"Junja", "", 0, 0},
    {"Final", "", 0, 0},
    {"Hanja", "Hanja", 0, 0},
    {"Kanji", "Kanji", 0, 0},
    {"Convert", "", 0, 0},
    {"Select", "Select", 0, 0},
    {"Print", "Print", 218, 0},
    {"Execute", "Execute", 0, 0},
    {"Snapshot", "3270_PrintScreen", 107, 0},
    {"Insert", "Insert", 118, 0},
    {"Help", "Help", 0, 0},
    {"Sleep", "", 0, 0},
    {"Separator", "KP_Separator", 0, 0},
    {"VolumeUp", "", 0, 0},
    {"VolumeDown", "", 0, 0},
    {"Mute", "", 0, 0},
    {"Scroll", "Scroll_Lock", 78, 0},
    {"NumLock", "Num_Lock", 77, 0x10},
    {"RWin", "Super_R", 133, 0},
    {"Apps", "Menu", 135, 0},
    {"Multiply", "KP_Multiply", 63, 0},
    {"Add", "KP_Add", 86, 0},
    {"Subtract", "KP_Subtract", 82, 0},
    {"Decimal", "U2E", 91, 0},
    {"Divide", "KP_Divide", 106, 0},
    {"Equals", "KP_Equal", 125, 0},
    {"NumpadEnter", "KP_Enter", 104, 0},
    {"RightShift", "Shift_R", 62, 0},
    {"RightControl", "Control_R", 105, 0},
    {"RightAlt", "Alt_R", 108, 0},
    {"Layout", "", 0, 0},
    {"Raw", "", 0, 0},
}};

constexpr std::array<std::string_view, 9> kButtonNames{
    "Left", "Middle", "Right", "Back", "Forward", "ScrollUp", "ScrollDown", "ScrollLeft", "ScrollRight"};
constexpr std::array<int, 9> kButtonNumbers{1, 2, 3, 8, 9, 4, 5, 6, 7};

const KeyRow& row(TavrelKeyId id) { return kKeys[static_cast<size_t>(id)]; }

}  // namespace

std::string_view key_name(TavrelKeyId id) {
  auto i = static_cast<size_t>(id);
  return i < kKeys.size() ? kKeys[i].name : std::string_view("Unknown");
}

std::optional<TavrelKeyId> key_from_name(std::string_view name) {
  for (size_t i = 0; i < kKeys.size(); ++i)
    if (kKeys[i].name == name) return static_cast<TavrelKeyId>(i);
  return std::nullopt;
}

std::string key_debug_name(const TavrelKey& key) {
  if (key.id == TavrelKeyId::Layout) {
    auto text = utf8_encode(key.ch);
    return fmt::format("Layout('{}')", text.empty() ? fmt::format("\\u{{{:x}}}", uint32_t(key.ch)) : text);
  }
  if (key.id == TavrelKeyId::Raw) return fmt::format("Raw({})", key.raw);
  return std::string(key_name(key.id));
}

std::string_view button_name(TavrelMouseButton b) { return kButtonNames[static_cast<size_t>(b)]; }

std::optional<TavrelMouseButton> button_from_name(std::string_view name) {
  for (size_t i = 0; i < kButtonNames.size(); ++i)
    if (kButtonNames[i] == name) return static_cast<TavrelMouseButton>(i);
  return std::nullopt;
}

int x_button_number(TavrelMouseButton b) { return kButtonNumbers[static_cast<size_t>(b)]; }

std::string keysequence_name(const TavrelKey& key) {
  if (key.id == TavrelKeyId::Layout) return fmt::format("U{:X}", uint32_t(key.ch));
  if (key.id == TavrelKeyId::Raw) return fmt::format("{}", key.raw);
  return std::string(row(key.id).xdo);
}

std::optional<uint8_t> controller_key(const TavrelKey& key) {
  if (key.id == TavrelKeyId::Layout || key.id == TavrelKeyId::Raw) return std::nullopt;
  auto code = row(key.id).keycode;
  if (code == 0) return std::nullopt;
  return code;
}

unsigned x11_state_bit(const TavrelKey& key) {
  if (key.id == TavrelKeyId::Layout || key.id == TavrelKeyId::Raw) return 0;
  return row(key.id).state_bit;
}

std::string utf8_encode(char32_t c) {
  uint32_t v = c;
  std::string out;
  if (!is_unicode_scalar(v)) return out;
  if (v < 0x80) {
    out += char(v);
  } else if (v < 0x800) {
    out += char(0xC0 | (v >> 6));
    out += char(0x80 | (v & 0x3F));
  } else if (v < 0x10000) {
    out += char(0xE0 | (v >> 12));
    out += char(0x80 | ((v >> 6) & 0x3F));
    out += char(0x80 | (v & 0x3F));
  } else {
    out += char(0xF0 | (v >> 18));
    out += char(0x80 | ((v >> 12) & 0x3F));
    out += char(0x80 | ((v >> 6) & 0x3F));
    out += char(0x80 | (v & 0x3F));
  }
  return out;
}

}  // namespace enigo

#include "keyboard/keycodes.h"

#include <array>
#include <map>
#include <utility>

namespace keyboard {

namespace {

using C = Code;
using CK = jqb::ControlKey;

constexpr std::array<std::string_view, static_cast<std::size_t>(Code::NonConvert) + 1> kNames = {
    "AltLeft", "AltRight", "Backspace", "CapsLock", "ControlLeft", "ControlRight", "Delete", "ArrowDown", "End",
    "Escape", "F1", "F10", "F11", "F12", "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22",
    "F23", "F24", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "Home", "ArrowLeft", "MetaLeft", "MetaRight",
    "PageDown", "PageUp", "Enter", "ArrowRight", "ShiftLeft", "ShiftRight", "Space", "Tab", "ArrowUp",
    "PrintScreen", "ScrollLock", "Pause", "NumLock", "Backquote", "Digit1", "Digit2", "Digit3", "Digit4",
    "Digit5", "Digit6", "Digit7", "Digit8", "Digit9", "Digit0", "Minus", "Equal", "KeyQ", "KeyW", "KeyE",
    "KeyR", "KeyT", "KeyY", "KeyU", "KeyI", "KeyO", "KeyP", "BracketLeft", "BracketRight", "KeyA", "KeyS",
    "KeyD", "KeyF", "KeyG", "KeyH", "KeyJ", "KeyK", "KeyL", "Semicolon", "Quote", "Backslash", "IntlBackslash",
    "IntlRo", "IntlYen", "KanaMode", "KeyZ", "KeyX", "KeyC", "KeyV", "KeyB", "KeyN", "KeyM", "Comma", "Period",
    "Slash", "Insert", "NumpadEnter", "NumpadSubtract", "NumpadAdd", "NumpadMultiply", "NumpadDivide",
    "NumpadDecimal", "NumpadEqual", "NumpadComma", "Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4",
    "Numpad5", "Numpad6", "Numpad7", "Numpad8", "Numpad9", "AudioVolumeUp", "AudioVolumeDown",
    "AudioVolumeMute", "Lang1", "Lang2", "Lang3", "Lang4", "Lang5", "Fn", "ContextMenu", "Cancel", "Clear",
    "Kana", "Hangul", "Junja", "Final", "Hanja", "Kanji", "Print", "Select", "Execute", "Help", "Sleep",
    "Separator", "Unknown", "Raw", "Convert", "NonConvert"};
static_assert(kNames.back() == "NonConvert" && kNames[static_cast<std::size_t>(Code::Unknown)] == "Unknown");

constexpr int idx(Code c) { return static_cast<int>(c); }
constexpr bool in_range(Code c, Code first, Code last) { return idx(c) >= idx(first) && idx(c) <= idx(last); }

// X keycode -> key for the keycodes 9 to 202; Unknown where none.
struct XTable {
  std::array<Code, 203> key{};
  std::array<bool, 203> known{};
  constexpr XTable() {
    auto set = [&](std::uint32_t kc, Code c) {
      key[kc] = c;
      known[kc] = true;
    };
    auto run = [&](std::uint32_t first, std::initializer_list<Code> codes) {
      for (Code c : codes) set(first++, c);
    };
    run(9, {C::Escape, C::Digit1, C::Digit2, C::Digit3, C::Digit4, C::Digit5, C::Digit6, C::Digit7, C::Digit8,
            C::Digit9, C::Digit0, C::Minus, C::Equal, C::Backspace, C::Tab, C::KeyQ, C::KeyW, C::KeyE, C::KeyR,
            C::KeyT, C::KeyY, C::KeyU, C::KeyI, C::KeyO, C::KeyP, C::BracketLeft, C::BracketRight, C::Enter,
            C::ControlLeft, C::KeyA, C::KeyS, C::KeyD, C::KeyF, C::KeyG, C::KeyH, C::KeyJ, C::KeyK, C::KeyL,
            C::Semicolon, C::Quote, C::Backquote, C::ShiftLeft, C::Backslash, C::KeyZ, C::KeyX, C::KeyC, C::KeyV,
            C::KeyB, C::KeyN, C::KeyM, C::Comma, C::Period, C::Slash, C::ShiftRight, C::NumpadMultiply,
            C::AltLeft, C::Space, C::CapsLock, C::F1, C::F2, C::F3, C::F4, C::F5, C::F6, C::F7, C::F8, C::F9,
            C::F10, C::NumLock, C::ScrollLock, C::Numpad7, C::Numpad8, C::Numpad9, C::NumpadSubtract,
            C::Numpad4, C::Numpad5, C::Numpad6, C::NumpadAdd, C::Numpad1, C::Numpad2, C::Numpad3, C::Numpad0,
            C::NumpadDecimal});
    run(93, {C::Lang5, C::IntlBackslash, C::F11, C::F12, C::IntlRo, C::Lang3, C::Lang4, C::Convert, C::KanaMode,
             C::NonConvert});
    run(104, {C::NumpadEnter, C::ControlRight, C::NumpadDivide, C::PrintScreen, C::AltRight});
    run(110, {C::Home, C::ArrowUp, C::PageUp, C::ArrowLeft, C::ArrowRight, C::End, C::ArrowDown, C::PageDown,
              C::Insert, C::Delete});
    run(121, {C::AudioVolumeMute, C::AudioVolumeDown, C::AudioVolumeUp});
    set(125, C::NumpadEqual);
    set(127, C::Pause);
    run(129, {C::NumpadComma, C::Hangul, C::Hanja, C::IntlYen, C::MetaLeft, C::MetaRight, C::ContextMenu});
    run(191, {C::F13, C::F14, C::F15, C::F16, C::F17, C::F18, C::F19, C::F20, C::F21, C::F22, C::F23, C::F24});
  }
};
constexpr XTable kX;

using Pair = std::pair<Code, std::uint32_t>;

template <std::size_t N>
std::optional<std::uint32_t> find(const Pair (&t)[N], Code c) {
  for (const auto& [k, v] : t)
    if (k == c) return v;
  return std::nullopt;
}

// PC/AT set-1 make codes, extended keys with 0xE0 in the high byte.
constexpr Pair kWindows[] = {
    {C::Escape, 0x01}, {C::Digit1, 0x02}, {C::Digit2, 0x03}, {C::Digit3, 0x04}, {C::Digit4, 0x05},
    {C::Digit5, 0x06}, {C::Digit6, 0x07}, {C::Digit7, 0x08}, {C::Digit8, 0x09}, {C::Digit9, 0x0A},
    {C::Digit0, 0x0B}, {C::Minus, 0x0C}, {C::Equal, 0x0D}, {C::Backspace, 0x0E}, {C::Tab, 0x0F},
    {C::KeyQ, 0x10}, {C::KeyW, 0x11}, {C::KeyE, 0x12}, {C::KeyR, 0x13}, {C::KeyT, 0x14}, {C::KeyY, 0x15},
    {C::KeyU, 0x16}, {C::KeyI, 0x17}, {C::KeyO, 0x18}, {C::KeyP, 0x19}, {C::BracketLeft, 0x1A},
    {C::BracketRight, 0x1B}, {C::Enter, 0x1C}, {C::ControlLeft, 0x1D}, {C::KeyA, 0x1E}, {C::KeyS, 0x1F},
    {C::KeyD, 0x20}, {C::KeyF, 0x21}, {C::KeyG, 0x22}, {C::KeyH, 0x23}, {C::KeyJ, 0x24}, {C::KeyK, 0x25},
    {C::KeyL, 0x26}, {C::Semicolon, 0x27}, {C::Quote, 0x28}, {C::Backquote, 0x29}, {C::ShiftLeft, 0x2A},
    {C::Backslash, 0x2B}, {C::KeyZ, 0x2C}, {C::KeyX, 0x2D}, {C::KeyC, 0x2E}, {C::KeyV, 0x2F}, {C::KeyB, 0x30},
    {C::KeyN, 0x31}, {C::KeyM, 0x32}, {C::Comma, 0x33}, {C::Period, 0x34}, {C::Slash, 0x35},
    {C::ShiftRight, 0x36}, {C::NumpadMultiply, 0x37}, {C::AltLeft, 0x38}, {C::Space, 0x39},
    {C::CapsLock, 0x3A}, {C::F1, 0x3B}, {C::F2, 0x3C}, {C::F3, 0x3D}, {C::F4, 0x3E}, {C::F5, 0x3F},
    {C::F6, 0x40}, {C::F7, 0x41}, {C::F8, 0x42}, {C::F9, 0x43}, {C::F10, 0x44}, {C::NumLock, 0x45},
    {C::ScrollLock, 0x46}, {C::Numpad7, 0x47}, {C::Numpad8, 0x48}, {C::Numpad9, 0x49},
    {C::NumpadSubtract, 0x4A}, {C::Numpad4, 0x4B}, {C::Numpad5, 0x4C}, {C::Numpad6, 0x4D},
    {C::NumpadAdd, 0x4E}, {C::Numpad1, 0x4F}, {C::Numpad2, 0x50}, {C::Numpad3, 0x51}, {C::Numpad0, 0x52},
    {C::NumpadDecimal, 0x53}, {C::IntlBackslash, 0x56}, {C::F11, 0x57}, {C::F12, 0x58},
    {C::NumpadEqual, 0x59}, {C::F13, 0x64}, {C::F14, 0x65}, {C::F15, 0x66}, {C::F16, 0x67}, {C::F17, 0x68},
    {C::F18, 0x69}, {C::F19, 0x6A}, {C::F20, 0x6B}, {C::F21, 0x6C}, {C::F22, 0x6D}, {C::F23, 0x6E},
    {C::KanaMode, 0x70}, {C::IntlRo, 0x73}, {C::F24, 0x76}, {C::Lang5, 0x76}, {C::Lang4, 0x77},
    {C::Lang3, 0x78}, {C::Convert, 0x79}, {C::NonConvert, 0x7B}, {C::IntlYen, 0x7D}, {C::NumpadComma, 0x7E},
    {C::Kana, 0x80}, {C::Lang1, 0xF2}, {C::Hangul, 0xF2}, {C::Lang2, 0xF1}, {C::Hanja, 0xF1},
    {C::NumpadEnter, 0xE01C}, {C::ControlRight, 0xE01D}, {C::AudioVolumeMute, 0xE020},
    {C::AudioVolumeDown, 0xE02E}, {C::AudioVolumeUp, 0xE030}, {C::NumpadDivide, 0xE035},
    {C::PrintScreen, 0xE037}, {C::AltRight, 0xE038}, {C::Home, 0xE047}, {C::ArrowUp, 0xE048},
    {C::PageUp, 0xE049}, {C::ArrowLeft, 0xE04B}, {C::ArrowRight, 0xE04D}, {C::End, 0xE04F},
    {C::ArrowDown, 0xE050}, {C::PageDown, 0xE051}, {C::Insert, 0xE052}, {C::Delete, 0xE053},
    {C::MetaLeft, 0xE05B}, {C::MetaRight, 0xE05C}, {C::ContextMenu, 0xE05D},
};

// Windows-only keys that have no scan code and travel as code 0.
constexpr Code kWindowsZero[] = {C::Cancel, C::Clear,  C::Junja,   C::Final, C::Print,
                                               C::Select, C::Execute, C::Help, C::Sleep, C::Separator};

// macOS virtual key codes (kVK_*).
constexpr Pair kMac[] = {
    {C::KeyA, 0x00}, {C::KeyS, 0x01}, {C::KeyD, 0x02}, {C::KeyF, 0x03}, {C::KeyH, 0x04}, {C::KeyG, 0x05},
    {C::KeyZ, 0x06}, {C::KeyX, 0x07}, {C::KeyC, 0x08}, {C::KeyV, 0x09}, {C::IntlBackslash, 0x0A},
    {C::KeyB, 0x0B}, {C::KeyQ, 0x0C}, {C::KeyW, 0x0D}, {C::KeyE, 0x0E}, {C::KeyR, 0x0F}, {C::KeyY, 0x10},
    {C::KeyT, 0x11}, {C::Digit1, 0x12}, {C::Digit2, 0x13}, {C::Digit3, 0x14}, {C::Digit4, 0x15},
    {C::Digit6, 0x16}, {C::Digit5, 0x17}, {C::Equal, 0x18}, {C::Digit9, 0x19}, {C::Digit7, 0x1A},
    {C::Minus, 0x1B}, {C::Digit8, 0x1C}, {C::Digit0, 0x1D}, {C::BracketRight, 0x1E}, {C::KeyO, 0x1F},
    {C::KeyU, 0x20}, {C::BracketLeft, 0x21}, {C::KeyI, 0x22}, {C::KeyP, 0x23}, {C::Enter, 0x24},
    {C::KeyL, 0x25}, {C::KeyJ, 0x26}, {C::Quote, 0x27}, {C::KeyK, 0x28}, {C::Semicolon, 0x29},
    {C::Backslash, 0x2A}, {C::Comma, 0x2B}, {C::Slash, 0x2C}, {C::KeyN, 0x2D}, {C::KeyM, 0x2E},
    {C::Period, 0x2F}, {C::Tab, 0x30}, {C::Space, 0x31}, {C::Backquote, 0x32}, {C::Backspace, 0x33},
    {C::Escape, 0x35}, {C::MetaRight, 0x36}, {C::MetaLeft, 0x37}, {C::ShiftLeft, 0x38}, {C::CapsLock, 0x39},
    {C::AltLeft, 0x3A}, {C::ControlLeft, 0x3B}, {C::ShiftRight, 0x3C}, {C::AltRight, 0x3D},
    {C::ControlRight, 0x3E}, {C::Fn, 0x3F}, {C::F17, 0x40}, {C::NumpadDecimal, 0x41},
    {C::NumpadMultiply, 0x43}, {C::NumpadAdd, 0x45}, {C::NumLock, 0x47}, {C::AudioVolumeUp, 0x48},
    {C::AudioVolumeDown, 0x49}, {C::AudioVolumeMute, 0x4A}, {C::NumpadDivide, 0x4B}, {C::NumpadEnter, 0x4C},
    {C::NumpadSubtract, 0x4E}, {C::F18, 0x4F}, {C::F19, 0x50}, {C::NumpadEqual, 0x51}, {C::Numpad0, 0x52},
    {C::Numpad1, 0x53}, {C::Numpad2, 0x54}, {C::Numpad3, 0x55}, {C::Numpad4, 0x56}, {C::Numpad5, 0x57},
    {C::Numpad6, 0x58}, {C::Numpad7, 0x59}, {C::F20, 0x5A}, {C::Numpad8, 0x5B}, {C::Numpad9, 0x5C},
    {C::IntlYen, 0x5D}, {C::IntlRo, 0x5E}, {C::NumpadComma, 0x5F}, {C::F5, 0x60}, {C::F6, 0x61},
    {C::F7, 0x62}, {C::F3, 0x63}, {C::F8, 0x64}, {C::F9, 0x65}, {C::Lang2, 0x66}, {C::NonConvert, 0x66},
    {C::F11, 0x67}, {C::Lang1, 0x68}, {C::Convert, 0x68}, {C::F13, 0x69}, {C::F16, 0x6A}, {C::F14, 0x6B},
    {C::F10, 0x6D}, {C::ContextMenu, 0x6E}, {C::F12, 0x6F}, {C::F15, 0x71}, {C::Insert, 0x72},
    {C::Home, 0x73}, {C::PageUp, 0x74}, {C::Delete, 0x75}, {C::F4, 0x76}, {C::End, 0x77}, {C::F2, 0x78},
    {C::PageDown, 0x79}, {C::F1, 0x7A}, {C::ArrowLeft, 0x7B}, {C::ArrowRight, 0x7C}, {C::ArrowDown, 0x7D},
    {C::ArrowUp, 0x7E},
};

constexpr Pair kAndroid[] = {
    {C::AltLeft, 57}, {C::AltRight, 58}, {C::ShiftLeft, 59}, {C::ShiftRight, 60}, {C::ControlLeft, 113},
    {C::ControlRight, 114}, {C::MetaLeft, 117}, {C::Backspace, 67}, {C::Delete, 112}, {C::Insert, 124},
    {C::Escape, 111}, {C::Enter, 66}, {C::Space, 62}, {C::Tab, 61}, {C::ArrowUp, 19}, {C::ArrowDown, 20},
    {C::ArrowLeft, 21}, {C::ArrowRight, 22}, {C::Home, 3}, {C::End, 123}, {C::PageUp, 92}, {C::PageDown, 93},
    {C::CapsLock, 115}, {C::ScrollLock, 116}, {C::NumLock, 143}, {C::PrintScreen, 120}, {C::Pause, 121},
    {C::F1, 131}, {C::F2, 132}, {C::F3, 133}, {C::F4, 134}, {C::F5, 135}, {C::F6, 136}, {C::F7, 137},
    {C::F8, 138}, {C::F9, 139}, {C::F10, 140}, {C::F11, 141}, {C::F12, 142}, {C::Digit0, 7}, {C::Digit1, 8},
    {C::Digit2, 9}, {C::Digit3, 10}, {C::Digit4, 11}, {C::Digit5, 12}, {C::Digit6, 13}, {C::Digit7, 14},
    {C::Digit8, 15}, {C::Digit9, 16}, {C::KeyA, 29}, {C::KeyB, 30}, {C::KeyC, 31}, {C::KeyD, 32},
    {C::KeyE, 33}, {C::KeyF, 34}, {C::KeyG, 35}, {C::KeyH, 36}, {C::KeyI, 37}, {C::KeyJ, 38}, {C::KeyK, 39},
    {C::KeyL, 40}, {C::KeyM, 41}, {C::KeyN, 42}, {C::KeyO, 43}, {C::KeyP, 44}, {C::KeyQ, 45}, {C::KeyR, 46},
    {C::KeyS, 47}, {C::KeyT, 48}, {C::KeyU, 49}, {C::KeyV, 50}, {C::KeyW, 51}, {C::KeyX, 52}, {C::KeyY, 53},
    {C::KeyZ, 54}, {C::Backquote, 68}, {C::Minus, 69}, {C::Equal, 70}, {C::BracketLeft, 71},
    {C::BracketRight, 72}, {C::Backslash, 73}, {C::Semicolon, 74}, {C::Quote, 75}, {C::Comma, 55},
    {C::Period, 56}, {C::Slash, 76}, {C::KanaMode, 218},
};

constexpr std::pair<Code, CK> kLegacy[] = {
    {C::AltLeft, CK::Alt}, {C::AltRight, CK::RAlt}, {C::ControlLeft, CK::Control},
    {C::ControlRight, CK::RControl}, {C::ShiftLeft, CK::Shift}, {C::ShiftRight, CK::RShift},
    {C::MetaLeft, CK::Meta}, {C::MetaRight, CK::RWin}, {C::Backspace, CK::Backspace}, {C::Delete, CK::Delete},
    {C::ArrowDown, CK::DownArrow}, {C::ArrowUp, CK::UpArrow}, {C::ArrowLeft, CK::LeftArrow},
    {C::ArrowRight, CK::RightArrow}, {C::Home, CK::Home}, {C::End, CK::End}, {C::PageUp, CK::PageUp},
    {C::PageDown, CK::PageDown}, {C::Escape, CK::Escape}, {C::Enter, CK::Return}, {C::Space, CK::Space},
    {C::Tab, CK::Tab}, {C::Insert, CK::Insert}, {C::PrintScreen, CK::Snapshot}, {C::Pause, CK::Pause},
    {C::NumpadEnter, CK::NumpadEnter}, {C::NumpadSubtract, CK::Subtract}, {C::NumpadAdd, CK::Add},
    {C::NumpadMultiply, CK::Multiply}, {C::NumpadDivide, CK::Divide}, {C::NumpadDecimal, CK::Decimal},
    {C::ContextMenu, CK::Apps}, {C::Lang2, CK::Convert}, {C::Cancel, CK::Cancel}, {C::Clear, CK::Clear},
    {C::Kana, CK::Kana}, {C::Hangul, CK::Hangul}, {C::Junja, CK::Junja}, {C::Final, CK::Final},
    {C::Hanja, CK::Hanja}, {C::Kanji, CK::Hanja}, {C::Print, CK::Print}, {C::Select, CK::Select},
    {C::Execute, CK::Execute}, {C::Help, CK::Help}, {C::Sleep, CK::Sleep}, {C::Separator, CK::Separator},
    {C::F1, CK::F1}, {C::F2, CK::F2}, {C::F3, CK::F3}, {C::F4, CK::F4}, {C::F5, CK::F5}, {C::F6, CK::F6},
    {C::F7, CK::F7}, {C::F8, CK::F8}, {C::F9, CK::F9}, {C::F10, CK::F10}, {C::F11, CK::F11}, {C::F12, CK::F12},
};

constexpr std::pair<Code, char> kFallback[] = {
    {C::Backquote, '`'}, {C::Digit1, '1'}, {C::Digit2, '2'}, {C::Digit3, '3'}, {C::Digit4, '4'},
    {C::Digit5, '5'}, {C::Digit6, '6'}, {C::Digit7, '7'}, {C::Digit8, '8'}, {C::Digit9, '9'},
    {C::Digit0, '0'}, {C::Minus, '-'}, {C::Equal, '='}, {C::KeyQ, 'q'}, {C::KeyW, 'w'}, {C::KeyE, 'e'},
    {C::KeyR, 'r'}, {C::KeyT, 't'}, {C::KeyY, 'y'}, {C::KeyU, 'u'}, {C::KeyI, 'i'}, {C::KeyO, 'o'},
    {C::KeyP, 'p'}, {C::BracketLeft, '['}, {C::BracketRight, ']'}, {C::KeyA, 'a'}, {C::KeyS, 's'},
    {C::KeyD, 'd'}, {C::KeyF, 'f'}, {C::KeyG, 'g'}, {C::KeyH, 'h'}, {C::KeyJ, 'j'}, {C::KeyK, 'k'},
    {C::KeyL, 'l'}, {C::Semicolon, ';'}, {C::Quote, '\''}, {C::Backslash, '\\'}, {C::KeyZ, 'z'},
    {C::KeyX, 'x'}, {C::KeyC, 'c'}, {C::KeyV, 'v'}, {C::KeyB, 'b'}, {C::KeyN, 'n'}, {C::KeyM, 'm'},
    {C::Comma, ','}, {C::Period, '.'}, {C::Slash, '/'},
};

}  // namespace

std::string_view key_name(PhysicalKey key) {
  const auto i = static_cast<std::size_t>(key.code);
  return i < kNames.size() ? kNames[i] : std::string_view("Unknown");
}

PhysicalKey key_from_x_keycode(std::uint32_t keycode) {
  if (keycode < kX.key.size() && kX.known[keycode]) return kX.key[keycode];
  return PhysicalKey::unknown(keycode);
}

std::optional<std::uint32_t> x_keycode_of(PhysicalKey key) {
  if (key.code == Code::Unknown) return key.raw;
  for (std::uint32_t kc = 0; kc < kX.key.size(); ++kc)
    if (kX.known[kc] && kX.key[kc] == key.code) return kc;
  return std::nullopt;
}

bool is_keypad_key(PhysicalKey key) {
  return in_range(key.code, C::NumpadSubtract, C::NumpadDecimal) || in_range(key.code, C::Numpad0, C::Numpad9);
}

bool is_caps_key(PhysicalKey key) {
  return in_range(key.code, C::KeyQ, C::Quote) || in_range(key.code, C::KeyZ, C::Period);
}

bool is_lock_key(PhysicalKey key) {
  return key.code == C::CapsLock || key.code == C::ScrollLock || key.code == C::NumLock;
}

std::optional<jqb::ControlKey> legacy_control_key(PhysicalKey key) {
  if (in_range(key.code, C::Numpad0, C::Numpad9))
    return static_cast<CK>(CK::Numpad0 + (idx(key.code) - idx(C::Numpad0)));
  for (const auto& [k, v] : kLegacy)
    if (k == key.code) return v;
  return std::nullopt;
}

std::optional<char32_t> fallback_char(PhysicalKey key) {
  for (const auto& [k, v] : kFallback)
    if (k == key.code) return static_cast<char32_t>(v);
  return std::nullopt;
}

std::optional<std::uint32_t> windows_scan_code(PhysicalKey key) {
  for (Code c : kWindowsZero)
    if (c == key.code) return 0u;
  return find(kWindows, key.code);
}

std::optional<std::uint32_t> macos_key_code(PhysicalKey key, bool iso_layout) {
  auto code = find(kMac, key.code);
  if (code && iso_layout) {
    if (*code == 10)
      code = 50;
    else if (*code == 50)
      code = 10;
  }
  return code;
}

std::optional<std::uint32_t> android_key_code(PhysicalKey key) { return find(kAndroid, key.code); }

jqb::ControlKey swap_control_key(int key) {
  if (!jqb::ControlKey_IsValid(key)) return CK::Unknown;
  switch (static_cast<CK>(key)) {
    case CK::Control: return CK::Meta;
    case CK::Meta: return CK::Control;
    case CK::RWin: return CK::Control;
    case CK::RControl: return CK::Meta;
    default: return static_cast<CK>(key);
  }
}

namespace {

// Control (either side) and Meta (either side) exchanged, to the left key.
Code swapped(Code c) {
  switch (c) {
    case C::ControlLeft:
    case C::ControlRight: return C::MetaLeft;
    case C::MetaLeft:
    case C::MetaRight: return C::ControlLeft;
    default: return c;
  }
}

template <std::size_t N>
std::optional<Code> key_of(const Pair (&t)[N], std::uint32_t code) {
  for (const auto& [k, v] : t)
    if (v == code) return k;
  return std::nullopt;
}

}  // namespace

std::uint32_t swap_map_code(std::uint32_t code, std::string_view platform) {
  if (platform == "windows") {
    auto key = key_of(kWindows, code);
    if (!key) return 0;
    return find(kWindows, swapped(*key)).value_or(0);
  }
  if (platform == "macos") {
    auto key = key_of(kMac, code);
    if (!key) return 0;
    return find(kMac, swapped(*key)).value_or(0);
  }
  const PhysicalKey key = key_from_x_keycode(code);
  if (key.code == C::Unknown) return code;
  return x_keycode_of(swapped(key.code)).value_or(0);
}

void add_key_modifiers(jqb::KeyEvent& ev, bool alt, bool ctrl, bool shift, bool command) {
  const bool has_key = ev.union_case() == jqb::KeyEvent::kControlKey;
  const CK k = has_key ? ev.control_key() : CK::Unknown;
  auto is = [&](CK a, CK b) { return has_key && (k == a || k == b); };
  if (alt && !is(CK::Alt, CK::RAlt)) ev.add_modifiers(CK::Alt);
  if (shift && !is(CK::Shift, CK::RShift)) ev.add_modifiers(CK::Shift);
  if (ctrl && !is(CK::Control, CK::RControl)) ev.add_modifiers(CK::Control);
  if (command && !is(CK::Meta, CK::RWin)) ev.add_modifiers(CK::Meta);
}

}  // namespace keyboard

namespace keyboard {

PhysicalKey key_from_usb_hid(std::uint32_t usage) {
  using C = Code;
  static const std::map<std::uint32_t, C> table = [] {
    std::map<std::uint32_t, C> t;
    const C letters[] = {C::KeyA, C::KeyB, C::KeyC, C::KeyD, C::KeyE, C::KeyF, C::KeyG, C::KeyH, C::KeyI,
                         C::KeyJ, C::KeyK, C::KeyL, C::KeyM, C::KeyN, C::KeyO, C::KeyP, C::KeyQ, C::KeyR,
                         C::KeyS, C::KeyT, C::KeyU, C::KeyV, C::KeyW, C::KeyX, C::KeyY, C::KeyZ};
    for (std::uint32_t i = 0; i < 26; ++i) t[4 + i] = letters[i];
    const C digits[] = {C::Digit1, C::Digit2, C::Digit3, C::Digit4, C::Digit5,
                        C::Digit6, C::Digit7, C::Digit8, C::Digit9, C::Digit0};
    for (std::uint32_t i = 0; i < 10; ++i) t[30 + i] = digits[i];
    const std::pair<std::uint32_t, C> rows[] = {
        {40, C::Enter}, {41, C::Escape}, {42, C::Backspace}, {43, C::Tab}, {44, C::Space}, {45, C::Minus},
        {46, C::Equal}, {47, C::BracketLeft}, {48, C::BracketRight}, {49, C::Backslash}, {50, C::Backslash},
        {51, C::Semicolon}, {52, C::Quote}, {53, C::Backquote}, {54, C::Comma}, {55, C::Period}, {56, C::Slash},
        {57, C::CapsLock}, {58, C::F1}, {59, C::F2}, {60, C::F3}, {61, C::F4}, {62, C::F5}, {63, C::F6},
        {64, C::F7}, {65, C::F8}, {66, C::F9}, {67, C::F10}, {68, C::F11}, {69, C::F12}, {70, C::PrintScreen},
        {71, C::ScrollLock}, {72, C::Pause}, {73, C::Insert}, {74, C::Home}, {75, C::PageUp}, {76, C::Delete},
        {77, C::End}, {78, C::PageDown}, {79, C::ArrowRight}, {80, C::ArrowLeft}, {81, C::ArrowDown},
        {82, C::ArrowUp}, {83, C::NumLock}, {84, C::NumpadDivide}, {85, C::NumpadMultiply},
        {86, C::NumpadSubtract}, {87, C::NumpadAdd}, {88, C::NumpadEnter}, {89, C::Numpad1}, {90, C::Numpad2},
        {91, C::Numpad3}, {92, C::Numpad4}, {93, C::Numpad5}, {94, C::Numpad6}, {95, C::Numpad7},
        {96, C::Numpad8}, {97, C::Numpad9}, {98, C::Numpad0}, {99, C::NumpadDecimal}, {100, C::IntlBackslash},
        {101, C::ContextMenu}, {103, C::NumpadEqual}, {104, C::F13}, {105, C::F14}, {106, C::F15},
        {107, C::F16}, {108, C::F17}, {109, C::F18}, {110, C::F19}, {111, C::F20}, {112, C::F21},
        {113, C::F22}, {114, C::F23}, {115, C::F24}, {116, C::Execute}, {117, C::Help}, {119, C::Select},
        {127, C::AudioVolumeMute}, {128, C::AudioVolumeUp}, {129, C::AudioVolumeDown}, {133, C::NumpadComma},
        {135, C::IntlRo}, {136, C::KanaMode}, {137, C::IntlYen}, {138, C::Convert}, {139, C::NonConvert},
        {144, C::Lang1}, {145, C::Lang2}, {146, C::Lang3}, {147, C::Lang4}, {148, C::Lang5}, {155, C::Cancel},
        {156, C::Clear}, {224, C::ControlLeft}, {225, C::ShiftLeft}, {226, C::AltLeft}, {227, C::MetaLeft},
        {228, C::ControlRight}, {229, C::ShiftRight}, {230, C::AltRight}, {231, C::MetaRight}};
    for (const auto& [u, c] : rows) t[u] = c;
    return t;
  }();
  auto it = table.find(usage);
  if (it == table.end()) return PhysicalKey::unknown(usage);
  return it->second;
}

}  // namespace keyboard

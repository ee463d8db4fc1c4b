#include "server/backends/uinput/keymap.h"

#include <linux/input-event-codes.h>

#include <array>
#include <unordered_map>
#include <utility>

#include "vexo_common/log.h"

namespace server::uinput {

namespace {

constexpr const char* kKeymapLogTarget = "libnorvalis::server::uinput::service";

using ipc::Key;

const std::unordered_map<Key, std::uint16_t>& KEY_MAP() {
  static const std::unordered_map<Key, std::uint16_t> map = [] {
    const std::pair<Key, std::uint16_t> pairs[] = {
        {Key::Alt, KEY_LEFTALT}, {Key::Control, KEY_LEFTCTRL}, {Key::Shift, KEY_LEFTSHIFT},
        {Key::Meta, KEY_LEFTMETA}, {Key::RightAlt, KEY_RIGHTALT}, {Key::RightControl, KEY_RIGHTCTRL},
        {Key::RightShift, KEY_RIGHTSHIFT}, {Key::RWin, KEY_RIGHTMETA}, {Key::Backspace, KEY_BACKSPACE},
        {Key::Delete, KEY_DELETE}, {Key::Insert, KEY_INSERT}, {Key::Escape, KEY_ESC}, {Key::Return, KEY_ENTER},
        {Key::Tab, KEY_TAB}, {Key::Space, KEY_SPACE}, {Key::UpArrow, KEY_UP}, {Key::DownArrow, KEY_DOWN},
        {Key::LeftArrow, KEY_LEFT}, {Key::RightArrow, KEY_RIGHT}, {Key::Home, KEY_HOME}, {Key::End, KEY_END},
        {Key::PageUp, KEY_PAGEUP}, {Key::PageDown, KEY_PAGEDOWN}, {Key::F1, KEY_F1}, {Key::F2, KEY_F2},
        {Key::F3, KEY_F3}, {Key::F4, KEY_F4}, {Key::F5, KEY_F5}, {Key::F6, KEY_F6}, {Key::F7, KEY_F7},
        {Key::F8, KEY_F8}, {Key::F9, KEY_F9}, {Key::F10, KEY_F10}, {Key::F11, KEY_F11}, {Key::F12, KEY_F12},
        {Key::CapsLock, KEY_CAPSLOCK}, {Key::NumLock, KEY_NUMLOCK}, {Key::Scroll, KEY_SCROLLLOCK},
        {Key::Numpad0, KEY_KP0}, {Key::Numpad1, KEY_KP1}, {Key::Numpad2, KEY_KP2}, {Key::Numpad3, KEY_KP3},
        {Key::Numpad4, KEY_KP4}, {Key::Numpad5, KEY_KP5}, {Key::Numpad6, KEY_KP6}, {Key::Numpad7, KEY_KP7},
        {Key::Numpad8, KEY_KP8}, {Key::Numpad9, KEY_KP9}, {Key::Multiply, KEY_KPASTERISK}, {Key::Add, KEY_KPPLUS},
        {Key::Subtract, KEY_KPMINUS}, {Key::Decimal, KEY_KPCOMMA}, {Key::Divide, KEY_KPSLASH},
        {Key::Equals, KEY_KPEQUAL}, {Key::NumpadEnter, KEY_KPENTER}, {Key::Option, KEY_OPTION},
        {Key::Cancel, KEY_CANCEL}, {Key::Clear, KEY_CLEAR}, {Key::Select, KEY_SELECT}, {Key::Print, KEY_PRINT},
        {Key::Snapshot, KEY_SYSRQ}, {Key::Help, KEY_HELP}, {Key::Sleep, KEY_SLEEP}, {Key::Pause, KEY_PAUSE},
        {Key::Apps, KEY_COMPOSE}, {Key::Kana, KEY_KATAKANA}, {Key::Hangul, KEY_HANGEUL}, {Key::Hanja, KEY_HANJA},
        {Key::Alt, KEY_LEFTALT},
    };
    return std::unordered_map<Key, std::uint16_t>(std::begin(pairs), std::end(pairs));
  }();
  return map;
}

// Printable ASCII (space to tilde) as a US keyboard types it.
const std::array<MappedKey, 95>& ASCII_KEY_MAP() {
  static const std::array<MappedKey, 95> table = [] {
    std::array<MappedKey, 95> t{};
    auto set = [&](char c, std::uint16_t code, bool shift) { t[std::size_t(c - ' ')] = MappedKey{code, shift}; };
    const std::uint16_t letters[] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                     KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                     KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
    for (int i = 0; i < 26; ++i) {
      set(char('a' + i), letters[i], false);
      set(char('A' + i), letters[i], true);
    }
    const std::uint16_t digits[] = {KEY_0, KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};
    const char shifted_digits[] = ")!@#$%^&*(";
    for (int i = 0; i < 10; ++i) {
      set(char('0' + i), digits[i], false);
      set(shifted_digits[i], digits[i], true);
    }
    set(' ', KEY_SPACE, false);
    const std::tuple<std::uint16_t, char, char> punct[] = {
        {KEY_GRAVE, '`', '~'},     {KEY_MINUS, '-', '_'},      {KEY_EQUAL, '=', '+'},
        {KEY_LEFTBRACE, '[', '{'}, {KEY_RIGHTBRACE, ']', '}'}, {KEY_BACKSLASH, '\\', '|'},
        {KEY_SEMICOLON, ';', ':'}, {KEY_APOSTROPHE, '\'', '"'}, {KEY_COMMA, ',', '<'},
        {KEY_DOT, '.', '>'},       {KEY_SLASH, '/', '?'},
    };
    for (auto [code, plain, shifted] : punct) {
      set(plain, code, false);
      set(shifted, code, true);
    }
    return t;
  }();
  return table;
}

}  // namespace

std::string key_debug_text(const ipc::InputKey& key) {
  const auto names = ipc::key_names();
  std::string name = std::size_t(key.key) < names.size() ? std::string(names[std::size_t(key.key)]) : "?";
  if (key.key == Key::Layout) {
    if (key.ch >= 0x20 && key.ch < 0x7f) return name + "('" + char(key.ch) + "')";
    return name + "(U+" + fmt::format("{:04X}", std::uint32_t(key.ch)) + ")";
  }
  if (key.key == Key::Raw) return name + "(" + std::to_string(key.code) + ")";
  return name;
}

vexo_common::Result<MappedKey> map_key(const ipc::InputKey& key) {
  if (key.key != Key::Layout && key.key != Key::Raw) {
    const auto& m = KEY_MAP();
    if (auto it = m.find(key.key); it != m.end()) {
      NV_TRACE(kKeymapLogTarget, "mapkey matched in KEY_MAP, evdev={}", it->second);
      return MappedKey{it->second, false};
    }
  }
  if (key.key == Key::Layout && key.ch >= 0x20 && key.ch <= 0x7e) {
    const MappedKey m = ASCII_KEY_MAP()[std::size_t(key.ch - 0x20)];
    NV_TRACE(kKeymapLogTarget, "mapkey Layout matched, evdev={}", m.code);
    return m;
  }
  return vexo_common::Err("Failed to map key " + key_debug_text(key));
}

bool is_named_evdev_key(unsigned code) {
  static constexpr std::pair<unsigned, unsigned> kUnnamed[] = {
      {84, 84},   {195, 199}, {249, 255}, {266, 271}, {280, 287}, {300, 302}, {319, 319}, {329, 329},
      {338, 351}, {443, 447}, {452, 463}, {485, 496}, {507, 511}, {543, 543}, {548, 559}, {561, 575},
      {585, 591}, {594, 607}, {635, 703}};
  if (code < 1 || code > 743) return false;
  for (auto [lo, hi] : kUnnamed)
    if (code >= lo && code <= hi) return false;
  return true;
}

}  // namespace server::uinput

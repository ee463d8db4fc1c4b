#include "keyboard/keyboard.h"

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "keyboard/keyboard_context.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/log.h"

namespace keyboard {

namespace {

using CK = jqb::ControlKey;

// ---- local key state ----------------------------------------------------------------

enigo::TavrelKey tavrel_key(LocalKey key) {
  using enigo::TavrelKeyId;
  switch (key) {
    case LocalKey::Alt: return TavrelKeyId::Alt;
    case LocalKey::CapsLock: return TavrelKeyId::CapsLock;
    case LocalKey::Control: return TavrelKeyId::Control;
    case LocalKey::Meta: return TavrelKeyId::Meta;
    case LocalKey::Shift: return TavrelKeyId::Shift;
    case LocalKey::NumLock: return TavrelKeyId::NumLock;
    case LocalKey::RShift: return TavrelKeyId::RightShift;
    case LocalKey::RControl: return TavrelKeyId::RightControl;
  }
  return TavrelKeyId::Alt;
}

// The session's display server as the simulator tells them apart.
std::string display_server() {
  for (const char* var : {"NORVALIS_FORCED_DISPLAY_SERVER", "XDG_SESSION_TYPE"})
    if (const char* v = std::getenv(var); v && *v) return v;
  return "x11";
}

// The first character of a text of one or two bytes (UTF-8); none for a
// longer or malformed text.
std::optional<char32_t> short_text_char(const std::string& s) {
  if (s.empty() || s.size() > 2) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return static_cast<char32_t>(b0);
  if (s.size() == 2 && (b0 & 0xE0) == 0xC0 && b0 >= 0xC2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    if ((b1 & 0xC0) == 0x80) return static_cast<char32_t>(((b0 & 0x1F) << 6) | (b1 & 0x3F));
  }
  return std::nullopt;
}

std::string strip_spaces(std::string s) {
  std::erase_if(s, [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
  return s;
}

// ---- modes ----------------------------------------------------------------------------

std::optional<jqb::KeyEvent> windows_peer_pause_key_event(const std::string& platform, const LocalKeyEvent& ev) {
  if (platform != "windows" || !ev.is_key() || ev.key.code != Code::Pause) return std::nullopt;
  jqb::KeyEvent k;
  k.set_control_key(CK::Pause);
  k.set_down(ev.is_press());
  const ModifierFlags m = modifier_keys_state(false, false, false, false);
  add_key_modifiers(k, m.alt, m.ctrl, m.shift, m.command);
  k.set_mode(jqb::Legacy);
  return k;
}

std::vector<jqb::KeyEvent> map_mode_events(const std::string& platform, const LocalKeyEvent& ev,
                                           const jqb::KeyEvent& tmpl) {
  if (auto pause = windows_peer_pause_key_event(platform, ev)) return {std::move(*pause)};
  if (!ev.is_key()) return {};
  jqb::KeyEvent k = tmpl;
  k.set_down(ev.is_press());
  const PhysicalKey key = key_from_x_keycode(ev.position_code);
  std::optional<std::uint32_t> code;
  if (platform == "windows") {
    if (key.code != Code::Unknown && key.code != Code::Raw) code = windows_scan_code(key);
  } else if (platform == "macos") {
    code = macos_key_code(key, vexo_common::config::LocalConfig::get_kb_layout_type() == "ISO");
  } else if (platform == "android") {
    code = android_key_code(key);
  } else {
    code = ev.position_code;
  }
  if (!code) return {};
  k.set_chr(*code);
  return {std::move(k)};
}

std::vector<jqb::KeyEvent> translate_mode_events(const std::string& platform, const LocalKeyEvent& ev,
                                                 const jqb::KeyEvent& tmpl) {
  if (auto pause = windows_peer_pause_key_event(platform, ev)) return {std::move(*pause)};
  if (ev.text && ev.text->dead) return {};
  if (ev.is_key() && is_keypad_key(ev.key)) return map_mode_events(platform, ev, tmpl);
  if (ev.is_key() && ev.platform_code == kAltGrKeysym) return {};
  if (ev.is_press() && ev.text && ev.text->text && !ev.text->text->empty()) {
    jqb::KeyEvent k = tmpl;
    k.set_seq(*ev.text->text);
    k.set_down(true);
    return {std::move(k)};
  }
  return map_mode_events(platform, ev, tmpl);
}

// Keypad keys read as navigation keys while Num Lock is off.
PhysicalKey keypad_as_navigation(PhysicalKey k) {
  switch (k.code) {
    case Code::Numpad0: return Code::Insert;
    case Code::Numpad1: return Code::End;
    case Code::Numpad2: return Code::ArrowDown;
    case Code::Numpad3: return Code::PageDown;
    case Code::Numpad4: return Code::ArrowLeft;
    case Code::Numpad5: return Code::Clear;
    case Code::Numpad6: return Code::ArrowRight;
    case Code::Numpad7: return Code::Home;
    case Code::Numpad8: return Code::ArrowUp;
    case Code::Numpad9: return Code::PageUp;
    case Code::NumpadDecimal: return Code::Delete;
    default: return k;
  }
}

std::vector<jqb::KeyEvent> legacy_mode_events(KeyboardContext& kb, const LocalKeyEvent& ev,
                                              const jqb::KeyEvent& tmpl) {
  if (!ev.is_key()) return {};
  const bool pressed = ev.is_press();
  const bool windows = current_session_platform(kb) == "Windows";
  PhysicalKey key = ev.key;
  if (windows && !local_key_state(kb, LocalKey::NumLock)) key = keypad_as_navigation(key);
  const bool alt = local_key_state(kb, LocalKey::Alt);
  const bool ctrl = local_key_state(kb, LocalKey::Control) || local_key_state(kb, LocalKey::RControl);
  const bool shift = local_key_state(kb, LocalKey::Shift) || local_key_state(kb, LocalKey::RShift);
  const bool command = local_key_state(kb, LocalKey::Meta);

  if (is_lock_key(key)) return {};
  jqb::KeyEvent k = tmpl;
  if (key.code == Code::Delete && windows && alt && ctrl) {
    send_to_current_session(kb, build_ctrl_alt_del_event(current_session_platform(kb)));
    return {};
  }
  if (auto ck = legacy_control_key(key)) {
    k.set_control_key(*ck);
  } else {
    std::optional<char32_t> ch;
    if (ev.text && ev.text->text) ch = short_text_char(*ev.text->text);
    if (ch == U'\u00B7') ch = U'`';
    if (!ch || *ch == 0) ch = fallback_char(key);
    if (!ch) {
      NV_ERROR(LOG_TARGET, "Unknown key {} (raw {}, position {}, platform {})", key_name(ev.key), ev.key.raw,
               ev.position_code, ev.platform_code);
      return {};
    }
    if (*ch == U'l' && windows && command) {
      jqb::KeyEvent lock;
      lock.set_control_key(CK::LockScreen);
      lock.set_down(true);
      lock.set_mode(jqb::Legacy);
      send_to_current_session(kb, std::move(lock));
      return {};
    }
    k.set_chr(static_cast<std::uint32_t>(*ch));
  }
  const ModifierFlags m = modifier_keys_state(alt, ctrl, shift, command);
  add_key_modifiers(k, m.alt, m.ctrl, m.shift, m.command);
  k.set_down(pressed);
  return {std::move(k)};
}

}  // namespace

// ---- public -------------------------------------------------------------------------------

jqb::KeyboardMode keyboard_mode_from_text(std::string_view mode) {
  if (mode == "legacy") return jqb::Legacy;
  if (mode == "translate") return jqb::Translate;
  return jqb::Map;
}

std::string_view keyboard_mode_name(jqb::KeyboardMode mode) {
  switch (mode) {
    case jqb::Legacy: return "legacy";
    case jqb::Map: return "map";
    case jqb::Translate: return "translate";
    case jqb::Auto: return "auto";
    default: return "legacy";
  }
}

ClientTavrel& CLIENT_TAVREL() {
  static ClientTavrel* t = [] {
    auto* c = new ClientTavrel;  // lives until the process ends
    c->sim = std::make_unique<enigo::Tavrel>(display_server());
    return c;
  }();
  return *t;
}

bool local_key_state(KeyboardContext& kb, LocalKey key) {
  if (auto f = kb.key_state.get()) return f(key);
  auto& t = CLIENT_TAVREL();
  std::lock_guard lk(t.lock);
  return t.sim && t.sim->key_state(tavrel_key(key));
}

std::string current_session_platform(KeyboardContext& kb) {
  auto f = current_hook(kb, &CurrentSessionHooks::platform);
  std::optional<std::string> p;
  if (f) p = f();
  return p ? *p : std::string("Windows");
}

std::optional<ViewId> current_view(KeyboardContext& kb) {
  auto f = current_hook(kb, &CurrentSessionHooks::view);
  return f ? f() : std::nullopt;
}

void send_to_current_session(KeyboardContext& kb, jqb::KeyEvent ev) {
  auto f = current_hook(kb, &CurrentSessionHooks::send);
  if (f) f(std::move(ev));
}

namespace {

constexpr std::uint8_t kHeldAlt = 1, kHeldCtrl = 2, kHeldShift = 4, kHeldCommand = 8;

}  // namespace

void ModifierBook::refresh() {
  std::uint8_t held = 0;
  for (const auto& [key, down] : state_) {
    if (!down) continue;
    switch (key.code) {
      case Code::AltLeft: case Code::AltRight: held |= kHeldAlt; break;
      case Code::ControlLeft: case Code::ControlRight: held |= kHeldCtrl; break;
      case Code::ShiftLeft: case Code::ShiftRight: held |= kHeldShift; break;
      case Code::MetaLeft: case Code::MetaRight: held |= kHeldCommand; break;
      default: break;
    }
  }
  held_.store(held, std::memory_order_release);
}

ModifierFlags ModifierBook::held() const {
  const std::uint8_t held = held_.load(std::memory_order_acquire);
  return {(held & kHeldAlt) != 0, (held & kHeldCtrl) != 0, (held & kHeldShift) != 0, (held & kHeldCommand) != 0};
}

ModifierBook& MODIFIER_STATE() {
  static ModifierBook s(ModifierState{
      {Code::ShiftLeft, false}, {Code::ShiftRight, false}, {Code::ControlLeft, false}, {Code::ControlRight, false},
      {Code::AltLeft, false}, {Code::AltRight, false}, {Code::MetaLeft, false}, {Code::MetaRight, false}});
  return s;
}

vexo_common::Locked<std::map<PhysicalKey, LocalKeyEvent>>& PRESSED_KEYS() {
  static vexo_common::Locked<std::map<PhysicalKey, LocalKeyEvent>> s;
  return s;
}

void reset_key_state() {
  MODIFIER_STATE().with([](ModifierState& m) {
    for (auto& [k, v] : m) v = false;
  });
  PRESSED_KEYS().set({});
}

bool is_held_modifier_press(const LocalKeyEvent& ev) {
  if (!ev.is_press() || !is_modifier_key(ev.key)) return false;
  return MODIFIER_STATE().with([&](const ModifierState& m) {
    auto it = m.find(ev.key);
    return it != m.end() && it->second;
  });
}

ModifierFlags modifier_keys_state(bool alt, bool ctrl, bool shift, bool command) {
  // Without the lock: this runs for every mouse move.
  const ModifierFlags held = MODIFIER_STATE().held();
  return {alt || held.alt, ctrl || held.ctrl, shift || held.shift, command || held.command};
}

jqb::KeyEvent build_ctrl_alt_del_event(std::string_view platform) {
  jqb::KeyEvent k;
  if (platform == "Windows") {
    k.set_control_key(CK::CtrlAltDel);
    k.set_down(true);
  } else {
    k.set_control_key(CK::Delete);
    k.add_modifiers(CK::Alt);
    k.add_modifiers(CK::Control);
    k.set_press(true);
  }
  k.set_mode(jqb::Legacy);
  return k;
}

std::vector<jqb::KeyEvent> map_key_event(KeyboardContext& kb, std::string platform, const LocalKeyEvent& ev,
                                         jqb::KeyboardMode mode, std::optional<std::int32_t> lock_modes) {
  platform = strip_spaces(std::move(platform));
  if (ev.is_key() && is_modifier_key(ev.key))
    MODIFIER_STATE().with([&](ModifierState& m) { m[ev.key] = ev.is_press(); });
  if (ev.is_key())
    PRESSED_KEYS().with([&](auto& keys) {
      if (ev.is_press())
        keys.insert_or_assign(ev.key, ev);
      else
        keys.erase(ev.key);
    });

  jqb::KeyEvent tmpl;
  tmpl.set_mode(mode);
  std::vector<jqb::KeyEvent> events;
  switch (mode) {
    case jqb::Translate: events = translate_mode_events(platform, ev, tmpl); break;
    case jqb::Legacy: events = legacy_mode_events(kb, ev, tmpl); break;
    default: events = map_mode_events(platform, ev, tmpl); break;
  }

  const bool keypad = ev.is_key() && is_keypad_key(ev.key);
  const bool caps = ev.is_key() && is_caps_key(ev.key);
  if (mode == jqb::Translate && !keypad) return events;
  bool add_caps = false, add_num = false;
  if (lock_modes) {
    add_caps = caps && (*lock_modes & kLockCaps);
    add_num = keypad && (*lock_modes & kLockNum);
  } else {
    add_caps = caps && local_key_state(kb, LocalKey::CapsLock);
    add_num = keypad && local_key_state(kb, LocalKey::NumLock);
  }
  for (auto& k : events) {
    if (add_caps) k.add_modifiers(CK::CapsLock);
    if (add_num) k.add_modifiers(CK::NumLock);
  }
  return events;
}

std::map<PhysicalKey, LocalKeyEvent> take_pressed_keys() {
  return PRESSED_KEYS().with([](auto& keys) { return std::exchange(keys, {}); });
}

// ---- the grabbed keyboard ------------------------------------------------------------

std::atomic<bool>& RELATIVE_MOUSE_MODE_ON() {
  static std::atomic<bool> v{false};
  return v;
}

std::atomic<bool>& RELATIVE_MOUSE_EXIT_PENDING() {
  static std::atomic<bool> v{false};
  return v;
}

void set_relative_mouse_mode(bool on) {
  RELATIVE_MOUSE_MODE_ON().store(on);
  if (!on) RELATIVE_MOUSE_EXIT_PENDING().store(false);
}

std::atomic<bool>& GRAB_ACTIVE() {
  static std::atomic<bool> v{false};
  return v;
}

vexo_common::Locked<std::map<ViewId, std::map<PhysicalKey, LocalKeyEvent>>>& SUPPRESSED_MODIFIERS() {
  static vexo_common::Locked<std::map<ViewId, std::map<PhysicalKey, LocalKeyEvent>>> s;
  return s;
}

}  // namespace keyboard

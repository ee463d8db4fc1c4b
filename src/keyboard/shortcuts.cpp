#include "keyboard/shortcuts.h"

#include <algorithm>
#include <bitset>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "keyboard/keyboard_context.h"

#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/log.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace keyboard {

std::atomic<bool>& KEYBOARD_GRAB_ENABLED() {
  static std::atomic<bool> v{false};
  return v;
}

namespace shortcuts {

namespace {

using vexo_common::Err;
using vexo_common::ErrorKind;
using vexo_common::Result;

constexpr std::pair<const char*, ShortcutModifier> kModifierNames[] = {
    {"primary", ShortcutModifier::Primary},
    {"ctrl", ShortcutModifier::Ctrl},
    {"alt", ShortcutModifier::Alt},
    {"shift", ShortcutModifier::Shift}};

const char* modifier_name(ShortcutModifier m) {
  for (const auto& [name, mod] : kModifierNames)
    if (mod == m) return name;
  return "";
}

// Rejects a text in which one object names a key twice: the JSON reader
// itself would keep the last one silently.
struct DuplicateKeyCheck {
  std::vector<std::set<std::string>> open;
  bool duplicate = false;
  bool operator()(int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) open.emplace_back();
    if (event == E::object_end && !open.empty()) open.pop_back();
    if (event == E::key && !open.empty() && !open.back().insert(parsed.get<std::string>()).second) duplicate = true;
    return true;
  }
};

Result<bool> read_bool(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  if (!it->is_boolean()) return Err(ErrorKind::InvalidData, std::string("\"") + key + "\" is not a boolean");
  return it->get<bool>();
}

Result<std::string> read_text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return Err(ErrorKind::InvalidData, std::string("binding without \"") + key + "\"");
  if (!it->is_string()) return Err(ErrorKind::InvalidData, std::string("\"") + key + "\" is not a string");
  return it->get<std::string>();
}

Result<Binding> read_binding(const nlohmann::json& b) {
  if (!b.is_object()) return Err(ErrorKind::InvalidData, "a binding is not an object");
  Binding out;
  auto action = read_text(b, "action");
  if (!action) return action.err();
  out.action = std::move(*action);
  auto mods = b.find("mods");
  if (mods == b.end()) return Err(ErrorKind::InvalidData, "binding without \"mods\"");
  if (!mods->is_array()) return Err(ErrorKind::InvalidData, "\"mods\" is not an array");
  for (const auto& m : *mods) {
    if (!m.is_string()) return Err(ErrorKind::InvalidData, "a modifier is not a string");
    const auto name = m.get<std::string>();
    auto it = std::find_if(std::begin(kModifierNames), std::end(kModifierNames),
                           [&](const auto& p) { return name == p.first; });
    if (it == std::end(kModifierNames)) return Err(ErrorKind::InvalidData, "unknown modifier \"" + name + "\"");
    out.mods.push_back(it->second);
  }
  auto key = read_text(b, "key");
  if (!key) return key.err();
  out.key = std::move(*key);
  return out;
}

using ModSet = std::bitset<4>;
ModSet mod_set(const std::vector<ShortcutModifier>& mods) {
  ModSet s;
  for (auto m : mods) s.set(static_cast<std::size_t>(m));
  return s;
}

bool is_display_server_wayland() {
  for (const char* var : {"NORVALIS_FORCED_DISPLAY_SERVER", "XDG_SESSION_TYPE"})
    if (const char* v = std::getenv(var); v && *v) return std::string_view(v) == "wayland";
  return false;
}

}  // namespace

// ---- configuration ------------------------------------------------------------------

Result<Bindings> parse_bindings(std::string_view text) {
  DuplicateKeyCheck check;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end(), std::ref(check));
  } catch (const nlohmann::json::exception& e) {
    return Err(ErrorKind::InvalidData, e.what());
  }
  if (check.duplicate) return Err(ErrorKind::InvalidData, "a key is repeated in one object");
  if (!j.is_object()) return Err(ErrorKind::InvalidData, "the configuration is not an object");
  Bindings out;
  auto enabled = read_bool(j, "enabled");
  if (!enabled) return enabled.err();
  out.enabled = *enabled;
  auto pass = read_bool(j, "pass_through");
  if (!pass) return pass.err();
  out.pass_through = *pass;
  if (auto it = j.find("bindings"); it != j.end()) {
    if (!it->is_array()) return Err(ErrorKind::InvalidData, "\"bindings\" is not an array");
    for (const auto& b : *it) {
      auto binding = read_binding(b);
      if (!binding) return binding.err();
      out.bindings.push_back(std::move(*binding));
    }
  }
  return out;
}

bool is_action_supported(std::string_view platform, std::string_view action, bool is_wayland) {
  const bool mobile = platform == "ios" || platform == "android";
  static constexpr std::string_view kDesktopOnly[] = {
      "close_tab",          "screenshot",         "pin_toolbar",          "switch_sides",
      "toggle_toolbar",     "switch_tab_next",    "switch_tab_prev",      "toggle_fullscreen",
      "keyboard_mode_map",  "switch_display_all", "toggle_zoom_cursor",   "keyboard_mode_legacy",
      "toggle_show_my_cursor", "keyboard_mode_translate", "toggle_enable_file_copy_paste"};
  if (std::find(std::begin(kDesktopOnly), std::end(kDesktopOnly), action) != std::end(kDesktopOnly)) return !mobile;
  if (action == "reset_canvas") return mobile;
  if (action == "toggle_recording" || action == "toggle_voice_call") return platform != "ios";
  if (action == "toggle_relative_mouse_mode") return !mobile && !is_wayland;
  return true;
}

std::vector<Binding> default_bindings() {
  // The toolbar's key comes last: it is a keyboard user's only way into the
  // toolbar from the remote view, which sends every other key to the peer.
  static constexpr std::pair<const char*, const char*> kDefaults[] = {
      {"send_ctrl_alt_del", "delete"},  {"toggle_fullscreen", "enter"}, {"switch_display_next", "arrow_right"},
      {"switch_display_prev", "arrow_left"}, {"screenshot", "p"},     {"toggle_show_remote_cursor", "m"},
      {"toggle_mute", "s"},             {"toggle_block_input", "i"},   {"toggle_chat", "c"},
      {"toggle_toolbar", "t"}};
  std::vector<Binding> out;
  for (const auto& [action, key] : kDefaults)
    out.push_back({action, {ShortcutModifier::Primary, ShortcutModifier::Alt, ShortcutModifier::Shift}, key});
  return out;
}

std::string default_bindings_json() {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& b : default_bindings()) {
    nlohmann::ordered_json o;
    o["action"] = b.action;
    o["mods"] = nlohmann::ordered_json::array();
    for (auto m : b.mods) o["mods"].push_back(modifier_name(m));
    o["key"] = b.key;
    arr.push_back(std::move(o));
  }
  return arr.dump();
}

vexo_common::RwLocked<std::shared_ptr<const Bindings>>& KEYBOARD_SHORTCUT_CACHE() {
  static vexo_common::RwLocked<std::shared_ptr<const Bindings>> c(std::make_shared<const Bindings>());
  return c;
}

std::shared_ptr<const Bindings> snapshot() { return KEYBOARD_SHORTCUT_CACHE().get(); }

void apply_keyboard_shortcuts(const std::string& text, bool is_wayland) {
  Bindings next;
  if (!text.empty()) {
    auto parsed = parse_bindings(text);
    if (parsed) {
      next = std::move(*parsed);
    } else {
      NV_WARN(LOG_TARGET, "Failed to parse keyboard shortcut config: {}", parsed.error());
    }
  }
  std::erase_if(next.bindings, [&](const Binding& b) { return !is_action_supported("linux", b.action, is_wayland); });
  KEYBOARD_SHORTCUT_CACHE().set(std::make_shared<const Bindings>(std::move(next)));
}

void reload_keyboard_shortcuts() {
  const std::string text = vexo_common::config::LocalConfig::get_option("keyboard-shortcuts");
  apply_keyboard_shortcuts(text, is_display_server_wayland());
}

// ---- lookup ---------------------------------------------------------------------------

std::optional<std::string_view> shortcut_key_name(PhysicalKey key) {
  if (key.raw != 0) return std::nullopt;
  static constexpr std::pair<Code, std::string_view> kNames[] = {
      {Code::KeyA, "a"}, {Code::KeyB, "b"}, {Code::KeyC, "c"}, {Code::KeyD, "d"}, {Code::KeyE, "e"},
      {Code::KeyF, "f"}, {Code::KeyG, "g"}, {Code::KeyH, "h"}, {Code::KeyI, "i"}, {Code::KeyJ, "j"},
      {Code::KeyK, "k"}, {Code::KeyL, "l"}, {Code::KeyM, "m"}, {Code::KeyN, "n"}, {Code::KeyO, "o"},
      {Code::KeyP, "p"}, {Code::KeyQ, "q"}, {Code::KeyR, "r"}, {Code::KeyS, "s"}, {Code::KeyT, "t"},
      {Code::KeyU, "u"}, {Code::KeyV, "v"}, {Code::KeyW, "w"}, {Code::KeyX, "x"}, {Code::KeyY, "y"},
      {Code::KeyZ, "z"},
      {Code::Digit1, "digit1"}, {Code::Digit2, "digit2"}, {Code::Digit3, "digit3"}, {Code::Digit4, "digit4"},
      {Code::Digit5, "digit5"}, {Code::Digit6, "digit6"}, {Code::Digit7, "digit7"}, {Code::Digit8, "digit8"},
      {Code::Digit9, "digit9"}, {Code::Digit0, "digit0"},
      {Code::F1, "f1"}, {Code::F2, "f2"}, {Code::F3, "f3"}, {Code::F4, "f4"}, {Code::F5, "f5"}, {Code::F6, "f6"},
      {Code::F7, "f7"}, {Code::F8, "f8"}, {Code::F9, "f9"}, {Code::F10, "f10"}, {Code::F11, "f11"},
      {Code::F12, "f12"},
      {Code::Backspace, "backspace"}, {Code::Delete, "delete"}, {Code::Insert, "insert"}, {Code::Home, "home"},
      {Code::End, "end"}, {Code::PageUp, "page_up"}, {Code::PageDown, "page_down"},
      {Code::ArrowUp, "arrow_up"}, {Code::ArrowDown, "arrow_down"}, {Code::ArrowLeft, "arrow_left"},
      {Code::ArrowRight, "arrow_right"}, {Code::Enter, "enter"}, {Code::NumpadEnter, "enter"},
      {Code::Space, "space"}, {Code::Tab, "tab"}};
  for (const auto& [code, name] : kNames)
    if (code == key.code) return name;
  return std::nullopt;
}

bool fires_on_release(std::string_view action) {
  static constexpr std::string_view kOnRelease[] = {"close_tab",       "toggle_chat",     "switch_sides",
                                                    "restart_remote",  "send_clipboard_keystrokes",
                                                    "switch_tab_next", "switch_tab_prev"};
  return std::find(std::begin(kOnRelease), std::end(kOnRelease), action) != std::end(kOnRelease);
}

Result<bool> right_alt_is_altgr_x11() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return Err(ErrorKind::Unsupported, "X display unavailable");
  struct Closer {
    Display* d;
    ~Closer() { XCloseDisplay(d); }
  } closer{dpy};
  const auto keycode = x_keycode_of(PhysicalKey(Code::AltRight));
  if (!keycode || *keycode > 255) return Err(ErrorKind::NotFound, "Right Alt has no X keycode");
  XkbStateRec state{};
  if (const Status st = XkbGetState(dpy, XkbUseCoreKbd, &state); st != 0)
    return Err(ErrorKind::Other, "XkbGetState failed: " + std::to_string(st));
  const KeySym sym = XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(*keycode), state.group, 0);
  return sym == 0xFE03 || sym == 0xFE04 || sym == 0xFE05 || sym == 0xFF7E;
}

std::optional<std::string> lookup_shortcut_action(KeyboardContext& kb, const LocalKeyEvent& ev) {
  const auto config = snapshot();
  if (!config->enabled || config->pass_through || !ev.is_press()) return std::nullopt;
  const auto name = shortcut_key_name(ev.key);
  if (!name) return std::nullopt;
  const ModifierFlags held = modifier_keys_state(false, false, false, false);
  ModSet now;
  if (held.ctrl) now.set(static_cast<std::size_t>(ShortcutModifier::Primary));
  if (held.alt) now.set(static_cast<std::size_t>(ShortcutModifier::Alt));
  if (held.shift) now.set(static_cast<std::size_t>(ShortcutModifier::Shift));
  const Binding* found = nullptr;
  for (const auto& b : config->bindings) {
    if (b.mods.empty() || b.key != *name || mod_set(b.mods) != now) continue;
    found = &b;
    break;
  }
  if (!found) return std::nullopt;
  const bool altgr_held = MODIFIER_STATE().with([](const ModifierState& m) {
    auto it = m.find(PhysicalKey(Code::AltRight));
    return it != m.end() && it->second;
  });
  if (altgr_held) {
    auto query = kb.altgr.get_or(right_alt_is_altgr_x11);
    auto types_chars = query();
    if (!types_chars) {
      if (auto [emit, n] = kb.altgr_warning.tick(); emit)
        NV_WARN(LOG_TARGET, "{}",
                vexo_common::config::with_repeat_count("Cannot identify AltGraph for keyboard shortcuts: " + types_chars.error(),
                                               n));
      return std::nullopt;
    }
    if (*types_chars) return std::nullopt;
  }
  return found->action;
}

// ---- matching ---------------------------------------------------------------------------

vexo_common::Locked<std::set<PhysicalKey>>& TRIGGERED_KEYS() {
  static vexo_common::Locked<std::set<PhysicalKey>> v;
  return v;
}

vexo_common::Locked<std::map<PhysicalKey, std::pair<ViewId, std::string>>>& PENDING_RELEASE_ACTIONS() {
  static vexo_common::Locked<std::map<PhysicalKey, std::pair<ViewId, std::string>>> v;
  return v;
}

jqb::KeyEvent release_guard_key(bool down, bool allow_swap_key) {
  jqb::KeyEvent k;
  k.set_down(down);
  k.set_press(false);
  k.set_chr(allow_swap_key ? 0xE05B : 0x1D);
  k.set_mode(jqb::Map);
  return k;
}

void send_release_guard_key_current(KeyboardContext& kb, bool down, bool allow_swap_key) {
  send_to_current_session(kb, release_guard_key(down, allow_swap_key));
}

namespace {

// Every key event of `ev` converted for the peer and sent, in order.
void send_mapped(KeyboardContext& kb, const MatchTarget& target, const LocalKeyEvent& ev, jqb::KeyboardMode mode) {
  for (auto& k : map_key_event(kb, target.peer_platform, ev, mode, std::nullopt))
    if (target.send) target.send(std::move(k));
}

LocalKeyEvent as_release(const LocalKeyEvent& press) {
  LocalKeyEvent r = press;
  r.kind = LocalKeyEvent::Kind::Release;
  return r;
}

void fire(KeyboardContext& kb, const ViewId& view, const LocalKeyEvent& ev, const std::string& action,
          jqb::KeyboardMode mode, const MatchTarget& target) {
  const bool releases_all = fires_on_release(action) || action == "insert_lock" || action == "toggle_view_only" ||
                            action == "send_ctrl_alt_del" || action == "keyboard_mode_map" ||
                            action == "keyboard_mode_legacy" || action == "toggle_show_my_cursor" ||
                            action == "keyboard_mode_translate";
  if (releases_all) {
    const auto down = PRESSED_KEYS().get();
    for (const auto& [key, press] : down)
      if (!is_modifier_key(key)) send_mapped(kb, target, as_release(press), mode);
  }
  std::map<PhysicalKey, LocalKeyEvent> mods;
  for (const auto& [key, press] : PRESSED_KEYS().get())
    if (is_modifier_key(key)) mods.emplace(key, press);
  std::map<PhysicalKey, LocalKeyEvent> held;
  MODIFIER_STATE().with([&](const ModifierState& m) {
    for (const auto& [key, press] : mods)
      if (auto it = m.find(key); it != m.end() && it->second) held.emplace(key, press);
  });
  const bool swap = target.allow_swap_key && target.allow_swap_key(view);
  bool guard = false;
  if (target.peer_platform == "windows" && !mods.empty()) {
    guard = std::all_of(mods.begin(), mods.end(), [&](const auto& kv) {
      const Code c = kv.first.code;
      if (c == Code::AltLeft || c == Code::AltRight) return true;
      return swap ? (c == Code::ControlLeft || c == Code::ControlRight) : (c == Code::MetaLeft || c == Code::MetaRight);
    });
  }
  if (guard && target.send) target.send(release_guard_key(true, swap));
  for (const auto& [key, press] : mods) send_mapped(kb, target, as_release(press), mode);
  if (guard && target.send) target.send(release_guard_key(false, swap));
  MODIFIER_STATE().with([&](ModifierState& m) {
    for (const auto& [key, press] : held) m[key] = true;
  });
  SUPPRESSED_MODIFIERS().with([&](auto& book) {
    if (held.empty())
      book.erase(view);
    else
      book[view] = held;
  });
  PRESSED_KEYS().with([&](auto& keys) {
    for (const auto& [key, press] : held) keys.insert_or_assign(key, press);
  });
  TRIGGERED_KEYS().with([&](auto& keys) { keys.insert(ev.key); });
  if (fires_on_release(action)) {
    PENDING_RELEASE_ACTIONS().with([&](auto& m) { m.insert_or_assign(ev.key, std::make_pair(view, action)); });
    return;
  }
  PENDING_RELEASE_ACTIONS().with([&](auto& m) { m.erase(ev.key); });
  if (target.push_triggered) target.push_triggered(view, action);
}

}  // namespace

bool match_key_event(KeyboardContext& kb, const ViewId& view, const LocalKeyEvent& ev, const std::string& mode,
                     const MatchTarget& target) {
  if (!ev.is_key()) return false;
  const PhysicalKey k = ev.key;
  if (ev.is_release()) {
    SUPPRESSED_MODIFIERS().with([&](auto& book) {
      if (auto it = book.find(view); it != book.end()) {
        it->second.erase(k);
        if (it->second.empty()) book.erase(it);
      }
    });
    if (TRIGGERED_KEYS().with([&](auto& keys) { return keys.erase(k) > 0; })) {
      auto pending = PENDING_RELEASE_ACTIONS().with([&](auto& m) -> std::optional<std::pair<ViewId, std::string>> {
        auto it = m.find(k);
        if (it == m.end()) return std::nullopt;
        auto v = std::move(it->second);
        m.erase(it);
        return v;
      });
      if (pending && target.push_triggered) target.push_triggered(pending->first, pending->second);
      return true;
    }
  } else if (TRIGGERED_KEYS().with([&](auto& keys) { return keys.count(k) > 0; })) {
    return true;
  }
  const jqb::KeyboardMode m = keyboard_mode_from_text(mode);
  const bool repeat = ev.is_press() && PRESSED_KEYS().with([&](auto& keys) { return keys.count(k) > 0; });
  if (!repeat) {
    if (auto action = lookup_shortcut_action(kb, ev)) {
      fire(kb, view, ev, *action, m, target);
      return true;
    }
  }
  if (ev.is_press() && !is_modifier_key(k)) {
    auto suppressed = SUPPRESSED_MODIFIERS().with([&](auto& book) {
      std::map<PhysicalKey, LocalKeyEvent> out;
      if (auto it = book.find(view); it != book.end()) {
        out = std::move(it->second);
        book.erase(it);
      }
      return out;
    });
    MODIFIER_STATE().with([&](const ModifierState& ms) {
      std::erase_if(suppressed, [&](const auto& kv) {
        auto it = ms.find(kv.first);
        return it == ms.end() || !it->second;
      });
    });
    for (const auto& [key, press] : suppressed) send_mapped(kb, target, press, m);
  }
  return false;
}

std::string current_peer_platform(KeyboardContext& kb) {
  std::string p = current_session_platform(kb);
  for (auto& ch : p) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return p;
}

bool match_grabbed_shortcut(KeyboardContext& kb, const LocalKeyEvent& ev, const std::string& mode) {
  const ViewId view = current_view(kb).value_or(ViewId{});
  const ViewHooks hooks = kb.views.get();
  MatchTarget target;
  target.peer_platform = current_peer_platform(kb);
  target.send = [&kb](jqb::KeyEvent k) { send_to_current_session(kb, std::move(k)); };
  target.allow_swap_key = hooks.allow_swap_key;
  target.push_triggered = hooks.push_triggered;
  return match_key_event(kb, view, ev, mode, target);
}

void remove_session(const ViewId& view) {
  PENDING_RELEASE_ACTIONS().with([&](auto& m) { std::erase_if(m, [&](const auto& kv) { return kv.second.first == view; }); });
  auto suppressed = SUPPRESSED_MODIFIERS().with([&](auto& book) {
    std::optional<std::map<PhysicalKey, LocalKeyEvent>> out;
    if (auto it = book.find(view); it != book.end()) {
      out = std::move(it->second);
      book.erase(it);
    }
    return out;
  });
  if (!suppressed) return;
  MODIFIER_STATE().with([&](ModifierState& m) {
    for (const auto& [key, press] : *suppressed)
      if (auto it = m.find(key); it != m.end()) it->second = false;
  });
  PRESSED_KEYS().with([&](auto& keys) {
    for (const auto& [key, press] : *suppressed) keys.erase(key);
  });
}

void clear_triggered() {
  TRIGGERED_KEYS().set({});
  PENDING_RELEASE_ACTIONS().set({});
}

void forget_fired_presses() {
  const auto pending = PENDING_RELEASE_ACTIONS().get();
  TRIGGERED_KEYS().with([&](auto& keys) { std::erase_if(keys, [&](const PhysicalKey& k) { return !pending.count(k); }); });
}

}  // namespace shortcuts
}  // namespace keyboard

#include "bridge/ui_api_session_input.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "bridge/call_frame.h"
#include "client/os_password.h"
#include "client/session_registry.h"
#include "keyboard/keyboard.h"
#include "client/session_keys.h"
#include "vexo_common/log.h"
#include "vexo_common/utf8.h"
#include "vexo_common/clock.h"

namespace ui_api {

namespace {

constexpr const char* kUiApiSessionInputTarget = "libnorvalis::ui_api";

std::int32_t type_code(const std::string& t) {
  if (t == "down") return 1;
  if (t == "up") return 2;
  if (t == "wheel") return 3;
  if (t == "trackpad") return 4;
  if (t == "move_relative") return 5;
  return 0;
}

std::int32_t button_code(const std::string& b) {
  if (b == "left") return 1;
  if (b == "right") return 2;
  if (b == "wheel") return 4;
  if (b == "back") return 8;
  if (b == "forward") return 16;
  return 0;
}

bool reverses_wheel(const client::Session& s) {
  const auto& lc = s.login_context();
  std::shared_lock lk(lc->lock);
  return lc->value.config.reverse_mouse_wheel == "Y";
}

// A JSON integer (no fraction) that fits int64, taken as its low 32 bits.
std::optional<std::int32_t> json_int(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
  }
  if (v.is_number_integer()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v.get<std::int64_t>()));
  return std::nullopt;
}

// -v, wrapping for INT32_MIN (which has no positive counterpart).
std::int32_t negated(std::int32_t v) { return static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(v)); }

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

// ---- mouse ------------------------------------------------------------------------------

std::int32_t parse_mouse_coordinate(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return 0;
  std::int64_t v = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
    if (v > static_cast<std::int64_t>(INT32_MAX) + 1) return 0;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return 0;
  return static_cast<std::int32_t>(v);
}

namespace {

// The keys of a mouse message, read in one pass over its text: the values
// that are read, and which modifier and marker keys are present. A key given
// twice counts with its last value.
struct MouseFields {
  std::string type, buttons, x, y, relative;
  bool has_type = false, has_buttons = false, has_relative = false;
  bool alt = false, ctrl = false, shift = false, command = false;
};

// Reads the one form a mouse message has: a JSON object whose values are all
// strings, as strict as a full JSON parser (escapes, surrogate pairs,
// well-formed UTF-8, no control characters, nothing after the object but
// white space), but in one pass over the text with no allocation for the
// short texts a message holds: a move is sent for every pointer motion.
class MouseFieldsReader {
 public:
  explicit MouseFieldsReader(std::string_view text) : s_(text) {}

  std::optional<MouseFields> read() {
    MouseFields f;
    // A UTF-8 byte-order mark before the text is skipped, as JSON readers do.
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    skip_space();
    if (!eat('{')) return std::nullopt;
    skip_space();
    if (!eat('}')) {
      for (;;) {
        std::string key;
        if (!text(key)) return std::nullopt;
        skip_space();
        if (!eat(':')) return std::nullopt;
        skip_space();
        std::string* slot = field(f, key);
        std::string value;
        if (!text(slot ? *slot : value)) return std::nullopt;
        skip_space();
        if (eat('}')) break;
        if (!eat(',')) return std::nullopt;
        skip_space();
      }
    }
    skip_space();
    if (i_ != s_.size()) return std::nullopt;
    return f;
  }

 private:
  // The slot the key's value goes to (none for a key only present or not
  // read); a key given twice counts with its last value.
  static std::string* field(MouseFields& f, std::string_view k) {
    if (k == "type") return f.has_type = true, &f.type;
    if (k == "buttons") return f.has_buttons = true, &f.buttons;
    if (k == "x") return &f.x;
    if (k == "y") return &f.y;
    if (k == "relative_mouse_mode") return f.has_relative = true, &f.relative;
    if (k == "alt") f.alt = true;
    if (k == "ctrl") f.ctrl = true;
    if (k == "shift") f.shift = true;
    if (k == "command") f.command = true;
    return nullptr;
  }

  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool eat(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // Four hex digits of a \u escape.
  std::optional<std::uint32_t> hex4() {
    if (s_.size() - i_ < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int n = 0; n < 4; ++n) {
      const char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= std::uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f') v |= std::uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= std::uint32_t(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  }
  // One string, decoded into `out` (which it replaces).
  bool text(std::string& out) {
    if (!eat('"')) return false;
    out.clear();
    for (;;) {
      const std::size_t run = i_;
      while (i_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      out.append(s_.substr(run, i_ - run));
      if (i_ >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const auto q = vexo_common::next_utf8(s_.substr(i_));
        if (!q.cp) return false;
        out.append(s_.substr(i_, q.length));
        i_ += q.length;
        continue;
      }
      ++i_;  // the backslash
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          const auto unit = hex4();
          if (!unit || vexo_common::is_low_surrogate(*unit)) return false;
          char32_t cp = *unit;
          if (vexo_common::is_high_surrogate(*unit)) {
            if (!eat('\\') || !eat('u')) return false;
            const auto low = hex4();
            if (!low || !vexo_common::is_low_surrogate(*low)) return false;
            cp = vexo_common::combine_surrogates(*unit, *low);
          }
          vexo_common::append_utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

std::optional<MouseFields> read_mouse_fields(std::string_view msg) { return MouseFieldsReader(msg).read(); }

}  // namespace

namespace {

// Applies the message's relative-mouse-mode marker (the process-wide flags
// change here, with or without a session). False when nothing is to be sent:
// a deactivation marker, or an activation marker that is not exactly a zero
// relative move.
bool apply_relative_marker(const MouseFields& m) {
  if (!m.has_relative) return true;
  if (m.relative != "on" && m.relative != "1" && m.relative != "Y") {
    keyboard::set_relative_mouse_mode(false);  // clears the exit latch as well
    return false;
  }
  if (!m.has_type || m.type != "move_relative") {
    NV_WARN(kUiApiSessionInputTarget, "relative_mouse_mode activation marker has invalid type: {}",
            !m.has_type ? std::string("None") : "Some(\"" + m.type + "\")");
    return false;
  }
  const std::int32_t x = parse_mouse_coordinate(m.x);
  const std::int32_t y = parse_mouse_coordinate(m.y);
  if (x != 0 || y != 0) {
    NV_WARN(kUiApiSessionInputTarget, "relative_mouse_mode activation marker has non-zero coordinates: x={}, y={}", x, y);
    return false;
  }
  if (m.has_buttons || m.alt || m.ctrl || m.shift || m.command) {
    NV_WARN(kUiApiSessionInputTarget,
            "relative_mouse_mode activation marker contains unexpected fields "
            "(buttons/alt/ctrl/shift/command). Dropping.");
    return false;
  }
  keyboard::RELATIVE_MOUSE_MODE_ON().store(true);
  return true;
}

}  // namespace

void session_send_mouse(const client::SessionID& id, const std::string& msg) {
  const auto m = read_mouse_fields(msg);
  if (!m || !apply_relative_marker(*m)) return;
  auto s = client::get_session_by_session_id(id);
  if (!s) return;
  std::int32_t mask = type_code(m->type) + (button_code(m->buttons) << 3);
  std::int32_t x = parse_mouse_coordinate(m->x), y = parse_mouse_coordinate(m->y);
  const std::int32_t type = mask & 7;
  if ((type == 3 || type == 4) && reverses_wheel(*s)) {
    x = negated(x);
    y = negated(y);
  }
  const auto mods = keyboard::modifier_keys_state(m->alt, m->ctrl, m->shift, m->command);
  constexpr std::int32_t kLeft = 1 << 3, kRight = 2 << 3;
  const bool left = mask & kLeft, right = mask & kRight;
  if (left != right && s->get_toggle_option("swap-left-right-mouse"))
    mask = (mask & ~(kLeft | kRight)) | (left ? kRight : kLeft);
  client::send_mouse(mask, x, y, mods.alt, mods.ctrl, mods.shift, mods.command, *s);
}

void session_send_pointer(const client::SessionID& id, const std::string& msg) {
  const auto j = nlohmann::json::parse(msg, nullptr, false);
  if (!j.is_object()) return;
  const bool alt = j.contains("alt"), ctrl = j.contains("ctrl"), shift = j.contains("shift"),
             command = j.contains("command");
  auto k = j.find("k");
  auto v = j.find("v");
  if (k == j.end() || !k->is_string() || *k != "touch" || v == j.end() || !v->is_object()) return;
  auto t = v->find("t");
  if (t == v->end() || !t->is_string()) return;
  const std::string kind = t->get<std::string>();
  auto inner = v->find("v");
  jqb::PointerDeviceEvent ev;
  std::optional<client::Session> s;
  if (kind == "scale") {
    if (inner == v->end()) return;
    auto scale = json_int(*inner);
    if (!scale) return;
    s = client::get_session_by_session_id(id);
    if (!s) return;
    ev.mutable_touch_event()->mutable_scale_update()->set_scale(*scale);
  } else {
    if (inner == v->end() || !inner->is_object()) return;
    auto xi = inner->find("x"), yi = inner->find("y");
    if (xi == inner->end() || yi == inner->end()) return;
    auto x = json_int(*xi), y = json_int(*yi);
    if (!x || !y) return;
    s = client::get_session_by_session_id(id);
    if (!s) return;
    auto* touch = ev.mutable_touch_event();
    if (kind == "pan_start") {
      touch->mutable_pan_start()->set_x(*x);
      touch->mutable_pan_start()->set_y(*y);
    } else if (kind == "pan_update") {
      if (reverses_wheel(*s)) {
        *x = negated(*x);
        *y = negated(*y);
      }
      touch->mutable_pan_update()->set_x(*x);
      touch->mutable_pan_update()->set_y(*y);
    } else if (kind == "pan_end") {
      touch->mutable_pan_end()->set_x(*x);
      touch->mutable_pan_end()->set_y(*y);
    } else {
      NV_WARN("libnorvalis::ui_session_interface", "unknown touch pan event: \"{}\"", kind);
      return;
    }
  }
  client::send_pointer_device_event(std::move(ev), alt, ctrl, shift, command, *s);
}

// ---- keys ------------------------------------------------------------------------------

const std::map<std::string, NamedKey>& KEY_NAME_MAP() {
  using CK = jqb::ControlKey;
  static const std::map<std::string, NamedKey> map = [] {
    std::map<std::string, NamedKey> m;
    for (char c = 'A'; c <= 'Z'; ++c) m[std::string("VK_") + c] = static_cast<std::uint32_t>(c - 'A' + 'a');
    for (char c = '0'; c <= '9'; ++c) m[std::string("VK_") + c] = static_cast<std::uint32_t>(c);
    const std::pair<const char*, char> chars[] = {{"VK_COMMA", ','},      {"VK_SLASH", '/'},    {"VK_SEMICOLON", ';'},
                                                  {"VK_QUOTE", '\''},     {"VK_LBRACKET", '['}, {"VK_RBRACKET", ']'},
                                                  {"VK_BACKSLASH", '\\'}, {"VK_MINUS", '-'},    {"VK_PLUS", '='}};
    for (const auto& [n, c] : chars) m[n] = static_cast<std::uint32_t>(c);
    const CK fkeys[] = {CK::F1, CK::F2, CK::F3, CK::F4,  CK::F5,  CK::F6,
                        CK::F7, CK::F8, CK::F9, CK::F10, CK::F11, CK::F12};
    for (int i = 0; i < 12; ++i) m["VK_F" + std::to_string(i + 1)] = fkeys[i];
    const CK pads[] = {CK::Numpad0, CK::Numpad1, CK::Numpad2, CK::Numpad3, CK::Numpad4,
                       CK::Numpad5, CK::Numpad6, CK::Numpad7, CK::Numpad8, CK::Numpad9};
    for (int i = 0; i < 10; ++i) m["VK_NUMPAD" + std::to_string(i)] = pads[i];
    const std::pair<const char*, CK> keys[] = {{"VK_DIVIDE", CK::Divide},
                                               {"VK_MULTIPLY", CK::Multiply},
                                               {"VK_SUBTRACT", CK::Subtract},
                                               {"VK_ADD", CK::Add},
                                               {"VK_DECIMAL", CK::Decimal},
                                               {"VK_ENTER", CK::Return},
                                               {"VK_RETURN", CK::Return},
                                               {"VK_CANCEL", CK::Cancel},
                                               {"VK_BACK", CK::Backspace},
                                               {"VK_TAB", CK::Tab},
                                               {"VK_CLEAR", CK::Clear},
                                               {"VK_SHIFT", CK::Shift},
                                               {"VK_CONTROL", CK::Control},
                                               {"VK_MENU", CK::Alt},
                                               {"VK_PAUSE", CK::Pause},
                                               {"VK_CAPITAL", CK::CapsLock},
                                               {"VK_KANA", CK::Kana},
                                               {"VK_HANGUL", CK::Hangul},
                                               {"VK_JUNJA", CK::Junja},
                                               {"VK_FINAL", CK::Final},
                                               {"VK_HANJA", CK::Hanja},
                                               {"VK_KANJI", CK::Kanji},
                                               {"VK_ESCAPE", CK::Escape},
                                               {"VK_CONVERT", CK::Convert},
                                               {"VK_SPACE", CK::Space},
                                               {"VK_PRIOR", CK::PageUp},
                                               {"VK_NEXT", CK::PageDown},
                                               {"VK_END", CK::End},
                                               {"VK_HOME", CK::Home},
                                               {"VK_LEFT", CK::LeftArrow},
                                               {"VK_UP", CK::UpArrow},
                                               {"VK_RIGHT", CK::RightArrow},
                                               {"VK_DOWN", CK::DownArrow},
                                               {"VK_SELECT", CK::Select},
                                               {"VK_PRINT", CK::Print},
                                               {"VK_EXECUTE", CK::Execute},
                                               {"VK_SNAPSHOT", CK::Snapshot},
                                               {"VK_SCROLL", CK::Scroll},
                                               {"VK_INSERT", CK::Insert},
                                               {"VK_DELETE", CK::Delete},
                                               {"VK_HELP", CK::Help},
                                               {"VK_SLEEP", CK::Sleep},
                                               {"VK_SEPARATOR", CK::Separator},
                                               {"Apps", CK::Apps},
                                               {"Meta", CK::Meta},
                                               {"RAlt", CK::RAlt},
                                               {"RWin", CK::RWin},
                                               {"RControl", CK::RControl},
                                               {"RShift", CK::RShift},
                                               {"CTRL_ALT_DEL", CK::CtrlAltDel},
                                               {"LOCK_SCREEN", CK::LockScreen}};
    for (const auto& [n, k] : keys) m[n] = k;
    return m;
  }();
  return map;
}

namespace {

// The code point when `s` is exactly one well-formed UTF-8 scalar.
std::optional<std::uint32_t> single_scalar(std::string_view s) {
  const auto q = vexo_common::next_utf8(s);
  if (!q.cp || q.length != s.size()) return std::nullopt;
  return *q.cp;
}

// A malformed sequence becomes one U+FFFD.
std::vector<std::uint16_t> utf16_of(std::string_view s) {
  std::vector<std::uint16_t> out;
  while (!s.empty()) {
    const auto q = vexo_common::next_utf8(s);
    vexo_common::append_utf16(out, q.cp.value_or(0xFFFD));
    s.remove_prefix(q.length);
  }
  return out;
}

}  // namespace

std::optional<NamedKey> key_by_name(std::string_view name) {
  if (auto cp = single_scalar(name)) return NamedKey{*cp};
  const auto& m = KEY_NAME_MAP();
  auto it = m.find(std::string(name));
  if (it == m.end()) return std::nullopt;
  return it->second;
}

void session_handle_ui_key_event(const client::SessionID& id, const std::string& character, std::int32_t usb_hid,
                                 std::int32_t lock_modes, bool down_or_up) {
  auto s = client::get_session_by_session_id(id);
  if (!s) return;
  const std::string mode = s->get_keyboard_mode();
  if (character == kUiKeyMarker) {
    s->send_hid_control_key(static_cast<std::uint32_t>(usb_hid), down_or_up);
    return;
  }
  keyboard::LocalKeyEvent ev;
  const auto usage = static_cast<std::uint32_t>(usb_hid);
  ev.key = usage <= 231 ? keyboard::key_from_usb_hid(usage) : keyboard::PhysicalKey::unknown(usage);
  std::uint32_t code = 0;
  if (ev.key.code != keyboard::Code::Unknown) code = keyboard::x_keycode_of(ev.key).value_or(0);
  ev.platform_code = ev.position_code = code;
  ev.usb_hid = 0;
  if (!character.empty()) ev.text = keyboard::KeyText{character, utf16_of(character), false};
  ev.kind = down_or_up ? keyboard::LocalKeyEvent::Kind::Press : keyboard::LocalKeyEvent::Kind::Release;
  ev.time_ms = now_ms();
  client::session_keys::process_key_event(id, mode, ev, lock_modes, *s);
}

void session_handle_ui_raw_key_event(const client::SessionID& id, const std::string& name, std::int32_t platform_code,
                                     std::int32_t position_code, std::int32_t lock_modes, bool down_or_up) {
  auto s = client::get_session_by_session_id(id);
  if (!s) return;
  const std::string mode = s->get_keyboard_mode();
  if (name == kUiKeyMarker) {
    s->send_hid_control_key(static_cast<std::uint32_t>(platform_code), down_or_up);
    return;
  }
  if (platform_code < 0 || position_code < 0) return;
  keyboard::LocalKeyEvent ev;
  ev.key = keyboard::key_from_x_keycode(static_cast<std::uint32_t>(position_code));
  ev.platform_code = static_cast<std::uint32_t>(platform_code);
  ev.position_code = static_cast<std::uint32_t>(position_code);
  ev.usb_hid = 0;
  ev.kind = down_or_up ? keyboard::LocalKeyEvent::Kind::Press : keyboard::LocalKeyEvent::Kind::Release;
  ev.time_ms = now_ms();
  client::session_keys::process_key_event(id, mode, ev, lock_modes, *s);
}

void session_input_key(const client::SessionID& id, const std::string& name, bool down, bool press, bool alt, bool ctrl,
                       bool shift, bool command) {
  auto s = client::get_session_by_session_id(id);
  if (!s) return;
  auto key = key_by_name(name);
  if (!key) return;
  client::Session::InputKey k;
  if (const auto* ck = std::get_if<jqb::ControlKey>(&*key))
    k = *ck;
  else
    k = std::get<std::uint32_t>(*key);
  s->input_key(k, down, press, alt, ctrl, shift, command);
}

void session_input_string(const client::SessionID& id, const std::string& value) {
  auto s = client::get_session_by_session_id(id);
  if (!s) return;
  jqb::Message msg;
  msg.mutable_key_event()->set_seq(value);
  s->send(client::cmd::SendMessage{std::move(msg)});
}

// ---- one-shot actions ---------------------------------------------------------------------

void session_input_os_password(const client::SessionID& id, const std::string& value) {
  auto s = client::get_session_by_session_id(id);
  if (!s) return;
  client::input_os_password(*s, value, true);
}

void session_lock_screen(const client::SessionID& id) {
  auto s = client::get_session_by_session_id(id);
  if (!s) return;
  jqb::KeyEvent ev;
  ev.set_control_key(jqb::ControlKey::LockScreen);
  ev.set_down(true);
  s->send_key_event(std::move(ev));
}

void session_ctrl_alt_del(const client::SessionID& id) {
  auto s = client::get_session_by_session_id(id);
  if (!s) return;
  s->send_key_event(keyboard::build_ctrl_alt_del_event(s->peer_platform()));
}

void session_restart_remote_device(const client::SessionID& id) {
  auto s = client::get_session_by_session_id(id);
  if (!s) return;
  s->login_context()->write([](client::LoginContext& c) {
    c.restarting_remote_device = true;
    c.restart_requested_at = vexo_common::system_clock()->now();
  });
  jqb::Message msg;
  msg.mutable_misc()->set_restart_remote_device(true);
  s->send(client::cmd::SendMessage{std::move(msg)});
}

}  // namespace ui_api

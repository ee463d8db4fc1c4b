#include "bridge/ui_api_session_input.h"

#include <array>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "bridge/call_frame.h"
#include "client/features/os_password.h"
#include "client/core/session_registry.h"
#include "keyboard/compose.h"
#include "keyboard/keyboard.h"
#include "client/features/session_keys.h"
#include "vexo_common/log.h"
#include "vexo_common/utf8.h"
#include "vexo_common/clock.h"

namespace ui_api {

namespace {

constexpr const char* kUiApiSessionInputTarget = "libnorvalis::ui_api";

std::int32_t type_code(std::string_view t) {
  if (t == "down") return 1;
  if (t == "up") return 2;
  if (t == "wheel") return 3;
  if (t == "trackpad") return 4;
  if (t == "move_relative") return 5;
  return 0;
}

std::int32_t button_code(std::string_view b) {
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
// twice counts with its last value. The texts point into the message, or
// into the reader for a text that held escapes.
struct MouseFields {
  std::string_view type, buttons, x, y, relative;
  bool has_type = false, has_buttons = false, has_relative = false;
  bool alt = false, ctrl = false, shift = false, command = false;
};

// The bytes a text may hold as they are (no escape, no check beyond the
// byte): printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

// Reads the one form a mouse message has: a JSON object whose values are all
// strings, as strict as a full JSON parser (escapes, surrogate pairs,
// well-formed UTF-8, no control characters, nothing after the object but
// white space), but in one pass over the text, copying nothing but a text
// that holds escapes: a move is sent for every pointer motion.
class MouseFieldsReader {
 public:
  explicit MouseFieldsReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The fields, valid while the reader and the text are; null when the text
  // is no such object.
  const MouseFields* read() {
    if (written_form()) return &f_;
    // A UTF-8 byte-order mark before the text is skipped, as JSON readers do.
    if (std::string_view(p_, static_cast<std::size_t>(end_ - p_)).starts_with("\xEF\xBB\xBF")) p_ += 3;
    skip_space();
    if (!eat('{')) return nullptr;
    skip_space();
    if (!eat('}')) {
      for (;;) {
        std::string_view key;
        if (!text(key, kKeyStore)) return nullptr;
        skip_space();
        if (!eat(':')) return nullptr;
        skip_space();
        const Slot slot = field(key);
        if (!text(*slot.value, slot.store)) return nullptr;
        skip_space();
        if (eat('}')) break;
        if (!eat(',')) return nullptr;
        skip_space();
      }
    }
    skip_space();
    if (p_ != end_) return nullptr;
    return &f_;
  }

 private:
  // Where a text decoded from escapes is kept: one store for each read
  // value, one for the key at hand, one for values nobody reads.
  enum Store : std::size_t { kType, kButtons, kX, kY, kRelative, kKeyStore, kUnread, kStores };
  struct Slot {
    std::string_view* value;
    Store store;
  };

  // The slot the key's value goes to; a key given twice counts with its last
  // value.
  Slot field(std::string_view k) {
    switch (k.size()) {
      case 1:
        if (k[0] == 'x') return {&f_.x, kX};
        if (k[0] == 'y') return {&f_.y, kY};
        break;
      case 3:
        if (k == "alt") f_.alt = true;
        break;
      case 4:
        if (k == "type") return f_.has_type = true, Slot{&f_.type, kType};
        if (k == "ctrl") f_.ctrl = true;
        break;
      case 5:
        if (k == "shift") f_.shift = true;
        break;
      case 7:
        if (k == "buttons") return f_.has_buttons = true, Slot{&f_.buttons, kButtons};
        if (k == "command") f_.command = true;
        break;
      case 19:
        if (k == "relative_mouse_mode") return f_.has_relative = true, Slot{&f_.relative, kRelative};
        break;
      default: break;
    }
    return {&unread_, kUnread};
  }

  // The form the session window writes for every pointer motion, read by
  // its fixed frame: {"buttons":"..","type":"..","x":"..","y":".."}, these
  // keys in this order, plain texts, nothing around it. Any other text (more
  // keys, white space, escapes) is read by the general path below, which
  // reads this one alike.
  bool written_form() {
    const char* p = p_;
    if (!written_value(p, R"({"buttons":")", f_.buttons) || !written_value(p, R"(","type":")", f_.type) ||
        !written_value(p, R"(","x":")", f_.x) || !written_value(p, R"(","y":")", f_.y) || end_ - p != 2 ||
        p[0] != '"' || p[1] != '}') {
      f_ = {};
      return false;
    }
    f_.has_type = f_.has_buttons = true;
    return true;
  }
  // The text `lead` at `p`, then a plain text up to a quote, viewed in `out`;
  // `p` goes to that quote.
  template <std::size_t N>
  bool written_value(const char*& p, const char (&lead)[N], std::string_view& out) const {
    constexpr std::size_t n = N - 1;
    // Compared only for equality with a known length: no library call.
    if (static_cast<std::size_t>(end_ - p) < n || __builtin_memcmp(p, lead, n) != 0) return false;
    p += n;
    const char* q = p;
    while (q != end_ && kPlainByte[static_cast<unsigned char>(*q)]) ++q;
    if (q == end_ || *q != '"') return false;
    out = std::string_view(p, static_cast<std::size_t>(q - p));
    p = q;
    return true;
  }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // One string: `out` views it in the message, or in its store once an
  // escape makes it differ from its bytes there. The plain form is read
  // here; anything else by the slow path.
  bool text(std::string_view& out, Store store) {
    if (!eat('"')) return false;
    const char* q = p_;
    while (q != end_ && kPlainByte[static_cast<unsigned char>(*q)]) ++q;
    if (q != end_ && *q == '"') {
      out = std::string_view(p_, static_cast<std::size_t>(q - p_));
      p_ = q + 1;
      return true;
    }
    return rest_of_text(out, store, q);
  }
  // Steps over plain characters and well-formed UTF-8 up to a quote or a
  // backslash; false at a fault (a control character, bad UTF-8, the end of
  // the text).
  bool run() {
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (kPlainByte[c]) {
        ++p_;
        continue;
      }
      if (c == '"' || c == '\\') return true;
      if (c < 0x80) return false;
      const auto q = vexo_common::next_utf8(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
      if (!q.cp) return false;
      p_ += q.length;
    }
    return false;
  }
  // Four hex digits of a \u escape.
  std::optional<std::uint32_t> hex4() {
    if (end_ - p_ < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int n = 0; n < 4; ++n) {
      const char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') v |= std::uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f') v |= std::uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= std::uint32_t(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  }
  // A text with escapes or bytes beyond ASCII, from `at` on (its plain start
  // is behind).
  [[gnu::noinline]] bool rest_of_text(std::string_view& out, Store which, const char* at) {
    const char* start = p_;
    p_ = at;
    if (!run()) return false;
    if (*p_ == '"') {
      out = std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
    if (!stores_) stores_.emplace();
    std::string& store = (*stores_)[which];
    store.assign(start, p_);
    for (;;) {
      if (*p_ == '"') {
        ++p_;
        out = store;
        return true;
      }
      ++p_;  // the backslash
      if (p_ == end_) return false;
      const char e = *p_++;
      switch (e) {
        case '"': store.push_back('"'); break;
        case '\\': store.push_back('\\'); break;
        case '/': store.push_back('/'); break;
        case 'b': store.push_back('\b'); break;
        case 'f': store.push_back('\f'); break;
        case 'n': store.push_back('\n'); break;
        case 'r': store.push_back('\r'); break;
        case 't': store.push_back('\t'); break;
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
          vexo_common::append_utf8(store, cp);
          break;
        }
        default: return false;
      }
      const char* from = p_;
      if (!run()) return false;
      store.append(from, p_);
    }
  }

  const char* p_;
  const char* end_;
  MouseFields f_;
  std::string_view unread_;
  std::optional<std::array<std::string, kStores>> stores_;  // made at the first escape
};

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
            !m.has_type ? std::string("None") : "Some(\"" + std::string(m.type) + "\")");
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
            "relative_mouse_mode activation marker contains unexpected fields (buttons/alt/ctrl/shift/command). Dropping.");
    return false;
  }
  keyboard::RELATIVE_MOUSE_MODE_ON().store(true);
  return true;
}

}  // namespace

void session_send_mouse(const client::SessionID& id, const std::string& msg) {
  MouseFieldsReader reader(msg);
  const MouseFields* m = reader.read();
  if (!m || !apply_relative_marker(*m)) return;
  const client::InputSession s(id);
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
  std::optional<client::InputSession> s;
  if (kind == "scale") {
    if (inner == v->end()) return;
    auto scale = json_int(*inner);
    if (!scale) return;
    s.emplace(id);
    if (!*s) return;
    ev.mutable_touch_event()->mutable_scale_update()->set_scale(*scale);
  } else {
    if (inner == v->end() || !inner->is_object()) return;
    auto xi = inner->find("x"), yi = inner->find("y");
    if (xi == inner->end() || yi == inner->end()) return;
    auto x = json_int(*xi), y = json_int(*yi);
    if (!x || !y) return;
    s.emplace(id);
    if (!*s) return;
    auto* touch = ev.mutable_touch_event();
    if (kind == "pan_start") {
      touch->mutable_pan_start()->set_x(*x);
      touch->mutable_pan_start()->set_y(*y);
    } else if (kind == "pan_update") {
      if (reverses_wheel(**s)) {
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
  client::send_pointer_device_event(std::move(ev), alt, ctrl, shift, command, **s);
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
  const client::InputSession s(id);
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

namespace {

// One compose state for the process: the session window in front is the one
// typing, as with a desktop's input method.
keyboard::Composer::Step compose_key(std::uint32_t keysym, std::string& text) {
  static std::mutex mu;
  static keyboard::Composer composer;
  std::lock_guard lk(mu);
  return composer.feed(keysym, text);
}

}  // namespace

void session_handle_ui_raw_key_event(const client::SessionID& id, const std::string& name, std::int32_t platform_code,
                                     std::int32_t position_code, std::int32_t lock_modes, bool down_or_up) {
  const client::InputSession s(id);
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
  // The name is what the key typed (the UI's key value is the platform
  // code): translate mode sends that text, a dead key nothing.
  if (keyboard::is_dead_keysym(ev.platform_code))
    ev.text = keyboard::KeyText{std::nullopt, {}, true};
  else if (!name.empty())
    ev.text = keyboard::KeyText{name, utf16_of(name), false};
  // The window's key events are not composed: translate mode applies the
  // local dead keys and compose sequences itself, as the grab does.
  if (down_or_up && mode == "translate") {
    std::string composed;
    switch (compose_key(ev.platform_code, composed)) {
      case keyboard::Composer::Step::Pending: ev.text = keyboard::KeyText{std::nullopt, {}, true}; break;
      case keyboard::Composer::Step::Composed: ev.text = keyboard::KeyText{composed, utf16_of(composed), false}; break;
      case keyboard::Composer::Step::Cancelled:  // the key types what it types alone
      case keyboard::Composer::Step::Plain: break;
    }
  }
  ev.kind = down_or_up ? keyboard::LocalKeyEvent::Kind::Press : keyboard::LocalKeyEvent::Kind::Release;
  ev.time_ms = now_ms();
  client::session_keys::process_key_event(id, mode, ev, lock_modes, *s);
}

void session_input_key(const client::SessionID& id, const std::string& name, bool down, bool press, bool alt, bool ctrl,
                       bool shift, bool command) {
  const client::InputSession s(id);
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
  const client::InputSession s(id);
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

#include "server/connection/input_activity.h"

#include <optional>

#include "message.pb.h"

namespace server::connection {

std::atomic<std::int64_t>& LAST_CLICK_TIME_MS() {
  static std::atomic<std::int64_t> v{0};
  return v;
}

std::atomic<std::int64_t>& LAST_MOUSE_MOVE_TIME_MS() {
  static std::atomic<std::int64_t> v{0};
  return v;
}

namespace {

// X11 key codes and ControlKey values that are modifiers: their events never
// get the press flag, so a modifier is not pressed and released at once.
bool is_modifier_keycode(std::uint32_t code) {
  switch (code) {
    case 37: case 105: case 50: case 62: case 64: case 108: case 133: case 134: return true;
    default: return false;
  }
}
bool is_modifier_control_key(int k) {
  switch (k) {
    case jqb::Alt: case jqb::Control: case jqb::Meta: case jqb::Shift: case jqb::RWin: case jqb::RShift:
    case jqb::RControl: case jqb::RAlt: return true;
    default: return false;
  }
}

}  // namespace

bool key_event_press_flag(const jqb::KeyEvent& ev) {
  if (!ev.down() && !ev.press()) return false;
  std::optional<std::uint32_t> code;
  if (ev.mode() == jqb::Map) {
    code = ev.union_case() == jqb::KeyEvent::kChr ? ev.chr() : 0;
  } else if (ev.mode() == jqb::Translate && ev.union_case() == jqb::KeyEvent::kChr) {
    code = ev.chr() & 0xFFFF;
  }
  if (code && is_modifier_keycode(*code)) return false;
  switch (ev.union_case()) {
    case jqb::KeyEvent::kControlKey: return !is_modifier_control_key(ev.control_key());
    case jqb::KeyEvent::kUnicode:
    case jqb::KeyEvent::kSeq: return false;
    default: return true;
  }
}

}  // namespace server::connection

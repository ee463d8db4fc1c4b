#include "enigo/x11/key_controller.h"

#include "enigo/x11/lost_server.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>

namespace enigo::x11 {
namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }
constexpr uint8_t kLeftShift = 50;

}  // namespace

unsigned long keysym_for_char(char32_t ch) {
  uint32_t c = ch;
  // Latin-1 keysyms equal their code points; everything else is 0x01000000 + code point.
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000UL | c;
}

std::unique_ptr<KeyController> KeyController::open() {
  Display* d = open_surviving_display();
  if (!d) return nullptr;
  int ev = 0, err = 0, major = 0, minor = 0;
  int xkb_op = 0, xkb_ev = 0, xkb_err = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
  const bool xtest = [&] {
    auto lists = lock_extension_lists();
    return XTestQueryExtension(d, &ev, &err, &major, &minor) != 0;
  }();
  if (!xtest || !XkbQueryExtension(d, &xkb_op, &xkb_ev, &xkb_err, &xkb_major, &xkb_minor)) {
    close_surviving_display(d);
    return nullptr;
  }
  // A client of the keyboard extension hears of mapping changes only
  // through its events (no core MappingNotify): a new layout, a changed map.
  const unsigned int changes = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
  XkbSelectEvents(d, XkbUseCoreKbd, changes, changes);
  XModifierKeymap* mods = XGetModifierMapping(d);
  if (!mods) {
    close_surviving_display(d);
    return nullptr;
  }
  XFreeModifiermap(mods);
  std::unique_ptr<KeyController> c(new KeyController(d));
  if (!c->load_mapping()) return nullptr;
  return c;
}

KeyController::KeyController(void* display) : display_(display) {}

KeyController::~KeyController() {
  clear_remapped();
  close_surviving_display(dpy(display_));
}

bool KeyController::load_mapping() {
  XDisplayKeycodes(dpy(display_), &min_keycode_, &max_keycode_);
  int count = max_keycode_ - min_keycode_ + 1;
  KeySym* syms = XGetKeyboardMapping(dpy(display_), KeyCode(min_keycode_), count, &per_code_);
  if (!syms || per_code_ <= 0) return false;
  map_.assign(syms, syms + size_t(count) * size_t(per_code_));
  XFree(syms);
  return true;
}

bool KeyController::find(unsigned long keysym, Place& out) const {
  int count = max_keycode_ - min_keycode_ + 1;
  // Only the two levels of the first group: plain and shifted.
  for (int level = 0; level < std::min(per_code_, 2); ++level) {
    for (int i = 0; i < count; ++i) {
      if (map_[size_t(i) * per_code_ + level] == keysym) {
        out = {uint8_t(min_keycode_ + i), level == 1};
        return true;
      }
    }
  }
  return false;
}

bool KeyController::bind_spare(unsigned long keysym, Place& out) {
  int count = max_keycode_ - min_keycode_ + 1;
  int spare = -1;
  for (int i = count - 1; i >= 0; --i) {
    bool empty = true;
    for (int l = 0; l < per_code_; ++l) empty = empty && map_[size_t(i) * per_code_ + l] == NoSymbol;
    if (empty) {
      spare = i;
      break;
    }
  }
  if (spare < 0) {
    // Every spare keycode is bound: reuse the oldest binding.
    if (bind_order_.empty()) return false;
    uint8_t code = bind_order_.front();
    bind_order_.erase(bind_order_.begin());
    for (auto it = remapped_.begin(); it != remapped_.end(); ++it)
      if (it->second == code) {
        remapped_.erase(it);
        break;
      }
    spare = code - min_keycode_;
  }
  // The same keysym on both levels, so that Shift does not change it.
  KeySym syms[2] = {keysym, keysym};
  XChangeKeyboardMapping(dpy(display_), min_keycode_ + spare, 2, syms, 1);
  XSync(dpy(display_), False);
  for (int l = 0; l < per_code_; ++l) map_[size_t(spare) * per_code_ + l] = l < 2 ? keysym : NoSymbol;
  uint8_t code = uint8_t(min_keycode_ + spare);
  remapped_[keysym] = code;
  bind_order_.push_back(code);
  out = {code, false};
  return true;
}

bool KeyController::shift_held() {
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(dpy(display_), DefaultRootWindow(dpy(display_)), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return mask & ShiftMask;
}

bool KeyController::key_event(uint8_t keycode, bool press) {
  auto lists = lock_extension_lists();
  if (!XTestFakeKeyEvent(dpy(display_), keycode, press ? True : False, CurrentTime)) return false;
  XSync(dpy(display_), False);
  return true;
}

void KeyController::follow_mapping_changes() {
  // The server tells of every keyboard mapping change (a new layout, or a
  // spare keycode bound here); nothing else comes on this connection. Keys found in a stale mapping would type what the old
  // layout had there.
  Display* d = dpy(display_);
  bool changed = false;
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    changed = true;
  }
  if (changed) (void)load_mapping();  // a failed reload keeps the old mapping
}

bool KeyController::char_event(char32_t ch, bool press) {
  follow_mapping_changes();
  unsigned long keysym = keysym_for_char(ch);
  Place p;
  if (auto it = remapped_.find(keysym); it != remapped_.end()) {
    p = {it->second, false};
  } else if (!find(keysym, p) && !bind_spare(keysym, p)) {
    return false;
  }
  if (!press) return key_event(p.keycode, false);
  bool add_shift = p.shifted && !shift_held();
  if (add_shift && !key_event(kLeftShift, true)) return false;
  bool ok = key_event(p.keycode, true);
  if (add_shift) key_event(kLeftShift, false);
  return ok;
}

bool KeyController::char_click(char32_t ch) { return char_event(ch, true) && char_event(ch, false); }

void KeyController::clear_remapped() {
  if (remapped_.empty()) return;
  for (auto& [sym, code] : remapped_) {
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(dpy(display_), code, 1, &none, 1);
    for (int l = 0; l < per_code_; ++l) map_[size_t(code - min_keycode_) * per_code_ + l] = NoSymbol;
  }
  XSync(dpy(display_), False);
  remapped_.clear();
  bind_order_.clear();
}

}  // namespace enigo::x11

// The X11 keyboard controller: presses keys by X keycode through XTEST on a
// display connection of its own, and types characters by finding the key that
// carries the character's keysym, or by binding the keysym to a spare keycode
// for as long as it is needed. Every step reports failure so that the
// simulator can fall back to libxdo.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace enigo::x11 {

class KeyController {
 public:
  // Needs the default display, XTEST, XKB, the keyboard and modifier
  // mappings; nothing when any is missing.
  static std::unique_ptr<KeyController> open();
  ~KeyController();
  KeyController(const KeyController&) = delete;
  KeyController& operator=(const KeyController&) = delete;

  // One XTEST key event for the keycode, then a synchronisation.
  bool key_event(uint8_t keycode, bool press);
  // Puts the character's key down or up (with Shift when the character sits
  // on the shifted level of its key and Shift is not held).
  bool char_event(char32_t ch, bool press);
  // Types the character: press and release.
  bool char_click(char32_t ch);
  // Unbinds every spare keycode bound to a keysym by `char_event`.
  void clear_remapped();
  size_t remapped_count() const { return remapped_.size(); }

 private:
  struct Place {
    uint8_t keycode = 0;
    bool shifted = false;
  };
  explicit KeyController(void* display);
  bool load_mapping();
  // Reloads the mapping when the server reported a change since the last look.
  void follow_mapping_changes();
  bool find(unsigned long keysym, Place& out) const;
  bool bind_spare(unsigned long keysym, Place& out);
  bool shift_held();

  void* display_;  // Display*
  int min_keycode_ = 8;
  int max_keycode_ = 255;
  int per_code_ = 0;
  std::vector<unsigned long> map_;          // keysyms, per_code_ per keycode
  std::map<unsigned long, uint8_t> remapped_;  // keysym -> spare keycode bound to it
  std::vector<uint8_t> bind_order_;         // spare keycodes, oldest binding first
};

// The keysym X uses for a Unicode character.
unsigned long keysym_for_char(char32_t ch);

}  // namespace enigo::x11

// The input simulator. In X11 mode it drives the X server itself (libxdo for
// key sequences, text, the pointer and the modifier state; the keyboard
// controller over XTEST for keys by keycode); in back-end mode it forwards
// every operation to the installed keyboard and mouse back-ends. The
// simulator has no lock of its own: its holder's mutex serialises all use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "enigo/keys.h"
#include "vexo_common/result.h"

namespace enigo {

namespace x11 {
class KeyController;
}
struct xdo_handle;

using vexo_common::Status;

// An installable keyboard back-end. Back-ends are owned by the simulator,
// may move between threads, and are destroyed when replaced; a caller that
// needs the concrete type casts down with dynamic_cast.
class KeyboardBackend {
 public:
  virtual ~KeyboardBackend() = default;
  virtual void key_sequence(std::string_view text) = 0;
  virtual Status key_down(const TavrelKey& key) = 0;
  virtual void key_up(const TavrelKey& key) = 0;
  virtual void key_click(const TavrelKey& key) = 0;
  virtual bool key_state(const TavrelKey& key) = 0;
};

class MouseBackend {
 public:
  virtual ~MouseBackend() = default;
  virtual void move_to(int32_t x, int32_t y) = 0;
  virtual void move_relative(int32_t dx, int32_t dy) = 0;
  virtual Status button_down(TavrelMouseButton b) = 0;
  virtual void button_up(TavrelMouseButton b) = 0;
  virtual void button_click(TavrelMouseButton b) = 0;
  virtual void scroll_x(int32_t length) = 0;
  virtual void scroll_y(int32_t length) = 0;
};

class Tavrel {
 public:
  // `display_server` is the session's display server ("x11", "wayland", ...):
  // back-end mode exactly for "wayland".
  explicit Tavrel(std::string_view display_server);
  ~Tavrel();
  Tavrel(const Tavrel&) = delete;
  Tavrel& operator=(const Tavrel&) = delete;

  // Keyboard.
  void key_sequence(std::string_view text);
  Status key_down(const TavrelKey& key);
  void key_up(const TavrelKey& key);
  void key_click(const TavrelKey& key);
  bool key_state(const TavrelKey& key);

  // Pointer.
  void move_to(int32_t x, int32_t y);
  // A move that goes out with the next flush (or the next operation of
  // another kind, which flushes first), so that a run of moves costs the X
  // server one write. In back-end mode the same as move_to.
  void move_to_deferred(int32_t x, int32_t y);
  // Sends the deferred moves.
  void flush_moves();
  void move_relative(int32_t dx, int32_t dy);
  Status button_down(TavrelMouseButton b);
  void button_up(TavrelMouseButton b);
  void button_click(TavrelMouseButton b);
  void scroll_x(int32_t length);
  void scroll_y(int32_t length);

  // Back-ends: the previous one is destroyed before the new one is stored.
  // Only back-end mode uses them.
  void set_custom_keyboard(std::unique_ptr<KeyboardBackend> kb);
  void set_custom_mouse(std::unique_ptr<MouseBackend> m);
  KeyboardBackend* custom_keyboard() const { return custom_keyboard_.get(); }
  MouseBackend* custom_mouse() const { return custom_mouse_.get(); }

  // Unbinds the keycodes the keyboard controller bound for characters.
  void clear_remapped_keycodes();
  bool has_key_controller() const { return key_controller_ != nullptr; }
  bool has_xdo() const { return xdo_ != nullptr; }

  // The mode; the code installing back-ends sets it to false.
  bool x11_mode = true;
  // Pause libxdo makes between the keystrokes of a sequence or text (µs).
  static constexpr unsigned kDelayUs = 12000;
  // Where the keyboard LEDs are read in back-end mode without a keyboard
  // back-end (a test points it elsewhere).
  std::filesystem::path led_dir = "/sys/class/leds";

 private:
  bool try_key_controller(const TavrelKey& key, bool press, bool release);
  bool led_lock_state(const TavrelKey& key) const;
  void scroll(int32_t length, TavrelMouseButton negative, TavrelMouseButton positive);

  xdo_handle* xdo_ = nullptr;
  // Moves written into libxdo's display connection and not yet flushed.
  bool moves_pending_ = false;
  std::unique_ptr<x11::KeyController> key_controller_;
  std::unique_ptr<KeyboardBackend> custom_keyboard_;
  std::unique_ptr<MouseBackend> custom_mouse_;
};

// Logs the pointer's button count on the default display (side buttons 8
// and 9 need at least 9); only reports.
void check_pointer_buttons();

// Makes X protocol errors of this process's display connections (a button
// the pointer lacks, a keycode out of range) logged instead of ending the
// process. Installed by the first simulator built in X11 mode.
void install_x_error_logger();

}  // namespace enigo

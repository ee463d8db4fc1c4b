#include "enigo/tavrel.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "enigo/x11/key_controller.h"
#include "enigo/x11/xdo_pointer.h"
#include "enigo/xdo.h"
#include "vexo_common/log.h"

namespace enigo {
namespace {

constexpr const char* kXdoTarget = "tavrel::linux::xdo";
constexpr const char* kNixTarget = "tavrel::linux::nix_impl";

}  // namespace

Tavrel::Tavrel(std::string_view display_server) : x11_mode(display_server != "wayland") {
  if (x11_mode) {
    install_x_error_logger();
    key_controller_ = x11::KeyController::open();
    if (!key_controller_) {
      std::fputs("kbd context error\n", stdout);
      std::fflush(stdout);
    }
  }
  xdo_ = x11::new_surviving_xdo();
  if (!xdo_) {
    NV_WARN(kXdoTarget, "Failed to create xdo context, xdo functions will be disabled");
  } else {
    NV_INFO(kXdoTarget, "xdo context created successfully");
    check_pointer_buttons();
  }
}

// The libxdo context and the controller live as long as the simulator; the
// process-wide simulators are never destroyed.
Tavrel::~Tavrel() {
  key_controller_.reset();
  x11::free_surviving_xdo(xdo_);
}

bool Tavrel::try_key_controller(const TavrelKey& key, bool press, bool release) {
  if (!key_controller_) return false;
  if (key.id == TavrelKeyId::Layout) {
    if (press && !key_controller_->char_event(key.ch, true)) return false;
    if (release && !key_controller_->char_event(key.ch, false)) return false;
    return true;
  }
  auto code = controller_key(key);
  if (!code) return false;
  if (press && !key_controller_->key_event(*code, true)) return false;
  if (release && !key_controller_->key_event(*code, false)) return false;
  return true;
}

void Tavrel::key_sequence(std::string_view text) {
  // Keys go through other connections as well: the moves before them go first.
  flush_moves();
  if (!x11_mode) {
    if (custom_keyboard_) return custom_keyboard_->key_sequence(text);
    NV_WARN(kNixTarget, "Tavrel::key_sequence: no custom_keyboard set for Wayland!");
    return;
  }
  if (!xdo_ || !xdo_library().xdo_enter_text_window) return;
  if (text.find('\0') != std::string_view::npos) return;
  std::string s(text);
  xdo_library().xdo_enter_text_window(xdo_, 0, s.c_str(), kDelayUs);
}

Status Tavrel::key_down(const TavrelKey& key) {
  flush_moves();
  if (!x11_mode) {
    if (custom_keyboard_) return custom_keyboard_->key_down(key);
    NV_WARN(kNixTarget, "Tavrel::key_down: no custom_keyboard set for Wayland!");
    return {};
  }
  if (try_key_controller(key, true, false)) return {};
  if (xdo_ && xdo_library().xdo_send_keysequence_window_down) {
    auto name = keysequence_name(key);
    xdo_library().xdo_send_keysequence_window_down(xdo_, 0, name.c_str(), kDelayUs);
  }
  return {};
}

void Tavrel::key_up(const TavrelKey& key) {
  flush_moves();
  if (!x11_mode) {
    if (custom_keyboard_) return custom_keyboard_->key_up(key);
    NV_WARN(kNixTarget, "Tavrel::key_up: no custom_keyboard set for Wayland!");
    return;
  }
  if (try_key_controller(key, false, true)) return;
  if (xdo_ && xdo_library().xdo_send_keysequence_window_up) {
    auto name = keysequence_name(key);
    xdo_library().xdo_send_keysequence_window_up(xdo_, 0, name.c_str(), kDelayUs);
  }
}

void Tavrel::key_click(const TavrelKey& key) {
  flush_moves();
  if (!x11_mode) {
    if (custom_keyboard_) return custom_keyboard_->key_click(key);
    NV_WARN(kNixTarget, "Tavrel::key_click: no custom_keyboard set for Wayland!");
    return;
  }
  if (key_controller_) {
    if (key.id == TavrelKeyId::Layout) {
      if (key_controller_->char_click(key.ch)) return;
    } else if (auto code = controller_key(key)) {
      if (key_controller_->key_event(*code, true) && key_controller_->key_event(*code, false)) return;
    }
  }
  (void)key_down(key);
  key_up(key);
}

bool Tavrel::key_state(const TavrelKey& key) {
  flush_moves();
  if (!x11_mode) {
    if (custom_keyboard_) return custom_keyboard_->key_state(key);
    return led_lock_state(key);
  }
  if (!xdo_) return false;
  unsigned bit = x11_state_bit(key);
  if (!bit) return false;
  unsigned mask = xdo_library().xdo_get_input_state ? xdo_library().xdo_get_input_state(xdo_) : 0;
  return mask & bit;
}

bool Tavrel::led_lock_state(const TavrelKey& key) const {
  const char* file = nullptr;
  if (key.id == TavrelKeyId::CapsLock) file = "input1::capslock/brightness";
  else if (key.id == TavrelKeyId::NumLock) file = "input1::numlock/brightness";
  if (!file) return false;
  std::ifstream in(led_dir / file);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  // A signed decimal with an optional sign and nothing else.
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size() || s.size() > 11) return false;
  for (size_t j = i; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9') return false;
  return std::strtol(s.c_str(), nullptr, 10) == 1;
}

void Tavrel::move_to_deferred(int32_t x, int32_t y) {
  if (!x11_mode || !x11::warp_pointer_unflushed(xdo_, x, y)) return move_to(x, y);
  moves_pending_ = true;
}

void Tavrel::flush_moves() {
  if (!moves_pending_) return;
  moves_pending_ = false;
  x11::flush_xdo_display(xdo_);
}

void Tavrel::move_to(int32_t x, int32_t y) {
  flush_moves();
  if (!x11_mode) {
    if (custom_mouse_) custom_mouse_->move_to(x, y);
    return;
  }
  if (xdo_ && xdo_library().xdo_move_mouse) xdo_library().xdo_move_mouse(xdo_, x, y, 0);
}

void Tavrel::move_relative(int32_t dx, int32_t dy) {
  flush_moves();
  if (!x11_mode) {
    if (custom_mouse_) custom_mouse_->move_relative(dx, dy);
    return;
  }
  if (xdo_ && xdo_library().xdo_move_mouse_relative) xdo_library().xdo_move_mouse_relative(xdo_, dx, dy);
}

Status Tavrel::button_down(TavrelMouseButton b) {
  flush_moves();
  if (!x11_mode) {
    if (custom_mouse_) return custom_mouse_->button_down(b);
    return {};
  }
  if (xdo_ && xdo_library().xdo_mouse_down) xdo_library().xdo_mouse_down(xdo_, 0, x_button_number(b));
  return {};
}

void Tavrel::button_up(TavrelMouseButton b) {
  flush_moves();
  if (!x11_mode) {
    if (custom_mouse_) custom_mouse_->button_up(b);
    return;
  }
  if (xdo_ && xdo_library().xdo_mouse_up) xdo_library().xdo_mouse_up(xdo_, 0, x_button_number(b));
}

void Tavrel::button_click(TavrelMouseButton b) {
  flush_moves();
  if (!x11_mode) {
    if (custom_mouse_) custom_mouse_->button_click(b);
    return;
  }
  if (xdo_ && xdo_library().xdo_click_window) xdo_library().xdo_click_window(xdo_, 0, x_button_number(b));
}

void Tavrel::scroll(int32_t length, TavrelMouseButton negative, TavrelMouseButton positive) {
  if (!xdo_ || !xdo_library().xdo_click_window) return;
  // The most negative value has no positive counterpart: it clicks nothing.
  if (length == 0 || length == INT32_MIN) return;
  auto b = length < 0 ? negative : positive;
  int32_t n = length < 0 ? -length : length;
  for (int32_t i = 0; i < n; ++i) xdo_library().xdo_click_window(xdo_, 0, x_button_number(b));
}

void Tavrel::scroll_x(int32_t length) {
  flush_moves();
  if (!x11_mode) {
    if (custom_mouse_) custom_mouse_->scroll_x(length);
    return;
  }
  scroll(length, TavrelMouseButton::ScrollLeft, TavrelMouseButton::ScrollRight);
}

void Tavrel::scroll_y(int32_t length) {
  flush_moves();
  if (!x11_mode) {
    if (custom_mouse_) custom_mouse_->scroll_y(length);
    return;
  }
  scroll(length, TavrelMouseButton::ScrollUp, TavrelMouseButton::ScrollDown);
}

void Tavrel::set_custom_keyboard(std::unique_ptr<KeyboardBackend> kb) {
  custom_keyboard_.reset();
  custom_keyboard_ = std::move(kb);
}

void Tavrel::set_custom_mouse(std::unique_ptr<MouseBackend> m) {
  custom_mouse_.reset();
  custom_mouse_ = std::move(m);
}

void Tavrel::clear_remapped_keycodes() {
  if (key_controller_) key_controller_->clear_remapped();
}

}  // namespace enigo

// Input for a Wayland desktop through the RemoteDesktop portal: keyboard and
// pointer back-ends of the input simulator that replay every operation as a
// portal call inside the portal session the screen cast opened. Each call
// waits for its reply (at most 1 s) before the operation goes on.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "enigo/tavrel.h"
#include "scrap/wayland/portal.h"
#include "vexo_common/thread.h"

namespace server::wayland {

// Puts a text on the clipboard; false when it could not.
using ClipboardWriter = std::function<bool(const std::string& text)>;

class RdpInputKeyboard : public enigo::KeyboardBackend {
 public:
  RdpInputKeyboard(std::shared_ptr<scrap::wayland::portal::PortalSession> session, ClipboardWriter clipboard);
  void key_sequence(std::string_view text) override;
  vexo_common::Status key_down(const enigo::TavrelKey& key) override;
  void key_up(const enigo::TavrelKey& key) override;
  void key_click(const enigo::TavrelKey& key) override;
  bool key_state(const enigo::TavrelKey& key) override;

 private:
  vexo_common::Status send_keysym(int32_t keysym, uint32_t state);
  vexo_common::Status send_keycode(int32_t keycode, uint32_t state);
  vexo_common::Status handle_key(bool down, const enigo::TavrelKey& key);
  void input_text_via_clipboard(const std::string& text);
  void set_modifier_flag(const enigo::TavrelKey& key, bool value);

  // left/right Shift, left/right Control, left/right Alt, Meta, right Windows
  std::array<bool, 8> modifiers_{};
  std::shared_ptr<scrap::wayland::portal::PortalSession> session_;
  ClipboardWriter clipboard_;
};

class RdpInputMouse : public enigo::MouseBackend {
 public:
  RdpInputMouse(std::shared_ptr<scrap::wayland::portal::PortalSession> session, uint32_t stream_id, double offset_x,
                double offset_y, std::optional<double> scale);
  void move_to(int32_t x, int32_t y) override;
  void move_relative(int32_t dx, int32_t dy) override;
  vexo_common::Status button_down(enigo::TavrelMouseButton b) override;
  void button_up(enigo::TavrelMouseButton b) override;
  void button_click(enigo::TavrelMouseButton b) override;
  void scroll_x(int32_t length) override;
  void scroll_y(int32_t length) override;

 private:
  void send_pointer_button(uint32_t state, enigo::TavrelMouseButton b);
  std::optional<double> scale_;
  std::shared_ptr<scrap::wayland::portal::PortalSession> session_;
  uint32_t stream_id_;
  double offset_x_, offset_y_;
};

// Switches the simulator to its back-ends and installs the portal ones from
// the open portal session: the keyboard always, the mouse when the session
// has a stream. Without a session nothing is installed. The caller holds the
// simulator's lock.
void install_rdp_input(enigo::Tavrel& sim, ClipboardWriter clipboard);

// For a session starting on a Wayland desktop served from the UI process:
// on a thread of its own (the portal may wait for the owner's answer to its
// dialog), opens the RemoteDesktop portal session when none is open yet and
// installs the portal back-ends into the host's input simulator. Pastes of
// text the portal cannot type go through the clipboard. One request at a
// time: a start while one runs does nothing, as it serves every session.
// The thread is joined by the next start once it has ended, and when this
// goes (a request waiting for the owner's answer holds that up).
class PortalInput {
 public:
  void start();
  bool running() const { return running_.load(); }

 private:
  std::mutex mu_;
  std::atomic<bool> running_{false};
  vexo_common::Thread thread_;
};

// XDG_CURRENT_DESKTOP is "KDE", or lists "niri" (any case): these scale the
// pointer by the desktop size over the stream's.
bool is_kde_or_niri(const char* current_desktop);

}  // namespace server::wayland

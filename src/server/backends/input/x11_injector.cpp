// Input on an X11 desktop: the simulator, and key codes as raw XTEST keys.
#include "enigo/tavrel.h"
#include "server/backends/input/input_injector.h"
#include "server/backends/input/input_steps.h"
#include "server/backends/host_input.h"
#include "vexo_common/log.h"

namespace server::input {

namespace {

namespace is = input;
using enigo::Tavrel;
using enigo::TavrelKey;
using enigo::TavrelKeyId;

class X11Injector final : public SimulatorInjector {
 public:
  void start_host_server() const override {}
  vexo_common::Status open_host_server_devices() const override { return {}; }
  void start_wayland_remote_session(wayland::PortalInput&) const override {}
  void before_key_event(const jqb::KeyEvent&, int) const override {}

  void raw_key(std::uint32_t code, bool down) const override {
    is::record_pressed_key(is::PressedKey::raw(code), down);
    if (code > 0xFFFF) code = 0;
    if (auto st = is::send_raw_x11_key(std::uint16_t(code), down); !st)
      NV_ERROR(is::LOG_TARGET, "Could not send X11 key code {} ({}): {}", code, down ? "down" : "up", st.error());
  }

  void release_shift(Tavrel&, TavrelKeyId, std::uint16_t code) const override {
    if (auto st = is::send_raw_x11_key(code, false); !st)
      NV_ERROR(is::LOG_TARGET, "Could not send key release of X11 key code {}: {}", code, st.error());
  }

  // The X server applies a lock key before it answers the next request.
  void wait_lock_key_state(Tavrel&, bool, TavrelKeyId) const override {}
  bool restores_lock_keys() const override { return true; }
  bool notes_pasted_text() const override { return false; }

  void translate_text(Tavrel& sim, const std::string& text, TextPieces& pieces) const override {
    is::release_shift_for_text(sim, *this);
    pieces.type(text, [](Tavrel& s, const std::string& piece) {
      for (char32_t c : is::decode_utf8(piece)) s.key_click(TavrelKey::layout(c));
    });
  }
};

}  // namespace

const InputInjector& x11_injector() {
  static const X11Injector v{};
  return v;
}

}  // namespace server::input

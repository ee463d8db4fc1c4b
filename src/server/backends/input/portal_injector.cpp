// Input on a Wayland desktop from the UI process: the simulator's backends
// send it through the RemoteDesktop portal of the screen-cast session.
#include "enigo/tavrel.h"
#include "server/backends/input/input_injector.h"
#include "server/backends/input/input_steps.h"
#include "server/backends/host_input.h"
#include "server/backends/wayland/rdp_input.h"

namespace server::input {

namespace {

namespace is = input;
using enigo::Tavrel;
using enigo::TavrelKeyId;

class PortalInjector final : public SimulatorInjector {
 public:
  void start_host_server() const override {}
  vexo_common::Status open_host_server_devices() const override { return {}; }
  void start_wayland_remote_session(wayland::PortalInput& portal) const override { portal.start(); }
  void before_key_event(const jqb::KeyEvent&, int) const override {}
  void raw_key(std::uint32_t code, bool down) const override { is::send_simulated_raw_key(code, down); }
  void release_shift(Tavrel& sim, TavrelKeyId key, std::uint16_t) const override { sim.key_up(key); }

  // The key state is not read back through the portal: a fixed pause lets
  // the compositor apply the lock key first.
  void wait_lock_key_state(Tavrel&, bool, TavrelKeyId) const override {
    is::input_clock().sleep_for(std::chrono::milliseconds(50));
  }
  bool restores_lock_keys() const override { return true; }
  bool notes_pasted_text() const override { return true; }

  void translate_text(Tavrel& sim, const std::string& text, TextPieces& pieces) const override {
    is::release_shift_for_text(sim, *this);
    type_text(sim, text, pieces);
  }
};

}  // namespace

const InputInjector& portal_injector() {
  static const PortalInjector v{};
  return v;
}

}  // namespace server::input

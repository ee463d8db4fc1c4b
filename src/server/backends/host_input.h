// The process-wide records of input injection that the injectors, the
// capture code and the input service share: the host's simulator, the raw X11
// key path, the input clock, the pointer's display map and the last moves.
// They live here, at the bottom of the backends, below both the injectors
// (input/) and the uinput devices they drive (uinput/), so that the uinput
// side, which moves the simulator's devices and reads the pointer map, never
// reaches up into the injectors, and the backends never call up into the
// input service. They keep the injectors' namespace, `server::input`, as
// every user names them so.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "enigo/tavrel.h"
#include "vexo_common/clock.h"
#include "vexo_common/locked.h"
#include "vexo_common/result.h"

namespace server::input {

inline constexpr const char* LOG_TARGET = "libnorvalis::server::input_service";

// ---- the simulator -------------------------------------------------------------

struct HostTavrel {
  std::mutex lock;
  std::unique_ptr<enigo::Tavrel> sim;
};
// The host's simulator, made on first use for the session's display server.
HostTavrel& HOST_TAVREL();
// The simulator if it was made already, else null (the crash handler must
// not make one).
HostTavrel* host_tavrel_if_made();
// Replaces the simulator (tests install one with recording back-ends).
void set_host_tavrel(std::unique_ptr<enigo::Tavrel> sim);

// Raw X11 key code events of the X11 path, outside the simulator. The default
// sends them through XTEST on a display connection of its own; a test
// installs a recorder.
using RawKeySender = std::function<vexo_common::Status(std::uint16_t x11_keycode, bool down)>;
vexo_common::HookSlot<RawKeySender>& RAW_KEY_SENDER();
vexo_common::Status send_raw_x11_key(std::uint16_t x11_keycode, bool down);

// The clock of the press times and the stuck-key release (tests use a manual
// one). Set before any key is recorded.
void set_input_clock(std::shared_ptr<vexo_common::Clock> clock);
vexo_common::Clock& input_clock();

// ---- keys held for peers -------------------------------------------------------

struct PressedKey {
  enum class Kind : std::uint8_t { Simulated, RawCode };
  Kind kind = Kind::Simulated;
  std::uint64_t value = 0;  // Simulated: ControlKey number, or code point + 9999; RawCode: X11 key code
  static PressedKey simulated(std::uint64_t v) { return {Kind::Simulated, v}; }
  static PressedKey raw(std::uint64_t code) { return {Kind::RawCode, code}; }
  friend bool operator==(const PressedKey&, const PressedKey&) = default;
};
struct PressedKeyHash {
  std::size_t operator()(const PressedKey& k) const noexcept {
    return std::hash<std::uint64_t>()(k.value * 2 + (k.kind == PressedKey::Kind::RawCode ? 1 : 0));
  }
};
using KeysDown = std::unordered_map<PressedKey, vexo_common::Instant, PressedKeyHash>;
vexo_common::Locked<KeysDown>& KEYS_DOWN();
// Notes a key held (with the time) or let go for a peer.
void record_pressed_key(PressedKey key, bool down);


// ---- pointer records ------------------------------------------------------------

// The pointer position after the last injected move and who caused it.
struct PeerInputCursor {
  std::uint64_t time_ms = 0;
  std::int32_t conn_id = 0;
  std::int32_t x = 0, y = 0;
};
vexo_common::Locked<PeerInputCursor>& LATEST_PEER_INPUT_CURSOR();

// Clears the time of LATEST_PEER_INPUT_CURSOR, so that the record no longer
// counts as recent peer input (the host itself moved the pointer).
void reset_latest_peer_input_time();

// On a Wayland host server the peers address the displays by one layout and
// the pointer is injected in another: absolute moves are mapped between them
// while the map is active.
struct MappedDisplay {
  std::string name;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};
struct PointerDisplayMap {
  std::vector<MappedDisplay> peer_displays;
  std::vector<MappedDisplay> injection_displays;
};
vexo_common::Locked<PointerDisplayMap>& POINTER_DISPLAY_MAP();
std::atomic<bool>& POINTER_DISPLAY_MAP_ACTIVE();
// The point in the injection layout; unchanged outside every peer display or
// without a counterpart (same name, or same place in lists of one length).
std::pair<std::int32_t, std::int32_t> map_pointer_position(const PointerDisplayMap& map, std::int32_t x,
                                                           std::int32_t y);
std::atomic<std::uint64_t>& INJECTED_MOVE_SEQUENCE();

struct InjectedMove {
  vexo_common::Instant at{};
  std::int32_t x = 0, y = 0;
  std::uint64_t seq = 0;
};
vexo_common::Locked<std::optional<InjectedMove>>& LAST_INJECTED_MOVE();
void clear_last_injected_move();

// ---- input the host makes itself -----------------------------------------------------

// Lets code that is no input path move the host pointer for a while: a mover
// thread takes the positions in order and moves the pointer through the
// simulator (X11, or the installed mouse back-end; nothing without one).
// Destroying the handle applies what is still queued, then ends the thread.
class TemporaryMouseMoveHandle {
 public:
  TemporaryMouseMoveHandle();
  ~TemporaryMouseMoveHandle();
  TemporaryMouseMoveHandle(const TemporaryMouseMoveHandle&) = delete;
  TemporaryMouseMoveHandle& operator=(const TemporaryMouseMoveHandle&) = delete;
  // Queues a move to (x, y); false once the mover thread has ended.
  bool move_to(std::int32_t x, std::int32_t y);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace server::input

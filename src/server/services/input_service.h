// The host's input service: applies the peers' key and mouse events on the
// desktop through the process-wide simulator HOST_TAVREL, notes the keys it
// holds for peers (KEYS_DOWN) and releases those left held, and keeps the
// small process-wide records about the pointer and the cursor that the input
// threads, the cursor services and the capture code share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "enigo/tavrel.h"
#include "server/backends/input/input_injector.h"
#include "server/services/service.h"
#include "vexo_common/clock.h"
#include "vexo_common/locked.h"
#include "vexo_common/result.h"

namespace jqb {
class KeyEvent;
class MouseEvent;
}  // namespace jqb

namespace server::input_service {

inline constexpr const char* LOG_TARGET = "libnorvalis::server::input_service";

// ---- the simulator -------------------------------------------------------------

struct HostTavrel {
  std::mutex lock;
  std::unique_ptr<enigo::Tavrel> sim;
};
// The host's simulator, made on first use for the session's display server.
HostTavrel& HOST_TAVREL();
// Replaces the simulator (tests install one with recording back-ends).
void set_host_tavrel(std::unique_ptr<enigo::Tavrel> sim);

// Which way key events reach the desktop (server/input/input_injector.h).
using input::InputPath;
using input::INPUT_PATH_OVERRIDE;

// Raw X11 key code events of the X11 path, outside the simulator. The default
// sends them through XTEST on a display connection of its own; a test
// installs a recorder.
using RawKeySender = std::function<vexo_common::Status(std::uint16_t x11_keycode, bool down)>;
vexo_common::HookSlot<RawKeySender>& RAW_KEY_SENDER();
vexo_common::Status send_raw_x11_key(std::uint16_t x11_keycode, bool down);

// Writes a text to the desktop clipboard for a paste (false when it could
// not). No clipboard back-end is built in; without a hook the paste fails.
vexo_common::HookSlot<std::function<bool(const std::string&)>>& CLIPBOARD_TEXT_WRITER();

// Texts the host pasted through the clipboard on a Wayland desktop in the
// last second (their first 1024 characters), so that the clipboard sync does
// not send such a paste back to the peer as a clipboard change.
struct RecentInputText {
  vexo_common::Instant at{};
  std::string key;
};
vexo_common::Locked<std::vector<RecentInputText>>& RECENT_INPUT_TEXTS();
// Whether a clipboard text is one of those (always false on X11).
bool is_recent_input_text(const std::string& text);

// The simulator key of a peer's ControlKey number, or none (CtrlAltDel,
// LockScreen, the media keys, unknown numbers).
std::optional<enigo::TavrelKey> control_key_to_tavrel(int control_key);

// ---- keys ------------------------------------------------------------------------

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
// Set once when the host server exits; from then on no key or mouse event
// is applied.
std::atomic<bool>& INPUT_EXITING();
// The clock of the press times and the stuck-key release (tests use a manual
// one). Set before any key is recorded.
void set_input_clock(std::shared_ptr<vexo_common::Clock> clock);
vexo_common::Clock& input_clock();

void record_pressed_key(PressedKey key, bool down);
// Keys held this long are released by the watchdog.
inline constexpr std::chrono::milliseconds kKeyDownTimeout{360000};
// Releases the recorded keys held for kKeyDownTimeout or more, or all of
// them with `force`.
void fix_key_down_timeout(bool force);
// Once per process: releases every recorded key and stops all key input.
void fix_key_down_timeout_at_exit();
// Starts the watchdog thread (once): every 10 s, fix_key_down_timeout.
void start_key_down_watchdog();
// Gives back the keycodes the X11 keyboard controller bound for characters.
void clear_remapped_keycodes();
// The crash handler's release of held modifier keys. Never waits for the
// simulator's lock (a crash inside an input step holds it already) and never
// makes a simulator: without one no key was pressed.
void release_modifier_keys();

// Applies one key event of a peer (never fails; steps log what goes wrong).
void handle_key_event(const jqb::KeyEvent& event);
// Locks the screen with Meta+L, on a detached thread.
void lock_screen();

// ---- mouse -----------------------------------------------------------------------

// Wheel clicks of one event beyond this are dropped: a real wheel sends a
// few per event, and every click holds the simulator's lock for all peers.
inline constexpr std::int64_t kMaxWheelClicks = 1000;

struct MouseInput {
  std::int32_t conn_id = 0;
  bool inject = true;
};
// Applies one mouse event of a peer under the simulator's lock: moves,
// buttons with the peer's modifiers held for the click, wheel steps.
void handle_mouse_event(const jqb::MouseEvent& event, std::int32_t conn_id);
// Applies several mouse events of one peer in order, as handle_mouse_event
// does one by one, under one hold of the lock; the pointer moves of the run
// reach the X server in one write.
void handle_mouse_events(std::span<const jqb::MouseEvent> events, std::int32_t conn_id);

// Wall-clock milliseconds of the last key event (click-time queries).
std::atomic<std::uint64_t>& CLICK_TIME();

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

// The lock keys (Caps Lock, Num Lock) toggled to match one peer key event;
// releasing the guard toggles them back, except on the uinput path, which
// keeps the peer's state. Assigning a guard releases the previous one first.
class LockKeyRestoreGuard {
 public:
  LockKeyRestoreGuard() = default;
  LockKeyRestoreGuard(bool caps, bool num) : toggled_(Toggled{caps, num}) {}
  LockKeyRestoreGuard(LockKeyRestoreGuard&& o) noexcept : toggled_(std::exchange(o.toggled_, std::nullopt)) {}
  LockKeyRestoreGuard& operator=(LockKeyRestoreGuard&& o) noexcept;
  ~LockKeyRestoreGuard() { release(); }
  void release();

 private:
  struct Toggled {
    bool caps = false;
    bool num = false;
  };
  std::optional<Toggled> toggled_;
};

// ---- pointer and cursor records ----------------------------------------------------

vexo_common::Locked<std::set<std::int32_t>>& RELATIVE_MOUSE_CONNS();
void set_relative_mouse_mode(std::int32_t conn_id, bool on);

struct PointerPosition {
  std::int32_t x = INT32_MIN, y = INT32_MIN;
  std::optional<vexo_common::Instant> changed_at;
};
vexo_common::Locked<PointerPosition>& POINTER_POSITION();
// Stores the position; a change is told to POINTER_MOVED_HOOK.
void update_pointer_position(std::int32_t x, std::int32_t y);
// Called after each change of POINTER_POSITION ("mouse_pos" wakes on it).
vexo_common::HookSlot<std::function<void()>>& POINTER_MOVED_HOOK();
// A peer's input may have moved the pointer (a warp raises no X input
// event): the local pointer poller samples at once. The descriptor becomes
// readable after each note (-1 when it could not be made); the poller drains it.
int pointer_activity_fd();
void note_pointer_activity();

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

struct CursorDataCache {
  std::unordered_map<std::uint64_t, SharedMessage> entries;
  std::uint64_t total = 0;  // bytes of colors stored
};
vexo_common::Locked<CursorDataCache>& CURSOR_DATA_CACHE();
// Stores a cursor image under its id; an id already stored keeps (and gives)
// the first image. Other messages pass unchanged.
SharedMessage cache_cursor_data(SharedMessage msg);
SharedMessage get_cached_cursor_data(std::uint64_t id);

// One subscriber's view of the cursor images: each image is sent once,
// afterwards only its id.
struct CursorFilter {
  std::unordered_map<std::uint64_t, SharedMessage> sent;  // id -> cursor_id message
};
void send_cursor_message(CursorFilter& filter, const ConnHandle& conn, const SharedMessage& msg);

}  // namespace server::input_service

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
#include "server/backends/host_input.h"
#include "server/backends/input/input_steps.h"
#include "server/backends/input/input_injector.h"
#include "server/services/input_context.h"
#include "server/services/pointer_poll.h"
#include "server/services/service.h"
#include "vexo_common/clock.h"
#include "vexo_common/locked.h"
#include "vexo_common/result.h"
#include "vexo_common/thread.h"

namespace jqb {
class KeyEvent;
class MouseEvent;
}  // namespace jqb

namespace server::input_service {

inline constexpr const char* LOG_TARGET = "libnorvalis::server::input_service";

// ---- the simulator -------------------------------------------------------------

using input::HostTavrel;
using input::HOST_TAVREL;
using input::set_host_tavrel;

// Which way key events reach the desktop (server/input/input_injector.h).
using input::InputPath;
using input::INPUT_PATH_OVERRIDE;

using input::RawKeySender;
using input::RAW_KEY_SENDER;
using input::send_raw_x11_key;

using input::CLIPBOARD_TEXT_WRITER;
using input::RecentInputText;
using input::RECENT_INPUT_TEXTS;
using input::is_recent_input_text;

// The simulator key of a peer's ControlKey number, or none (CtrlAltDel,
// LockScreen, the media keys, unknown numbers).
std::optional<enigo::TavrelKey> control_key_to_tavrel(int control_key);

// ---- keys ------------------------------------------------------------------------

using input::PressedKey;
using input::PressedKeyHash;
using input::KeysDown;
using input::KEYS_DOWN;
// Set once when the host server exits; from then on no key or mouse event
// is applied.
std::atomic<bool>& INPUT_EXITING();
using input::set_input_clock;
using input::input_clock;

using input::record_pressed_key;
// Keys held this long are released by the watchdog.
inline constexpr std::chrono::milliseconds kKeyDownTimeout{360000};

// Releases the recorded keys held for kKeyDownTimeout or more, or all of
// them with `force`.
void fix_key_down_timeout(InputContext& ctx, bool force);
// Once per process: releases every recorded key and stops all key input.
void fix_key_down_timeout_at_exit(InputContext& ctx);
// Starts the context's watchdog thread (once): every 10 s, fix_key_down_timeout.
void start_key_down_watchdog(InputContext& ctx);
// Gives back the keycodes the X11 keyboard controller bound for characters.
void clear_remapped_keycodes();
// The crash handler's release of held modifier keys. Never waits for the
// simulator's lock (a crash inside an input step holds it already) and never
// makes a simulator: without one no key was pressed.
void release_modifier_keys();

// Applies one key event of a peer (never fails; steps log what goes wrong).
// A text is typed a piece at a time, the simulator let go between pieces;
// once `stop` is requested (the peer's session ended) no more of it is typed.
void handle_key_event(const jqb::KeyEvent& event, const vexo_common::StopToken* stop = nullptr);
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
// A peer's input may have moved the pointer (a warp raises no X input event):
// `poller`, when given, is told so and samples at once.
void handle_mouse_events(std::span<const jqb::MouseEvent> events, std::int32_t conn_id,
                         cursor_service::PointerPoll* poller = nullptr);

// Wall-clock milliseconds of the last key event (click-time queries).
std::atomic<std::uint64_t>& CLICK_TIME();

using input::PeerInputCursor;
using input::LATEST_PEER_INPUT_CURSOR;
using input::reset_latest_peer_input_time;

// ---- input the host makes itself -----------------------------------------------------

using input::TemporaryMouseMoveHandle;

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
// Stores the position; whether it changed.
bool update_pointer_position(std::int32_t x, std::int32_t y);

using input::MappedDisplay;
using input::PointerDisplayMap;
using input::POINTER_DISPLAY_MAP;
using input::POINTER_DISPLAY_MAP_ACTIVE;
using input::map_pointer_position;
using input::INJECTED_MOVE_SEQUENCE;
using input::InjectedMove;
using input::LAST_INJECTED_MOVE;
using input::clear_last_injected_move;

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

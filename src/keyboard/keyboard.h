// The controlling side's key event pipeline: local key events become the
// peer's `KeyEvent`s by keyboard mode (map, translate, legacy), with the two
// process-wide books of local key state: which modifier keys are held
// (MODIFIER_STATE) and which keys were pressed at the peer (PRESSED_KEYS).
//
// The conversions here need no session: the legacy mode's Ctrl+Alt+Del and
// lock-screen events go to the current session and legacy mode reads the
// current session's platform, both through hooks that the session registry
// installs (client/features/session_keys.h). The local modifier and lock states come
// from the local key-state query, an X11 query of the pointer's modifier mask
// unless a test installs its own.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "enigo/tavrel.h"
#include "keyboard/context_hooks.h"
#include "keyboard/keycodes.h"
#include "message.pb.h"
#include "vexo_common/locked.h"

namespace keyboard {

inline constexpr const char* LOG_TARGET = "libnorvalis::keyboard";

// The keysym of the third-level shift (AltGr).
inline constexpr std::uint32_t kAltGrKeysym = 0xFE03;
// X keysyms of dead keys: they type nothing by themselves.
inline bool is_dead_keysym(std::uint32_t sym) { return sym >= 0xFE50 && sym <= 0xFE93; }

// Lock-mode bits from the UI.
inline constexpr std::int32_t kLockCaps = 2;
inline constexpr std::int32_t kLockNum = 4;

// "legacy" -> Legacy, "translate" -> Translate, anything else -> Map.
jqb::KeyboardMode keyboard_mode_from_text(std::string_view mode);
std::string_view keyboard_mode_name(jqb::KeyboardMode mode);

// ---- local key state ---------------------------------------------------------------

// The key events, the view ids and the hooks the pipeline reads through its
// context are in keyboard/context_hooks.h.

// The controlling side's own input simulator, made on first use for the
// session's display server and kept until the process ends; its mutex
// serialises every query.
struct ClientTavrel {
  std::mutex lock;
  std::unique_ptr<enigo::Tavrel> sim;
};
ClientTavrel& CLIENT_TAVREL();

// The context's key-state seam, else CLIENT_TAVREL: on X11 the Mod1, Lock,
// Control, Mod4, Shift and Mod2 bits of the pointer's modifier mask; the
// right-hand keys answer false. Without a display: false.
bool local_key_state(KeyboardContext& kb, LocalKey key);

// ---- the current session -------------------------------------------------------------

// "Windows" without a current session.
std::string current_session_platform(KeyboardContext& kb);
void send_to_current_session(KeyboardContext& kb, jqb::KeyEvent ev);
// The current view; none without one.
std::optional<ViewId> current_view(KeyboardContext& kb);

// ---- process-wide key books ------------------------------------------------------------

// Pressed flags of the eight modifier keys. A map of few entries kept in one
// flat run, in the order they came: every mouse move reads them all.
class ModifierState {
 public:
  using value_type = std::pair<PhysicalKey, bool>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  ModifierState() = default;
  ModifierState(std::initializer_list<value_type> init) {
    for (const auto& [key, down] : init) (*this)[key] = down;
  }

  // The key's flag, added as false when absent.
  bool& operator[](PhysicalKey key) {
    if (auto it = find(key); it != end()) return it->second;
    return entries_.emplace_back(key, false).second;
  }
  // The key's flag; std::out_of_range when absent.
  bool at(PhysicalKey key) const {
    if (auto it = find(key); it != end()) return it->second;
    throw std::out_of_range("no such modifier key");
  }
  iterator find(PhysicalKey key) {
    return std::find_if(begin(), end(), [key](const value_type& e) { return e.first == key; });
  }
  const_iterator find(PhysicalKey key) const {
    return std::find_if(begin(), end(), [key](const value_type& e) { return e.first == key; });
  }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<value_type> entries_;
};
struct ModifierFlags {
  bool alt = false, ctrl = false, shift = false, command = false;
};
// The modifier keys' flags behind their lock, with which of the four
// modifiers are held kept in step by every change: a mouse move reads that
// without the lock.
class ModifierBook {
 public:
  explicit ModifierBook(ModifierState initial) : state_(std::move(initial)) { refresh(); }

  // Runs `f(state)` under the lock and returns what it returns.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lk(lock_);
    // Refreshed once `f` is done, also when it throws.
    struct Refresh {
      ModifierBook& book;
      ~Refresh() { book.refresh(); }
    } refresh{*this};
    return std::forward<F>(f)(state_);
  }
  // Alt, Control, Shift and Meta, each held when its left or right key is.
  ModifierFlags held() const;

 private:
  void refresh();  // under the lock

  std::mutex lock_;
  ModifierState state_;
  std::atomic<std::uint8_t> held_{0};
};
ModifierBook& MODIFIER_STATE();
// The keys whose press reached the peer and whose release has not, with the
// event of the press.
vexo_common::Locked<std::map<PhysicalKey, LocalKeyEvent>>& PRESSED_KEYS();
// Back to the start state (all modifiers up, no pressed keys).
void reset_key_state();

// True for the repeated press of a modifier key already held.
bool is_held_modifier_press(const LocalKeyEvent& ev);
// Each flag OR the held state of its left and right key.
ModifierFlags modifier_keys_state(bool alt, bool ctrl, bool shift, bool command);

// Control+Alt+Delete for a peer: one CtrlAltDel to "Windows", else a Delete
// click with Alt and Control.
jqb::KeyEvent build_ctrl_alt_del_event(std::string_view platform);

// Converts one local event into the peer's events and updates the key books.
// `platform` is the peer's platform text; `lock_modes` absent reads the
// local lock states.
std::vector<jqb::KeyEvent> map_key_event(KeyboardContext& kb, std::string platform, const LocalKeyEvent& ev,
                                         jqb::KeyboardMode mode, std::optional<std::int32_t> lock_modes);

// Empties PRESSED_KEYS and hands its content out.
std::map<PhysicalKey, LocalKeyEvent> take_pressed_keys();

// ---- the grabbed keyboard ------------------------------------------------------------

// The books of the grabbed keyboard; the road of one grabbed key is in
// keyboard/grabbed_keys.h.

// Relative mouse mode as the UI reports it; switching it off also ends a
// pending exit gesture.
std::atomic<bool>& RELATIVE_MOUSE_MODE_ON();
// The Control+Alt gesture asked to leave relative mouse mode; the next release
// of a Control or Alt key is swallowed.
std::atomic<bool>& RELATIVE_MOUSE_EXIT_PENDING();
void set_relative_mouse_mode(bool on);
// True while a session view owns the local keyboard grab.
std::atomic<bool>& GRAB_ACTIVE();

// Modifiers released at the peer by a shortcut while the user kept holding
// them, per view (the shortcut matcher fills it).
vexo_common::Locked<std::map<ViewId, std::map<PhysicalKey, LocalKeyEvent>>>& SUPPRESSED_MODIFIERS();


}  // namespace keyboard

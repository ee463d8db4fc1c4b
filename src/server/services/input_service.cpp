#include "server/services/input_service.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <tuple>
#include <thread>
#include <vector>

#include "message.pb.h"
#include "enigo/xdo.h"
#include "server/services/display_service.h"
#include "server/backends/input/input_injector.h"
#include "server/backends/input/input_steps.h"
#include "vexo_common/config.h"
#include "vexo_common/channel.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"
#include "enigo/x11/raw_key.h"

namespace server::input_service {

using input::decode_utf8;
using input::input_now_ms;
using input::input_text_via_clipboard;
using input::is_printable_ascii;
using input::is_shortcut_modifier_held;
using input::move_pointer_deferred;
using input::release_shift_for_text;
using input::send_simulated_raw_key;

using enigo::Tavrel;
using enigo::TavrelKey;
using enigo::TavrelKeyId;
using vexo_common::Err;
using vexo_common::Status;

// ---- the simulator -------------------------------------------------------------



std::optional<TavrelKey> control_key_to_tavrel(int ck) {
  switch (ck) {
    case jqb::RShift: return TavrelKey(TavrelKeyId::RightShift);
    case jqb::RControl: return TavrelKey(TavrelKeyId::RightControl);
    case jqb::RAlt: return TavrelKey(TavrelKeyId::RightAlt);
    case jqb::Menu: return TavrelKey(TavrelKeyId::Alt);
    default: break;
  }
  if (ck < jqb::Alt || ck > jqb::RAlt || !jqb::ControlKey_IsValid(ck)) return std::nullopt;
  auto id = enigo::key_from_name(jqb::ControlKey_Name(static_cast<jqb::ControlKey>(ck)));
  if (!id) return std::nullopt;
  return TavrelKey(*id);
}

// ---- keys ------------------------------------------------------------------------



std::atomic<bool>& INPUT_EXITING() {
  static std::atomic<bool> v{false};
  return v;
}



namespace {

TavrelKey layout_or_nul(std::uint64_t cp) {
  return TavrelKey::layout(cp <= 0xFFFFFFFFu && enigo::is_unicode_scalar(std::uint32_t(cp)) ? char32_t(cp) : U'\0');
}

}  // namespace

void fix_key_down_timeout(InputContext& ctx, bool force) {
  std::lock_guard serial(ctx.releasing);
  auto copy = KEYS_DOWN().get();
  auto now = input_clock().now();
  for (const auto& [key, at] : copy) {
    if (!force) {
      auto held = now > at ? std::chrono::duration_cast<std::chrono::milliseconds>(now - at)
                           : std::chrono::milliseconds(0);
      if (held < kKeyDownTimeout) continue;
    }
    record_pressed_key(key, false);
    if (key.kind == PressedKey::Kind::Simulated) {
      std::optional<TavrelKey> k;
      if (key.value >= 9999) {
        k = layout_or_nul(key.value - 9999);
      } else {
        k = control_key_to_tavrel(int(key.value));
      }
      if (!k) continue;
      auto& h = HOST_TAVREL();
      {
        std::lock_guard lk(h.lock);
        h.sim->key_up(*k);
      }
      NV_DEBUG(LOG_TARGET, "Fixed {}", enigo::key_debug_name(*k));
    } else if (auto st = send_raw_x11_key(std::uint16_t(key.value), false); !st) {
      NV_ERROR(LOG_TARGET, "Could not send key release of X11 key code {}: {}", key.value, st.error());
    }
  }
}

void fix_key_down_timeout_at_exit(InputContext& ctx) {
  if (INPUT_EXITING().load()) return;
  INPUT_EXITING().store(true);
  fix_key_down_timeout(ctx, true);
  NV_INFO(LOG_TARGET, "fix_key_down_timeout_at_exit");
}

void start_key_down_watchdog(InputContext& ctx) {
  if (ctx.watchdog.joinable()) return;
  ctx.watchdog = vexo_common::Thread("key-watchdog", [&ctx](const vexo_common::StopToken& stop) {
    while (!stop.wait_for(input_clock(), std::chrono::seconds(10))) fix_key_down_timeout(ctx, false);
  });
}

void clear_remapped_keycodes() {
  auto& h = HOST_TAVREL();
  std::lock_guard lk(h.lock);
  h.sim->clear_remapped_keycodes();
}

namespace {

// The same modifier on the other side of the keyboard.
std::optional<TavrelKeyId> twin_of(TavrelKeyId k) {
  switch (k) {
    case TavrelKeyId::Alt: return TavrelKeyId::RightAlt;
    case TavrelKeyId::RightAlt: return TavrelKeyId::Alt;
    case TavrelKeyId::Control: return TavrelKeyId::RightControl;
    case TavrelKeyId::RightControl: return TavrelKeyId::Control;
    case TavrelKeyId::Shift: return TavrelKeyId::RightShift;
    case TavrelKeyId::RightShift: return TavrelKeyId::Shift;
    case TavrelKeyId::Meta: return TavrelKeyId::RWin;
    case TavrelKeyId::RWin: return TavrelKeyId::Meta;
    default: return std::nullopt;
  }
}

}  // namespace

void release_modifier_keys() {
  HostTavrel* made = input::host_tavrel_if_made();
  if (!made) return;  // no input was ever injected
  auto& h = *made;
  // The crashing thread may hold the lock itself: try, never wait.
  std::unique_lock lk(h.lock, std::try_to_lock);
  if (!lk.owns_lock()) return;
  Tavrel& sim = *h.sim;
  sim.clear_remapped_keycodes();
  const TavrelKeyId keys[] = {TavrelKeyId::Shift,      TavrelKeyId::Control,      TavrelKeyId::Alt,
                              TavrelKeyId::Meta,       TavrelKeyId::RightShift,   TavrelKeyId::RightControl,
                              TavrelKeyId::RightAlt,   TavrelKeyId::RWin};
  for (auto k : keys) {
    // On X11 the right-hand keys answer through their left twin's bit.
    if (sim.key_state(k) || sim.key_state(*twin_of(k))) sim.key_up(k);
  }
}

// ---- key events --------------------------------------------------------------------

namespace {

bool is_key_pressed_with_twin(Tavrel& sim, const TavrelKey& key) {
  if (sim.key_state(key)) return true;
  auto t = twin_of(key.id);
  return t && sim.key_state(*t);
}

}  // namespace

namespace {

// A text is typed this many characters at a time under one hold of the
// simulator: at the desktop's 12 ms a keystroke, about a tenth of a second in
// which the other connections' input waits.
constexpr std::size_t kTypedPiece = 8;
// Between two pieces the simulator is let go for one keystroke's pause: the
// input of the other connections, and the desktop's other clients of the X
// server, take their turn in it.
constexpr auto kPiecePause = std::chrono::microseconds(Tavrel::kDelayUs);

// Where the piece of `text` that starts at `at` ends: after kTypedPiece
// characters, never inside one.
std::size_t piece_end(const std::string& text, std::size_t at) {
  std::size_t chars = 0, i = at;
  for (; i < text.size(); ++i) {
    const bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_char && chars++ == kTypedPiece) break;
  }
  return i;
}

// One key event's text, typed under `held` (a hold of the simulator) one
// piece at a time. The peer's session ending (`stop`), or the host's, cuts
// it short, also before its first piece.
class HostTextPieces final : public input::TextPieces {
 public:
  HostTextPieces(HostTavrel& host, std::unique_lock<std::mutex>& held, const vexo_common::StopToken* stop)
      : host_(host), held_(held), stop_(stop) {}

  bool type(const std::string& text, const TypePiece& type_piece) override {
    for (std::size_t at = 0; at < text.size();) {
      if (at > 0 && !take_turn()) return false;
      if (cut_short()) return false;
      const std::size_t end = piece_end(text, at);
      type_piece(*host_.sim, text.substr(at, end - at));
      at = end;
    }
    return true;
  }

 private:
  bool cut_short() const { return INPUT_EXITING().load() || (stop_ && stop_->stop_requested()); }
  // Lets go of the simulator for a keystroke's pause; false when the session
  // ended meanwhile.
  bool take_turn() {
    held_.unlock();
    bool stopped = false;
    if (stop_) {
      stopped = stop_->wait_for(input_clock(), kPiecePause);
    } else {
      input_clock().sleep_for(kPiecePause);
    }
    held_.lock();
    return !stopped;
  }

  HostTavrel& host_;
  std::unique_lock<std::mutex>& held_;
  const vexo_common::StopToken* stop_;
};

// Releases modifiers the host holds although the peer does not.
void fix_modifiers(Tavrel& sim, const jqb::KeyEvent& ev, int own_control_key) {
  struct Row {
    TavrelKeyId key;
    int own;
    int wanted;
  };
  static const Row rows[] = {
      {TavrelKeyId::Shift, jqb::Shift, jqb::Shift},       {TavrelKeyId::RightShift, jqb::RShift, jqb::Shift},
      {TavrelKeyId::Alt, jqb::Alt, jqb::Alt},             {TavrelKeyId::RightAlt, jqb::RAlt, jqb::Alt},
      {TavrelKeyId::Control, jqb::Control, jqb::Control}, {TavrelKeyId::RightControl, jqb::RControl, jqb::Control},
      {TavrelKeyId::Meta, jqb::Meta, jqb::Meta},          {TavrelKeyId::RWin, jqb::RWin, jqb::Meta},
  };
  for (const auto& r : rows) {
    if (r.own == own_control_key) continue;
    if (!is_key_pressed_with_twin(sim, r.key)) continue;
    bool listed = std::any_of(ev.modifiers().begin(), ev.modifiers().end(), [&](int m) { return m == r.wanted; });
    if (listed) continue;
    sim.key_up(r.key);
    NV_DEBUG(LOG_TARGET, "Fixed {}", enigo::key_name(r.key));
  }
}

enum class LockSync { None, Caps, CapsNum };

LockSync lock_keys_for(const jqb::KeyEvent& ev, int mode) {
  switch (ev.union_case()) {
    case jqb::KeyEvent::kUnicode:
    case jqb::KeyEvent::kSeq:
      return LockSync::Caps;
    case jqb::KeyEvent::kChr: {
      if (mode == jqb::Legacy) return LockSync::Caps;
      std::uint32_t c = ev.chr();
      static const std::uint32_t none[] = {23, 36, 37, 50, 62, 64, 105, 108, 133, 134};
      if (std::find(std::begin(none), std::end(none), c) != std::end(none)) return LockSync::None;
      if (c == 63 || (c >= 79 && c <= 91) || c == 106) return LockSync::CapsNum;
      return LockSync::Caps;
    }
    case jqb::KeyEvent::kControlKey: {
      int k = ev.control_key();
      switch (k) {
        case jqb::Alt: case jqb::Control: case jqb::Meta: case jqb::Return: case jqb::Shift: case jqb::Tab:
        case jqb::RShift: case jqb::RControl: case jqb::RAlt:
          return LockSync::None;
        default:
          break;
      }
      if ((k >= jqb::Numpad0 && k <= jqb::Numpad9) || k == jqb::NumpadEnter) return LockSync::CapsNum;
      return LockSync::Caps;
    }
    default:
      return LockSync::None;
  }
}

LockKeyRestoreGuard sync_lock_keys(const jqb::KeyEvent& ev, const input::InputInjector& injector, bool with_num) {
  auto has = [&](int k) { return std::any_of(ev.modifiers().begin(), ev.modifiers().end(), [&](int m) { return m == k; }); };
  auto& h = HOST_TAVREL();
  std::lock_guard lk(h.lock);
  Tavrel& sim = *h.sim;
  bool caps_toggled = false, num_toggled = false;
  bool caps = has(jqb::CapsLock);
  if (sim.key_state(TavrelKeyId::CapsLock) != caps) {
    sim.key_click(TavrelKeyId::CapsLock);
    injector.wait_lock_key_state(sim, caps, TavrelKeyId::CapsLock);
    caps_toggled = true;
  }
  if (with_num) {
    bool num = has(jqb::NumLock);
    if (sim.key_state(TavrelKeyId::NumLock) != num) {
      sim.key_click(TavrelKeyId::NumLock);
      injector.wait_lock_key_state(sim, num, TavrelKeyId::NumLock);
      num_toggled = true;
    }
  }
  return LockKeyRestoreGuard(caps_toggled, num_toggled);
}

void legacy_key_event(const jqb::KeyEvent& ev, const input::InputInjector& injector,
                      const vexo_common::StopToken* stop) {
  auto& h = HOST_TAVREL();
  std::vector<TavrelKey> pressed;
  bool start_lock_screen = false;
  {
    std::unique_lock lk(h.lock);
    HostTextPieces pieces(h, lk, stop);
    Tavrel& sim = *h.sim;
    const bool down = ev.down();
    if (down) {
      int own = ev.union_case() == jqb::KeyEvent::kControlKey ? int(ev.control_key()) : -1;
      fix_modifiers(sim, ev, own);
      for (int m : ev.modifiers()) {
        auto key = control_key_to_tavrel(m);
        if (!key || is_key_pressed_with_twin(sim, *key)) continue;
        if (key->id == TavrelKeyId::Alt) {
          // A right Alt held for the peer stands for AltGr: no extra Alt.
          bool ralt = KEYS_DOWN().with([](const KeysDown& m) {
            return m.contains(PressedKey::simulated(jqb::RAlt)) || m.contains(PressedKey::raw(108));
          });
          if (ralt) continue;
        }
        (void)sim.key_down(*key);
        pressed.push_back(*key);
      }
    }
    switch (ev.union_case()) {
      case jqb::KeyEvent::kControlKey: {
        int k = ev.control_key();
        if (k == jqb::CtrlAltDel) break;
        if (k == jqb::LockScreen) {
          start_lock_screen = down;
          break;
        }
        record_pressed_key(PressedKey::simulated(std::uint64_t(k)), down);
        if (auto key = control_key_to_tavrel(k)) {
          if (down) {
            (void)sim.key_down(*key);
          } else {
            sim.key_up(*key);
          }
        }
        break;
      }
      case jqb::KeyEvent::kChr: {
        std::uint32_t c = ev.chr();
        // A legacy key names the key (its lower-case character) and carries
        // Shift as a modifier: releasing a Shift the peer holds would turn
        // Shift+H into h.
        const bool peer_shift =
            std::any_of(ev.modifiers().begin(), ev.modifiers().end(), [](int m) { return m == jqb::Shift; });
        if (!peer_shift) release_shift_for_text(sim, injector);
        record_pressed_key(PressedKey::simulated(std::uint64_t(c) + 9999), down);
        if (injector.legacy_char_key(sim, c, down)) break;
        auto key = layout_or_nul(c);
        if (!down) {
          sim.key_up(key);
        } else if (!sim.key_down(key) && enigo::is_unicode_scalar(c)) {
          bool upper = sim.key_state(TavrelKeyId::Shift) || sim.key_state(TavrelKeyId::RightShift) ||
                       sim.key_state(TavrelKeyId::CapsLock);
          std::string text = enigo::utf8_encode(c);
          if (upper) {
            gchar* up = g_utf8_strup(text.c_str(), gssize(text.size()));
            text = up;
            g_free(up);
          }
          sim.key_sequence(text);
        }
        break;
      }
      case jqb::KeyEvent::kUnicode: {
        std::uint32_t c = ev.unicode();
        release_shift_for_text(sim, injector);
        if (!enigo::is_unicode_scalar(c)) break;
        injector.type_text(sim, enigo::utf8_encode(c), pieces);
        break;
      }
      case jqb::KeyEvent::kSeq: {
        injector.type_text(sim, ev.seq(), pieces);
        break;
      }
      default:
        break;
    }
    // The modifiers pressed for this event go up with it, also after
    // CtrlAltDel and LockScreen: nothing else would release them.
    for (const auto& k : pressed) sim.key_up(k);
  }
  if (start_lock_screen) lock_screen();
}

}  // namespace

void handle_key_event(const jqb::KeyEvent& ev, const vexo_common::StopToken* stop) {
  if (INPUT_EXITING().load()) return;
  const input::InputInjector& injector = input::injector();
  int mode = ev.mode();
  if (mode < jqb::Legacy || mode > jqb::Auto) mode = jqb::Legacy;

  injector.before_key_event(ev, mode);
  LockKeyRestoreGuard guard;
  switch (lock_keys_for(ev, mode)) {
    case LockSync::None: break;
    case LockSync::Caps: guard = sync_lock_keys(ev, injector, false); break;
    case LockSync::CapsNum: guard = sync_lock_keys(ev, injector, true); break;
  }

  if (mode == jqb::Map) {
    injector.raw_key(ev.union_case() == jqb::KeyEvent::kChr ? ev.chr() : 0, ev.down());
  } else if (mode == jqb::Translate) {
    switch (ev.union_case()) {
      case jqb::KeyEvent::kChr:
        injector.raw_key(ev.chr(), ev.down());
        break;
      case jqb::KeyEvent::kUnicode:
        break;
      case jqb::KeyEvent::kSeq: {
        auto& h = HOST_TAVREL();
        std::unique_lock lk(h.lock);
        HostTextPieces pieces(h, lk, stop);
        injector.translate_text(*h.sim, ev.seq(), pieces);
        break;
      }
      default:
        NV_DEBUG(LOG_TARGET, "Unreachable. Unexpected key event (mode={}, down={})", jqb::KeyboardMode_Name(jqb::KeyboardMode(mode)), ev.down());
        break;
    }
  } else {
    legacy_key_event(ev, injector, stop);
  }
  guard.release();
}

void lock_screen() {
  vexo_common::run_in_background("lock-keys", [] {
    jqb::KeyEvent ev;
    ev.set_mode(jqb::Legacy);
    ev.set_chr('l');
    ev.add_modifiers(jqb::Meta);
    ev.set_down(true);
    handle_key_event(ev);
    ev.set_down(false);
    handle_key_event(ev);
  });
}

// ---- mouse -----------------------------------------------------------------------

std::atomic<std::uint64_t>& CLICK_TIME() {
  static std::atomic<std::uint64_t> v{0};
  return v;
}


namespace {

std::optional<enigo::TavrelMouseButton> button_of(std::int32_t buttons) {
  switch (buttons) {
    case 1: return enigo::TavrelMouseButton::Left;
    case 2: return enigo::TavrelMouseButton::Right;
    case 4: return enigo::TavrelMouseButton::Middle;
    case 8: return enigo::TavrelMouseButton::Back;
    case 16: return enigo::TavrelMouseButton::Forward;
    default: return std::nullopt;
  }
}

// The modifiers of a button press: the peer's names of them.
std::optional<TavrelKey> modifier_key(int ck) {
  switch (ck) {
    case jqb::Alt: case jqb::Menu: return TavrelKey(TavrelKeyId::Alt);
    case jqb::Option: return TavrelKey(TavrelKeyId::Option);
    case jqb::RAlt: return TavrelKey(TavrelKeyId::RightAlt);
    case jqb::Control: return TavrelKey(TavrelKeyId::Control);
    case jqb::RControl: return TavrelKey(TavrelKeyId::RightControl);
    case jqb::Shift: return TavrelKey(TavrelKeyId::Shift);
    case jqb::RShift: return TavrelKey(TavrelKeyId::RightShift);
    case jqb::Meta: return TavrelKey(TavrelKeyId::Meta);
    case jqb::RWin: return TavrelKey(TavrelKeyId::RWin);
    default: return std::nullopt;
  }
}

// A wheel amount as clicks: negated in 64 bits (the most negative 32-bit
// value has no 32-bit negation) and capped, so that one event cannot hold the
// simulator for all peers for longer than a real wheel ever would.
std::int32_t wheel_clicks(std::int32_t amount) {
  std::int64_t n = -std::int64_t(amount);
  return std::int32_t(std::clamp<std::int64_t>(n, -kMaxWheelClicks, kMaxWheelClicks));
}

}  // namespace

namespace {

// One mouse event with the simulator's lock held. An X11 move is only
// written: the caller flushes the moves before it lets go of the lock, and
// then tells the pointer poller (true: the event moved the pointer).
bool apply_mouse_event(Tavrel& sim, const jqb::MouseEvent& ev, std::int32_t conn_id) {
  const std::int32_t type = ev.mask() & 7;
  const std::int32_t buttons = ev.mask() >> 3;
  std::vector<TavrelKey> pressed;
  bool moved = false;
  switch (type) {
    case 0: {
      set_relative_mouse_mode(conn_id, false);
      input::injector().move_pointer(sim, ev.x(), ev.y(), conn_id);
      moved = true;
      break;
    }
    case 1: {
      // Modifiers the peer does not hold go up first.
      jqb::KeyEvent mods;
      *mods.mutable_modifiers() = ev.modifiers();
      fix_modifiers(sim, mods, -1);
      for (int m : ev.modifiers()) {
        auto key = modifier_key(m);
        if (!key || is_key_pressed_with_twin(sim, *key)) continue;
        (void)sim.key_down(*key);
        pressed.push_back(*key);
      }
      if (auto b = button_of(buttons)) {
        if (auto st = sim.button_down(*b); !st) NV_DEBUG(LOG_TARGET, "{}, {}:{}", st.error(), __FILE__, __LINE__);
      }
      break;
    }
    case 2:
      if (auto b = button_of(buttons)) sim.button_up(*b);
      break;
    case 3:
    case 4:
      if (ev.y() != 0) sim.scroll_y(wheel_clicks(ev.y()));
      if (ev.x() != 0) sim.scroll_x(wheel_clicks(ev.x()));
      break;
    case 5: {
      set_relative_mouse_mode(conn_id, true);
      std::int32_t dx = std::clamp(ev.x(), -10000, 10000), dy = std::clamp(ev.y(), -10000, 10000);
      clear_last_injected_move();
      sim.move_relative(dx, dy);
      int x = 0, y = 0;
      if (enigo::xdo_pointer_location(x, y)) LATEST_PEER_INPUT_CURSOR().set({input_now_ms(), conn_id, x, y});
      moved = true;
      break;
    }
    default:
      break;
  }
  for (const auto& k : pressed) sim.key_up(k);
  return moved;
}

}  // namespace

void handle_mouse_event(const jqb::MouseEvent& ev, std::int32_t conn_id) {
  handle_mouse_events(std::span(&ev, 1), conn_id);
}

void handle_mouse_events(std::span<const jqb::MouseEvent> events, std::int32_t conn_id,
                         cursor_service::PointerPoll* poller) {
  bool moved = false;
  {
    auto& h = HOST_TAVREL();
    std::lock_guard lk(h.lock);
    Tavrel& sim = *h.sim;
    for (const auto& ev : events) {
      if (INPUT_EXITING().load()) break;
      moved = apply_mouse_event(sim, ev, conn_id) || moved;
    }
    sim.flush_moves();
  }
  // The X server has the moves before the poller is woken to look at them.
  if (moved && poller) poller->note_activity();
}


// ---- input the host makes itself -----------------------------------------------------


LockKeyRestoreGuard& LockKeyRestoreGuard::operator=(LockKeyRestoreGuard&& o) noexcept {
  if (this != &o) {
    release();
    toggled_ = std::exchange(o.toggled_, std::nullopt);
  }
  return *this;
}

void LockKeyRestoreGuard::release() {
  auto t = std::exchange(toggled_, std::nullopt);
  if (!t) return;
  if (!input::injector().restores_lock_keys()) return;
  if (!t->caps && !t->num) return;
  auto& h = HOST_TAVREL();
  std::lock_guard lk(h.lock);
  if (t->caps) h.sim->key_click(TavrelKeyId::CapsLock);
  if (t->num) h.sim->key_click(TavrelKeyId::NumLock);
}

// ---- pointer and cursor records ----------------------------------------------------

vexo_common::Locked<std::set<std::int32_t>>& RELATIVE_MOUSE_CONNS() {
  static vexo_common::Locked<std::set<std::int32_t>> v;
  return v;
}

void set_relative_mouse_mode(std::int32_t conn_id, bool on) {
  RELATIVE_MOUSE_CONNS().with([&](auto& s) {
    if (on) {
      s.insert(conn_id);
    } else {
      s.erase(conn_id);
    }
  });
}

vexo_common::Locked<PointerPosition>& POINTER_POSITION() {
  static vexo_common::Locked<PointerPosition> v;
  return v;
}

bool update_pointer_position(std::int32_t x, std::int32_t y) {
  auto now = input_clock().now();
  return POINTER_POSITION().with([&](PointerPosition& p) {
    if (p.x == x && p.y == y) return false;
    p.x = x;
    p.y = y;
    p.changed_at = now;
    return true;
  });
}

vexo_common::Locked<CursorDataCache>& CURSOR_DATA_CACHE() {
  static vexo_common::Locked<CursorDataCache> v;
  return v;
}

SharedMessage cache_cursor_data(SharedMessage msg) {
  if (!msg || !msg->has_cursor_data()) return msg;
  const auto id = msg->cursor_data().id();
  return CURSOR_DATA_CACHE().with([&](CursorDataCache& c) -> SharedMessage {
    if (auto it = c.entries.find(id); it != c.entries.end()) return it->second;
    c.total += msg->cursor_data().colors().size();
    c.entries.emplace(id, msg);
    return msg;
  });
}

SharedMessage get_cached_cursor_data(std::uint64_t id) {
  return CURSOR_DATA_CACHE().with([&](CursorDataCache& c) -> SharedMessage {
    auto it = c.entries.find(id);
    return it == c.entries.end() ? nullptr : it->second;
  });
}

void send_cursor_message(CursorFilter& filter, const ConnHandle& conn, const SharedMessage& msg) {
  if (!msg) return;
  if (!msg->has_cursor_data()) {
    enqueue_message_to_peer(conn, msg);
    return;
  }
  const auto id = msg->cursor_data().id();
  if (auto it = filter.sent.find(id); it != filter.sent.end()) {
    enqueue_message_to_peer(conn, it->second);
    return;
  }
  enqueue_message_to_peer(conn, msg);
  auto idm = std::make_shared<jqb::Message>();
  idm->set_cursor_id(id);
  filter.sent.emplace(id, std::move(idm));
}

}  // namespace server::input_service

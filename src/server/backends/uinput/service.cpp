#include "server/backends/uinput/service.h"

#include <linux/input-event-codes.h>
#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <climits>
#include <cstdlib>
#include <thread>

#include "ipc/ipc_auth.h"
#include "platform/linux.h"
#include "server/backends/uinput/keymap.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/ignored_failure.h"
#include "vexo_common/log.h"
#include "vexo_common/trim.h"

namespace server::uinput {

namespace asio = boost::asio;
namespace data = ipc::data;
namespace cfg = vexo_common::config;
using ipc::Data;
using ipc::InputKey;
using ipc::IpcConnection;
using ipc::Key;
using vexo_common::Err;
using vexo_common::Result;
using vexo_common::Status;
using vexo_common::Task;

namespace {

constexpr const char* kAuthTarget = "libnorvalis::ipc::ipc_auth";

std::string opt_uid(const std::optional<std::uint32_t>& v) { return v ? "Some(" + std::to_string(*v) + ")" : "None"; }

// A uid as the login manager prints it; anything else is no uid.
std::optional<std::uint32_t> read_uid(std::string_view raw) {
  std::string text = vexo_common::trim(raw);
  std::string_view d(text);
  if (!d.empty() && d.front() == '+') d.remove_prefix(1);
  if (d.empty() || d.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + std::uint64_t(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return std::uint32_t(v);
}

std::optional<std::uint32_t> default_active_uid() {
  if (auto cached = platform::linux::cached_active_username()) return read_uid(cached->first);
  // A Wayland login screen is no user's desktop, unless DRM capture runs there.
  if (!platform::linux::allow_drm_capture() && platform::linux::is_login_screen_wayland()) return std::nullopt;
  return read_uid(platform::linux::seat0_session_values({1}, false)[0]);
}

void service_log_ignored(const Status& st, vexo_common::CallSite at = NV_CALL_SITE) {
  if (!st) vexo_common::log::ignored_failure(LOG_TARGET, st.error(), at);
}

bool printable_ascii(char32_t c) { return c >= 0x20 && c <= 0x7e; }

// ---- keyboard ------------------------------------------------------------------------

Status press(KeyboardDevice& kb, std::uint16_t code, bool down) {
  const InputEvent ev{EV_KEY, code, down ? 1 : 0};
  return emit_events(kb.write_fd(), std::span(&ev, 1));
}

Status click(KeyboardDevice& kb, std::uint16_t code) {
  const InputEvent evs[] = {{EV_KEY, code, 1}, {EV_KEY, code, 0}};
  return emit_events(kb.write_fd(), evs);
}

bool bit(std::span<const std::uint8_t> bits, unsigned n) { return n / 8 < bits.size() && (bits[n / 8] >> (n % 8)) & 1; }

Result<bool> key_state(KeyboardDevice& kb, const InputKey& key) {
  auto led = [&](unsigned n) {
    auto bits = kb.led_bits();
    return bits ? bit(*bits, n) : false;
  };
  auto down = [&](std::initializer_list<unsigned> codes) {
    auto bits = kb.key_bits();
    if (!bits) return false;
    for (unsigned c : codes)
      if (bit(*bits, c)) return true;
    return false;
  };
  switch (key.key) {
    case Key::CapsLock: return led(LED_CAPSL);
    case Key::NumLock: return led(LED_NUML);
    case Key::Alt: return down({KEY_LEFTALT, KEY_RIGHTALT});
    case Key::Control: return down({KEY_LEFTCTRL, KEY_RIGHTCTRL});
    case Key::Meta: return down({KEY_LEFTMETA, KEY_RIGHTMETA});
    case Key::Shift: return down({KEY_LEFTSHIFT, KEY_RIGHTSHIFT});
    case Key::Raw: {
      if (key.code < 8 || key.code - 8 >= 768) return false;
      auto bits = kb.key_bits();
      if (!bits) return bits.err();
      return bit(*bits, unsigned(key.code - 8));
    }
    default: return false;
  }
}

std::string describe(const ipc::DataKeyboard& req) {
  if (auto* s = std::get_if<ipc::keyboard::Sequence>(&req)) return "Sequence(len=" + std::to_string(s->value.size()) + ")";
  const InputKey* key = nullptr;
  std::string_view name;
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (!std::is_same_v<R, ipc::keyboard::Sequence>) {
          key = &r.value;
          name = R::kName;
        }
      },
      req);
  // Typed characters stay out of the log.
  if (key->key == Key::Layout) return "Layout(<redacted>)";
  return std::string(name) + "(" + key_debug_text(*key) + ")";
}

void key_down_up(KeyboardDevice& kb, const InputKey& key, bool down) {
  if (key.key == Key::Layout) {
    input_char_wayland_key_event(key.ch, down, kb);
    return;
  }
  std::uint16_t code = 0;
  if (key.key == Key::Raw) {
    if (key.code < 8) {
      NV_ERROR(LOG_TARGET, "Invalid Raw keycode {} (must be >= 8 due to XKB offset), skipping", key.code);
      return;
    }
    code = std::uint16_t(key.code - 8);
  } else {
    auto m = map_key(key);
    if (!m) return;
    code = m->code;
  }
  service_log_ignored(press(kb, code, down));
}

Task<void> handle_keyboard_request(IpcConnection& conn, KeyboardDevice& kb, const ipc::DataKeyboard& req,
                                   cfg::LogThrottle& key_state_log) {
  if (auto* d = std::get_if<ipc::keyboard::KeyDown>(&req)) {
    key_down_up(kb, d->value, true);
  } else if (auto* u = std::get_if<ipc::keyboard::KeyUp>(&req)) {
    key_down_up(kb, u->value, false);
  } else if (auto* c = std::get_if<ipc::keyboard::KeyClick>(&req)) {
    if (c->value.key == Key::Layout) {
      std::string one;
      if (printable_ascii(c->value.ch)) {
        one = std::string(1, char(c->value.ch));
        input_text_wayland(one, kb);
      } else {
        NV_DEBUG(LOG_TARGET, "Skipping non-ASCII character in uinput service (no clipboard access)");
      }
    } else if (auto m = map_key(c->value)) {
      service_log_ignored(click(kb, m->code));
    }
  } else if (auto* s = std::get_if<ipc::keyboard::Sequence>(&req)) {
    if (!s->value.empty()) input_text_wayland(s->value, kb);
  } else if (auto* g = std::get_if<ipc::keyboard::GetKeyState>(&req)) {
    auto state = key_state(kb, g->value);
    ipc::DataKeyboardResponse answer;
    if (state) {
      answer = ipc::keyboard_response::GetKeyState{*state};
    } else {
      if (auto [emit, n] = key_state_log.tick(); emit)
        NV_ERROR(LOG_TARGET, "{}",
                 cfg::with_repeat_count("Failed to query uinput layout modifier state: " + state.error(), n));
      answer = ipc::keyboard_response::GetKeyStateError{state.error()};
    }
    const Data reply = data::KeyboardResponse{answer};
    service_log_ignored(co_await conn.send(reply));
  }
}

// ---- mouse ---------------------------------------------------------------------------

std::int32_t half_away(std::int32_t v) {
  const std::int64_t mag = (std::abs(std::int64_t(v)) + 1) / 2;
  return std::int32_t(v < 0 ? -mag : mag);
}

std::optional<UInputMouseButton> device_button(ipc::MouseButton b) {
  switch (b) {
    case ipc::MouseButton::Left: return UInputMouseButton::Left;
    case ipc::MouseButton::Middle: return UInputMouseButton::Middle;
    case ipc::MouseButton::Right: return UInputMouseButton::Right;
    default: return std::nullopt;
  }
}

Status write_three(int fd, InputEvent a, InputEvent b) {
  for (const auto& ev : {a, b, syn_report()})
    if (auto st = write_event(fd, ev); !st) return st;
  device_clock()->sleep_for(std::chrono::milliseconds(1));
  return {};
}

void scroll(MouseDevice& m, std::int32_t n, UInputWheelDirection positive, UInputWheelDirection negative,
            cfg::LogThrottle& cap_log) {
  if (n == 0 || n == INT32_MIN) return;
  std::int64_t steps = std::abs(std::int64_t(n));
  if (steps > kMaxScrollSteps) {
    if (auto [emit, count] = cap_log.tick(); emit)
      NV_WARN(LOG_TARGET, "{}",
              cfg::with_repeat_count(fmt::format("Scroll of {} steps cut to {}", steps, kMaxScrollSteps), count));
    steps = kMaxScrollSteps;
  }
  for (std::int64_t i = 0; i < steps; ++i) service_log_ignored(emit_wheel_step(m.write_fd(), n > 0 ? positive : negative));
}

void apply_mouse(MouseDevice& m, const ipc::DataMouse& req, cfg::LogThrottle& scroll_cap_log) {
  const int fd = m.write_fd();
  if (auto* t = std::get_if<ipc::mouse::MoveTo>(&req)) {
    service_log_ignored(write_three(fd, {EV_ABS, ABS_X, t->x}, {EV_ABS, ABS_Y, t->y}));
  } else if (auto* r = std::get_if<ipc::mouse::MoveRelative>(&req)) {
    service_log_ignored(write_three(fd, {EV_REL, REL_X, half_away(r->dx)}, {EV_REL, REL_Y, half_away(r->dy)}));
  } else if (auto* d = std::get_if<ipc::mouse::Down>(&req)) {
    if (auto b = device_button(d->value)) service_log_ignored(emit_button_press(fd, *b));
  } else if (auto* u = std::get_if<ipc::mouse::Up>(&req)) {
    if (auto b = device_button(u->value)) service_log_ignored(emit_button_release(fd, *b));
  } else if (auto* c = std::get_if<ipc::mouse::Click>(&req)) {
    if (auto b = device_button(c->value)) {
      Status st = emit_button_press(fd, *b);
      if (st) st = emit_button_release(fd, *b);
      service_log_ignored(st);
    }
  } else if (auto* y = std::get_if<ipc::mouse::ScrollY>(&req)) {
    // Wheel forward (a positive count) scrolls up: the wheel axis runs the other way.
    scroll(m, y->value, UInputWheelDirection::WheelDown, UInputWheelDirection::WheelUp, scroll_cap_log);
  } else if (auto* x = std::get_if<ipc::mouse::ScrollX>(&req)) {
    scroll(m, x->value, UInputWheelDirection::WheelRight, UInputWheelDirection::WheelLeft, scroll_cap_log);
  }
}

std::string mouse_debug(const ipc::DataMouse& req) {
  return std::visit(
      [](const auto& r) -> std::string {
        using R = std::decay_t<decltype(r)>;
        std::string s(R::kName);
        if constexpr (std::is_same_v<R, ipc::mouse::MoveTo>) return s + "(" + std::to_string(r.x) + ", " + std::to_string(r.y) + ")";
        if constexpr (std::is_same_v<R, ipc::mouse::MoveRelative>)
          return s + "(" + std::to_string(r.dx) + ", " + std::to_string(r.dy) + ")";
        if constexpr (std::is_same_v<R, ipc::mouse::ScrollX> || std::is_same_v<R, ipc::mouse::ScrollY>)
          return s + "(" + std::to_string(r.value) + ")";
        if constexpr (std::is_same_v<R, ipc::mouse::Down> || std::is_same_v<R, ipc::mouse::Up> ||
                      std::is_same_v<R, ipc::mouse::Click>)
          return s + "(" + std::string(ipc::mouse_button_names()[std::size_t(r.value)]) + ")";
        return s;
      },
      req);
}

// ---- servers -------------------------------------------------------------------------

using Spawn = std::function<void(const asio::any_io_executor&, IpcConnection, std::shared_ptr<ChannelLogs>)>;

// A connection that its credentials did not refuse: handed to its handler
// once the full peer check, run off the accept loop, admits it. `checks` is
// held for `slot`, which it gave.
Task<void> admit_uinput_peer([[maybe_unused]] std::shared_ptr<ipc::PeerCheckSlots> checks, ipc::PeerCheckSlots::Slot slot,
                             IpcConnection conn, std::string postfix, std::shared_ptr<ChannelLogs> logs, Spawn spawn) {
  const int fd = conn.native_handle();
  // Named before they are awaited on: g++ 12 destroys some temporaries of a
  // co_await expression twice.
  std::string name = "uinput-peer-check";
  std::function<bool()> check = [fd, postfix, logs] { return check_uinput_ipc_peer(postfix, fd, logs->refusals); };
  const bool admitted = co_await ipc::check_in_background(std::move(name), std::move(check));
  { ipc::PeerCheckSlots::Slot done = std::move(slot); }
  if (!admitted) co_return;
  NV_DEBUG(LOG_TARGET, "Got new connection of uinput ipc {}", postfix);
  spawn(co_await asio::this_coro::executor, std::move(conn), std::move(logs));
}

Task<void> serve_uinput_channel(std::string postfix, std::string start_line, std::string listen_error,
                                std::string accept_error, Spawn spawn) {
  NV_INFO(LOG_TARGET, "{}", start_line);
  auto listener = co_await ipc::new_listener(postfix);
  if (!listener) {
    NV_ERROR(LOG_TARGET, "{}{}", listen_error, listener.error());
    co_return;
  }
  const auto ex = co_await asio::this_coro::executor;
  const auto logs = std::make_shared<ChannelLogs>();
  // The accept loop never waits on a lookup: another user's flood would fill
  // the listen queue in front of the service's own consumers.
  ipc::RecentActiveUid recent(default_active_uid);
  auto checks = std::make_shared<ipc::PeerCheckSlots>(ipc::kPeerChecksPerUid, ipc::kPeerChecksInAll);
  for (;;) {
    if (listener->ended()) co_return;
    auto conn = co_await listener->accept();
    if (!conn) {
      if (listener->ended()) co_return;
      NV_ERROR(LOG_TARGET, "{}{}", accept_error, conn.error());
      continue;
    }
    // A refused peer's connection closes here, unread.
    const ipc::PeerCred cred = ipc::peer_cred(conn->native_handle());
    const auto source = ACTIVE_UID_SOURCE().get();
    const auto known = source ? std::optional<ipc::KnownActiveUid>(ipc::KnownActiveUid{source()}) : recent.now();
    if (refuse_uinput_peer_at_once(postfix, cred, known, logs->refusals)) continue;
    auto slot = checks->take(cred.uid.value_or(0));
    if (!slot) {
      NV_DEBUG(LOG_TARGET, "too many peer checks in flight on uinput ipc {}; dropping this connection", postfix);
      continue;
    }
    asio::co_spawn(ex, admit_uinput_peer(checks, std::move(*slot), std::move(*conn), postfix, logs, spawn),
                   asio::detached);
  }
}

// A channel's server on a loop of its own; none when its thread cannot start.
void run_channel_thread(std::vector<vexo_common::LoopThread>& out, const char* name, Task<void> (*server)()) {
  try {
    out.emplace_back(name, server);
  } catch (const std::system_error& e) {
    NV_ERROR(LOG_TARGET, "Failed to start the {} thread: {}", name, e.what());
  }
}

}  // namespace

vexo_common::Locked<MouseRange>& UINPUT_MOUSE_RANGE() {
  static vexo_common::Locked<MouseRange> v;
  return v;
}

vexo_common::HookSlot<std::function<std::optional<std::uint32_t>()>>& ACTIVE_UID_SOURCE() {
  static vexo_common::HookSlot<std::function<std::optional<std::uint32_t>()>> v;
  return v;
}

vexo_common::HookSlot<PortalKeysym>& PORTAL_KEYSYM() {
  static vexo_common::HookSlot<PortalKeysym> v;
  return v;
}

namespace {

bool is_uinput_protected(std::string_view postfix) { return postfix == "_service" || postfix.starts_with("_uinput_"); }

void log_uinput_refusal(std::string_view postfix, const ipc::PeerCred& cred, std::optional<std::uint32_t> active,
                        cfg::LogThrottle& refusals) {
  if (auto [emit, n] = refusals.tick(); emit) {
    std::optional<std::uint32_t> peer;
    if (cred.uid) peer = *cred.uid;
    NV_WARN(kAuthTarget, "{}",
            cfg::with_repeat_count("Rejected unauthorized connection on uinput ipc channel: postfix=" +
                                       std::string(postfix) + ", peer_uid=" + opt_uid(peer) +
                                       ", active_uid=" + opt_uid(active),
                                   n));
  }
}

}  // namespace

bool refuse_uinput_peer_at_once(std::string_view postfix, const ipc::PeerCred& cred,
                                const std::optional<ipc::KnownActiveUid>& known, cfg::LogThrottle& refusals) {
  if (!is_uinput_protected(postfix)) return false;
  if (cred.uid && (*cred.uid == 0 || !known || (known->uid && *known->uid == *cred.uid))) return false;
  log_uinput_refusal(postfix, cred, known ? known->uid : std::nullopt, refusals);
  return true;
}

bool check_uinput_ipc_peer(std::string_view postfix, int fd, cfg::LogThrottle& refusals) {
  if (!is_uinput_protected(postfix)) return true;
  const ipc::PeerCred cred = ipc::peer_cred(fd);
  // Root is admitted whoever is active: its check asks no session lookup.
  std::optional<std::uint32_t> active;
  if (cred.uid && *cred.uid != 0) active = ACTIVE_UID_SOURCE().get_or(default_active_uid)();
  if (!cred.uid || (*cred.uid != 0 && !(active && *cred.uid == *active))) {
    log_uinput_refusal(postfix, cred, active, refusals);
    return false;
  }
  const ipc::PeerCred again = ipc::peer_cred(fd);
  const Status exe = again.pid && *again.pid > 0
                         ? ipc::check_peer_exe(*again.pid, postfix)
                         : Status(Err("Failed to resolve peer pid on ipc channel '" + std::string(postfix) + "'"));
  if (!exe) {
    NV_WARN(LOG_TARGET, "Rejected connection on protected uinput ipc channel due to executable mismatch: postfix={}, err={}",
            postfix, exe.error());
    return false;
  }
  return true;
}

void input_text_wayland(std::string_view text, KeyboardDevice& kb) {
  const PortalKeysym portal = PORTAL_KEYSYM().get();
  // Only ASCII arrives here byte by byte; other UTF-8 bytes are skipped one by one,
  // a multi-byte character once (its continuation bytes are not counted).
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;
    const char32_t c = byte;
    if (!printable_ascii(c)) {
      NV_DEBUG(LOG_TARGET, "Skipping non-ASCII character in uinput service (no clipboard access)");
      continue;
    }
    if (portal && portal(std::int32_t(c), true)) {
      if (auto st = portal(std::int32_t(c), false); !st)
        NV_WARN(LOG_TARGET, "input_text_wayland: portal key-up failed for keysym {}: {}", std::uint32_t(c), st.error());
      continue;
    }
    auto m = map_key(InputKey::layout(c));
    if (!m) continue;
    bool shifted = false;
    if (m->shift) {
      if (press(kb, kKeyLeftShift, true)) {
        shifted = true;
      } else {
        NV_WARN(LOG_TARGET, "input_text_wayland: failed to press Shift for '{}'", char(c));
      }
    }
    service_log_ignored(click(kb, m->code));
    if (shifted) service_log_ignored(press(kb, kKeyLeftShift, false));
  }
}

void input_char_wayland_key_event(char32_t c, bool down, KeyboardDevice& kb) {
  if (!printable_ascii(c)) {
    NV_DEBUG(LOG_TARGET, "Skipping non-ASCII character key {} in uinput service", down ? "down" : "up");
    return;
  }
  if (const PortalKeysym portal = PORTAL_KEYSYM().get(); portal && portal(std::int32_t(c), down)) return;
  auto m = map_key(InputKey::layout(c));
  if (!m) return;
  if (down) {
    if (m->shift)
      if (auto st = press(kb, kKeyLeftShift, true); !st)
        NV_WARN(LOG_TARGET, "input_char_wayland_key_event: failed to press Shift for '{}': {}", char(c), st.error());
    service_log_ignored(press(kb, m->code, true));
  } else {
    service_log_ignored(press(kb, m->code, false));
    if (m->shift)
      if (auto st = press(kb, kKeyLeftShift, false); !st)
        NV_WARN(LOG_TARGET, "input_char_wayland_key_event: failed to release Shift for '{}': {}", char(c), st.error());
  }
}

Task<void> handle_keyboard(IpcConnection conn, std::shared_ptr<ChannelLogs> logs) {
  auto kb = create_keyboard_device();
  if (!kb) {
    NV_ERROR(LOG_TARGET, "Failed to create keyboard {}", kb.error());
    co_return;
  }
  NV_DEBUG(LOG_TARGET, "UInput keyboard device created successfully");
  for (;;) {
    auto next = co_await conn.next();
    if (!next) {
      NV_INFO(LOG_TARGET, "UInput keyboard ipc connection closed: {}", next.error());
      co_return;
    }
    if (!*next) continue;
    if (auto* k = std::get_if<data::Keyboard>(&**next)) {
      NV_TRACE(LOG_TARGET, "handle_keyboard received: {}", describe(k->value));
      co_await handle_keyboard_request(conn, **kb, k->value, logs->key_state);
    } else {
      NV_WARN(LOG_TARGET, "Unexpected data type in keyboard handler");
    }
  }
}

Task<void> handle_mouse(IpcConnection conn, MouseRange range, std::shared_ptr<ChannelLogs> logs) {
  NV_INFO(LOG_TARGET, "Create uinput mouce with rng_x: ({}, {}), rng_y: ({}, {})", range.minx, range.maxx, range.miny,
          range.maxy);
  auto mouse = create_mouse_device(range);
  if (!mouse) {
    NV_ERROR(LOG_TARGET, "Failed to create mouse, {}", mouse.error());
    co_return;
  }
  std::unique_ptr<MouseDevice> device = std::move(*mouse);
  for (;;) {
    auto next = co_await conn.next();
    if (!next) {
      NV_INFO(LOG_TARGET, "UInput mouse ipc connection closed: {}", next.error());
      co_return;
    }
    if (!*next) continue;
    auto* m = std::get_if<data::Mouse>(&**next);
    if (!m) continue;
    NV_TRACE(LOG_TARGET, "handle_mouse {}", mouse_debug(m->value));
    if (std::holds_alternative<ipc::mouse::Refresh>(m->value)) {
      const MouseRange r = UINPUT_MOUSE_RANGE().get();
      NV_INFO(LOG_TARGET, "Refresh uinput mouce with rng_x: ({}, {}), rng_y: ({}, {})", r.minx, r.maxx, r.miny, r.maxy);
      auto fresh = create_mouse_device(r);
      if (!fresh) {
        NV_ERROR(LOG_TARGET, "Failed to recreate uinput mouse, keeping current: {}", fresh.error());
        continue;
      }
      device = std::move(*fresh);
      const Data reply = data::Empty{};
      service_log_ignored(co_await conn.send(reply));
      continue;
    }
    apply_mouse(*device, m->value, logs->scroll_cap);
  }
}

Task<void> handle_control(IpcConnection conn) {
  for (;;) {
    auto next = co_await conn.next();
    if (!next) co_return;
    if (!*next) continue;
    auto* c = std::get_if<data::Control>(&**next);
    if (!c) continue;
    const auto& r = std::get<ipc::control::Resolution>(c->value);
    UINPUT_MOUSE_RANGE().set(MouseRange{r.minx, r.maxx, r.miny, r.maxy});
    const Data reply = data::Empty{};
    service_log_ignored(co_await conn.send(reply));
  }
}

Task<void> uinput_keyboard_service() {
  co_await serve_uinput_channel(kKeyboardPostfix, "start uinput keyboard service",
                                "Failed to start uinput keyboard ipc service: ", "Couldn't get uinput keyboard client: ",
                                [](const asio::any_io_executor& ex, IpcConnection conn, std::shared_ptr<ChannelLogs> logs) {
                                  NV_DEBUG(LOG_TARGET, "spawn_keyboard_handler: new keyboard handler connection");
                                  asio::co_spawn(ex, handle_keyboard(std::move(conn), std::move(logs)), asio::detached);
                                });
}

Task<void> uinput_mouse_service() {
  co_await serve_uinput_channel(kMousePostfix, "start uinput mouse service", "Failed to start uinput mouse ipc service: ",
                                "Couldn't get uinput mouse client: ",
                                [](const asio::any_io_executor& ex, IpcConnection conn, std::shared_ptr<ChannelLogs> logs) {
                                  const MouseRange r = UINPUT_MOUSE_RANGE().get();
                                  // No range yet (or an empty axis): nothing to move in.
                                  if (r.minx == r.maxx || r.miny == r.maxy) return;
                                  asio::co_spawn(ex, handle_mouse(std::move(conn), r, std::move(logs)), asio::detached);
                                });
}

Task<void> uinput_control_service() {
  co_await serve_uinput_channel(kControlPostfix, "start uinput control service",
                                "Failed to start uinput control ipc service: ", "Couldn't get uinput control client: ",
                                [](const asio::any_io_executor& ex, IpcConnection conn, std::shared_ptr<ChannelLogs>) {
                                  asio::co_spawn(ex, handle_control(std::move(conn)), asio::detached);
                                });
}

std::vector<vexo_common::LoopThread> start_uinput_servers() {
  std::vector<vexo_common::LoopThread> out;
  run_channel_thread(out, "uinput-control", uinput_control_service);
  run_channel_thread(out, "uinput-keyboard", uinput_keyboard_service);
  run_channel_thread(out, "uinput-mouse", uinput_mouse_service);
  return out;
}

}  // namespace server::uinput

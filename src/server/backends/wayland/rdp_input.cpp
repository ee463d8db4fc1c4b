#include "server/backends/wayland/rdp_input.h"

#include <gio/gio.h>
#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "clipboard/clipboard.h"
#include "scrap/wayland/session_info.h"
#include "server/backends/host_input.h"
#include "server/backends/uinput/client.h"
#include "server/backends/uinput/keymap.h"
#include "vexo_common/log.h"

namespace server::wayland {

namespace {

using enigo::TavrelKey;
using enigo::TavrelKeyId;
using enigo::TavrelMouseButton;
using vexo_common::Err;
using vexo_common::Status;

constexpr const char* kRdpInputTarget = "libnorvalis::server::rdp_input::client";
constexpr const char* kInstallTarget = "libnorvalis::server::input_service";

// Evdev codes the portal is given.
constexpr int32_t kEvdevLeftShift = 42;
constexpr int32_t kEvdevInsert = 110;
constexpr int32_t kEvdevLeftMeta = 125;
constexpr int32_t kEvdevRightMeta = 126;

// One RemoteDesktop call on the portal session: session handle, empty
// options, then the call's own arguments.
Status notify(const scrap::wayland::portal::PortalSession& s, const char* method, const char* args_type, ...) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_TUPLE);
  g_variant_builder_add(&b, "o", s.session_handle.c_str());
  g_variant_builder_add_value(&b, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
  va_list ap;
  va_start(ap, args_type);
  for (const char* t = args_type; *t; ++t) {
    switch (*t) {
      case 'i': g_variant_builder_add(&b, "i", va_arg(ap, int32_t)); break;
      case 'u': g_variant_builder_add(&b, "u", va_arg(ap, uint32_t)); break;
      case 'd': g_variant_builder_add(&b, "d", va_arg(ap, double)); break;
      default: break;
    }
  }
  va_end(ap);
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(s.conn, scrap::wayland::portal::kPortalDestination,
                                                scrap::wayland::portal::kPortalPath,
                                                scrap::wayland::portal::kRemoteDesktop, method, g_variant_builder_end(&b),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &err);
  if (reply) {
    g_variant_unref(reply);
    return {};
  }
  std::string name = "org.freedesktop.DBus.Error.Failed";
  if (gchar* remote = g_dbus_error_get_remote_error(err)) {
    name = remote;
    g_free(remote);
  }
  g_dbus_error_strip_remote_error(err);
  std::string text = "D-Bus error: " + std::string(err->message) + " (" + name + ")";
  g_error_free(err);
  return Err(std::move(text));
}

bool printable_ascii(char32_t c) { return c >= 0x20 && c <= 0x7E; }

// The modifier flag of a key: left/right Shift, left/right Control,
// left/right Alt, Meta, right Windows; -1 for other keys.
int modifier_index(const TavrelKey& key) {
  switch (key.id) {
    case TavrelKeyId::Shift: return 0;
    case TavrelKeyId::RightShift: return 1;
    case TavrelKeyId::Control: return 2;
    case TavrelKeyId::RightControl: return 3;
    case TavrelKeyId::Alt: return 4;
    case TavrelKeyId::RightAlt: return 5;
    case TavrelKeyId::Meta:
    case TavrelKeyId::Command:
    case TavrelKeyId::Super:
    case TavrelKeyId::Windows: return 6;
    case TavrelKeyId::RWin: return 7;
    case TavrelKeyId::Raw:
      switch (key.raw) {
        case 50: return 0;
        case 62: return 1;
        case 37: return 2;
        case 105: return 3;
        case 64: return 4;
        case 108: return 5;
        case 133: return 6;
        case 134: return 7;
        default: return -1;
      }
    default: return -1;
  }
}

std::string utf8_of(char32_t c) {
  std::string s;
  gchar buf[8];
  const gint n = g_unichar_to_utf8(c, buf);
  if (g_unichar_validate(c)) s.assign(buf, static_cast<size_t>(n));
  return s;
}

}  // namespace

bool is_kde_or_niri(const char* current_desktop) {
  if (!current_desktop || !g_utf8_validate(current_desktop, -1, nullptr)) return false;
  const std::string value = current_desktop;
  if (value == "KDE") return true;
  size_t start = 0;
  while (start <= value.size()) {
    const size_t end = std::min(value.find(':', start), value.size());
    if (strncasecmp(value.c_str() + start, "niri", 4) == 0 && end - start == 4) return true;
    start = end + 1;
  }
  return false;
}

// ---- keyboard ---------------------------------------------------------------

RdpInputKeyboard::RdpInputKeyboard(std::shared_ptr<scrap::wayland::portal::PortalSession> session,
                                   ClipboardWriter clipboard)
    : session_(std::move(session)), clipboard_(std::move(clipboard)) {}

Status RdpInputKeyboard::send_keysym(int32_t keysym, uint32_t state) {
  NV_TRACE(kRdpInputTarget, "send_keysym: calling notify_keyboard_keysym, keysym={:#x}, state={}", keysym, state);
  Status st = notify(*session_, "NotifyKeyboardKeysym", "iu", keysym, state);
  if (st) NV_TRACE(kRdpInputTarget, "send_keysym: notify_keyboard_keysym succeeded");
  return st;
}

Status RdpInputKeyboard::send_keycode(int32_t keycode, uint32_t state) {
  return notify(*session_, "NotifyKeyboardKeycode", "iu", keycode, state);
}

Status RdpInputKeyboard::handle_key(bool down, const TavrelKey& key) {
  if (key.id == TavrelKeyId::Raw) {
    int32_t code = static_cast<int32_t>(key.raw) - 8;
    if (code == kEvdevRightMeta) code = kEvdevLeftMeta;
    return send_keycode(code, down ? 1 : 0);
  }
  auto mapped = server::uinput::map_key(server::uinput::to_ipc_key(key));
  if (!mapped) return {};  // a key the portal has no code for is dropped
  Status st = send_keycode(mapped->code, down ? 1 : 0);
  if (!st) {
    NV_ERROR(kRdpInputTarget, "handle_key: failed to {} key: {}", down ? "press" : "release", st.error());
  }
  return st;
}

void RdpInputKeyboard::input_text_via_clipboard(const std::string& text) {
  if (!clipboard_ || !clipboard_(text)) return;
  // Shift+Insert pastes in terminals and text fields alike.
  if (Status st = send_keycode(kEvdevLeftShift, 1); !st) {
    NV_ERROR(kRdpInputTarget, "input_text_via_clipboard: failed to press Shift: {}", st.error());
    return;
  }
  if (Status st = send_keycode(kEvdevInsert, 1); !st) {
    NV_ERROR(kRdpInputTarget, "input_text_via_clipboard: failed to press Insert: {}", st.error());
    (void)send_keycode(kEvdevLeftShift, 0);
    return;
  }
  if (Status st = send_keycode(kEvdevInsert, 0); !st) {
    NV_ERROR(kRdpInputTarget, "input_text_via_clipboard: failed to release Insert: {}", st.error());
  }
  if (Status st = send_keycode(kEvdevLeftShift, 0); !st) {
    NV_ERROR(kRdpInputTarget, "input_text_via_clipboard: failed to release Shift: {}", st.error());
  }
}

void RdpInputKeyboard::set_modifier_flag(const TavrelKey& key, bool value) {
  if (int i = modifier_index(key); i >= 0) modifiers_[static_cast<size_t>(i)] = value;
}

void RdpInputKeyboard::key_sequence(std::string_view text) {
  if (text.empty()) return;
  const std::string owned(text);
  bool all_printable = true;
  for (unsigned char c : owned) all_printable = all_printable && printable_ascii(c);
  if (!all_printable) {
    input_text_via_clipboard(owned);
    return;
  }
  for (unsigned char c : owned) {
    if (Status st = send_keysym(c, 1); !st) NV_ERROR(kRdpInputTarget, "Failed to send keysym down: {}", st.error());
    if (Status st = send_keysym(c, 0); !st) NV_ERROR(kRdpInputTarget, "Failed to send keysym up: {}", st.error());
  }
}

Status RdpInputKeyboard::key_down(const TavrelKey& key) {
  if (key.id == TavrelKeyId::Layout) {
    if (printable_ascii(key.ch)) return send_keysym(static_cast<int32_t>(key.ch), 1);
    input_text_via_clipboard(utf8_of(key.ch));
    return {};
  }
  Status st = handle_key(true, key);
  if (st) set_modifier_flag(key, true);
  return st;
}

void RdpInputKeyboard::key_up(const TavrelKey& key) {
  set_modifier_flag(key, false);
  if (key.id == TavrelKeyId::Layout) {
    if (!printable_ascii(key.ch)) return;  // the paste of key_down was already whole
    if (Status st = send_keysym(static_cast<int32_t>(key.ch), 0); !st) {
      NV_ERROR(kRdpInputTarget, "Failed to send keysym up: {}", st.error());
    }
    return;
  }
  if (Status st = handle_key(false, key); !st) NV_ERROR(kRdpInputTarget, "Failed to handle key up: {}", st.error());
}

void RdpInputKeyboard::key_click(const TavrelKey& key) {
  if (key.id == TavrelKeyId::Layout) {
    if (!printable_ascii(key.ch)) {
      input_text_via_clipboard(utf8_of(key.ch));
      return;
    }
    const auto code = static_cast<int32_t>(key.ch);
    if (Status st = send_keysym(code, 1); !st) NV_ERROR(kRdpInputTarget, "Failed to send keysym down: {}", st.error());
    if (Status st = send_keysym(code, 0); !st) NV_ERROR(kRdpInputTarget, "Failed to send keysym up: {}", st.error());
    return;
  }
  if (Status st = handle_key(true, key); !st) {
    NV_ERROR(kRdpInputTarget, "Failed to handle key down: {}", st.error());
  } else {
    set_modifier_flag(key, true);
  }
  set_modifier_flag(key, false);
  if (Status st = handle_key(false, key); !st) NV_ERROR(kRdpInputTarget, "Failed to handle key up: {}", st.error());
}

bool RdpInputKeyboard::key_state(const TavrelKey& key) {
  if (key.id == TavrelKeyId::Raw || key.id == TavrelKeyId::Layout) return false;
  const int i = modifier_index(key);
  return i >= 0 && modifiers_[static_cast<size_t>(i)];
}

// ---- pointer ----------------------------------------------------------------

RdpInputMouse::RdpInputMouse(std::shared_ptr<scrap::wayland::portal::PortalSession> session, uint32_t stream_id,
                             double offset_x, double offset_y, std::optional<double> scale)
    : scale_(scale), session_(std::move(session)), stream_id_(stream_id), offset_x_(offset_x), offset_y_(offset_y) {}

void RdpInputMouse::move_to(int32_t x, int32_t y) {
  const double s = scale_.value_or(1.0);
  (void)notify(*session_, "NotifyPointerMotionAbsolute", "udd", stream_id_, x / s - offset_x_, y / s - offset_y_);
}

void RdpInputMouse::move_relative(int32_t dx, int32_t dy) {
  const double s = scale_.value_or(1.0);
  (void)notify(*session_, "NotifyPointerMotion", "dd", dx / s, dy / s);
}

void RdpInputMouse::send_pointer_button(uint32_t state, TavrelMouseButton b) {
  int32_t code = 0;
  switch (b) {
    case TavrelMouseButton::Left: code = 272; break;
    case TavrelMouseButton::Right: code = 273; break;
    case TavrelMouseButton::Middle: code = 274; break;
    default: return;
  }
  (void)notify(*session_, "NotifyPointerButton", "iu", code, state);
}

Status RdpInputMouse::button_down(TavrelMouseButton b) {
  send_pointer_button(1, b);
  return {};
}
void RdpInputMouse::button_up(TavrelMouseButton b) { send_pointer_button(0, b); }
void RdpInputMouse::button_click(TavrelMouseButton b) {
  send_pointer_button(1, b);
  send_pointer_button(0, b);
}
void RdpInputMouse::scroll_x(int32_t length) {
  (void)notify(*session_, "NotifyPointerAxis", "dd", static_cast<double>(length), 0.0);
}
void RdpInputMouse::scroll_y(int32_t length) {
  (void)notify(*session_, "NotifyPointerAxis", "dd", 0.0, static_cast<double>(length));
}

// ---- installation -----------------------------------------------------------

void install_rdp_input(enigo::Tavrel& sim, ClipboardWriter clipboard) {
  sim.x11_mode = false;
  auto& slot = scrap::wayland::RDP_SESSION_INFO();
  std::lock_guard lock(slot.mu);
  if (!slot.info || !slot.info->session) return;
  const auto& session = slot.info->session;
  sim.set_custom_keyboard(std::make_unique<RdpInputKeyboard>(session, std::move(clipboard)));
  NV_INFO(kInstallTarget, "RdpInput keyboard created");
  if (session->streams.empty()) return;
  const auto& stream = session->streams.front();
  const auto resolution = slot.info->resolution.value_or(
      std::make_pair(static_cast<int32_t>(stream.size.first), static_cast<int32_t>(stream.size.second)));
  static const bool kde_or_niri = is_kde_or_niri(std::getenv("XDG_CURRENT_DESKTOP"));
  std::optional<double> scale;
  if (kde_or_niri) {
    scale = (resolution.first == 0 || stream.size.first == 0)
                ? 1.0
                : static_cast<double>(resolution.first) / static_cast<double>(stream.size.first);
  }
  sim.set_custom_mouse(std::make_unique<RdpInputMouse>(session, static_cast<uint32_t>(stream.path),
                                                       stream.position.first, stream.position.second, scale));
  NV_INFO(kInstallTarget, "RdpInput mouse created");
}

void PortalInput::start() {
  std::lock_guard lk(mu_);
  if (running_.exchange(true)) return;
  // The request before has ended (running_ was clear): its join is short.
  thread_ = vexo_common::Thread("portal-input", [this] {
    struct Done {
      std::atomic<bool>& running;
      ~Done() { running.store(false); }
    } done{running_};
    bool have_session = false;
    {
      auto& slot = scrap::wayland::RDP_SESSION_INFO();
      std::lock_guard lock(slot.mu);
      have_session = slot.info && slot.info->session;
    }
    if (!have_session) {
      auto session = scrap::wayland::portal::request_portal_session(false);
      if (!session) {
        NV_ERROR(kInstallTarget, "RemoteDesktop portal session failed: {}", session.error());
        return;
      }
      auto& slot = scrap::wayland::RDP_SESSION_INFO();
      std::lock_guard lock(slot.mu);
      if (!slot.info || !slot.info->session) slot.info = scrap::wayland::RdpSessionInfo{*session, std::nullopt};
    }
    auto& host = input::HOST_TAVREL();
    std::lock_guard lock(host.lock);
    if (!host.sim) host.sim = std::make_unique<enigo::Tavrel>("wayland");
    install_rdp_input(*host.sim, [](const std::string& text) {
      clipboard::set_clipboard({clipboard::Text{text}}, clipboard::ClipboardSide::Host);
      return true;
    });
  });
}

}  // namespace server::wayland

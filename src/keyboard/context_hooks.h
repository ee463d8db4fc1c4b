// The hooks and seams a keyboard context holds, with the event and view
// types they take. They sit below the key pipeline and the shortcut matcher,
// which both read the context, so that the context needs neither of them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "keyboard/keycodes.h"
#include "message.pb.h"
#include "vexo_common/result.h"

namespace keyboard {

// The text a key produced, as the UI reports it.
struct KeyText {
  std::optional<std::string> text;
  std::vector<std::uint16_t> utf16;
  bool dead = false;
};

struct LocalKeyEvent {
  enum class Kind { Press, Release, Other };
  Kind kind = Kind::Other;
  PhysicalKey key;
  std::uint64_t time_ms = 0;  // wall-clock time of the event
  std::optional<KeyText> text;
  std::uint32_t platform_code = 0;  // X keycode, or the keysym when the UI gives one
  std::uint32_t position_code = 0;  // X keycode of the physical key
  std::uint32_t usb_hid = 0;

  bool is_press() const { return kind == Kind::Press; }
  bool is_release() const { return kind == Kind::Release; }
  bool is_key() const { return kind != Kind::Other; }
};

// The keys whose local state the pipeline asks for.
enum class LocalKey { Alt, CapsLock, Control, Meta, Shift, NumLock, RShift, RControl };
using LocalKeyStateFn = std::function<bool(LocalKey)>;

// The pipeline's working state (keyboard/keyboard_context.h).
class KeyboardContext;

// A session view's identity (16 bytes).
using ViewId = std::array<std::uint8_t, 16>;

// What the pipeline asks of the current session (the view the user last
// worked in), held by its context. Every hook answers as if there were no
// current session when it is not installed.
struct CurrentSessionHooks {
  // The current session's platform as the peer reported it; none without a
  // current session.
  std::function<std::optional<std::string>()> platform;
  // Sends a key event through the current session.
  std::function<void(jqb::KeyEvent)> send;
  // The current view.
  std::function<std::optional<ViewId>()> view;
  // The current session's keyboard mode text; none without a session.
  std::function<std::optional<std::string>()> keyboard_mode;
  // Whether the current session takes the Control+Alt gesture that ends
  // relative mouse mode: a remote-desktop session with the keyboard granted,
  // not view-only, peer at 1.4.5 or later.
  std::function<bool()> takes_exit_gesture;
  // Pushes a UI event without fields to the current session's windows.
  std::function<void(const std::string&)> push_event;
};

// The shortcut matcher's first look at a grabbed event (event, mode text);
// true consumes it. None in the context: the session shortcut matcher.
using GrabbedShortcutMatcher = std::function<bool(const LocalKeyEvent&, const std::string&)>;

namespace shortcuts {

// Whether right Alt types characters in the active layout (AltGr): the
// answer, or the reason it cannot be told. Replaceable for tests (the
// context's `altgr`); the default is right_alt_is_altgr_x11.
using AltGrQuery = std::function<vexo_common::Result<bool>()>;

// How the grabbed path reaches sessions other than through sending (the
// session layer installs it in the context): the view's "allow_swap_key"
// and the push.
struct ViewHooks {
  std::function<bool(const ViewId&)> allow_swap_key;
  std::function<void(const ViewId&, const std::string&)> push_triggered;
};

}  // namespace shortcuts
}  // namespace keyboard

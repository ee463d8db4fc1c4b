// Which keyboard layout the Wayland desktop uses right now, asked of the
// running desktop in a fixed order: GNOME Shell's input sources (with the
// selected IBus engine), KDE's keyboard daemon with the compositor's keymap,
// KWin's keymap, and last the keymap of the local Xwayland server. Blocking;
// the layout refresh thread calls it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "vexo_common/result.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GSettings GSettings;

namespace server::uinput_layout {

// ---- the detected layout ---------------------------------------------------------

// XKB names; the rules are libxkbcommon's default.
struct LayoutNames {
  std::string model, layout, variant, options;
  friend bool operator==(const LayoutNames&, const LayoutNames&) = default;
};
// A whole XKB keymap in text form, with the active group when known.
struct LayoutKeymap {
  enum class Origin { Compositor, Xwayland };
  Origin origin = Origin::Compositor;
  std::string text;
  std::optional<std::uint32_t> group;
  friend bool operator==(const LayoutKeymap&, const LayoutKeymap&) = default;
};
using LayoutSource = std::variant<LayoutNames, LayoutKeymap>;

struct DetectionError {
  // UnreliableSource: what was found cannot be trusted; tables built from an
  // earlier detection must not be used either.
  enum class Kind { Failed, UnreliableSource };
  Kind kind = Kind::Failed;
  std::string message;
};
using Detection = std::variant<LayoutSource, DetectionError>;


// The whole detection on the session bus of the environment.
Detection detect_desktop_keyboard_layout();

// The GNOME steps for the input-source settings `settings`.
Detection detect_gnome_layout(GSettings* settings);

// Whether `name` has an owner on the bus (250 ms at most).
vexo_common::Result<bool> dbus_name_has_owner(GDBusConnection* bus, const std::string& name);

// The compositor's keymap text (with its NUL), read from the first seat's
// keyboard within one second.
vexo_common::Result<std::string> read_wayland_keymap();

// The keymap and active group of the X server named by DISPLAY, which must
// be a local one.
vexo_common::Result<LayoutKeymap> read_xwayland_keymap();

}  // namespace server::uinput_layout

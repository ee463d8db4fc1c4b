// Where each Wayland stream sits on the desktop. A portal need not say, so
// the positions come, in this order of preference, from the portal, from a
// mapping cached by an earlier run (local option
// "wayland-pipewire-display-offset"), from matching the frame sizes with the
// monitor layout, and, where several monitors have one size, from moving the
// pointer onto each and watching which stream changes (the portal must embed
// the cursor for that). Streams and displays are then ordered primary first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scrap/common/capture.h"
#include "scrap/wayland/display.h"
#include "vexo_common/clock.h"

namespace scrap::wayland {

inline constexpr const char* kDisplayOffsetOption = "wayland-pipewire-display-offset";

// Carries out a pointer move to desktop coordinates (the host's mouse mover);
// it does not wait for the move.
using MouseMoveSender = std::function<void(int32_t x, int32_t y)>;

// The pointer's desktop position; nothing when it cannot be read.
using PointerLocation = std::function<std::optional<std::pair<int32_t, int32_t>>()>;
// Read through the calling thread's libxdo context.
std::optional<std::pair<int32_t, int32_t>> xdo_pointer_location();

// Test seam: where the pointer is read and the clock of the waits. The
// program keeps the defaults (libxdo, the system clock).
struct PositionHooks {
  PointerLocation pointer_location = xdo_pointer_location;
  std::shared_ptr<vexo_common::Clock> clock;  // the system clock when empty
};
void set_position_hooks(PositionHooks hooks);

// The offset cache: the layout it was made for, the restore token it was
// made with and one position per Wayland display in list order.
struct DisplayOffsetCache {
  std::string display_key;
  std::string restore_token;
  std::vector<std::pair<int64_t, int64_t>> offsets;
  bool operator==(const DisplayOffsetCache&) const = default;
};
std::string write_offset_cache(const DisplayOffsetCache& cache);
// Reads the object form (other keys ignored; a missing or repeated key, or
// trailing characters, refuse it) or the array of the three values.
std::optional<DisplayOffsetCache> read_offset_cache(const std::string& text);
// name-x-y-width-height per monitor, joined with ";".
std::string layout_display_key(const std::vector<display::WaylandDisplayInfo>& layout);

// Places the Wayland displays of `capturables` (and the streams of the held
// portal session, index by index) and orders them primary first; fails only
// without a portal session, or when the pointer experiment cannot open its
// second session or recorder. Holds RDP_SESSION_INFO throughout.
vexo_common::Status fill_displays(const MouseMoveSender& sender, std::vector<CaptureDisplay>& capturables);

// Moves the pointer to (x, y) and waits until it shows there, at most 150 ms.
void move_mouse_and_wait(const MouseMoveSender& sender, int32_t x, int32_t y);

// Whether two frames of `width` pixels (4 bytes each) differ in the top-left
// block of at most 36x36 pixels by at least max(8, block / 8) pixels.
bool frames_differ(size_t width, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// Stores the positions of the Wayland displays for `layout`, when a restore
// token exists.
void save_display_offset_cache(const std::vector<display::WaylandDisplayInfo>& layout,
                               const std::vector<CaptureDisplay>& capturables);

// Drops the held portal session, the display-information cache and the
// positions-seen flag.
void reset_portal_session();

// After the last remote-desktop session: drops the held portal session, with
// the display-information cache and the positions-seen flag, when a host
// server process runs and the portal can restore the grant without asking
// the user again; otherwise the session is kept for the next viewer. Whether
// one was dropped.
bool close_restorable_portal_session();

// Sets the stream size of each Wayland display whose frames have the mode
// size of the monitor at its position to that monitor's logical size. Only in
// a process where a host server runs.
void fix_capturables_logical_size(std::vector<CaptureDisplay>& capturables);

}  // namespace scrap::wayland

// The desktop's Wayland outputs for a process whose own environment does not
// reach the compositor (a host server started by the root service, say): the
// program runs itself again as a short-lived child with the single argument
// "--wayland-display-probe"; the child finds the active seat0 session's
// runtime folder, drops to its owner when it runs as root, tries the Wayland
// sockets there in order and prints the outputs of the first one that has
// any. The parent gives it 2 s and reads its pipes after it ended.
//
// The child's standard output: the handshake line "wayland-display-probe-v1",
// then, on success only, one line holding the JSON array of the outputs. A
// failure is one line on standard error and exit status 1. The handshake
// tells a probe that could not answer from a binary that ignores the switch;
// after the latter the probe is off for the rest of the process.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "scrap/wayland/display.h"
#include "vexo_common/result.h"

struct wl_display;

namespace platform::linux::wayland_probe {

using scrap::wayland::display::WaylandDisplayInfo;

inline constexpr const char* kProbeSwitch = "--wayland-display-probe";
inline constexpr const char* kHandshake = "wayland-display-probe-v1";

// ---- the answer line -------------------------------------------------------------

// The records as one compact JSON array, keys in field order.
std::string write_display_list(const std::vector<WaylandDisplayInfo>& list);
// Reads what write_display_list writes. "transform" may be missing (0) and
// "logical_size" too (absent); other keys are ignored; a repeated key, a
// number that is not a 32-bit integer, a "logical_size" that is neither null
// nor two integers, or anything but white space after the array is an error.
vexo_common::Result<std::vector<WaylandDisplayInfo>> read_display_list(std::string_view text);

// ---- the outputs of one connection ---------------------------------------------

// Every wl_output of the compositor with a current mode, in binding order:
// the xdg-output logical position and size when the compositor has them
// (else the geometry position), the unrotated mode size, the refresh rate in
// millihertz and the rotation in degrees. Works on a queue of its own, so the
// connection may serve other queues meanwhile.
vexo_common::Result<std::vector<WaylandDisplayInfo>> probe_wayland_outputs(wl_display* display);

// ---- the child -----------------------------------------------------------------

// Runs the child when the first argument is exactly the probe switch (never
// returns then); otherwise returns. Called before the role dispatch.
void maybe_run_wayland_probe_role();
[[noreturn]] void wayland_probe_child_main();

// A runtime-folder entry worth trying: "wayland-..." (8 bytes at least), not
// "*.lock", and a socket itself (a link is not followed).
bool is_wayland_socket_candidate(const std::filesystem::directory_entry& entry);
// The number of "wayland-<n>" (u32); 4294967295 for any other name.
std::uint32_t wayland_socket_number(const std::filesystem::path& path);

// ---- the parent ----------------------------------------------------------------

// Runs this program as the probe child and returns its outputs (never an
// empty list) or an error text. With `explicit_endpoint` (the caller's
// environment names a Wayland endpoint, which already failed) nothing runs.
vexo_common::Result<std::vector<WaylandDisplayInfo>> run_wayland_display_probe(bool explicit_endpoint);
// The same with another executable as the child (tests).
vexo_common::Result<std::vector<WaylandDisplayInfo>> run_probe_executable(const std::filesystem::path& exe);
// Whether the probe was switched off (a binary without the probe role).
bool probe_disabled();
// Test use: switches the probe on again.
void reset_probe_disabled_for_tests();

// Reads what a pipe holds now without waiting, at most about 64 KiB, and
// closes it; nothing when the pipe cannot be made non-blocking.
std::optional<std::string> read_available_output(int fd);

// The hooks the screen-capture layer's display query uses.
void install_display_hooks();

}  // namespace platform::linux::wayland_probe

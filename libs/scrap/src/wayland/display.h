// The monitor layout of the desktop: which monitors exist, where they sit,
// their size and rotation, and which one is primary. Fetched from the Wayland
// compositor (in-process, else through the probe child of the platform
// layer), with the primary guessed from xrandr, kscreen-doctor or Mutter.
// Cached for the process until cleared.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vexo_common/result.h"

struct wl_display;

namespace scrap::wayland::display {

using vexo_common::Result;

struct WaylandDisplayInfo {
  std::string name;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;   // current mode, before rotation
  int32_t height = 0;
  std::optional<std::pair<int32_t, int32_t>> logical_size;
  int32_t refresh_rate = 0;  // millihertz
  int32_t transform = 0;     // degrees: 0, 90, 180, 270
  bool operator==(const WaylandDisplayInfo&) const = default;
  std::string debug_string() const;
};

struct DisplayInfoList {
  std::vector<WaylandDisplayInfo> displays;
  size_t primary = 0;
};

struct PhysicalDisplay {
  std::string name;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t transform = 0;
  bool operator==(const PhysicalDisplay&) const = default;
};

struct DisplayBounds {
  int32_t left = 0;
  int32_t right = 0;
  int32_t top = 0;
  int32_t bottom = 0;
  bool operator==(const DisplayBounds&) const = default;
};

// What the platform layer supplies: the output listing over an open
// connection, the probe child process and the KDE test. Installed once at
// start; without them the fetch fails and KDE is not assumed.
struct PlatformHooks {
  std::function<Result<std::vector<WaylandDisplayInfo>>(wl_display*)> probe_wayland_outputs;
  std::function<Result<std::vector<WaylandDisplayInfo>>(bool explicit_endpoint)> run_wayland_display_probe;
  std::function<bool()> is_kde;
};
void set_platform_hooks(PlatformHooks hooks);

std::shared_ptr<const DisplayInfoList> get_display_info();
void clear_display_info_cache();
bool display_probe_backing_off();
bool wayland_probe_failed_recently();
// Whether a failed compositor query is on record (however long ago).
bool wayland_probe_failure_recorded();
Result<std::vector<WaylandDisplayInfo>> get_wayland_displays();

std::optional<DisplayBounds> display_bounds(const std::vector<WaylandDisplayInfo>& displays);
std::optional<DisplayBounds> current_display_bounds();
std::vector<PhysicalDisplay> to_physical_displays(const std::vector<WaylandDisplayInfo>& displays);
std::vector<PhysicalDisplay> current_physical_displays();

struct CommandOutput {
  std::string out;
  std::string err;
  int status = 0;
};
// Runs a program (looked up in PATH) for at most one second; nothing when it
// cannot start, times out or exits non-zero (the last two are logged).
std::optional<CommandOutput> run_command_with_timeout(const std::string& program, const std::vector<std::string>& args,
                                                      const std::string& description);

// Text helpers of the primary-monitor guess.
std::string strip_colours(const std::string& text);
std::optional<std::string> primary_connector(const std::string& mutter_state);

}  // namespace scrap::wayland::display

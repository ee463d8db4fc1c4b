// The host's list of displays as the peers see it, and the displays whose
// mode a session changed: the capture code writes them, the display and video
// services read them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "message.pb.h"
#include "vexo_common/locked.h"

namespace scrap {
class CaptureDisplay;
}

namespace server {

// Displays whose mode a session changed: name -> (original, changed), each
// (width, height). Used to report and to put back the original resolution.
using ResolutionSize = std::pair<std::int32_t, std::int32_t>;
using ChangedResolutions = vexo_common::RwLocked<std::map<std::string, std::pair<ResolutionSize, ResolutionSize>>>;
ChangedResolutions& CHANGED_RESOLUTIONS();

}  // namespace server

namespace server::display_list {

struct SyncDisplays {
  std::vector<jqb::DisplayInfo> displays;
  bool is_synced = false;  // the subscribers have been sent `displays`
};
vexo_common::Locked<SyncDisplays>& SYNC_DISPLAYS();

// The display records of the capture displays, in order; also stored with
// update_sync_displays.
std::vector<jqb::DisplayInfo> check_update_displays(const std::vector<scrap::CaptureDisplay>& displays);
// The same with the scale rule given: with `use_logical_scale`, a display
// whose backend knows its logical width reports captured / logical width as
// its scale and its logical size as its original resolution.
std::vector<jqb::DisplayInfo> check_update_displays(const std::vector<scrap::CaptureDisplay>& displays,
                                                    bool use_logical_scale);
// Whether the host server reports the scale of its Wayland outputs: not on
// X11, nor outside the host server, nor on a log-in screen captured through
// DRM, and only when the compositor lays out two displays or more (a single
// output is seen at its captured size).
bool use_logical_scale();
// Replaces the stored list when it differs (and marks it unsent).
void update_sync_displays(const std::vector<jqb::DisplayInfo>& displays);
// The stored list when it has not been sent yet (and marks it sent).
std::optional<std::vector<jqb::DisplayInfo>> get_update_sync_displays();
// A copy of the stored list.
std::vector<jqb::DisplayInfo> current_display_infos();
// The index of the first display of `displays` that holds the point (x, y):
// right of and below its origin, within its size at its scale (a scale that
// is not a positive number counts as 1).
std::optional<std::size_t> display_containing(const std::vector<jqb::DisplayInfo>& displays, std::int32_t x,
                                              std::int32_t y);
// Two lists are equal field by field; a NaN scale always differs.
bool same_displays(const std::vector<jqb::DisplayInfo>& a, const std::vector<jqb::DisplayInfo>& b);

// The original resolution of a display whose mode a session changed, else
// the given size.
jqb::Resolution get_original_resolution(const std::string& name, std::uint64_t width, std::uint64_t height);

}  // namespace server::display_list

// The display service ("display"): tells every subscribed peer which displays
// the host has, where they lie and how large they are, and tells it again
// whenever that changes. It owns the synchronised display list SYNC_DISPLAYS
// that the login answer, the video services and the display-switch messages
// read; a display is identified towards peers by its index in that list.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "message.pb.h"
#include "server/services/service.h"
#include "vexo_common/locked.h"
#include "vexo_common/result.h"

namespace scrap {
class CaptureDisplay;
}

namespace server {

// Whether the session counts as X11, decided once per process (see
// platform::linux::treat_session_as_x11).
bool IS_X11();

// Displays whose mode a session changed: name -> (original, changed), each
// (width, height). Used to report and to put back the original resolution.
using ResolutionSize = std::pair<std::int32_t, std::int32_t>;
using ChangedResolutions = vexo_common::RwLocked<std::map<std::string, std::pair<ResolutionSize, ResolutionSize>>>;
ChangedResolutions& CHANGED_RESOLUTIONS();

}  // namespace server

namespace server::display_service {

inline constexpr const char* LOG_TARGET = "libnorvalis::server::display_service";
inline constexpr const char* NAME = "display";

struct SyncDisplays {
  std::vector<jqb::DisplayInfo> displays;
  bool is_synced = false;  // the subscribers have been sent `displays`
};
vexo_common::Locked<SyncDisplays>& SYNC_DISPLAYS();

// The display records of the capture displays, in order; also stored with
// update_sync_displays.
std::vector<jqb::DisplayInfo> check_update_displays(const std::vector<scrap::CaptureDisplay>& displays);
// Replaces the stored list when it differs (and marks it unsent).
void update_sync_displays(const std::vector<jqb::DisplayInfo>& displays);
// The stored list when it has not been sent yet (and marks it sent).
std::optional<std::vector<jqb::DisplayInfo>> get_update_sync_displays();
// A copy of the stored list.
std::vector<jqb::DisplayInfo> current_display_infos();
// Two lists are equal field by field; a NaN scale always differs.
bool same_displays(const std::vector<jqb::DisplayInfo>& a, const std::vector<jqb::DisplayInfo>& b);

// The original resolution of a display whose mode a session changed, else
// the given size.
jqb::Resolution get_original_resolution(const std::string& name, std::uint64_t width, std::uint64_t height);

// The modes xrandr lists for an output, each once (none when it lists none
// or cannot be run).
std::vector<jqb::Resolution> xrandr_resolutions(const std::string& output);

// The message telling a viewer which display it now sees: the given record,
// else the record at `index` of the display list (of the camera list for a
// camera). None when the index is past the end.
std::optional<jqb::Message> switch_display_msg(std::size_t index, std::optional<jqb::DisplayInfo> display,
                                               bool is_camera);

// The display records of the cameras (empty until a camera login found one).
std::vector<jqb::DisplayInfo> camera_displays();

// One run of the service: every 300 ms re-reads the displays and broadcasts
// the list when it changed; ends with success once the service is no longer
// ok, or with "new subscriber" when a subscriber joins one that already has
// subscribers (the next run sends the list to everybody).
vexo_common::Status run(const std::shared_ptr<ServiceCore>& core);

// The "display" service with its worker thread.
std::unique_ptr<CoreService> new_service();

}  // namespace server::display_service

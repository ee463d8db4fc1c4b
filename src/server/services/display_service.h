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
#include "scrap/camera/camera.h"
#include "server/backends/display_list.h"
#include "server/backends/host_facts.h"
#include "server/backends/uinput/apply.h"
#include "server/services/service.h"
#include "vexo_common/locked.h"
#include "vexo_common/result.h"

namespace scrap {
class CaptureDisplay;
}

namespace server {


}  // namespace server

namespace server::display_service {

inline constexpr const char* LOG_TARGET = "libnorvalis::server::display_service";
inline constexpr const char* NAME = "display";

using display_list::SyncDisplays;
using display_list::SYNC_DISPLAYS;

using display_list::check_update_displays;
using display_list::current_display_infos;
using display_list::get_original_resolution;
using display_list::get_update_sync_displays;
using display_list::same_displays;
using display_list::update_sync_displays;
// The desktop layout's apply on uinput, named as the service's callers know it.
using uinput::CAPTURER_LAYOUT_UNCHECKED;
using uinput::DISPLAY_INFO_GENERATION;
using uinput::note_capturer_layout;

// The modes xrandr lists for an output, each once (none when it lists none
// or cannot be run).
std::vector<jqb::Resolution> xrandr_resolutions(const std::string& output);

// The message telling a viewer which display it now sees: the given record,
// else the record at `index` of the display list (of the camera list for a
// camera). None when the index is past the end. A camera's only resolution
// is the one `cameras` opens it at; a named monitor's are xrandr's modes.
std::optional<jqb::Message> switch_display_msg(std::size_t index, std::optional<jqb::DisplayInfo> display,
                                               bool is_camera,
                                               scrap::camera::CameraBackend& cameras = scrap::camera::camera_backend());

// The display records of the cameras (empty until a camera login found one).
std::vector<jqb::DisplayInfo> camera_displays();

// One run of the service: every 300 ms re-reads the displays and broadcasts
// the list when it changed; ends with success once the service is no longer
// ok, or with "new subscriber" (of kind NeedSwitch) when a subscriber joins
// one that already has subscribers (the next run sends the list to
// everybody).
vexo_common::Status run(const std::shared_ptr<ServiceCore>& core);

// The "display" service with its worker thread, on the host's context (a
// context of its own without one).
std::unique_ptr<CoreService> new_service(std::shared_ptr<HostContext> host);

}  // namespace server::display_service

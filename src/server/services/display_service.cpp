#include "server/services/display_service.h"

#include "server/backends/uinput/apply.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "platform/linux/session.h"
#include "platform/linux/xrandr_mode.h"
#include "scrap/common/capture.h"
#include "scrap/wayland/display.h"
#include "server/backends/drm_capturer/display_records.h"
#include "server/backends/drm_capturer/process.h"
#include "server/services/host_context.h"
#include "vexo_common/clock.h"
#include "vexo_common/log.h"


namespace server::display_service {

namespace {

using namespace std::chrono_literals;
constexpr auto kPollInterval = 300ms;
constexpr std::uint64_t kRelistEvery = 10;  // passes: 3 s


SharedMessage displays_changed_message(const std::vector<jqb::DisplayInfo>& displays) {
  auto msg = std::make_shared<jqb::Message>();
  auto* pi = msg->mutable_peer_info();
  for (const auto& d : displays) *pi->add_displays() = d;
  return msg;
}

}  // namespace


std::vector<jqb::DisplayInfo> camera_displays() { return scrap::camera::camera_displays(); }

std::vector<jqb::Resolution> xrandr_resolutions(const std::string& output) {
  std::vector<jqb::Resolution> modes;
  for (const auto& [w, h] : platform::linux::xrandr_resolutions(output)) {
    jqb::Resolution r;
    r.set_width(w);
    r.set_height(h);
    modes.push_back(r);
  }
  return modes;
}

std::optional<jqb::Message> switch_display_msg(std::size_t index, std::optional<jqb::DisplayInfo> display,
                                               bool is_camera, scrap::camera::CameraBackend& cameras) {
  if (!display) {
    std::vector<jqb::DisplayInfo> list = is_camera ? camera_displays() : current_display_infos();
    if (index >= list.size()) return std::nullopt;
    display = list[index];
  }
  std::optional<std::vector<jqb::Resolution>> resolutions;
  if (is_camera) {
    // The camera is opened at its current resolution, which is all it offers.
    if (auto r = scrap::camera::get_camera_resolution(static_cast<std::uint32_t>(index), cameras)) {
      resolutions = std::vector<jqb::Resolution>{*r};
    }
  } else if (!display->name().empty()) {
    resolutions = xrandr_resolutions(display->name());
  }
  jqb::Message msg;
  auto* sd = msg.mutable_misc()->mutable_switch_display();
  sd->set_display(static_cast<std::int32_t>(index));
  sd->set_x(display->x());
  sd->set_y(display->y());
  sd->set_width(display->width());
  sd->set_height(display->height());
  sd->set_cursor_embedded(false);
  if (resolutions) {
    auto* rs = sd->mutable_resolutions();
    for (const auto& r : *resolutions) *rs->add_resolutions() = r;
  }
  if (display->has_original_resolution()) *sd->mutable_original_resolution() = display->original_resolution();
  return msg;
}

namespace {

// Wayland captured from the scanout: the list is the DRM producer's. A list
// the peers have is kept while the compositor's output query keeps failing
// (the records would then lack its layout); an empty one is always filled.
void sync_drm_displays(drm_capturer::Availability& drm) {
  namespace wd = scrap::wayland::display;
  const bool had = SYNC_DISPLAYS().with([](const SyncDisplays& s) { return !s.displays.empty(); });
  const bool failed_before = wd::wayland_probe_failure_recorded();
  if (had && wd::display_probe_backing_off()) return;
  auto records = drm_capturer::drm_display_infos(drm);
  if (!records) return;
  // Building the records may have queried the compositor, and failed.
  if (had && !failed_before && wd::display_probe_backing_off()) return;
  update_sync_displays(*records);
}

}  // namespace

vexo_common::Status run(const std::shared_ptr<ServiceCore>& core) {
  vexo_common::Clock& clock = *vexo_common::system_clock();
  // One X connection for the run, told by the server when the layout
  // changes, instead of a new connection and a full listing every pass.
  std::unique_ptr<scrap::DisplayWatch> watch;
  std::uint64_t passes = 0;
  for (;;) {
    if (!core->ok()) return vexo_common::Ok();
    auto st = ServiceCore::snapshot(core, [](NewSubscribers& waiting) -> vexo_common::Status {
      if (!waiting.has_live_subscribers()) return vexo_common::Ok();
      // The next run sends the whole list to everybody, the newcomer too.
      SYNC_DISPLAYS().with([](SyncDisplays& s) { s.is_synced = false; });
      return vexo_common::Err(vexo_common::ErrorKind::NeedSwitch, "new subscriber");
    });
    if (!st) return st;
    if (IS_X11()) {
      // A failed enumeration only skips this pass's update; the next pass
      // connects again.
      if (!watch) {
        if (auto opened = scrap::DisplayWatch::open()) watch = std::move(*opened);
      }
      if (watch) {
        // A monitor that a client defines raises no event: a full listing
        // now and then catches it.
        auto displays = watch->changed(++passes % kRelistEvery == 0);
        if (!displays) watch.reset();
        else if (*displays) check_update_displays(**displays);
      }
    } else if (core->host->DRM_AVAILABILITY->drm_capture_available()) {
      sync_drm_displays(*core->host->DRM_AVAILABILITY);
    }
    // Wayland without DRM: the capture glue fills the list when it builds its
    // capturers.
    if (auto displays = get_update_sync_displays()) {
      core->broadcast(displays_changed_message(*displays));
      NV_INFO(LOG_TARGET, "Displays changed");
    }
    // The uinput mouse's range follows the desktop rectangle, once the peers
    // have the new list and while the service still serves them.
    if (core->ok() && !IS_X11() && IS_SERVER()) core->host->uinput->check_desktop_rect();
    clock.sleep_for(kPollInterval);
  }
}

std::unique_ptr<CoreService> new_service(std::shared_ptr<HostContext> host) {
  if (!host) host = std::make_shared<HostContext>();
  return CoreService::start(NAME, true, [](std::shared_ptr<ServiceCore> core) { return run(core); }, std::move(host));
}

}  // namespace server::display_service

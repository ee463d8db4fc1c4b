#include "server/services/display_service.h"

#include "scrap/camera/camera.h"

#include "server/startup/start_server.h"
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
#include "vexo_common/clock.h"
#include "vexo_common/log.h"

namespace server {

bool IS_X11() {
  static const bool x11 = platform::linux::treat_session_as_x11();
  return x11;
}

ChangedResolutions& CHANGED_RESOLUTIONS() {
  static ChangedResolutions value;
  return value;
}

}  // namespace server

namespace server::display_service {

namespace {

using namespace std::chrono_literals;
constexpr auto kPollInterval = 300ms;
constexpr std::uint64_t kRelistEvery = 10;  // passes: 3 s

// Rounds half away from zero to an unsigned size: negatives give 0, values
// past the range its largest value.
std::uint64_t round_size(double v) {
  if (!(v > 0)) return 0;
  const double r = std::round(v);
  if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

bool same_display(const jqb::DisplayInfo& a, const jqb::DisplayInfo& b) {
  if (a.x() != b.x() || a.y() != b.y() || a.width() != b.width() || a.height() != b.height() ||
      a.name() != b.name() || a.online() != b.online() || a.cursor_embedded() != b.cursor_embedded() ||
      !(a.scale() == b.scale()))
    return false;
  if (a.has_original_resolution() != b.has_original_resolution()) return false;
  if (a.has_original_resolution() && (a.original_resolution().width() != b.original_resolution().width() ||
                                      a.original_resolution().height() != b.original_resolution().height()))
    return false;
  // The known fields are equal, so the encodings differ only where the
  // unknown fields do.
  return a.SerializeAsString() == b.SerializeAsString();
}

SharedMessage displays_changed_message(const std::vector<jqb::DisplayInfo>& displays) {
  auto msg = std::make_shared<jqb::Message>();
  auto* pi = msg->mutable_peer_info();
  for (const auto& d : displays) *pi->add_displays() = d;
  return msg;
}

}  // namespace

vexo_common::Locked<SyncDisplays>& SYNC_DISPLAYS() {
  static vexo_common::Locked<SyncDisplays> value;
  return value;
}

bool same_displays(const std::vector<jqb::DisplayInfo>& a, const std::vector<jqb::DisplayInfo>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_display(a[i], b[i])) return false;
  }
  return true;
}

jqb::Resolution get_original_resolution(const std::string& name, std::uint64_t width, std::uint64_t height) {
  jqb::Resolution r;
  const auto original = CHANGED_RESOLUTIONS().read([&](const auto& changed) -> std::optional<ResolutionSize> {
    if (auto it = changed.find(name); it != changed.end()) return it->second.first;
    return std::nullopt;
  });
  if (original) {
    r.set_width(original->first);
    r.set_height(original->second);
    return r;
  }
  r.set_width(static_cast<std::int32_t>(static_cast<std::uint32_t>(width)));
  r.set_height(static_cast<std::int32_t>(static_cast<std::uint32_t>(height)));
  return r;
}

std::vector<jqb::DisplayInfo> check_update_displays(const std::vector<scrap::CaptureDisplay>& displays) {
  std::vector<jqb::DisplayInfo> out;
  out.reserve(displays.size());
  for (const auto& d : displays) {
    jqb::DisplayInfo info;
    info.set_x(d.x());
    info.set_y(d.y());
    info.set_width(static_cast<std::int32_t>(d.width()));
    info.set_height(static_cast<std::int32_t>(d.height()));
    info.set_name(d.name());
    const double scale = 1.0;  // X11 outputs are captured at their own size
    info.set_scale(scale);
    *info.mutable_original_resolution() = get_original_resolution(
        info.name(), round_size(double(d.width()) / scale), round_size(double(d.height()) / scale));
    info.set_online(true);
    info.set_cursor_embedded(false);
    out.push_back(std::move(info));
  }
  update_sync_displays(out);
  return out;
}

void update_sync_displays(const std::vector<jqb::DisplayInfo>& displays) {
  SYNC_DISPLAYS().with([&](SyncDisplays& s) {
    if (same_displays(s.displays, displays)) return;
    s.displays = displays;
    s.is_synced = false;
  });
}

std::optional<std::vector<jqb::DisplayInfo>> get_update_sync_displays() {
  return SYNC_DISPLAYS().with([](SyncDisplays& s) -> std::optional<std::vector<jqb::DisplayInfo>> {
    if (s.is_synced) return std::nullopt;
    s.is_synced = true;
    return s.displays;
  });
}

std::vector<jqb::DisplayInfo> current_display_infos() {
  return SYNC_DISPLAYS().with([](const SyncDisplays& s) { return s.displays; });
}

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
                                               bool is_camera) {
  if (!display) {
    std::vector<jqb::DisplayInfo> list = is_camera ? camera_displays() : current_display_infos();
    if (index >= list.size()) return std::nullopt;
    display = list[index];
  }
  std::optional<std::vector<jqb::Resolution>> resolutions;
  if (!is_camera && !display->name().empty()) {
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
void sync_drm_displays() {
  namespace wd = scrap::wayland::display;
  const bool had = SYNC_DISPLAYS().with([](const SyncDisplays& s) { return !s.displays.empty(); });
  const bool failed_before = wd::wayland_probe_failure_recorded();
  if (had && wd::display_probe_backing_off()) return;
  auto records = drm_capturer::drm_display_infos(*drm_capturer::DRM_AVAILABILITY());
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
      return vexo_common::Err("new subscriber");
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
    } else if (drm_capturer::DRM_AVAILABILITY()->drm_capture_available()) {
      sync_drm_displays();
    }
    // The uinput mouse's range follows the desktop rectangle
    if (!IS_X11() && IS_SERVER()) check_desktop_rect();
    // Wayland without DRM: the capture glue fills the list when it builds its
    // capturers.
    if (auto displays = get_update_sync_displays()) {
      core->broadcast(displays_changed_message(*displays));
      NV_INFO(LOG_TARGET, "Displays changed");
    }
    clock.sleep_for(kPollInterval);
  }
}

std::unique_ptr<CoreService> new_service() {
  return CoreService::start(NAME, true, [](std::shared_ptr<ServiceCore> core) { return run(core); });
}

}  // namespace server::display_service

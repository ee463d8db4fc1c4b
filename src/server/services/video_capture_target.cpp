#include "server/services/video_capture_target.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "base/protos/log_text.h"
#include "message.pb.h"
#include "scrap/camera/camera.h"
#include "scrap/x11/capture.h"
#include "server/backends/host_facts.h"
#include "server/services/display_service.h"
#include "server/services/privacy_mode.h"
#include "server/services/video_log_targets.h"
#include "server/services/video_run_helpers.h"
#include "vexo_common/log.h"

namespace server::video_service {

namespace {

unsigned logical_cpus() { return std::max(1u, std::thread::hardware_concurrency()); }

// Physical cores as /proc/cpuinfo counts them (distinct physical id and core
// id pairs); the logical count when it says nothing.
unsigned physical_cpus() {
  static const unsigned n = [] {
    std::ifstream in("/proc/cpuinfo");
    std::set<std::pair<std::string, std::string>> cores;
    std::string line, phys;
    while (std::getline(in, line)) {
      const auto colon = line.find(':');
      if (colon == std::string::npos || colon == 0) continue;
      const auto key_end = line.find_last_not_of(" \t", colon - 1);
      const std::string key = key_end == std::string::npos ? std::string() : line.substr(0, key_end + 1);
      const std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : std::string();
      if (key == "physical id") phys = value;
      if (key == "core id") cores.emplace(phys, value);
    }
    return cores.empty() ? logical_cpus() : unsigned(cores.size());
  }();
  return n;
}

}  // namespace

using vexo_common::Err;
using vexo_common::Ok;
using vexo_common::Result;
using vexo_common::Status;

Result<CaptureTarget> build_capture_target(std::size_t index, VideoSource source, scrap::SharedCapture* shared) {
  if (source == VideoSource::Camera) {
    const auto cameras = display_service::camera_displays();
    if (index >= cameras.size()) {
      return Err(fmt::format("Failed to get camera {}, cameras len: {}", index, cameras.size()));
    }
    // The camera the list was made from (a host with only video3 has it as
    // camera 0 of the list).
    const auto which = scrap::camera::camera_index_at(index).value_or(
        scrap::camera::CameraIndex{static_cast<std::uint32_t>(index)});
    auto camera = scrap::camera::create_camera(which);
    if (!camera) return camera.err();
    const auto& d = cameras[index];
    CaptureTarget t;
    t.capturer = std::make_unique<scrap::camera::CameraCapturer>(std::move(camera.value()));
    t.x = d.x();
    t.y = d.y();
    t.width = static_cast<std::uint32_t>(d.width());
    t.height = static_cast<std::uint32_t>(d.height());
    t.source_count = cameras.size();
    t.current = index;
    t.privacy_owner = privacy_mode::get_privacy_mode_conn_id().value_or(0);
    NV_DEBUG(LOG_TARGET, "#cameras={}, current={}, origin: ({}, {}), width={}, height={}, cpus={}/{}, name:{}",
             t.source_count, index, t.x, t.y, t.width, t.height, physical_cpus(), logical_cpus(), d.name());
    return t;
  }
  if (auto w = shared ? shared->display(index) : std::nullopt) {
    if (!*w) return w->err();
    auto& c = w->value();
    CaptureTarget t;
    t.capturer = std::move(c.capturer);
    t.x = c.x;
    t.y = c.y;
    t.width = c.width;
    t.height = c.height;
    t.source_count = c.display_count;
    t.current = c.current;
    t.privacy_owner = privacy_mode::get_privacy_mode_conn_id().value_or(0);
    NV_DEBUG(LOG_TARGET, "#displays={}, current={}, origin: ({}, {}), width={}, height={}, cpus={}/{}", t.source_count,
             index, t.x, t.y, t.width, t.height, physical_cpus(), logical_cpus());
    return t;
  }
  auto displays = scrap::CaptureDisplay::all();
  if (!displays) return displays.err();
  const std::size_t n = displays->size();
  if (index >= n) return Err(fmt::format("Failed to get display {}, displays len: {}", index, n));
  scrap::CaptureDisplay display = std::move((*displays)[index]);
  displays->clear();
  // Said before the capturer is made: without the extension it cannot read
  // the screen, and this names why.
  if (const auto* x11 = display.as<scrap::x11::X11Display>()) {
    if (auto problem = scrap::x11::shm_extension_problem(*x11))
      NV_WARN(LOG_TARGET, "MIT-SHM extension not working properly on select X11 server: {}", *problem);
  }
  CaptureTarget t;
  t.x = display.x();
  t.y = display.y();
  t.width = display.width();
  t.height = display.height();
  NV_DEBUG(LOG_TARGET, "#displays={}, current={}, origin: ({}, {}), width={}, height={}, cpus={}/{}, name:{}", n,
           index, t.x, t.y, t.width, t.height, physical_cpus(), logical_cpus(), display.name());
  const std::int32_t p = privacy_mode::get_privacy_mode_conn_id().value_or(0);
  NV_DEBUG(LOG_TARGET, "Try create capturer with capturer privacy mode id {}", p);
  if (p != 0) NV_INFO(LOG_TARGET, "In privacy mode, the peer side cannot watch the screen");
  NV_DEBUG(LOG_TARGET, "Create capturer from scrap");
  auto capturer = scrap::Capturer::create(std::move(display));
  if (!capturer) return Err(capturer.kind(), "Failed to create capturer: " + capturer.error(), capturer.os_error());
  t.capturer = std::move(capturer.value());
  t.source_count = n;
  t.current = index;
  t.privacy_owner = p;
  return t;
}

Status check_display_changed(const std::shared_ptr<ServiceCore>& core, std::size_t index, const CaptureTarget& target,
                             bool refresh) {
  if (!IS_X11()) return Ok();
  if (refresh) {
    if (auto displays = scrap::CaptureDisplay::all()) display_service::check_update_displays(*displays);
  }
  const std::optional<jqb::DisplayInfo> changed =
      display_service::SYNC_DISPLAYS().with([&](const auto& s) -> std::optional<jqb::DisplayInfo> {
        if (index >= s.displays.size()) return std::nullopt;
        const auto& d = s.displays[index];
        if (s.displays.size() != target.source_count || d.x() != target.x || d.y() != target.y ||
            std::uint32_t(d.width()) != target.width || std::uint32_t(d.height()) != target.height) {
          return d;
        }
        return std::nullopt;
      });
  if (!changed) return Ok();
  NV_INFO(LOG_TARGET, "Display {} changed", base::protos::dbg(*changed));
  auto m = display_service::switch_display_msg(index, *changed, false);
  if (!m) return Ok();
  const SharedMessage msg = std::make_shared<jqb::Message>(std::move(*m));
  core->broadcast(msg);
  (void)ServiceCore::snapshot(core, [&](NewSubscribers& waiting) {
    waiting.send_to_new_subscribers(msg);
    return Ok();
  });
  return need_switch();
}

Status check_privacy_mode_changed(const std::shared_ptr<ServiceCore>& core, std::size_t index,
                                  const CaptureTarget& target) {
  const std::int32_t p = privacy_mode::get_privacy_mode_conn_id().value_or(0);
  if (p == target.privacy_owner) return Ok();
  if (p != 0) {
    auto notice = std::make_shared<jqb::Message>();
    notice->mutable_misc()->mutable_back_notification()->set_privacy_mode_state(jqb::BackNotification::PrvOnByOther);
    core->send_to_others(notice, p);
  }
  NV_INFO(LOG_TARGET, "switch due to privacy mode changed");
  (void)check_display_changed(core, index, target, true);
  return need_switch();
}

}  // namespace server::video_service

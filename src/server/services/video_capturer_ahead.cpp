#include "server/services/video_capturer_ahead.h"

#include <cstdint>
#include <memory>
#include <utility>

#include "server/backends/host_facts.h"
#include "server/services/display_service.h"
#include "server/services/privacy_mode.h"
#include "server/services/video_log_targets.h"
#include "vexo_common/log.h"

namespace server::video_service {

namespace {

// The capturer of a display's next run, opened at a viewer's login while the
// login answer travels and the viewer asks for the picture: opening one (an X
// connection, two shared-memory segments attached on both sides, a damage
// connection and a first grab) takes 10-30 ms at 1080p, all of it before the
// first capture. One per display at a time, opened on a thread of its own,
// which drops it when no run took it in time (AheadSlots::captures).

// Whether the synchronised display list, which the run compares its capture
// with once a second, still has the display where and as large as the
// capturer was opened for, among as many displays.
bool target_still_fits(const CaptureTarget& t, std::size_t index) {
  return display_service::SYNC_DISPLAYS().with([&](const display_service::SyncDisplays& s) {
    if (index >= s.displays.size() || s.displays.size() != t.source_count) return false;
    const auto& d = s.displays[index];
    return d.x() == t.x && d.y() == t.y && std::uint32_t(d.width()) == t.width &&
           std::uint32_t(d.height()) == t.height;
  });
}

}  // namespace

std::optional<CaptureTarget> take_prepared_capture(AheadSlots& ahead, std::size_t index, vexo_common::Clock& clock) {
  auto target = ahead.captures.take(index, clock);
  if (!target) return std::nullopt;
  if (!target_still_fits(*target, index)) {
    NV_DEBUG(LOG_TARGET, "The capturer opened ahead for display {} no longer fits the display", index);
    return std::nullopt;
  }
  target->privacy_owner = privacy_mode::get_privacy_mode_conn_id().value_or(0);
  NV_DEBUG(LOG_TARGET, "Using the capturer opened ahead for display {}", index);
  return target;
}

void prepare_capturer_ahead(std::size_t display, VideoServiceOptions options) {
  if (!IS_X11()) return;
  HostContext* host = ahead_host(options, "capturer");
  if (!host) return;
  AheadSlots& slots = slots_of(*host);
  auto p = slots.captures.claim(display);
  if (!p) return;
  std::shared_ptr<vexo_common::Clock> clock = options.clock ? options.clock : vexo_common::system_clock();
  slots.captures.start("capture-ahead", p, [&slots, p, display, clock] {
    auto target = build_capture_target(display, VideoSource::Monitor, nullptr);
    const bool made = static_cast<bool>(target);
    if (!made) NV_DEBUG(LOG_TARGET, "No capturer opened ahead for display {}: {}", display, target.error());
    p->offer(made ? std::optional<CaptureTarget>(std::move(target.value())) : std::nullopt);
    if (made) {
      NV_DEBUG(LOG_TARGET, "Capturer opened ahead for display {}", display);
      (void)p->taken.receive_for(*clock, kPreparedKeep);
    }
    auto unused = p->withdraw();
    slots.captures.release(display, p);
    if (unused) {
      unused.reset();
      NV_DEBUG(LOG_TARGET, "The capturer opened ahead for display {} was not taken in time", display);
    }
    p->finished.close();
  });
}

}  // namespace server::video_service

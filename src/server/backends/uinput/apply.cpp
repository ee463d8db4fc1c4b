#include "server/backends/uinput/apply.h"

#include <algorithm>
#include <mutex>
#include <cstdint>
#include <system_error>
#include <thread>

#include "platform/linux/session.h"
#include "scrap/wayland/display_table.h"
#include "server/backends/host_input.h"
#include "server/backends/uinput/client.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"

namespace server::uinput {

namespace cfg = vexo_common::config;
using vexo_common::Err;
using vexo_common::Status;

namespace {

constexpr const char* kApplyTarget = "libnorvalis::server::display_service";
constexpr const char* kWaylandTarget = "libnorvalis::server::wayland";
constexpr auto kRefreshLimit = std::chrono::seconds(3);

Status default_update(const DesktopRect& r) {
  return uinput::update_uinput_mouse_range(uinput::MouseRange{r.minx, r.maxx, r.miny, r.maxy});
}

}  // namespace

UinputApply::UinputApply(std::shared_ptr<DrmDisplaySource> drm, std::shared_ptr<vexo_common::Clock> clock)
    : drm_(std::move(drm)), clock_(clock ? std::move(clock) : vexo_common::system_clock()) {}

UinputApply::~UinputApply() { stop(); }

void UinputApply::stop() {
  std::shared_ptr<ApplyJobs> jobs;
  vexo_common::Thread thread;
  {
    auto& tx = UINPUT_APPLY_TX;
    std::lock_guard lk(tx.lock);
    tx.value.stopped = true;
    jobs = std::move(tx.value.jobs);
    thread = std::move(tx.value.thread);
  }
  if (!jobs) return;
  jobs->close();
  // The jobs not started are dropped here: their submitters see the thread gone.
  (void)jobs->drain();
  thread.join();  // after the job that runs, bounded by the refresh's limit
}

bool UinputApply::running() const {
  std::lock_guard lk(UINPUT_APPLY_TX.lock);
  const auto& jobs = UINPUT_APPLY_TX.value.jobs;
  return jobs && !jobs->closed();
}

// Sends a job to the thread, starting one when there is none or it is gone;
// none once stopped.
void UinputApply::queue_apply_job(ApplyJob job) {
  auto& tx = UINPUT_APPLY_TX;
  std::lock_guard lk(tx.lock);
  if (tx.value.stopped) return;
  if (tx.value.jobs && !tx.value.jobs->closed()) {
    if (tx.value.jobs->send(job) != vexo_common::SendResult::Closed) return;
  }
  auto jobs = std::make_shared<ApplyJobs>();
  try {
    vexo_common::Thread thread("uinput-apply", [jobs] {
      // A body ended by a job's exception closes its channel, so the next
      // job starts a new thread instead of waiting on this one.
      struct CloseAtEnd {
        ApplyJobs& jobs;
        ~CloseAtEnd() { jobs.close(); }
      } close_at_end{*jobs};
      while (auto job = jobs->receive_blocking()) (*job)();
    });
    // The thread before, if any, has ended (its channel was closed): joined here.
    tx.value.thread = std::move(thread);
  } catch (const std::system_error& e) {
    start_failed(e.what());
    tx.value.jobs.reset();
    return;
  }
  tx.value.jobs = jobs;
  jobs->send(std::move(job));
}

void UinputApply::set_clock(std::shared_ptr<vexo_common::Clock> clock) {
  clock_.set(clock ? std::move(clock) : vexo_common::system_clock());
}

void UinputApply::start_failed(const std::string& why) {
  if (auto [emit, n] = start_failed_.tick_at(clock_.get()->now()); emit)
    NV_ERROR(kApplyTarget, "{}", cfg::with_repeat_count("failed to start the uinput apply thread: " + why, n));
}

void UinputApply::apply_job(const DesktopRect& r, bool differs_from_applied) {
  const bool unchanged = UINPUT_RECT_STATE().with([&](UinputRectState& s) { return s.applied_rect == r; });
  if (unchanged) UINPUT_APPLIED_GENERATION().store(DISPLAY_INFO_GENERATION().load());
  if (IS_LOGIN_WAYLAND().load()) return;
  bool ok = true;
  if (!unchanged) {
    NV_INFO(kApplyTarget, "desktop layout changed, update mouse resolution: ({}, {}), ({}, {})", r.minx, r.maxx, r.miny, r.maxy);
    invalidate_applied_rect();
    if (auto st = refresh_mouse_range_with_timeout(r); !st) {
      NV_ERROR(kApplyTarget, "Failed to update mouse resolution: {}", st.error());
      ok = false;
    } else {
      UINPUT_RECT_STATE().with([&](UinputRectState& s) { s.applied_rect = r; });
      const auto gen = DISPLAY_INFO_GENERATION().load();
      UINPUT_RECT_EPOCH().fetch_add(1);
      UINPUT_APPLIED_GENERATION().store(gen);
    }
  }
  LAYOUT_REMAP_ACTIVE().store(ok && differs_from_applied);
}

vexo_common::Locked<UinputRectState>& UINPUT_RECT_STATE() {
  static vexo_common::Locked<UinputRectState> v;
  return v;
}
std::atomic<std::uint64_t>& DISPLAY_INFO_GENERATION() {
  static std::atomic<std::uint64_t> v{0};
  return v;
}
std::atomic<std::uint64_t>& UINPUT_RECT_EPOCH() {
  static std::atomic<std::uint64_t> v{0};
  return v;
}
std::atomic<std::uint64_t>& UINPUT_APPLIED_GENERATION() {
  static std::atomic<std::uint64_t> v{kNoGeneration};
  return v;
}
std::atomic<bool>& LAYOUT_REMAP_ACTIVE() {
  static std::atomic<bool> v{false};
  return v;
}
std::atomic<bool>& IS_LOGIN_WAYLAND() {
  static std::atomic<bool> v{platform::linux::is_login_screen_wayland()};
  return v;
}

void set_applied_rect(const DesktopRect& r) {
  UINPUT_RECT_STATE().with([&](UinputRectState& s) { s.applied_rect = r; });
}

void invalidate_applied_rect() {
  UINPUT_RECT_STATE().with([](UinputRectState& s) { s.applied_rect.reset(); });
  UINPUT_RECT_EPOCH().fetch_add(1);
  UINPUT_APPLIED_GENERATION().store(kNoGeneration);
}

Status UinputApply::refresh_mouse_range_with_timeout(const DesktopRect& r) {
  auto result = std::make_shared<vexo_common::Channel<Status>>();
  auto update = range_updater.get_or(default_update);
  try {
    // The refresh blocks on the root service; past the limit it goes on
    // alone and its result is dropped.
    vexo_common::run_in_background("mouse-range", [result, update, r] { result->send(update(r)); });
  } catch (const std::system_error& e) {
    return Err(e.what());
  }
  auto clock = clock_.get();
  if (auto st = result->receive_for(*clock, kRefreshLimit)) return *st;
  return Err(vexo_common::ErrorKind::Timeout, std::string(vexo_common::async_util::kDeadlineElapsed));
}

// Queues `job` with a reply channel that gets one value when it ran, or is
// closed when the job is dropped with a thread that is gone. The job keeps
// this apply alive until it ran.
std::shared_ptr<uinput_apply::Done> UinputApply::queue_with_reply(std::function<void()> job) {
  auto reply = std::make_shared<uinput_apply::Done>();
  struct Closer {
    std::shared_ptr<uinput_apply::Done> reply;
    ~Closer() {
      if (reply) reply->close();
    }
  };
  auto closer = std::make_shared<Closer>();
  closer->reply = reply;
  queue_apply_job([job = std::move(job), closer, self = shared_from_this()] {
    job();
    closer->reply->send(std::monostate{});
  });
  return reply;
}

bool UinputApply::apply_desktop_rect(const DesktopRect& r, bool differs_from_applied) {
  auto reply = queue_with_reply([this, r, differs_from_applied] { apply_job(r, differs_from_applied); });
  if (reply->receive_blocking()) return true;
  if (auto [emit, n] = thread_gone_.tick_at(clock_.get()->now()); emit)
    NV_ERROR(kApplyTarget, "{}", cfg::with_repeat_count("Failed to check the uinput range: the uinput apply thread is gone", n));
  return false;
}

// ---- the tagged mouse-resolution job --------------------------------------------------

namespace wd = scrap::wayland::display;

void set_physical_displays(std::vector<PhysicalDisplay> displays) {
  std::vector<input::MappedDisplay> peer;
  for (const auto& d : displays) peer.push_back({d.name, d.x, d.y, d.width, d.height});
  input::POINTER_DISPLAY_MAP().with([&](input::PointerDisplayMap& m) {
    m.peer_displays = std::move(peer);
    m.injection_displays.clear();
    input::POINTER_DISPLAY_MAP_ACTIVE().store(false);
  });
  PHYSICAL_DISPLAY_TRACKER().with([&](PhysicalDisplayTracker& t) { t.current = std::move(displays); });
}

namespace uinput_apply {

DesktopRect to_desktop_rect(const Rect& r) {
  return DesktopRect{r.x, std::int32_t(std::uint32_t(r.x) + std::uint32_t(r.width)), r.y,
                     std::int32_t(std::uint32_t(r.y) + std::uint32_t(r.height))};
}

}  // namespace uinput_apply

bool UinputApply::apply_tagged_range(std::uint64_t tag, const DesktopRect& range) {
  // From here until the range is set, the input path sees no valid rectangle.
  invalidate_applied_rect();
  if (auto st = refresh_mouse_range_with_timeout(range); !st) {
    NV_ERROR(kWaylandTarget, "Failed to update mouse resolution: {}", st.error());
    return false;
  }
  set_applied_rect(range);
  UINPUT_RECT_EPOCH().fetch_add(1);
  UINPUT_APPLIED_GENERATION().store(tag);
  return true;
}

void UinputApply::apply_probed_rect(std::uint64_t tag, const DesktopRect& r, std::vector<PhysicalDisplay> layout) {
  const bool unchanged = UINPUT_RECT_STATE().with([&](UinputRectState& s) { return s.applied_rect == r; });
  if (unchanged) {
    UINPUT_APPLIED_GENERATION().store(tag);
  } else {
    NV_INFO(kWaylandTarget, "update mouse resolution: ({}, {}), ({}, {})", r.minx, r.maxx, r.miny, r.maxy);
    if (!apply_tagged_range(tag, r)) return;
  }
  set_physical_displays(std::move(layout));
}

void UinputApply::apply_mouse_resolution(std::uint64_t tag, const uinput_apply::Rect& rect) {
  if (!apply_tagged_range(tag, uinput_apply::to_desktop_rect(rect))) return;
  set_physical_displays(physical_displays.get_or([] {
    const auto info = wd::get_display_info();
    return info ? wd::to_physical_displays(info->displays) : std::vector<PhysicalDisplay>{};
  })());
}

std::shared_ptr<uinput_apply::Done> UinputApply::submit(std::uint64_t tag, const uinput_apply::Rect& rect) {
  return queue_with_reply([this, tag, rect] { apply_mouse_resolution(tag, rect); });
}

// ---- the desktop layout -------------------------------------------------------------

vexo_common::Locked<PhysicalDisplayTracker>& PHYSICAL_DISPLAY_TRACKER() {
  static vexo_common::Locked<PhysicalDisplayTracker> v;
  return v;
}
std::atomic<bool>& LAYOUT_REFRESH_PENDING() {
  static std::atomic<bool> v{false};
  return v;
}
std::atomic<bool>& CAPTURER_LAYOUT_UNCHECKED() {
  static std::atomic<bool> v{false};
  return v;
}

void set_applied_layout(std::vector<PhysicalDisplay> layout) {
  LAYOUT_REMAP_ACTIVE().store(false);
  PHYSICAL_DISPLAY_TRACKER().with([&](PhysicalDisplayTracker& t) {
    if (t.baseline.empty()) t.baseline = std::move(t.applied);
    t.applied = std::move(layout);
    t.current.clear();
  });
}

void note_capturer_layout(const std::vector<PhysicalDisplay>& layout, std::uint64_t generation) {
  if (layout.empty()) return;
  PHYSICAL_DISPLAY_TRACKER().with([&](PhysicalDisplayTracker& t) {
    if (t.baseline.empty()) {
      t.baseline = layout;
    } else if (layout != t.baseline) {
      t.stale_generation = std::max(t.stale_generation.value_or(0), generation);
    }
  });
}

DesktopSources UinputApply::sources() {
  DesktopSources s = desktop_sources.get();
  if (!s.outputs_failed_recently) s.outputs_failed_recently = wd::wayland_probe_failed_recently;
  if (!s.outputs) s.outputs = wd::get_wayland_displays;
  if (!s.display_info_cached) s.display_info_cached = [] { return wd::get_display_info() != nullptr; };
  if (!s.clear_display_info_cache) s.clear_display_info_cache = wd::clear_display_info_cache;
  const auto drm = drm_;
  if (!s.drm_capture_available) s.drm_capture_available = [drm] { return drm && drm->drm_capture_available(); };
  if (!s.allow_drm_capture) s.allow_drm_capture = platform::linux::allow_drm_capture;
  if (!s.portal_table_empty) s.portal_table_empty = scrap::wayland::capturer_display_info_is_empty;
  if (!s.drm_desktop_rect) {
    s.drm_desktop_rect = [drm]() -> std::optional<DesktopRect> {
      const auto displays = drm ? drm->displays() : std::nullopt;
      if (!displays || displays->empty()) return std::nullopt;
      DesktopRect r{INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN};
      for (const auto& d : *displays) {
        r.minx = std::min(r.minx, d.x);
        r.miny = std::min(r.miny, d.y);
        r.maxx = std::max(r.maxx, std::int32_t(std::uint32_t(d.x) + d.width));
        r.maxy = std::max(r.maxy, std::int32_t(std::uint32_t(d.y) + d.height));
      }
      return r;
    };
  }
  return s;
}

void UinputApply::check_desktop_rect() {
  auto clock = clock_.get();
  const auto now = clock->now();
  const bool too_soon = UINPUT_RECT_STATE().with([&](UinputRectState& s) {
    if (s.last_check && (now < *s.last_check || now - *s.last_check < std::chrono::milliseconds(1500))) return true;
    s.last_check = now;
    return false;
  });
  if (too_soon) return;
  const DesktopSources src = sources();
  if (src.outputs_failed_recently()) return;
  auto outputs = src.outputs();
  if (!outputs) return;
  const auto bounds = wd::display_bounds(*outputs);
  if (!bounds) return;
  const DesktopRect rect{bounds->left, bounds->right, bounds->top, bounds->bottom};
  std::vector<PhysicalDisplay> layout = wd::to_physical_displays(*outputs);

  bool changed = false, differs_from_applied = false;
  PHYSICAL_DISPLAY_TRACKER().with([&](PhysicalDisplayTracker& t) {
    if (t.stale_generation && *t.stale_generation == DISPLAY_INFO_GENERATION().load()) {
      changed = true;
    } else if (!t.baseline.empty()) {
      changed = layout != t.baseline;
    } else if (!t.applied.empty()) {
      changed = layout != t.applied;
    } else {
      changed = !src.display_info_cached();
    }
    differs_from_applied = !t.applied.empty() && !layout.empty() && layout != t.applied;
    t.current = layout;
    t.baseline = layout;
    t.stale_generation.reset();
  });
  if (CAPTURER_LAYOUT_UNCHECKED().exchange(false) || changed) LAYOUT_REFRESH_PENDING().store(true);
  if (LAYOUT_REFRESH_PENDING().load() && src.drm_capture_available()) {
    LAYOUT_REFRESH_PENDING().store(false);
    src.clear_display_info_cache();
    DISPLAY_INFO_GENERATION().fetch_add(1);
    set_applied_layout(layout);
    PHYSICAL_DISPLAY_TRACKER().with([&](PhysicalDisplayTracker& t) { t.current = layout; });
    differs_from_applied = false;
  }
  if (src.allow_drm_capture()) {
    (void)apply_desktop_rect(rect, differs_from_applied);
    return;
  }
  const bool unchanged = UINPUT_RECT_STATE().with([&](UinputRectState& s) { return s.applied_rect == rect; });
  bool ok = true;
  if (!unchanged) {
    NV_INFO(kApplyTarget, "desktop layout changed, update mouse resolution: ({}, {}), ({}, {})", rect.minx, rect.maxx,
            rect.miny, rect.maxy);
    if (auto st = refresh_mouse_range_with_timeout(rect); !st) {
      NV_ERROR(kApplyTarget, "Failed to update mouse resolution: {}", st.error());
      ok = false;
    } else {
      set_applied_rect(rect);
    }
  }
  LAYOUT_REMAP_ACTIVE().store(ok && differs_from_applied);
}

void UinputApply::probe_uinput_desktop_rect() {
  const DesktopSources src = sources();
  // The rectangle is for the layout of this generation: one that moves while
  // the job waits leaves the range stale, which the job's tag tells.
  const std::uint64_t gen = DISPLAY_INFO_GENERATION().load();
  src.clear_display_info_cache();
  std::optional<DesktopRect> rect;
  std::vector<PhysicalDisplay> layout;
  if (auto outputs = src.outputs(); outputs && !outputs->empty()) {
    if (const auto b = wd::display_bounds(*outputs)) rect = DesktopRect{b->left, b->right, b->top, b->bottom};
    layout = wd::to_physical_displays(*outputs);
  } else {
    rect = src.drm_desktop_rect();
  }
  if (!rect) {
    NV_WARN(kWaylandTarget, "Failed to get desktop rect for uinput");
    return;
  }
  auto reply = queue_with_reply(
      [this, gen, r = *rect, layout = std::move(layout)]() mutable { apply_probed_rect(gen, r, std::move(layout)); });
  if (reply->receive_blocking()) return;
  if (auto [emit, n] = probe_thread_gone_.tick_at(clock_.get()->now()); emit)
    NV_ERROR(kWaylandTarget, "{}",
             cfg::with_repeat_count("Failed to update mouse resolution: the uinput apply thread is gone", n));
}

Status UinputApply::refresh_uinput_mouse_rect(const std::function<Status()>& fill_table) {
  if (!sources().drm_capture_available()) return fill_portal_table(fill_table);
  probe_uinput_desktop_rect();
  return {};
}

Status UinputApply::fill_portal_table(const std::function<Status()>& fill_table) {
  if (const DesktopSources src = sources(); src.portal_table_empty()) update_range_before_fill(src);
  return fill_table();
}

void UinputApply::update_range_before_fill(const DesktopSources& src) {
  const std::uint64_t gen = DISPLAY_INFO_GENERATION().load();
  src.clear_display_info_cache();
  auto outputs = src.outputs();
  const auto bounds = outputs ? wd::display_bounds(*outputs) : std::nullopt;
  if (!bounds) {
    NV_WARN(kWaylandTarget, "Failed to get desktop rect for uinput");
    return;
  }
  const DesktopRect rect{bounds->left, bounds->right, bounds->top, bounds->bottom};
  NV_INFO(kWaylandTarget, "update mouse resolution: ({}, {}), ({}, {})", rect.minx, rect.maxx, rect.miny, rect.maxy);
  if (src.allow_drm_capture()) {
    // The apply thread's job, so that it never overlaps the display
    // service's; it also hands the layout to the tracker.
    const uinput_apply::Rect r{rect.minx, rect.miny, std::int32_t(std::uint32_t(rect.maxx) - std::uint32_t(rect.minx)),
                               std::int32_t(std::uint32_t(rect.maxy) - std::uint32_t(rect.miny))};
    if (submit(gen, r)->receive_blocking()) return;
    if (auto [emit, n] = fill_thread_gone_.tick_at(clock_.get()->now()); emit)
      NV_ERROR(kWaylandTarget, "{}",
               cfg::with_repeat_count("Failed to update mouse resolution: the uinput apply thread is gone", n));
    return;
  }
  if (auto st = refresh_mouse_range_with_timeout(rect); !st) {
    NV_ERROR(kWaylandTarget, "Failed to update mouse resolution: {}", st.error());
    return;
  }
  set_applied_rect(rect);
  set_physical_displays(wd::to_physical_displays(*outputs));
}

}  // namespace server::uinput

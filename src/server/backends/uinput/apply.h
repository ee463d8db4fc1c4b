// On a Wayland desktop the uinput mouse's absolute range must span the
// desktop rectangle. Range changes run one after the other on one thread,
// "uinput-apply", so that two rectangles are never applied at once and a
// slow root service never holds up the caller: a job is queued, the caller
// waits for its reply. The state here tells the input path and the capture
// code which rectangle was applied last and for which display generation.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scrap/wayland/display.h"
#include "server/backends/uinput/drm_display_source.h"
#include "vexo_common/channel.h"
#include "vexo_common/clock.h"
#include "vexo_common/config.h"
#include "vexo_common/locked.h"
#include "vexo_common/result.h"
#include "vexo_common/thread.h"

namespace server::uinput {

// min x, max x, min y, max y: the bounding box of all displays.
struct DesktopRect {
  std::int32_t minx = 0, maxx = 0, miny = 0, maxy = 0;
  friend bool operator==(const DesktopRect&, const DesktopRect&) = default;
};

struct UinputRectState {
  std::optional<vexo_common::Instant> last_check;
  std::optional<DesktopRect> applied_rect;
};
vexo_common::Locked<UinputRectState>& UINPUT_RECT_STATE();

inline constexpr std::uint64_t kNoGeneration = ~std::uint64_t(0);
std::atomic<std::uint64_t>& DISPLAY_INFO_GENERATION();
// Grows whenever the applied rectangle is dropped or a new one applied.
std::atomic<std::uint64_t>& UINPUT_RECT_EPOCH();
// The display generation a job last applied or confirmed (kNoGeneration: none).
std::atomic<std::uint64_t>& UINPUT_APPLIED_GENERATION();
// Points are remapped between the applied and the current layout while set.
std::atomic<bool>& LAYOUT_REMAP_ACTIVE();
// A Wayland log-in screen (asked of the session on first use): the display
// service's check applies nothing there.
std::atomic<bool>& IS_LOGIN_WAYLAND();

void set_applied_rect(const DesktopRect& r);
void invalidate_applied_rect();

// ---- the tagged mouse-resolution job --------------------------------------------------

using PhysicalDisplay = scrap::wayland::display::PhysicalDisplay;

// The list of physical displays the peers address the pointer in: becomes
// the pointer map's peer layout (its injection layout emptied and the map
// switched off until the display service fills it again) and the current
// layout of the tracker below.
void set_physical_displays(std::vector<PhysicalDisplay> displays);

namespace uinput_apply {

// A desktop rectangle by origin and size.
struct Rect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};
// The range the uinput mouse spans for `r` (right and bottom edges outside,
// in the wrapping arithmetic of the compositor's coordinates).
DesktopRect to_desktop_rect(const Rect& r);

// What a submitter waits on: one value once its job finished (applied or
// not); closed without one when the job was dropped with a thread that is
// gone.
using Done = vexo_common::Channel<std::monostate>;

}  // namespace uinput_apply

// ---- the desktop layout -------------------------------------------------------------

struct PhysicalDisplayTracker {
  std::optional<std::uint64_t> stale_generation;  // a capturer saw a layout other than `baseline`
  std::vector<PhysicalDisplay> applied;           // the layout the range was last set up for
  std::vector<PhysicalDisplay> current;           // the layout of the last check
  std::vector<PhysicalDisplay> baseline;          // the reference for change detection
};
vexo_common::Locked<PhysicalDisplayTracker>& PHYSICAL_DISPLAY_TRACKER();
std::atomic<bool>& LAYOUT_REFRESH_PENDING();
std::atomic<bool>& CAPTURER_LAYOUT_UNCHECKED();

void set_applied_layout(std::vector<PhysicalDisplay> layout);
void note_capturer_layout(const std::vector<PhysicalDisplay>& layout, std::uint64_t generation);

// What the check reads of the rest of the host; an empty member reads the
// host itself (tests fill their own).
struct DesktopSources {
  std::function<bool()> outputs_failed_recently;
  std::function<vexo_common::Result<std::vector<scrap::wayland::display::WaylandDisplayInfo>>()> outputs;
  std::function<bool()> display_info_cached;
  std::function<void()> clear_display_info_cache;
  std::function<bool()> drm_capture_available;
  std::function<bool()> allow_drm_capture;
  // The bounds of the DRM producer's displays (none without DRM capture).
  std::function<std::optional<DesktopRect>()> drm_desktop_rect;
  // Whether the portal's display table is still to be filled.
  std::function<bool()> portal_table_empty;
};

// The range apply of one host process: the clock of its 3 s limit and its
// log throttles, and the DRM capture verdict it reads the DRM displays from,
// given at construction (none: a host without DRM capture). The host's
// context owns the process's one; a test makes its own. The records above
// (the applied rectangle, its counters, the tracker) are the process's and
// shared by all.
class UinputApply : public std::enable_shared_from_this<UinputApply> {
 public:
  explicit UinputApply(std::shared_ptr<DrmDisplaySource> drm,
                       std::shared_ptr<vexo_common::Clock> clock = vexo_common::system_clock());
  UinputApply(const UinputApply&) = delete;
  UinputApply& operator=(const UinputApply&) = delete;
  ~UinputApply();

  // Ends the apply thread: the jobs not started are dropped (their waiters
  // see the thread gone), the one running finishes and the thread is
  // joined. Jobs queued afterwards are dropped the same way. The host's
  // context stops its apply when it goes, before the process's records the
  // jobs use.
  void stop();
  // Whether an apply thread takes jobs now (one starts with the first job).
  bool running() const;

  // Test seams. What applies a range (default: the new range to the root
  // service, then the mouse's rebuild); where the tagged job reads the
  // physical displays after a range was applied (default: the cached Wayland
  // display information); what the check reads of the host.
  vexo_common::HookSlot<std::function<vexo_common::Status(const DesktopRect&)>> range_updater;
  vexo_common::HookSlot<std::function<std::vector<PhysicalDisplay>()>> physical_displays;
  vexo_common::Locked<DesktopSources> desktop_sources;
  // None: the system clock.
  void set_clock(std::shared_ptr<vexo_common::Clock> clock);

  // The range update under its 3 s limit; a refresh that outlives it keeps
  // running on its own thread and its result is dropped.
  vexo_common::Status refresh_mouse_range_with_timeout(const DesktopRect& r);

  // Queues the rectangle's job and waits for its reply. False when the thread
  // is gone (logged, 600 s apart).
  bool apply_desktop_rect(const DesktopRect& r, bool differs_from_applied);

  // The tagged job, on the apply thread: drops the applied rectangle, applies
  // `rect` to the uinput mouse under the 3 s limit and, when that worked,
  // stores it with `tag` as the applied tag (UINPUT_APPLIED_GENERATION) and
  // hands the physical displays on. A failure is logged; nothing stays applied.
  void apply_mouse_resolution(std::uint64_t tag, const uinput_apply::Rect& rect);
  // Queues the job for `rect`, identified by `tag`, behind the jobs already
  // queued, starting the thread when there is none or it is gone.
  std::shared_ptr<uinput_apply::Done> submit(std::uint64_t tag, const uinput_apply::Rect& rect);

  // The display service's check (a Wayland host server): at most every 1.5 s,
  // notes layout changes and brings the uinput mouse's range to the desktop
  // rectangle, through the apply thread when DRM capture is allowed.
  void check_desktop_rect();

  // Reads the desktop rectangle afresh (the DRM displays' bounds when the
  // compositor lists no output) and applies it through the apply thread,
  // waiting for the job; failures are logged. The job is tagged with the
  // display generation read before the probe and hands the probed layout on;
  // unlike the check's, it also applies on a log-in screen.
  void probe_uinput_desktop_rect();

  // A video service's Wayland step before it captures: with DRM capture
  // available the uinput mouse's range is brought to the desktop rectangle and
  // the run goes on whatever came of it; otherwise the result of `fill_table`
  // (filling the portal's table, whose failure ends the run).
  vexo_common::Status refresh_uinput_mouse_rect(const std::function<vexo_common::Status()>& fill_table);

  // Fills the portal's table through `fill_table`. A table still to be
  // filled first has the uinput mouse's range brought to the desktop
  // rectangle (through the apply thread when DRM capture is allowed): the
  // listing moves the pointer to tell same-sized displays apart, which lands
  // where it should only on the desktop's range. A failed range update is
  // logged and the fill goes on.
  vexo_common::Status fill_portal_table(const std::function<vexo_common::Status()>& fill_table);

 private:
  DesktopSources sources();
  void apply_job(const DesktopRect& r, bool differs_from_applied);
  // The probe's job: an unchanged rectangle only confirms `tag` and the layout.
  void apply_probed_rect(std::uint64_t tag, const DesktopRect& r, std::vector<PhysicalDisplay> layout);
  // Drops the applied rectangle and applies `range` under the 3 s limit; on
  // success stores it with `tag`. Whether it worked (a failure is logged).
  bool apply_tagged_range(std::uint64_t tag, const DesktopRect& range);
  std::shared_ptr<uinput_apply::Done> queue_with_reply(std::function<void()> job);
  using ApplyJob = std::function<void()>;
  using ApplyJobs = vexo_common::Channel<ApplyJob>;
  void queue_apply_job(ApplyJob job);
  void start_failed(const std::string& why);
  void update_range_before_fill(const DesktopSources& src);

  const std::shared_ptr<DrmDisplaySource> drm_;
  vexo_common::Locked<std::shared_ptr<vexo_common::Clock>> clock_;
  vexo_common::config::LogThrottle start_failed_{std::chrono::seconds(600)};
  vexo_common::config::LogThrottle thread_gone_{std::chrono::seconds(600)};
  vexo_common::config::LogThrottle fill_thread_gone_{std::chrono::seconds(600)};
  vexo_common::config::LogThrottle probe_thread_gone_{std::chrono::seconds(600)};

  // The sender of the apply thread's job channel (absent at start) and the
  // thread it feeds, under one mutex: the process's one, as its apply is.
  // A thread whose channel closed (it is gone) is replaced by the next job.
  struct ApplyTx {
    bool stopped = false;
    std::shared_ptr<ApplyJobs> jobs;
    vexo_common::Thread thread;
  };
  vexo_common::Locked<ApplyTx> UINPUT_APPLY_TX;
};

}  // namespace server::uinput

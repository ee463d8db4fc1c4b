/*
 * Keeps one table of opened capturers, one record per display, shared by the video services and
 * counted by its users. join_display_table fills the table if it is empty, counts the caller in
 * and returns a hold; destroying the hold counts it out, and the last one out clears the table.
 * Filling and clearing take the table lock exclusively, lookups take it shared. The ready flag has
 * its own lock, which is taken after the table lock when both are needed; keep that order to avoid
 * a deadlock.
 */
#include "scrap/wayland/display_table.h"

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "scrap/wayland/positions.h"
#include "vexo_common/locked.h"
#include "vexo_common/log.h"

namespace scrap::wayland {

namespace {

using vexo_common::Err;
using vexo_common::Ok;

constexpr const char* kDisplayTableTarget = "libnorvalis::server::wayland";

std::shared_mutex& READY_LOCK() {
  static std::shared_mutex m;
  return m;
}
bool PIPEWIRE_DISPLAYS_READY = false;  // under READY_LOCK

// Raised by add_capture_user and lowered by release_capturers; the table's contents do not change
// it.
vexo_common::Locked<std::size_t>& WAYLAND_CAPTURE_USERS() {
  static vexo_common::Locked<std::size_t> n{0};
  return n;
}

vexo_common::Locked<std::shared_ptr<DisplayTableHost>>& TABLE_HOST() {
  static vexo_common::Locked<std::shared_ptr<DisplayTableHost>> h;
  return h;
}

void set_ready(bool ready) {
  std::unique_lock l(READY_LOCK());
  PIPEWIRE_DISPLAYS_READY = ready;
}

// A video service's hold: the table filled while it lives.
class TableHold final : public SharedCapture {
 public:
  // Gives back the user that join_display_table added before making this object. The constructor
  // adds none, so a hold made elsewhere needs its own add_capture_user first.
  ~TableHold() override { release_capturers(); }
  std::optional<Result<DisplayCapture>> display(std::size_t index) override { return create_capturer(index); }
};

}  // namespace

void set_display_table_host(std::shared_ptr<DisplayTableHost> host) { TABLE_HOST().set(std::move(host)); }

CapturerTable& CAPTURER_DISPLAY_INFO() {
  static CapturerTable t;
  return t;
}

bool pipewire_displays_ready() {
  std::shared_lock l(READY_LOCK());
  return PIPEWIRE_DISPLAYS_READY;
}

void add_capture_user() {
  WAYLAND_CAPTURE_USERS().with([](std::size_t& n) { ++n; });
}

vexo_common::Status fill_display_table(DisplayTableHost& host) {
  auto& table = CAPTURER_DISPLAY_INFO();
  std::unique_lock lock(table.lock);
  // Repeated under the exclusive lock: two callers may both have seen an empty table, and the
  // second finds it filled here.
  if (!table.records.empty()) return Ok();
  if (pipewire_displays_ready()) {
    NV_WARN(kDisplayTableTarget, "wayland_diag: Preventing duplicate PipeWire initialization");
    return Ok();
  }
  auto all = CaptureDisplay::all();
  if (!all) return all.err();
  std::vector<CaptureDisplay> displays = std::move(all.value());
  NV_DEBUG(kDisplayTableTarget, "Initializing displays with fill_displays()");
  {
    // The mover lives only for this block, so it is gone before the sizes are fixed.
    auto mover = host.pointer_mover();
    auto st = fill_displays([&mover](std::int32_t x, std::int32_t y) { mover->move_to(x, y); }, displays);
    if (!st) {
      // Portal failures are handed to the host, whose status becomes the result; other errors are
      // returned unchanged.
      if (st.is(vexo_common::ErrorKind::PortalStage)) return host.portal_failure(st.error());
      return st.err();
    }
  }
  NV_DEBUG(kDisplayTableTarget, "Attempting to fix logical size with try_fix_logical_size()");
  fix_capturables_logical_size(displays);

  // A fill that fails from here on leaves the table empty and the flag clear,
  // so the next fill lists the streams again instead of reporting an empty
  // table as filled.
  set_ready(true);
  std::size_t primary = 0;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    if (displays[i].is_primary()) {
      primary = i;
      break;
    }
  }
  // Positions, sizes and the host's infos must be gathered before the loop below moves the
  // displays into their capturers.
  std::vector<CapturerDisplayInfo::Rect> rects;
  std::string rect_text;
  for (const auto& d : displays) {
    rects.push_back({d.x(), d.y(), d.width(), d.height()});
    rect_text += fmt::format("{}({}, {}, {}, {})", rect_text.empty() ? "" : ", ", d.x(), d.y(), d.width(), d.height());
  }
  const auto infos = host.display_infos(displays);
  NV_DEBUG(kDisplayTableTarget, "#displays={}, primary={}, rects: [{}], cpus={}/{}", displays.size(), primary, rect_text,
           std::thread::hardware_concurrency(), std::thread::hardware_concurrency());
  const std::size_t count = displays.size();
  // Built aside and moved into the table only when every capturer exists. If the third of three
  // fails, the first two are destroyed with this map.
  std::map<std::size_t, CapturerDisplayInfo> records;
  for (std::size_t i = 0; i < count; ++i) {
    auto capturer = Capturer::create(std::move(displays[i]));
    if (!capturer) {
      set_ready(false);
      return capturer.err();
    }
    // Only the index and the capturer differ between records; the rest is the same in each.
    records[i] = CapturerDisplayInfo{rects, infos, count, primary, i, std::shared_ptr<Capturer>(std::move(*capturer))};
  }
  table.records = std::move(records);
  return Ok();
}

bool capturer_display_info_is_empty() {
  auto& table = CAPTURER_DISPLAY_INFO();
  std::shared_lock lock(table.lock);
  return table.records.empty();
}

vexo_common::Status update_mouse_resolution(DisplayTableHost& host) {
  // The shared lock is released before the fill takes the exclusive one, hence the second check
  // there.
  if (!capturer_display_info_is_empty()) return Ok();
  return fill_display_table(host);
}

vexo_common::Result<DisplayListInfo> get_capturer_display_info() {
  auto& table = CAPTURER_DISPLAY_INFO();
  std::shared_lock lock(table.lock);
  if (table.records.empty()) return Err("Failed to get capturer display info");
  // Any record would do, since all carry the same display list and primary index.
  const auto& r = table.records.begin()->second;
  return DisplayListInfo{r.displays, r.primary};
}

void release_capturers() {
  const bool last = WAYLAND_CAPTURE_USERS().with([](std::size_t& n) {
    // The count stops at zero instead of wrapping around. A release at zero still counts as the
    // last and clears the table.
    if (n > 0) --n;
    return n == 0;
  });
  if (last) clear_capturers();
}

void clear_capturers() {
  auto& table = CAPTURER_DISPLAY_INFO();
  std::unique_lock lock(table.lock);
  table.records.clear();
  // Without this the next fill would find the flag set, list nothing and leave the table empty.
  set_ready(false);
}

// Only looks up and never fills, so the table must have been filled before. Repeated calls for one
// index wrap the same shared capturer.
vexo_common::Result<CapturerSetup> create_capturer(std::size_t index) {
  // The portal's streams; the host's capture selection tries DRM capture
  // before it comes here.
  auto& table = CAPTURER_DISPLAY_INFO();
  std::shared_lock lock(table.lock);
  auto it = table.records.find(index);
  if (it == table.records.end()) return Err(fmt::format("Failed to get capturer display info for display {}", index));
  const auto& r = it->second;
  CapturerSetup s;
  const auto& rect = r.rects.at(r.current);
  s.capturer = std::make_unique<WaylandCapturer>(r.capturer);
  s.x = rect.x;
  s.y = rect.y;
  s.width = rect.width;
  s.height = rect.height;
  s.display_count = r.count;
  s.current = r.current;
  return s;
}

vexo_common::Result<std::unique_ptr<SharedCapture>> join_display_table() {
  auto host = TABLE_HOST().get();
  if (!host) return Err("Wayland capture has no display table host");
  // Filling comes before counting, so a failed join leaves the user count as it was.
  if (auto st = update_mouse_resolution(*host); !st) return st.err();
  add_capture_user();
  return std::unique_ptr<SharedCapture>(std::make_unique<TableHold>());
}

}  // namespace scrap::wayland

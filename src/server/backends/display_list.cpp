#include "server/backends/display_list.h"

#include <cmath>
#include <limits>

#include "platform/linux/session.h"
#include "scrap/common/capture.h"
#include "scrap/wayland/display.h"
#include "server/backends/host_facts.h"
#include "server/backends/uinput/apply.h"

namespace server {

ChangedResolutions& CHANGED_RESOLUTIONS() {
  static ChangedResolutions value;
  return value;
}

}  // namespace server

namespace server::display_list {

namespace {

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

bool use_logical_scale() {
  if (IS_X11() || !IS_SERVER()) return false;
  if (platform::linux::allow_drm_capture() && uinput::IS_LOGIN_WAYLAND().load()) return false;
  return scrap::wayland::display::get_display_info()->displays.size() >= 2;
}

std::vector<jqb::DisplayInfo> check_update_displays(const std::vector<scrap::CaptureDisplay>& displays) {
  return check_update_displays(displays, use_logical_scale());
}

std::vector<jqb::DisplayInfo> check_update_displays(const std::vector<scrap::CaptureDisplay>& displays,
                                                    bool logical_scale) {
  std::vector<jqb::DisplayInfo> out;
  out.reserve(displays.size());
  for (const auto& d : displays) {
    jqb::DisplayInfo info;
    info.set_x(d.x());
    info.set_y(d.y());
    info.set_width(static_cast<std::int32_t>(d.width()));
    info.set_height(static_cast<std::int32_t>(d.height()));
    info.set_name(d.name());
    // X11 outputs, and displays whose logical size is unknown, are laid out
    // at their captured size.
    const std::uint32_t logical = d.logical_width();
    const double scale = logical_scale && logical != 0 ? double(d.width()) / double(logical) : 1.0;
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

std::optional<std::size_t> display_containing(const std::vector<jqb::DisplayInfo>& displays, std::int32_t x,
                                              std::int32_t y) {
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const jqb::DisplayInfo& d = displays[i];
    // In 64 bits: a far point minus a far origin does not wrap round.
    const std::int64_t dx = std::int64_t{x} - d.x(), dy = std::int64_t{y} - d.y();
    if (dx < 0 || dy < 0) continue;
    const double scale = d.scale() > 0 && std::isfinite(d.scale()) ? d.scale() : 1.0;
    if (double(dx) * scale < d.width() && double(dy) * scale < d.height()) return i;
  }
  return std::nullopt;
}

}  // namespace server::display_list

#include "server/backends/drm_capturer/cursor.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "scrap/drm/reader.h"
#include "vexo_common/log.h"

namespace server::drm_capturer {

using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ull;
constexpr std::int32_t kAgree = 2;  // pixels two measurements may differ by

bool near(Point a, Point b) { return std::abs(a.first - b.first) <= kAgree && std::abs(a.second - b.second) <= kAgree; }

std::int32_t to_drm_pixel(std::int32_t physical, std::int32_t offset, std::int32_t logical) {
  const double v = std::round(static_cast<double>(physical) * static_cast<double>(offset) / static_cast<double>(logical));
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(v, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                              static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

}  // namespace

vexo_common::Locked<AbsoluteMove>& LAST_ABSOLUTE_MOVE() {
  static vexo_common::Locked<AbsoluteMove> v;
  return v;
}

std::atomic<std::uint64_t>& DRM_SESSION_COUNTER() {
  static std::atomic<std::uint64_t> v{0};
  return v;
}

CursorStore& DRM_CURSOR_IMAGES() {
  static auto* store = new CursorStore;  // read by threads that may outlive static destruction
  return *store;
}

std::uint64_t mixed_cursor_key(std::uint64_t id, Point hot) {
  const auto x = static_cast<std::uint64_t>(static_cast<std::uint32_t>(hot.first));
  const auto y = static_cast<std::uint64_t>(static_cast<std::uint32_t>(hot.second));
  return (((id ^ kGolden ^ x) * kFnvPrime) ^ y) * kFnvPrime;
}

std::optional<CursorImage> CursorStore::image(std::uint32_t display) const {
  std::lock_guard lk(images_mu_);
  auto it = images_.find(display);
  if (it == images_.end()) return std::nullopt;
  return it->second;
}

std::optional<CursorImage> CursorStore::shown() const {
  std::lock_guard lk(images_mu_);
  if (images_.empty()) return std::nullopt;
  for (const auto& [display, img] : images_)
    if (img.key != kNoCursorId) return img;
  return images_.begin()->second;
}

bool drm_cursor_unreliable(Availability& availability, std::size_t shown_displays) {
  const auto displays = availability.displays();
  if (!displays) return false;
  bool any_demoted = false;
  if (displays->size() >= 2) {
    any_demoted = availability.with_health([&](const HealthRecords& records, Instant now) {
      for (const auto& d : *displays) {
        auto it = records.find(connector_identity(d));
        if (it != records.end() && demoted(it->second, now)) return true;
      }
      return false;
    });
  }
  return any_demoted || displays->size() < shown_displays;
}

void CursorStore::forget(std::uint32_t display, std::uint64_t stamp) {
  std::lock_guard lk(images_mu_);
  auto it = images_.find(display);
  if (it != images_.end() && it->second.stamp == stamp) images_.erase(it);
}

void CursorStore::publish(std::uint32_t display, std::uint64_t stamp, std::uint64_t key, std::uint32_t width,
                          std::uint32_t height, std::int32_t hotx, std::int32_t hoty, bool measured,
                          std::span<const std::uint8_t> pixels, std::int32_t rotation) {
  CursorImage img;
  img.stamp = stamp;
  img.width = width;
  img.height = height;
  img.hotx = hotx;
  img.hoty = hoty;
  if (rotation != 0) {
    const std::vector<std::uint8_t> src(pixels.begin(), pixels.end());
    unrotate(src, width, height, rotation, img.pixels);
    if (rotation == 90 || rotation == 270) std::swap(img.width, img.height);
    const auto w = static_cast<std::int32_t>(width), h = static_cast<std::int32_t>(height);
    if (measured) {
      if (rotation == 90) {
        img.hotx = h - 1 - hoty;
        img.hoty = hotx;
      } else if (rotation == 180) {
        img.hotx = w - 1 - hotx;
        img.hoty = h - 1 - hoty;
      } else if (rotation == 270) {
        img.hotx = hoty;
        img.hoty = w - 1 - hotx;
      }
    } else {
      std::tie(img.hotx, img.hoty) = scrap::drm::infer_cursor_hotspot(img.pixels, img.width, img.height);
    }
  } else {
    img.pixels.assign(pixels.begin(), pixels.end());
  }
  if (key != kNoCursorId) {
    std::lock_guard lk(modes_mu_);
    auto [it, made] = modes_.try_emplace(display, measured);
    if (made || it->second != measured) {
      it->second = measured;
      if (measured) {
        NV_INFO(kLogTarget,
                "drm: cursor hotspots arrive MEASURED; mapping the point the producer sent. (a producer that predates "
                "the field reads as measured too, on purpose: that preserves what the old protocol meant)");
      } else {
        NV_INFO(kLogTarget, "drm: cursor hotspots arrive as a GUESS; re-inferring from the upright bitmap");
      }
    }
    // The same bitmap on outputs turned differently is another image.
    key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(rotation)) ^ key) * kFnvPrime;
  }
  img.key = key;
  std::lock_guard lk(images_mu_);
  auto it = images_.find(display);
  if (it != images_.end() && it->second.stamp > stamp) return;  // a newer session already published
  images_[display] = std::move(img);
}

std::optional<Point> CursorStore::cache_lookup(std::uint64_t id, std::uint64_t gen) const {
  std::lock_guard lk(cache_mu_);
  auto it = cache_.find(id);
  if (it == cache_.end() || it->second.gen != gen) return std::nullopt;
  return Point{it->second.x, it->second.y};
}

void CursorStore::cache_insert(std::uint64_t id, std::int32_t x, std::int32_t y, std::uint64_t gen) {
  std::lock_guard lk(cache_mu_);
  auto it = cache_.find(id);
  if (it != cache_.end() && it->second.gen > gen) return;
  if (cache_.size() >= kCacheCap && it == cache_.end()) {
    // Only entries of older calibrations make room: a full cache of the
    // current one keeps its cursors.
    std::erase_if(cache_, [&](const auto& e) { return e.second.gen < gen; });
    if (cache_.size() > kCacheCap - 1) return;
  }
  cache_[id] = {x, y, gen};
}

void CursorStore::cache_remove(std::uint64_t id, std::uint64_t gen) {
  std::lock_guard lk(cache_mu_);
  auto it = cache_.find(id);
  if (it != cache_.end() && it->second.gen <= gen) cache_.erase(it);
}

std::size_t CursorStore::cache_size() const {
  std::lock_guard lk(cache_mu_);
  return cache_.size();
}

std::optional<HotspotProbe> on_drm_cursor(CursorStore& store, std::uint32_t display, std::uint64_t stamp,
                                          const std::optional<CalContext>& cal, std::uint64_t id, std::uint32_t width,
                                          std::uint32_t height, std::int32_t hotx, std::int32_t hoty,
                                          bool hot_measured, std::span<const std::uint8_t> pixels,
                                          std::int32_t rotation) {
  if (id == kNoCursorId || !cal || hot_measured) {
    store.publish(display, stamp, id, width, height, hotx, hoty, hot_measured, pixels, rotation);
    return std::nullopt;
  }
  const Point wire{hotx, hoty};
  const Point served = store.cache_lookup(id, cal->gen).value_or(wire);
  const std::uint64_t key = served == wire ? id : mixed_cursor_key(id, served);
  store.publish(display, stamp, key, width, height, served.first, served.second, false, pixels, rotation);
  HotspotProbe p;
  p.pixels.assign(pixels.begin(), pixels.end());
  p.id = id;
  p.cal = *cal;
  p.wire_hot = wire;
  p.served_hot = served;
  p.width = width;
  p.height = height;
  return p;
}

void measure_hotspot(CursorStore& store, std::optional<HotspotProbe>& probe, std::optional<Point> cursor_pos,
                     const LayoutState& layout, const AbsoluteMove& move, Instant now, std::uint32_t display,
                     std::uint64_t stamp) {
  if (!probe || !cursor_pos) return;
  HotspotProbe& p = *probe;
  if (p.still_pos && *p.still_pos == *cursor_pos) {
    if (p.still_frames != std::numeric_limits<std::uint32_t>::max()) ++p.still_frames;
  } else {
    p.still_pos = cursor_pos;
    p.still_frames = 0;
    p.sampled = false;
    return;
  }
  // Once per rest of 3 frames; a rest older than 33 frames is not the move's.
  if (p.sampled || p.still_frames < 3 || p.still_frames > 33) return;
  if (!move.at) return;
  if (layout.remap_active || p.cal.gen != layout.display_gen || p.cal.gen != layout.applied_gen ||
      move.layout_gen != layout.applied_gen || move.epoch != layout.epoch || now < *move.at)
    return;
  const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - *move.at);
  if (age < 150ms || age > 10000ms) return;
  p.sampled = true;

  const auto& c = p.cal;
  const auto [px, py] = move.pos;
  if (!(c.x <= px && px < c.x + c.width && c.y <= py && py < c.y + c.height)) return;
  const Point drm_point{to_drm_pixel(c.physical_width, px - c.x, c.width), to_drm_pixel(c.physical_height, py - c.y, c.height)};
  const Point hot{drm_point.first - cursor_pos->first, drm_point.second - cursor_pos->second};
  if (hot.first < 0 || hot.first >= static_cast<std::int32_t>(p.width) || hot.second < 0 ||
      hot.second >= static_cast<std::int32_t>(p.height))
    return;

  const auto waiting = [&] {
    NV_DEBUG(kLogTarget, "drm: cursor hotspot for display {}: measured ({}, {}) (sample {}), waiting for a second one",
             display, hot.first, hot.second, move.seq);
  };
  if (!p.sample || p.sample->epoch != layout.epoch || !near(p.sample->hot, hot)) {
    p.sample = HotspotProbe::Sample{hot, move.seq, layout.epoch};
    waiting();
    return;
  }
  if (p.sample->seq == move.seq) {
    waiting();  // a second measurement needs a second move
    return;
  }
  const Point confirmed = p.sample->hot;
  p.sample.reset();
  if (near(confirmed, p.served_hot)) {
    if (p.served_hot == p.wire_hot) {
      store.cache_remove(p.id, c.gen);
    } else if (store.cache_lookup(p.id, c.gen) != p.served_hot) {
      store.cache_insert(p.id, p.served_hot.first, p.served_hot.second, c.gen);
    }
    return;
  }
  if (near(confirmed, p.wire_hot)) {
    p.served_hot = p.wire_hot;
    store.cache_remove(p.id, c.gen);
  } else {
    p.served_hot = confirmed;
    store.cache_insert(p.id, confirmed.first, confirmed.second, c.gen);
  }
  const std::uint64_t key = p.served_hot == p.wire_hot ? p.id : mixed_cursor_key(p.id, p.served_hot);
  NV_INFO(kLogTarget, "drm: cursor hotspot for display {}: confirmed ({}, {}) (wire ({}, {})); serving it", display,
          p.served_hot.first, p.served_hot.second, p.wire_hot.first, p.wire_hot.second);
  store.publish(display, stamp, key, p.width, p.height, p.served_hot.first, p.served_hot.second, false, p.pixels, 0);
}

}  // namespace server::drm_capturer

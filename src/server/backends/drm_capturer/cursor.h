// The pointer of a DRM capture: the producer reads the hardware cursor
// plane apart from the frames and sends each new image with a hotspot that
// the driver measured or that was guessed from the bitmap. Images are stored
// upright per display for the cursor service. On an unrotated output the
// host measures a guessed hotspot itself: once the pointer it moved has come
// to rest, the difference between that position and the cursor plane's is
// the hotspot; two agreeing measurements from two moves confirm it, and it
// is cached per cursor for the calibration it was measured with.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "server/backends/drm_capturer/drm_capturer.h"
#include "vexo_common/locked.h"

namespace server::drm_capturer {

inline constexpr std::uint64_t kNoCursorId = ~std::uint64_t(0);

using Point = std::pair<std::int32_t, std::int32_t>;

struct CursorImage {
  std::uint64_t stamp = 0;  // the publishing receive session's
  std::vector<std::uint8_t> pixels;  // upright, 4 bytes a pixel, alpha fourth
  std::uint64_t key = kNoCursorId;  // the image's identity for peers
  std::uint32_t width = 0, height = 0;
  std::int32_t hotx = 0, hoty = 0;
};

// The last absolute pointer move the input path injected on Wayland.
struct AbsoluteMove {
  std::optional<Instant> at;
  Point pos{0, 0};  // desktop coordinates
  std::uint64_t seq = 0;
  std::uint64_t layout_gen = 0;  // display-information generation at the move
  std::uint64_t epoch = 0;       // uinput rectangle epoch at the move
};
vexo_common::Locked<AbsoluteMove>& LAST_ABSOLUTE_MOVE();
// Each receive session takes the next value as its stamp: newer ones win.
std::atomic<std::uint64_t>& DRM_SESSION_COUNTER();

// The measurement state of one receive session's current cursor image.
struct HotspotProbe {
  struct Sample {
    Point hot;
    std::uint64_t seq = 0;
    std::uint64_t epoch = 0;
  };
  std::optional<Sample> sample;
  std::vector<std::uint8_t> pixels;
  std::uint64_t id = 0;
  CalContext cal;
  Point wire_hot{0, 0};
  Point served_hot{0, 0};
  std::optional<Point> still_pos;
  std::uint32_t still_frames = 0;
  bool sampled = false;
  std::uint32_t width = 0, height = 0;
};

// Upright cursor images per display, the hotspots' provenance per display
// and the confirmed hotspots per cursor (at most 64).
class CursorStore {
 public:
  static constexpr std::size_t kCacheCap = 64;

  std::optional<CursorImage> image(std::uint32_t display) const;
  // The image peers are shown: the first display's (by index) that has an
  // identity, else the first display's.
  std::optional<CursorImage> shown() const;
  // A stream's end: its display's image goes unless a newer stream wrote it.
  void forget(std::uint32_t display, std::uint64_t stamp);
  void publish(std::uint32_t display, std::uint64_t stamp, std::uint64_t key, std::uint32_t width,
               std::uint32_t height, std::int32_t hotx, std::int32_t hoty, bool measured,
               std::span<const std::uint8_t> pixels, std::int32_t rotation);

  std::optional<Point> cache_lookup(std::uint64_t id, std::uint64_t gen) const;
  void cache_insert(std::uint64_t id, std::int32_t x, std::int32_t y, std::uint64_t gen);
  void cache_remove(std::uint64_t id, std::uint64_t gen);
  std::size_t cache_size() const;

 private:
  struct Cached {
    std::int32_t x, y;
    std::uint64_t gen;
  };
  mutable std::mutex images_mu_;
  std::map<std::uint32_t, CursorImage> images_;
  std::mutex modes_mu_;
  std::map<std::uint32_t, bool> modes_;
  mutable std::mutex cache_mu_;
  std::map<std::uint64_t, Cached> cache_;
};
// The process's store, which the cursor service reads.
CursorStore& DRM_CURSOR_IMAGES();

// A cursor image after its body arrived: publishes it and answers the probe
// that replaces the session's (none when its hotspot needs no measuring).
std::optional<HotspotProbe> on_drm_cursor(CursorStore& store, std::uint32_t display, std::uint64_t stamp,
                                          const std::optional<CalContext>& cal, std::uint64_t id, std::uint32_t width,
                                          std::uint32_t height, std::int32_t hotx, std::int32_t hoty,
                                          bool hot_measured, std::span<const std::uint8_t> pixels,
                                          std::int32_t rotation);

// What one frame tells of the layout for a measurement.
struct LayoutState {
  bool remap_active = false;
  std::uint64_t display_gen = 0;
  std::uint64_t applied_gen = 0;
  std::uint64_t epoch = 0;
};
// One frame's cursor position: measures the hotspot once the cursor rests.
void measure_hotspot(CursorStore& store, std::optional<HotspotProbe>& probe, std::optional<Point> cursor_pos,
                     const LayoutState& layout, const AbsoluteMove& move, Instant now, std::uint32_t display,
                     std::uint64_t stamp);

// Whether a DRM image without identity must not be trusted: a DRM display
// is demoted, or DRM lists fewer displays than `shown_displays`.
bool drm_cursor_unreliable(Availability& availability, std::size_t shown_displays);

// The identity of an image served with another hotspot than the producer's.
std::uint64_t mixed_cursor_key(std::uint64_t id, Point hot);

}  // namespace server::drm_capturer

// The video loop's side of a DRM capture session. The receive session (on
// "drm-recv") puts the newest frame in a one-frame slot of the shared
// `DrmStreamState`; `DrmCapturer::frame` takes it, undoes the output's
// rotation, drops repeats and hands the pixels to the encoder like any other
// capturer. What it learns of the loop's pace flows back to the producer as
// the rate hint. An error other than WouldBlock makes the video loop build a
// new capturer, which applies the demotion rules.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scrap/common/capture.h"
#include "scrap/common/frame.h"
#include "server/backends/drm_capturer/availability.h"
#include "vexo_common/channel.h"
#include "vexo_common/thread.h"

namespace server::drm_capturer {

// How desktop points map to DRM pixels of an unrotated output, for measuring
// cursor hotspots: the output's logical rectangle, its size in DRM pixels and
// the display-information generation the capturer was built under.
struct CalContext {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  std::int32_t physical_width = 0, physical_height = 0;
  std::uint64_t gen = 0;
};

struct DrmFrameSlot {
  std::optional<std::uint32_t> plane_rotation;  // what the producer reported for the frame
  std::uint32_t width = 0, height = 0;
  scrap::Pixfmt pixfmt = scrap::Pixfmt::BGRA;
  std::vector<std::uint8_t> pixels;
};

inline constexpr std::int32_t kRotationUnknown = std::numeric_limits<std::int32_t>::min();

// Shared by the receive session and the capturer.
class DrmStreamState {
 public:
  // Receive side.
  // Replaces a pending frame nobody took (only the newest matters); its
  // buffer becomes a spare.
  void put(DrmFrameSlot frame);
  void end(std::string reason);
  // A buffer handed back by the capturer, or an empty one.
  std::vector<std::uint8_t> take_spare();
  // Keeps `buffer` for reuse in the first free spare place, else frees it.
  void give_back(std::vector<std::uint8_t> buffer);
  std::optional<CalContext> calibration() const;
  void set_calibration(CalContext c);

  std::atomic<std::int32_t> rotation{kRotationUnknown};
  std::atomic<std::uint8_t> fps_hint{30};

 private:
  friend class DrmCapturer;
  void keep_spare(std::vector<std::uint8_t> buffer);  // slot_mu_ held

  mutable std::mutex cal_mu_;
  std::optional<CalContext> cal_;
  // The newest frame nobody took; closed at the end of the stream.
  vexo_common::Channel<DrmFrameSlot> pending_{1};
  std::mutex slot_mu_;
  std::optional<std::vector<std::uint8_t>> spares_[2];
  std::optional<std::string> end_reason_;
};

class DrmCapturer : public scrap::Capturer {
 public:
  struct Build {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> advertised{};  // the upright size promised
    std::optional<std::string> key{};  // connector identity
    std::uint64_t built_gen = 0;  // display-information generation at build
    std::uint32_t display = 0;
    std::int32_t rotation = 0;  // of the output, degrees
  };
  DrmCapturer(Build build, std::shared_ptr<DrmStreamState> state, std::shared_ptr<std::atomic<bool>> stop,
              std::shared_ptr<Availability> availability, std::shared_ptr<vexo_common::Clock> clock,
              vexo_common::Thread session = {});
  // Ends the receive session and joins its thread.
  ~DrmCapturer() override;

  vexo_common::Result<scrap::PixelBuffer> frame(std::chrono::nanoseconds timeout) override;

 private:
  void pace(std::chrono::nanoseconds timeout);

  Build build_;
  std::shared_ptr<DrmStreamState> state_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<Availability> availability_;
  std::shared_ptr<vexo_common::Clock> clock_;
  Instant last_returned_;
  std::vector<std::uint8_t> previous_;
  std::vector<std::uint8_t> scratch_;
  std::pair<std::uint32_t, std::uint32_t> last_size_{0, 0};
  bool delivered_any_ = false;
  scrap::Pixfmt last_pixfmt_ = scrap::Pixfmt::BGRA;
  std::uint8_t repeats_ = 0;
  // Pacing.
  std::mutex timing_mu_;
  std::optional<Instant> last_call_;
  std::optional<std::chrono::nanoseconds> avg_interval_;
  std::chrono::nanoseconds last_timeout_{0};
  // The receive session's thread, joined last (after `stop_` is set).
  vexo_common::Thread session_;
};

// The picture as the user sees it: `src` (w x h, 4 bytes a pixel) turned back
// by the output's rotation `r` into `target`, which is resized to fit.
void unrotate(const std::vector<std::uint8_t>& src, std::uint32_t w, std::uint32_t h, std::int32_t r,
              std::vector<std::uint8_t>& target);
// The render nodes ("renderD<n>") in `dri` ("/dev/dri").
std::uint32_t count_render_nodes(const std::filesystem::path& dri = "/dev/dri");

}  // namespace server::drm_capturer

// The receive session of one DRM-captured display ("drm-recv"): connects to
// the root service's producer, agrees on the display and on the form of the
// frames (pixels the producer converted, or DMA-BUF descriptors converted
// here), then takes in frames, cursor images and display-list changes and
// puts the newest frame in the capturer's slot, acknowledging each frame
// with the capturer's rate hint. It ends when the capturer stops it or at the
// first failure, leaving the reason in the slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ipc/drm/connection.h"
#include "scrap/drm/reader.h"
#include "server/backends/drm_capturer/availability.h"
#include "server/backends/drm_capturer/cursor.h"
#include "server/backends/drm_capturer/drm_capturer.h"
#include "vexo_common/async_fwd.h"

namespace server::drm_capturer {

struct Handshake {
  DisplayList list;
  std::uint32_t matched = 0;  // index of the display in `list`
};

// What a stream needs of the host besides the shared records.
class StreamHost {
 public:
  virtual ~StreamHost() = default;
  virtual vexo_common::Task<vexo_common::Result<ipc::drm::DrmIpcConnection>> connect(std::uint64_t timeout_ms) = 0;
  // The convert context on `node` (none: auto-selected), when one opens.
  virtual std::optional<scrap::drm::DrmRenderContext> open_render(const std::optional<std::string>& node) = 0;
  virtual std::uint32_t render_nodes() = 0;
};

// Displays whose DMA-BUF conversion failed once: their later streams ask for
// converted pixels.
class DisplayMemo {
 public:
  void mark_convert_failed(const std::string& key);
  bool convert_failed(const std::string& key) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, bool> failed_;
};
DisplayMemo& DRM_DISPLAY_MEMO();

struct StreamInputs {
  std::uint32_t display = 0;
  std::optional<DrmDisplayInfo> expected;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<DrmStreamState> slot;
};

struct StreamDeps {
  StreamHost& host;
  Availability& availability;
  CursorStore& cursors;
  DisplayMemo& memo;
};

inline constexpr std::uint64_t kConnectMs = 1000;
inline constexpr std::uint64_t kDisplayListMs = 7000;
inline constexpr std::uint64_t kIntakeMs = 200;

// The hello carrying `wake`, then the producer's display list (any
// descriptor that came with it is closed).
vexo_common::Task<vexo_common::Result<DisplayList>> hello_and_display_list(ipc::drm::DrmIpcConnection& conn, bool wake);

// `reply` gets the handshake's outcome once; the stream then runs on even
// when nobody listens.
vexo_common::Task<void> run_drm_stream(StreamInputs in, StreamDeps deps,
                                       std::function<void(vexo_common::Result<Handshake>)> reply);

}  // namespace server::drm_capturer

// Which capturer a Wayland display gets: DRM scanout capture through the
// root service when it works, else the screen-cast portal's PipeWire
// stream. A DRM attempt that is refused (a demoted or flapping display) or
// fails (no handshake, an error of the receive session) falls back to
// PipeWire with one warning; a PipeWire stream that contradicts the DRM
// geometry advertised to peers marks the display offline instead.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "scrap/common/capture.h"
#include "scrap/wayland/display.h"
#include "server/backends/drm_capturer/stream.h"

namespace server::drm_capturer {

using CapturerSetup = scrap::DisplayCapture;

// What the selection needs of the host besides the stream's needs.
class CaptureHost : public StreamHost {
 public:
  // The compositor's outputs (cached); null or empty when none can be read.
  virtual std::shared_ptr<const scrap::wayland::display::DisplayInfoList> display_info() = 0;
  // Fills the portal's display table (opening the screen-cast session).
  virtual vexo_common::Status fill_portal_table() = 0;
};

struct CaptureDeps {
  std::shared_ptr<Availability> availability;
  std::shared_ptr<CaptureHost> host;
  CursorStore& cursors;
  DisplayMemo& memo;
  std::shared_ptr<vexo_common::Clock> clock;
  // Receive threads of these deps still running (their streams end once
  // stopped).
  std::shared_ptr<std::atomic<int>> recv_threads = std::make_shared<std::atomic<int>>(0);
};

inline constexpr std::chrono::milliseconds kHandshakeBound{15500};

// The DRM path alone: an error means "use PipeWire".
vexo_common::Result<CapturerSetup> create_drm_capturer(std::uint32_t index, const CaptureDeps& deps);
// The whole selection for display `index` of a Wayland session.
vexo_common::Result<CapturerSetup> create_capturer(std::size_t index, bool is_x11, const CaptureDeps& deps);

}  // namespace server::drm_capturer

// The capture worker of one "_drm" connection (thread "drm-capture"): wakes
// or enumerates the displays, waits for the consumer's choice, then grabs
// frames and cursor updates paced by the display's refresh and the
// consumer's rate, and hands them to the connection task as events. Also the
// display wake and the mapped (CPU) grab.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ipc/data.h"
#include "ipc/drm/enumerate.h"
#include "ipc/drm/host.h"
#include "scrap/drm/reader.h"
#include "vexo_common/channel.h"

namespace ipc::drm {

namespace event {
struct Displays {
  std::vector<DrmDisplayInfo> list;
};
struct DmabufFrame {
  DmabufDesc desc;
  vexo_common::UniqueFd fd;
};
struct CpuFrame {
  std::uint32_t width = 0, height = 0;
  std::optional<std::uint32_t> plane_rotation;
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor_pos;
  std::shared_ptr<const std::vector<std::uint8_t>> pixels;  // width x 4 bytes a row
};
struct CursorUpdate {
  data::DrmCursor header;
  std::vector<std::uint8_t> image;
};
}  // namespace event
using DrmCaptureEvent = std::variant<event::Displays, event::DmabufFrame, event::CpuFrame, event::CursorUpdate>;

struct DrmStartCommand {
  std::string device;  // empty: the reader chooses
  std::uint32_t crtc_id = 0;
  bool need_cpu = false;
};

// Shared by a connection task and its worker.
struct WorkerLink {
  vexo_common::Channel<DrmCaptureEvent> events{2, vexo_common::Overflow::Refuse};
  vexo_common::Channel<DrmStartCommand> commands;
  std::atomic<bool> stop{false};
  std::atomic<bool> no_credit{false};
  std::atomic<std::uint8_t> consumer_fps{0};
};

inline constexpr std::uint32_t kMaxMisses = 150;
inline constexpr auto kPollInterval = std::chrono::milliseconds(33);

void capture_worker(std::shared_ptr<DrmHost> host, std::shared_ptr<WorkerLink> link, bool wake);

// The least time between grabs on `crtc`, from the library's exact refresh
// or the whole-hertz one seen by the enumeration.
std::chrono::nanoseconds grab_interval(const scrap::drm::Drmtap& api, scrap::drm::DrmReader& reader,
                                       const std::string& device, std::uint32_t crtc,
                                       std::optional<std::chrono::nanoseconds> previous);
// When the next grab is due after one that was due at `next_grab`.
vexo_common::Instant next_grab_after(vexo_common::Instant next_grab, vexo_common::Instant now, std::uint8_t fps,
                                     std::chrono::nanoseconds interval);

// The mapped path's pixel buffers: one is reused once the connection task
// has sent its frame and let it go, so that a stream of frames allocates
// and clears no memory, and a buffer still held is never written.
class PixelBuffers {
 public:
  // A buffer of `bytes` bytes held by nobody else; what it holds is stale.
  std::shared_ptr<std::vector<std::uint8_t>> take(std::size_t bytes);

 private:
  std::vector<std::shared_ptr<std::vector<std::uint8_t>>> kept_;
};

// The scanout mapped for the CPU, packed to width x 4 bytes a row into a
// buffer of `buffers`. WouldBlock: no new frame.
vexo_common::Result<event::CpuFrame> grab_mapped(scrap::drm::DrmReader& reader, PixelBuffers& buffers);

// Wakes blanked outputs once (through uinput) and returns the lit displays.
std::vector<DrmDisplayInfo> wake_displays(const std::shared_ptr<DrmHost>& host);

}  // namespace ipc::drm

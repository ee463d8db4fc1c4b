// One DRM device (or CRTC) opened for capture through libdrmtap: grabs the
// current scanout as a DMA-BUF descriptor that can be handed to another
// process, reads the hardware cursor with a hotspot whose origin it tracks,
// and opens the unprivileged render-node context in which descriptors are
// converted to pixels. Also the helpers that check device paths and infer a
// cursor hotspot from its bitmap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scrap/drm/drmtap.h"
#include "vexo_common/unique_fd.h"
#include "vexo_common/result.h"

namespace scrap::drm {

inline constexpr const char* kDevDri = "/dev/dri";
inline constexpr uint32_t kMaxScanoutSide = 16384;
inline constexpr uint32_t kMaxPlanes = 4;
inline constexpr uint64_t kMaxPlaneEnd = 268435456;  // 256 MiB
inline constexpr uint64_t kMaxCursorPixels = 65536;
inline constexpr uint64_t kHiddenCursorId = 0xFFFFFFFFFFFFFFFFull;

// The canonical form of `path` when its parent directory is `dev_dri` or lies
// below it; nothing otherwise (`dev_dri` itself included).
std::optional<std::filesystem::path> drm_path_under_dev_dri(const std::filesystem::path& path,
                                                            const std::filesystem::path& dev_dri = kDevDri);

// The text of one of libdrmtap's fixed 64-byte fields, up to the first NUL,
// invalid UTF-8 replaced.
std::string c_name_to_string(std::span<const char> field);

// The hotspot of a cursor bitmap that came without one (RGBA bytes).
std::pair<int32_t, int32_t> infer_cursor_hotspot(std::span<const uint8_t> rgba, uint32_t width, uint32_t height);

// A scanout frame whose buffer the caller now owns.
struct DrmDescriptor {
  drmtap_dmabuf_desc desc{};  // fd -1, num_planes at least 1
  vexo_common::UniqueFd fd;                 // close-on-exec duplicate of the buffer
};

struct DrmCursorImage {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t hotx = 0;
  int32_t hoty = 0;
  int32_t x = 0;
  int32_t y = 0;
  uint64_t id = 0;
  bool hot_measured = false;  // true: libdrmtap's hotspot; false: inferred
};

class DrmReader {
 public:
  // Opens `path` (nothing: the library picks a device) on `crtc` (0: none).
  static std::optional<DrmReader> open(const Drmtap& api, const std::optional<std::string>& path, uint32_t crtc,
                                       const std::filesystem::path& dev_dri = kDevDri);
  // The same with the process's library (loading it first).
  static std::optional<DrmReader> open(const std::optional<std::string>& path, uint32_t crtc);

  DrmReader(DrmReader&& o) noexcept;
  DrmReader& operator=(DrmReader&& o) noexcept;
  DrmReader(const DrmReader&) = delete;
  DrmReader& operator=(const DrmReader&) = delete;
  ~DrmReader();

  // WouldBlock: no frame now, try again; Unsupported: no transferable buffer.
  vexo_common::Result<DrmDescriptor> grab_desc();
  std::optional<DrmCursorImage> cursor();

  // The plane rotation learned by the last grab, when known.
  std::optional<uint32_t> rotation() const { return rotation_; }
  // Reads the plane rotation now: the library's value, 1 when it says that
  // rotation is not supported, nothing when it cannot tell.
  std::optional<uint32_t> read_rotation();

  const Drmtap& api() const { return *api_; }
  drmtap_ctx* handle() const { return handle_; }
  std::vector<uint8_t>& buffer() { return buffer_; }

 private:
  DrmReader(const Drmtap& api, drmtap_ctx* handle) : api_(&api), handle_(handle) {}

  const Drmtap* api_;
  drmtap_ctx* handle_;
  std::optional<uint32_t> rotation_;
  uint8_t provenance_ = 255;
  std::vector<uint8_t> buffer_;
};

// The unprivileged context in which descriptors are converted to pixels.
class DrmRenderContext {
 public:
  static std::optional<DrmRenderContext> open(const Drmtap& api, const std::optional<std::string>& path,
                                              const std::filesystem::path& dev_dri = kDevDri);
  static std::optional<DrmRenderContext> open(const std::optional<std::string>& path);
  DrmRenderContext(DrmRenderContext&& o) noexcept;
  DrmRenderContext& operator=(DrmRenderContext&& o) noexcept;
  DrmRenderContext(const DrmRenderContext&) = delete;
  DrmRenderContext& operator=(const DrmRenderContext&) = delete;
  ~DrmRenderContext();

  const Drmtap& api() const { return *api_; }
  drmtap_ctx* handle() const { return handle_; }

 private:
  DrmRenderContext(const Drmtap& api, drmtap_ctx* handle) : api_(&api), handle_(handle) {}
  const Drmtap* api_;
  drmtap_ctx* handle_;
};

}  // namespace scrap::drm

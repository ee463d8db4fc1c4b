// libdrmtap, the DRM/KMS scanout capture library that the core binds at run
// time. Its records are declared here as the library lays them out (ABI 0.5),
// checked field by field, and its entry points are resolved once per process
// into DRMTAP. An empty DRMTAP means that DRM capture is unavailable and the
// callers fall back to PipeWire or X11.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace scrap::drm {

inline constexpr const char* LOG_TARGET_DRMTAP = "scrap::common::drm_reader";

extern "C" {
struct drmtap_ctx;  // opaque to us

struct drmtap_config {
  const char* device_path;  // NUL-terminated, or null: the library chooses
  uint32_t crtc_id;
  uint64_t reserved0;  // zero
  uint32_t reserved1;  // zero
};

struct drmtap_dmabuf_desc {
  int32_t fd;
  uint32_t width;
  uint32_t height;
  uint32_t format;  // fourcc, passed on unread
  uint64_t modifier;
  uint32_t fb_id;
  uint32_t num_planes;
  uint32_t offsets[4];
  uint32_t pitches[4];
  uint32_t hdr_eotf;
  uint32_t hdr_max_nits;
};
static_assert(sizeof(drmtap_dmabuf_desc) == 72);
static_assert(offsetof(drmtap_dmabuf_desc, fd) == 0);
static_assert(offsetof(drmtap_dmabuf_desc, width) == 4);
static_assert(offsetof(drmtap_dmabuf_desc, height) == 8);
static_assert(offsetof(drmtap_dmabuf_desc, format) == 12);
static_assert(offsetof(drmtap_dmabuf_desc, modifier) == 16);
static_assert(offsetof(drmtap_dmabuf_desc, fb_id) == 24);
static_assert(offsetof(drmtap_dmabuf_desc, num_planes) == 28);
static_assert(offsetof(drmtap_dmabuf_desc, offsets) == 32);
static_assert(offsetof(drmtap_dmabuf_desc, pitches) == 48);
static_assert(offsetof(drmtap_dmabuf_desc, hdr_eotf) == 64);

struct drmtap_frame {
  void* data;  // mapped pixels (mapped grab and conversion)
  int32_t fd;  // fallback buffer descriptor of a descriptor grab
  uint32_t width;
  uint32_t height;
  uint32_t stride;
  uint32_t format;  // fourcc of the mapped pixels
  uint32_t reserved0;
  uint64_t priv[3];  // the library's own
};
static_assert(sizeof(drmtap_frame) == 56);
static_assert(offsetof(drmtap_frame, data) == 0);
static_assert(offsetof(drmtap_frame, fd) == 8);
static_assert(offsetof(drmtap_frame, width) == 12);
static_assert(offsetof(drmtap_frame, height) == 16);
static_assert(offsetof(drmtap_frame, stride) == 20);

struct drmtap_cursor {
  int32_t x;
  int32_t y;
  int32_t hot_x;
  int32_t hot_y;
  uint32_t width;
  uint32_t height;
  const uint32_t* pixels;  // width x height ARGB
  uint32_t visible;
  uint32_t reserved0;
  uint64_t priv;
};
static_assert(sizeof(drmtap_cursor) == 48);
static_assert(offsetof(drmtap_cursor, x) == 0);
static_assert(offsetof(drmtap_cursor, hot_x) == 8);
static_assert(offsetof(drmtap_cursor, hot_y) == 12);
static_assert(offsetof(drmtap_cursor, width) == 16);
static_assert(offsetof(drmtap_cursor, height) == 20);
static_assert(offsetof(drmtap_cursor, pixels) == 24);
static_assert(offsetof(drmtap_cursor, visible) == 32);

inline constexpr std::size_t kDrmtapNameLen = 64;
inline constexpr std::size_t kDrmtapMaxDisplays = 16;
inline constexpr std::size_t kDrmtapMaxDevices = 16;

struct drmtap_display {
  uint32_t crtc_id;  // 0: no CRTC drives the output
  char name[kDrmtapNameLen];
  int32_t x;
  int32_t y;
  uint32_t width;
  uint32_t height;
  int32_t refresh_hz;  // whole hertz
  uint32_t active;
};
static_assert(sizeof(drmtap_display) == 92);

struct drmtap_device {
  char path[kDrmtapNameLen];
  char render_node[kDrmtapNameLen];  // empty when none
  int32_t active_displays;
};
static_assert(sizeof(drmtap_device) == 132);

using drmtap_version_fn = uint32_t (*)();
using drmtap_open_fn = drmtap_ctx* (*)(const drmtap_config*);
using drmtap_close_fn = void (*)(drmtap_ctx*);
using drmtap_list_displays_fn = int (*)(drmtap_ctx*, drmtap_display*, int max);
using drmtap_list_devices_fn = int (*)(drmtap_device*, int max);
using drmtap_grab_desc_fn = int (*)(drmtap_ctx*, drmtap_dmabuf_desc*, drmtap_frame*);
using drmtap_grab_mapped_fn = int (*)(drmtap_ctx*, drmtap_frame*);
using drmtap_frame_release_fn = void (*)(drmtap_ctx*, drmtap_frame*);
using drmtap_get_cursor_fn = int (*)(drmtap_ctx*, drmtap_cursor*);
using drmtap_cursor_release_fn = void (*)(drmtap_ctx*, drmtap_cursor*);
using drmtap_cursor_hotspot_valid_fn = int (*)(const drmtap_cursor*, int* out);
using drmtap_plane_rotation_fn = int (*)(drmtap_ctx*, uint32_t* out);
using drmtap_open_render_fn = drmtap_ctx* (*)(const char* path);
using drmtap_convert_dmabuf_fn = int (*)(drmtap_ctx*, const drmtap_dmabuf_desc*, drmtap_frame* out);
using drmtap_render_node_fn = const char* (*)(drmtap_ctx*);
using drmtap_crtc_refresh_fn = int (*)(drmtap_ctx*, uint32_t* num, uint32_t* den);
}

// The resolved library: required entry points are never null in a loaded
// table; optional ones may be.
struct Drmtap {
  void* handle = nullptr;  // kept open for the life of the process
  drmtap_open_fn open = nullptr;
  drmtap_close_fn close = nullptr;
  drmtap_list_displays_fn list_displays = nullptr;
  drmtap_grab_mapped_fn grab_mapped = nullptr;
  drmtap_frame_release_fn frame_release = nullptr;
  drmtap_get_cursor_fn get_cursor = nullptr;
  drmtap_cursor_release_fn cursor_release = nullptr;
  drmtap_grab_desc_fn grab_desc = nullptr;
  drmtap_open_render_fn open_render = nullptr;
  drmtap_convert_dmabuf_fn convert_dmabuf = nullptr;
  drmtap_list_devices_fn list_devices = nullptr;
  drmtap_render_node_fn render_node = nullptr;
  drmtap_cursor_hotspot_valid_fn cursor_hotspot_valid = nullptr;
  drmtap_plane_rotation_fn plane_rotation = nullptr;
  drmtap_crtc_refresh_fn crtc_refresh = nullptr;
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;

  bool loaded() const { return handle != nullptr; }
};

inline constexpr const char* kDrmtapAbsolutePath = "/usr/lib/norvalis/libdrmtap.so.0";

// Where to look: the absolute path first, then the loader's search path
// unless the process runs as root (root must not load a library that an
// environment variable pointed it at).
std::vector<std::string> drmtap_candidates(unsigned euid, std::string_view absolute = kDrmtapAbsolutePath);

// One load attempt over `candidates`, with its log lines. Leaves the library
// open when it is usable; an empty table otherwise.
Drmtap load_drmtap_from(const std::vector<std::string>& candidates);

// Makes the process's one load attempt (later callers wait for and reuse it).
void load_drmtap();
// The table of that attempt; empty before load_drmtap and when it failed.
const Drmtap& DRMTAP();

}  // namespace scrap::drm

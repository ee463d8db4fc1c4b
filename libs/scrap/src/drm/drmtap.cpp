#include "scrap/drm/drmtap.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>

#include "vexo_common/log.h"

namespace scrap::drm {
namespace {

constexpr uint32_t kAbiMajor = 0;
constexpr uint32_t kAbiMinor = 5;
constexpr const char* kLeastVersion = "0.5.0";

constexpr uint32_t packed(uint32_t major, uint32_t minor, uint32_t patch) {
  return (major << 16) | (minor << 8) | patch;
}

template <class Fn>
Fn sym(void* handle, const char* name) {
  return reinterpret_cast<Fn>(::dlsym(handle, name));
}

std::string dl_error_text() {
  const char* e = ::dlerror();
  return e ? e : "unknown error";
}

void log_unavailable() { NV_INFO(LOG_TARGET_DRMTAP, "libdrmtap not available or not usable; DRM capture disabled"); }

Drmtap give_up(void* handle) {
  if (handle) ::dlclose(handle);
  log_unavailable();
  return {};
}

// The optional entry points that this version should export but does not,
// each in its own warning.
void warn_missing_optionals(const Drmtap& t, const std::string& where) {
  const uint32_t v = packed(t.major, t.minor, t.patch);
  const std::string head = fmt::format("libdrmtap at {} reports v{}.{}.{} but is missing ", where, t.major, t.minor,
                                       t.patch);
  const char* stale = ": it is a stale or pre-release build. Check what the soname symlink points at";
  if (v >= packed(0, 4, 15) && (!t.render_node || !t.list_devices)) {
    const char* names = !t.render_node && !t.list_devices ? "drmtap_render_node and drmtap_list_devices"
                        : !t.render_node                  ? "drmtap_render_node"
                                                          : "drmtap_list_devices";
    const char* consequence = !t.render_node && !t.list_devices
                                  ? "Multi-GPU display enumeration and exporting-GPU selection stay disabled."
                              : !t.render_node ? "Exporting-GPU selection stays disabled."
                                               : "Multi-GPU display enumeration stays disabled.";
    NV_WARN(LOG_TARGET_DRMTAP, "{}{}{} and remove any leftover libdrmtap.so.0* beside it. {}", head, names, stale,
            consequence);
  }
  if (v >= packed(0, 5, 6) && !t.cursor_hotspot_valid)
    NV_WARN(LOG_TARGET_DRMTAP,
            "{}drmtap_cursor_hotspot_valid{}. Cursor hotspot provenance falls back to guessing from the coordinates, "
            "which cannot tell an absent HOTSPOT_X/Y from a driver that really puts the hotspot at (0, 0).",
            head, stale);
  if (v >= packed(0, 5, 8) && !t.plane_rotation)
    NV_WARN(LOG_TARGET_DRMTAP,
            "{}drmtap_plane_rotation{}. A 180-degree output rotated by the compositor in software will be captured "
            "upside down.",
            head, stale);
  if (v >= packed(0, 5, 9) && !t.crtc_refresh)
    NV_WARN(LOG_TARGET_DRMTAP,
            "{}drmtap_crtc_refresh{}. Capture paces to the whole-hertz refresh, so a 59.94 Hz panel is sampled as if "
            "it were 60.",
            head, stale);
}

}  // namespace

std::vector<std::string> drmtap_candidates(unsigned euid, std::string_view absolute) {
  std::vector<std::string> c{std::string(absolute)};
  if (euid != 0) {
    c.emplace_back("libdrmtap.so.0");
    c.emplace_back("libdrmtap.so");
  }
  return c;
}

Drmtap load_drmtap_from(const std::vector<std::string>& candidates) {
  void* handle = nullptr;
  std::string candidate;
  std::string failures;
  for (const auto& c : candidates) {
    handle = ::dlopen(c.c_str(), RTLD_LAZY);
    if (handle) {
      candidate = c;
      break;
    }
    if (!failures.empty()) failures += "; ";
    failures += c + ": " + dl_error_text();
  }
  if (!handle) {
    NV_WARN(LOG_TARGET_DRMTAP, "libdrmtap dlopen failed: {}", failures);
    return give_up(nullptr);
  }
  std::string resolved = candidate;
  if (!candidate.empty() && candidate.front() == '/') {
    char buf[PATH_MAX];
    if (::realpath(candidate.c_str(), buf)) resolved = buf;
  }

  auto version = sym<drmtap_version_fn>(handle, "drmtap_version");
  if (!version) return give_up(handle);
  const uint32_t v = version();
  Drmtap t;
  t.major = (v >> 16) & 0xFF;
  t.minor = (v >> 8) & 0xFF;
  t.patch = v & 0xFF;
  if (t.major != kAbiMajor || t.minor != kAbiMinor) {
    const char* reason =
        t.major != kAbiMajor
            ? "the struct layouts this build mirrors track the ABI major, so reading a frame descriptor through a "
              "mismatched one would mis-decode it"
            : "this build mirrors the struct layouts of one minor and only that one; under 0.x semver the minor is "
              "the breaking axis, so an unverified minor could be read at the wrong offsets. Widening it is a "
              "deliberate act, done with the layouts re-checked field by field";
    NV_WARN(LOG_TARGET_DRMTAP,
            "libdrmtap {} reports v{}.{}.{}, which this build cannot use (needs ABI major {}, minor {}, at least v{}): "
            "{}",
            candidate, t.major, t.minor, t.patch, kAbiMajor, kAbiMinor, kLeastVersion, reason);
    return give_up(handle);
  }

  if (!(t.open = sym<drmtap_open_fn>(handle, "drmtap_open"))) return give_up(handle);
  if (!(t.close = sym<drmtap_close_fn>(handle, "drmtap_close"))) return give_up(handle);
  if (!(t.list_displays = sym<drmtap_list_displays_fn>(handle, "drmtap_list_displays"))) return give_up(handle);
  t.list_devices = sym<drmtap_list_devices_fn>(handle, "drmtap_list_devices");
  if (!(t.grab_mapped = sym<drmtap_grab_mapped_fn>(handle, "drmtap_grab_mapped"))) return give_up(handle);
  if (!(t.frame_release = sym<drmtap_frame_release_fn>(handle, "drmtap_frame_release"))) return give_up(handle);
  if (!(t.get_cursor = sym<drmtap_get_cursor_fn>(handle, "drmtap_get_cursor"))) return give_up(handle);
  if (!(t.cursor_release = sym<drmtap_cursor_release_fn>(handle, "drmtap_cursor_release"))) return give_up(handle);

  t.grab_desc = sym<drmtap_grab_desc_fn>(handle, "drmtap_grab_desc");
  t.open_render = sym<drmtap_open_render_fn>(handle, "drmtap_open_render");
  t.convert_dmabuf = sym<drmtap_convert_dmabuf_fn>(handle, "drmtap_convert_dmabuf");
  if (!t.grab_desc || !t.open_render || !t.convert_dmabuf) {
    std::string missing;
    auto add = [&](bool present, const char* name) {
      if (present) return;
      if (!missing.empty()) missing += ", ";
      missing += name;
    };
    add(t.grab_desc, "drmtap_grab_desc");
    add(t.open_render, "drmtap_open_render");
    add(t.convert_dmabuf, "drmtap_convert_dmabuf");
    NV_WARN(LOG_TARGET_DRMTAP,
            "libdrmtap {} reports v{}.{}.{} but does not export {}: it is a stale or pre-release build, not the "
            "version it claims. Refusing to load; falling back to PipeWire/portal.",
            candidate, t.major, t.minor, t.patch, missing);
    return give_up(handle);
  }

  t.render_node = sym<drmtap_render_node_fn>(handle, "drmtap_render_node");
  t.cursor_hotspot_valid = sym<drmtap_cursor_hotspot_valid_fn>(handle, "drmtap_cursor_hotspot_valid");
  t.plane_rotation = sym<drmtap_plane_rotation_fn>(handle, "drmtap_plane_rotation");
  t.crtc_refresh = sym<drmtap_crtc_refresh_fn>(handle, "drmtap_crtc_refresh");
  if (resolved != candidate)
    NV_INFO(LOG_TARGET_DRMTAP, "libdrmtap loaded: {} -> {} (v{}.{}.{})", candidate, resolved, t.major, t.minor,
            t.patch);
  else
    NV_INFO(LOG_TARGET_DRMTAP, "libdrmtap loaded: {} (v{}.{}.{})", candidate, t.major, t.minor, t.patch);
  warn_missing_optionals(t, resolved);
  t.handle = handle;
  return t;
}

namespace {
Drmtap& table() {
  static Drmtap t;
  return t;
}
}  // namespace

void load_drmtap() {
  static std::once_flag once;
  std::call_once(once, [] { table() = load_drmtap_from(drmtap_candidates(::geteuid())); });
}

const Drmtap& DRMTAP() { return table(); }

}  // namespace scrap::drm

#include "ipc/drm/enumerate.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include "ipc/drm/connection.h"
#include "vexo_common/log.h"
#include "vexo_common/log_throttle.h"
#include "vexo_common/password_security.h"
#include "vexo_common/thread.h"

namespace ipc::drm {

namespace fs = std::filesystem;
using scrap::drm::DrmReader;
using scrap::drm::kDrmtapMaxDevices;
using scrap::drm::kDrmtapMaxDisplays;

// ---- process-wide state -------------------------------------------------------------

vexo_common::Locked<std::map<std::pair<std::string, std::uint32_t>, std::int32_t>>& DRM_REFRESH_HZ_CACHE() {
  static vexo_common::Locked<std::map<std::pair<std::string, std::uint32_t>, std::int32_t>> v;
  return v;
}
vexo_common::Locked<std::vector<std::string>>& DRM_GIVEN_UP_CONNECTORS() {
  static vexo_common::Locked<std::vector<std::string>> v;
  return v;
}
std::atomic<bool>& DRM_CACHE_REFRESH_REQUESTED() {
  static std::atomic<bool> v{false};
  return v;
}
std::atomic<bool>& DRM_CACHE_REFRESH_RUNNING() {
  static std::atomic<bool> v{false};
  return v;
}
vexo_common::Locked<std::vector<DrmDisplayInfo>>& DRM_DISPLAY_CACHE() {
  static vexo_common::Locked<std::vector<DrmDisplayInfo>> v;
  return v;
}
std::atomic<std::uint64_t>& DRM_DISPLAY_GENERATION() {
  static std::atomic<std::uint64_t> v{0};
  return v;
}

void reset_drm_state_for_tests() {
  DRM_REFRESH_HZ_CACHE().set({});
  DRM_GIVEN_UP_CONNECTORS().set({});
  DRM_DISPLAY_CACHE().set({});
}

std::string duration_text(std::chrono::nanoseconds d) {
  const double ns = static_cast<double>(d.count());
  std::string s;
  if (ns >= 1e9)
    s = fmt::format("{}", ns / 1e9), s += "s";
  else if (ns >= 1e6)
    s = fmt::format("{}", ns / 1e6), s += "ms";
  else if (ns >= 1e3)
    s = fmt::format("{}", ns / 1e3), s += "µs";
  else
    s = fmt::format("{}ns", d.count());
  return s;
}

// ---- cards and connectors -------------------------------------------------------------

bool is_drm_card_name(std::string_view name) {
  if (!name.starts_with("card")) return false;
  return std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> drm_card_paths(const fs::path& dev_dri, std::string* error) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dev_dri, ec);
  if (ec) {
    if (error) *error = ec.message();
    return out;
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (is_drm_card_name(name)) out.push_back(it->path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<DrmDisplayInfo> map_drm_connector(DrmHost& host, const std::string& card, const std::string& render_node,
                                                const scrap::drm::drmtap_display& record,
                                                std::vector<std::string>& undriven) {
  const std::string name = scrap::drm::c_name_to_string(record.name);
  if (!record.active || record.crtc_id == 0) {
    undriven.push_back(card + ":" + name);
    return std::nullopt;
  }
  bool transposed = false;
  const auto& api = host.drmtap();
  if (auto reader = DrmReader::open(api, card.empty() ? std::nullopt : std::optional<std::string>(card),
                                    record.crtc_id, host.dev_dri())) {
    int status = -ENOSYS;
    std::uint32_t rotation = 0;
    if (api.plane_rotation) status = api.plane_rotation(reader->handle(), &rotation);
    if (status == 0) {
      transposed = (rotation & 0xa) != 0;
      if (transposed)
        NV_TRACE(LOG_TARGET, "drm: crtc {} ({}) is rotated 90/270 by its plane", record.crtc_id, name);
    } else if (status != -EOPNOTSUPP) {
      static vexo_common::log::Throttle throttle(std::chrono::seconds(600), 1);
      static const char kind = 0;
      if (auto n = throttle.admit(&kind, host.clock()->now()))
        NV_DEBUG(LOG_TARGET, "{}",
                 vexo_common::log::with_held_back(
                     fmt::format("drm: crtc {} ({}): plane rotation unreadable; sized as unrotated", record.crtc_id,
                                 name),
                     *n));
    }
  }
  DrmDisplayInfo d;
  d.name = name;
  d.crtc_id = record.crtc_id;
  d.x = record.x;
  d.y = record.y;
  d.width = record.width;
  d.height = record.height;
  d.active = record.active != 0;
  d.render_node = render_node;
  d.device = card;
  d.plane_transposed = transposed;
  return d;
}

DrmEnumeration enumerate_device(DrmHost& host, DrmReader& reader, const std::string& device) {
  const auto& api = host.drmtap();
  std::string render_node;
  if (api.render_node) {
    if (const char* t = api.render_node(reader.handle())) {
      const std::string text(t);
      if (vexo_common::password_security::is_valid_utf8(text)) render_node = text;
    }
  }
  std::vector<scrap::drm::drmtap_display> entries(kDrmtapMaxDisplays);
  const int n = api.list_displays(reader.handle(), entries.data(), int(kDrmtapMaxDisplays));
  entries.resize(n < 1 ? 0 : std::min<std::size_t>(std::size_t(n), kDrmtapMaxDisplays));
  DRM_REFRESH_HZ_CACHE().with([&](auto& cache) {
    for (const auto& e : entries)
      if (e.active && e.crtc_id != 0) cache[{device, e.crtc_id}] = e.refresh_hz;
  });
  DrmEnumeration out;
  for (const auto& e : entries)
    if (auto d = map_drm_connector(host, device, render_node, e, out.undriven)) out.displays.push_back(std::move(*d));
  return out;
}

namespace {
void append(DrmEnumeration& into, DrmEnumeration from) {
  for (auto& d : from.displays) into.displays.push_back(std::move(d));
  for (auto& k : from.undriven) into.undriven.push_back(std::move(k));
}
}  // namespace

DrmEnumeration enumerate_displays(DrmHost& host) {
  const auto& api = host.drmtap();
  DrmEnumeration result;
  if (!api.loaded()) return result;
  if (api.list_devices) {
    std::vector<scrap::drm::drmtap_device> devices(kDrmtapMaxDevices);
    const int n = api.list_devices(devices.data(), int(kDrmtapMaxDevices));
    if (n < 0) {
      NV_WARN(scrap::drm::LOG_TARGET_DRMTAP, "drmtap_list_devices failed ({}); using single-device auto-detect", n);
    } else {
      devices.resize(std::min<std::size_t>(std::size_t(n), kDrmtapMaxDevices));
      if (devices.size() >= 2) {
        std::string list;
        for (const auto& d : devices) {
          if (!list.empty()) list += ", ";
          const std::string render = scrap::drm::c_name_to_string(d.render_node);
          list += fmt::format("{} ({}, render {})", scrap::drm::c_name_to_string(d.path), d.active_displays,
                              render.empty() ? "none" : render);
        }
        NV_INFO(LOG_TARGET, "drm: {} DRM devices: {}", devices.size(), list);
      }
      bool opened = false;
      for (const auto& d : devices) {
        const std::string path = scrap::drm::c_name_to_string(d.path);
        if (auto reader = DrmReader::open(api, path, 0, host.dev_dri())) {
          opened = true;
          append(result, enumerate_device(host, *reader, path));
        } else if (d.active_displays == 0) {
          NV_DEBUG(LOG_TARGET,
                   "drm: {} has no active display and did not open; cannot tell whether it has a connected output "
                   "that is merely switched off",
                   path);
        }
      }
      if (opened) return result;
    }
  }
  std::string error;
  const auto cards = drm_card_paths(host.dev_dri(), &error);
  if (!error.empty()) NV_DEBUG(LOG_TARGET, "drm: cannot read {} to enumerate cards: {}", host.dev_dri(), error);
  for (const auto& card : cards)
    if (auto reader = DrmReader::open(api, card, 0, host.dev_dri())) append(result, enumerate_device(host, *reader, card));
  NV_INFO(LOG_TARGET,
          "drm: enumerated {} directly ({} card path(s)): {} active display(s), {} connected but undriven",
          host.dev_dri(), cards.size(), result.displays.size(), result.undriven.size());
  if (!result.displays.empty() || !result.undriven.empty()) return result;
  if (auto reader = DrmReader::open(api, std::nullopt, 0, host.dev_dri())) {
    NV_INFO(LOG_TARGET, "drm: no card enumerated by path; falling back to the auto-detected reader");
    return enumerate_device(host, *reader, "");
  }
  return result;
}

std::vector<std::string> wake_candidates(const std::vector<DrmDisplayInfo>& displays,
                                         const std::vector<std::string>& undriven) {
  return DRM_GIVEN_UP_CONNECTORS().with([&](std::vector<std::string>& given_up) {
    std::erase_if(given_up, [&](const std::string& key) {
      const bool lit = std::any_of(displays.begin(), displays.end(),
                                   [&](const DrmDisplayInfo& d) { return d.device + ":" + d.name == key; });
      if (lit) NV_INFO(LOG_TARGET, "drm: {} is scanning out after all; treating it as wakeable again", key);
      return lit;
    });
    std::vector<std::string> out;
    for (const auto& k : undriven)
      if (std::find(given_up.begin(), given_up.end(), k) == given_up.end()) out.push_back(k);
    return out;
  });
}

// ---- the refresh worker and the pre-warm ------------------------------------------------

void request_display_cache_refresh(const std::shared_ptr<DrmHost>& host) {
  DRM_CACHE_REFRESH_REQUESTED() = true;
  if (DRM_CACHE_REFRESH_RUNNING().exchange(true)) return;
  try {
    vexo_common::run_in_background("drm-cache-refresh", [host] { display_cache_worker(host, true); });
  } catch (const std::system_error& e) {
    NV_ERROR(LOG_TARGET, "drm: could not spawn the display-cache refresh worker: {}", e.what());
    DRM_CACHE_REFRESH_RUNNING() = false;
  }
}

void display_cache_worker(const std::shared_ptr<DrmHost>& host, bool owns_running) {
  for (;;) {
    DRM_CACHE_REFRESH_REQUESTED() = false;
    std::vector<DrmDisplayInfo> displays;
    try {
      displays = enumerate_displays(*host).displays;
    } catch (...) {
      NV_ERROR(LOG_TARGET, "drm: display enumeration panicked; treating as no displays");
    }
    const bool changed = DRM_DISPLAY_CACHE().with([&](std::vector<DrmDisplayInfo>& cache) {
      if (cache == displays) return false;
      cache = std::move(displays);
      return true;
    });
    if (changed) {
      DRM_DISPLAY_GENERATION().fetch_add(1);
      NV_INFO(LOG_TARGET, "drm: display cache refreshed (topology changed)");
    }
    if (DRM_CACHE_REFRESH_REQUESTED()) continue;
    if (owns_running) DRM_CACHE_REFRESH_RUNNING() = false;
    if (!DRM_CACHE_REFRESH_REQUESTED()) return;
    owns_running = true;
    if (DRM_CACHE_REFRESH_RUNNING().exchange(true)) return;
  }
}

void prewarm(const std::shared_ptr<DrmHost>& host) {
  auto clock = host->clock();
  const auto start = clock->now();
  for (;;) {
    if (!host->is_x11_session()) break;
    const auto elapsed = clock->now() - start;
    if (elapsed >= std::chrono::seconds(30)) {
      NV_INFO(LOG_TARGET,
              "drm: session still reads as X11 after {}; skipping the pre-warm (the _drm listener still runs)",
              duration_text(elapsed));
      return;
    }
    clock->sleep_for(std::chrono::seconds(2));
  }
  const auto ready = clock->now();
  request_display_cache_refresh(host);
  auto reader = DrmReader::open(host->drmtap(), std::nullopt, 0, host->dev_dri());
  if (!reader) {
    NV_INFO(LOG_TARGET, "drm: pre-warm skipped (no reader; cache refresh requested)");
    return;
  }
  (void)reader->grab_desc();  // a descriptor closes at once; an error is dropped
  NV_INFO(LOG_TARGET, "drm: pre-warm framebuffer primed in {}", duration_text(clock->now() - ready));
}

}  // namespace ipc::drm

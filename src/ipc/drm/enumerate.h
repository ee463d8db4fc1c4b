// Which displays of the machine's DRM devices are lit, which connected
// outputs are dark, how fast each lit display refreshes; the display cache
// that the refresh worker keeps and the connections watch for topology
// changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ipc/data.h"
#include "ipc/drm/host.h"
#include "scrap/drm/reader.h"
#include "vexo_common/locked.h"

namespace ipc::drm {

struct DrmEnumeration {
  std::vector<DrmDisplayInfo> displays;  // the lit ones
  std::vector<std::string> undriven;     // "<device>:<output>" of dark connected outputs
};

// ---- process-wide state -------------------------------------------------------------
// (device path, CRTC) -> the whole-hertz refresh last seen.
vexo_common::Locked<std::map<std::pair<std::string, std::uint32_t>, std::int32_t>>& DRM_REFRESH_HZ_CACHE();
vexo_common::Locked<std::vector<std::string>>& DRM_GIVEN_UP_CONNECTORS();
std::atomic<bool>& DRM_CACHE_REFRESH_REQUESTED();
std::atomic<bool>& DRM_CACHE_REFRESH_RUNNING();
vexo_common::Locked<std::vector<DrmDisplayInfo>>& DRM_DISPLAY_CACHE();
std::atomic<std::uint64_t>& DRM_DISPLAY_GENERATION();

// The card nodes of `dev_dri` ("card" and "card<digits>"), in byte order.
std::vector<std::string> drm_card_paths(const std::filesystem::path& dev_dri, std::string* error = nullptr);
bool is_drm_card_name(std::string_view name);

// One connector of a card as a display, or its key among `undriven`.
std::optional<DrmDisplayInfo> map_drm_connector(DrmHost& host, const std::string& card,
                                                const std::string& render_node,
                                                const scrap::drm::drmtap_display& record,
                                                std::vector<std::string>& undriven);

DrmEnumeration enumerate_device(DrmHost& host, scrap::drm::DrmReader& reader, const std::string& device);
DrmEnumeration enumerate_displays(DrmHost& host);

// The undriven keys not given up on; keys now lit leave the give-up list.
std::vector<std::string> wake_candidates(const std::vector<DrmDisplayInfo>& displays,
                                         const std::vector<std::string>& undriven);

// Asks the refresh worker for a pass, starting it when none runs.
void request_display_cache_refresh(const std::shared_ptr<DrmHost>& host);
// The refresh worker's body ("drm-cache-refresh").
void display_cache_worker(const std::shared_ptr<DrmHost>& host, bool owns_running);
// The pre-warm thread's body ("drm-prewarm").
void prewarm(const std::shared_ptr<DrmHost>& host);

// A duration as the logs print it: unit, whole part and fraction ("30.0004s").
std::string duration_text(std::chrono::nanoseconds d);

// Forgets every process-wide DRM state (tests only).
void reset_drm_state_for_tests();

}  // namespace ipc::drm

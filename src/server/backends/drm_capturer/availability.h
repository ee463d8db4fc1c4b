// Whether DRM scanout capture works on this machine, as the host server
// sees it: one verdict with the root service's display list, kept fresh in
// the background without ever making a video service wait long, and a
// health record per DRM connector that sends a connector whose DRM sessions
// deliver nothing to PipeWire capture for a growing back-off.
//
// The producer is asked for its list on a thread of its own ("drm-query")
// and at most 15.5 s are waited for it. Probes, refreshes and re-probes run
// one at a time (`probe_running`); a background result is dropped when the
// verdict was written meanwhile (the generation moved). Every age and wait
// reads the clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ipc/data.h"
#include "server/backends/uinput/drm_display_source.h"
#include "vexo_common/clock.h"
#include "vexo_common/result.h"

namespace server::drm_capturer {

using ipc::DrmDisplayInfo;
using DisplayList = std::vector<DrmDisplayInfo>;
using vexo_common::Instant;

inline constexpr const char* kLogTarget = "libnorvalis::server::drm_capturer";
inline constexpr std::chrono::milliseconds kQueryBound{15500};

// What the verdict needs of the host server around it.
class AvailabilityHost {
 public:
  virtual ~AvailabilityHost() = default;
  virtual bool allow_drm_capture() = 0;
  virtual bool is_x11_session() = 0;
  // One exchange with the producer on "_drm": connect, a hello carrying
  // `wake` (light blanked outputs), its display list. Runs on the query
  // thread and may block past the bound; its late answer is dropped.
  virtual vexo_common::Result<DisplayList> request_display_list(bool wake) = 0;
  virtual void clear_display_info_cache() = 0;
  // Re-reads the desktop rectangle and applies it as the uinput pointer's range.
  virtual void update_uinput_range() = 0;
};

enum class Verdict { UseDrm, Unavailable, Unknown };

namespace state {
struct Unknown {
  bool operator==(const Unknown&) const = default;
};
struct Unavailable {
  Instant since;
  bool operator==(const Unavailable&) const = default;
};
struct Available {
  DisplayList displays;  // never empty
  Instant at;            // the last confirmation
  bool operator==(const Available&) const = default;
};
}  // namespace state
using DrmAvailability = std::variant<state::Unknown, state::Unavailable, state::Available>;

// One DRM connector's record, keyed by its identity ("device:name").
struct DisplayHealth {
  Instant last_no_frame{};  // the last frameless session or reset
  std::optional<Instant> last_rebuild;
  std::uint32_t no_frame_sessions = 0;
  std::uint32_t demotions = 0;
  std::uint32_t rebuilds = 0;  // capturer builds in a row less than 3 s apart
  bool dmabuf_convert_failed = false;
  bool geometry_demoted = false;
};
using HealthRecords = std::map<std::string, DisplayHealth>;

std::string connector_identity(const DrmDisplayInfo& d);
// 30 s doubled per demotion after the first, at most 480 s.
std::chrono::seconds backoff(const DisplayHealth& h);
// Four frameless sessions in a row and the back-off not yet over (or not
// measurable: the clock went backwards).
bool demoted(const DisplayHealth& h, Instant now);
// The record of `connector`, made (all zero, last_no_frame = now) on first use.
DisplayHealth& health_record(HealthRecords& records, const std::string& connector, Instant now);

class Availability : public uinput::DrmDisplaySource, public std::enable_shared_from_this<Availability> {
 public:
  Availability(std::shared_ptr<AvailabilityHost> host, std::shared_ptr<vexo_common::Clock> clock);

  // Blocking: may run one probe (up to the query bound) when no verdict exists.
  Verdict check_availability();
  // Never waits: without a verdict it starts a probe on "drm-avail-probe" and answers false.
  bool peek_availability();
  bool drm_capture_available() const override;
  std::optional<DrmDisplayInfo> cached_display_info(std::size_t index) const;
  // A copy of the producer's list while the verdict is available.
  std::optional<DisplayList> displays() const override;

  // One probe; the caller holds the probe flag.
  Verdict probe_availability();
  void spawn_refresh();
  // Blocking: a desktop login's fresh look at the producer's list while the
  // verdict is available. A list stored meanwhile (by another login, the
  // hot-plug channel or a refresh) wins; a failure or an empty answer keeps
  // the cached list.
  void login_refresh();
  void spawn_reprobe();
  vexo_common::Result<DisplayList> query_display_list(bool wake);
  // The producer's new list after a hot-plug; only an available verdict takes it.
  void apply_hotplug_list(DisplayList list);
  // Start-up: tries to have a verdict before the first peer comes ("drm-warm").
  void start_warm_up();
  void warm_up();
  // After the capture stream applied a changed display list: one more
  // update of the uinput range however many requests come meanwhile.
  void request_uinput_refresh();
  // The compositor's outputs are read again on the next use.
  void clear_display_info_cache() { host_->clear_display_info_cache(); }

  void note_no_frame_session(const std::optional<std::string>& connector, std::size_t index);
  void mark_dmabuf_convert_failed(const std::string& connector);
  template <class F>
  decltype(auto) with_health(F&& f) {
    std::lock_guard lk(health_mu_);
    return f(health_, clock_->now());
  }

  DrmAvailability state() const;
  std::uint64_t generation() const { return generation_.load(); }
  bool probe_running() const { return probe_running_.load(); }
  bool uinput_refresh_busy() const { return uinput_busy_.load(); }
  std::uint32_t refresh_failures() const { return refresh_failures_.load(); }
  // Writes the verdict as another writer would (a test, a start-up step).
  void set_state(DrmAvailability s);

 private:
  using Lock = std::unique_lock<std::mutex>;
  void assign(DrmAvailability s);  // with mu_ held
  std::optional<std::chrono::seconds> whole_seconds_since(Instant then) const;
  Verdict verdict_now();
  // Starts a refresh or re-probe when due after a decision.
  void follow_up(bool refresh_due, bool reprobe_due);
  void refresh_body(std::uint64_t gen);
  void reprobe_body(std::uint64_t gen);
  void uinput_worker();

  std::shared_ptr<AvailabilityHost> host_;
  std::shared_ptr<vexo_common::Clock> clock_;
  mutable std::mutex mu_;
  DrmAvailability state_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint32_t> probe_failures_{0};
  std::atomic<std::uint32_t> refresh_failures_{0};
  std::atomic<bool> probe_running_{false};
  std::atomic<std::uint64_t> uinput_requests_{0};
  std::atomic<bool> uinput_busy_{false};
  std::mutex health_mu_;
  HealthRecords health_;
};

}  // namespace server::drm_capturer

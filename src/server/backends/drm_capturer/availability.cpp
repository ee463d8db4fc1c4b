#include "server/backends/drm_capturer/availability.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <system_error>
#include <utility>

#include "vexo_common/duration_text.h"
#include "vexo_common/log.h"
#include "vexo_common/one_shot.h"
#include "vexo_common/thread.h"

namespace server::drm_capturer {

using namespace std::chrono_literals;
using vexo_common::Err;
using vexo_common::Result;

namespace {

constexpr std::uint32_t kProbeAttempts = 5;
constexpr std::uint32_t kRefreshFailuresToDrop = 3;
constexpr auto kRefreshAge = 15s;
constexpr auto kReprobeAge = 30s;
constexpr auto kWarmPause = 300ms;
constexpr int kWarmAttempts = 10;

// Starts `body` as a background job named `name` (each is bounded by the
// query's bound); the reason when it cannot be started.
std::optional<std::string> spawn_named(const char* name, std::function<void()> body) {
  try {
    vexo_common::run_in_background(name, std::move(body));
    return std::nullopt;
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
}

// Clears a flag when the work that holds it ends, whichever way.
class FlagGuard {
 public:
  explicit FlagGuard(std::atomic<bool>& flag) : flag_(&flag) {}
  FlagGuard(FlagGuard&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;
  FlagGuard& operator=(FlagGuard&&) = delete;
  ~FlagGuard() {
    if (flag_) flag_->store(false);
  }

 private:
  std::atomic<bool>* flag_;
};

Verdict verdict_of(const DrmAvailability& s) {
  if (std::holds_alternative<state::Available>(s)) return Verdict::UseDrm;
  if (std::holds_alternative<state::Unavailable>(s)) return Verdict::Unavailable;
  return Verdict::Unknown;
}

}  // namespace

std::string connector_identity(const DrmDisplayInfo& d) { return d.device + ":" + d.name; }

std::chrono::seconds backoff(const DisplayHealth& h) {
  const std::uint32_t d = h.demotions == 0 ? 0 : h.demotions - 1;
  return 30s * (1u << std::min<std::uint32_t>(d, 4));
}

bool demoted(const DisplayHealth& h, Instant now) {
  if (h.no_frame_sessions < 4) return false;
  if (now < h.last_no_frame) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - h.last_no_frame) < backoff(h);
}

DisplayHealth& health_record(HealthRecords& records, const std::string& connector, Instant now) {
  auto [it, made] = records.try_emplace(connector);
  if (made) it->second.last_no_frame = now;
  return it->second;
}

Availability::Availability(std::shared_ptr<AvailabilityHost> host, std::shared_ptr<vexo_common::Clock> clock)
    : host_(std::move(host)), clock_(std::move(clock)) {}

DrmAvailability Availability::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

void Availability::set_state(DrmAvailability s) {
  std::lock_guard lk(mu_);
  assign(std::move(s));
}

void Availability::assign(DrmAvailability s) {
  state_ = std::move(s);
  generation_.fetch_add(1);
}

std::optional<std::chrono::seconds> Availability::whole_seconds_since(Instant then) const {
  const Instant now = clock_->now();
  if (now < then) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(now - then);
}

bool Availability::drm_capture_available() const {
  std::lock_guard lk(mu_);
  return std::holds_alternative<state::Available>(state_);
}

std::optional<DrmDisplayInfo> Availability::cached_display_info(std::size_t index) const {
  std::lock_guard lk(mu_);
  const auto* a = std::get_if<state::Available>(&state_);
  if (!a || index >= a->displays.size()) return std::nullopt;
  return a->displays[index];
}

std::optional<DisplayList> Availability::displays() const {
  std::lock_guard lk(mu_);
  const auto* a = std::get_if<state::Available>(&state_);
  if (!a) return std::nullopt;
  return a->displays;
}

Verdict Availability::verdict_now() {
  std::lock_guard lk(mu_);
  return verdict_of(state_);
}

void Availability::follow_up(bool refresh_due, bool reprobe_due) {
  if (refresh_due) spawn_refresh();
  if (reprobe_due) spawn_reprobe();
}

Verdict Availability::check_availability() {
  if (!host_->allow_drm_capture()) return Verdict::Unavailable;
  bool refresh_due = false, reprobe_due = false;
  Verdict v;
  {
    std::lock_guard lk(mu_);
    v = verdict_of(state_);
    if (const auto* u = std::get_if<state::Unavailable>(&state_)) {
      const auto age = whole_seconds_since(u->since);
      reprobe_due = age && *age >= kReprobeAge;
    } else if (const auto* a = std::get_if<state::Available>(&state_)) {
      const auto age = whole_seconds_since(a->at);
      refresh_due = age && *age >= kRefreshAge;
    }
  }
  if (v == Verdict::Unknown) {
    if (!probe_running_.exchange(true)) {
      FlagGuard running(probe_running_);
      v = probe_availability();
    } else {
      v = verdict_now();  // another thread probes: no waiting for it
    }
  }
  follow_up(refresh_due, reprobe_due);
  return v;
}

bool Availability::peek_availability() {
  if (!host_->allow_drm_capture()) return false;
  bool refresh_due = false, reprobe_due = false, unknown = false, available = false;
  {
    std::lock_guard lk(mu_);
    if (const auto* u = std::get_if<state::Unavailable>(&state_)) {
      const auto age = whole_seconds_since(u->since);
      reprobe_due = age && *age >= kReprobeAge;
    } else if (const auto* a = std::get_if<state::Available>(&state_)) {
      const auto age = whole_seconds_since(a->at);
      refresh_due = age && *age >= kRefreshAge;
      available = true;
    } else {
      unknown = true;
    }
  }
  if (unknown && !probe_running_.exchange(true)) {
    auto self = shared_from_this();
    if (auto error = spawn_named("drm-avail-probe", [self, running = std::make_shared<FlagGuard>(probe_running_)] {
          (void)self->probe_availability();
        })) {
      NV_WARN(kLogTarget, "drm: could not spawn the availability probe thread: {}", *error);
      probe_running_.store(false);
    }
  }
  follow_up(refresh_due, reprobe_due);
  return available;
}

Verdict Availability::probe_availability() {
  const Instant start = clock_->now();
  auto listed = query_display_list(true);
  std::lock_guard lk(mu_);
  const Instant now = clock_->now();
  if (listed && !listed->empty()) {
    NV_DEBUG(kLogTarget, "drm: availability probe -> available ({} displays) in {}", listed->size(),
             vexo_common::duration_text(now - start));
    probe_failures_.store(0);
    assign(state::Available{std::move(*listed), now});
    return Verdict::UseDrm;
  }
  if (listed) {
    NV_INFO(kLogTarget, "drm: availability probe -> no displays in {}", vexo_common::duration_text(now - start));
    assign(state::Unavailable{now});
    return Verdict::Unavailable;
  }
  const std::uint32_t n = probe_failures_.fetch_add(1) + 1;
  if (n >= kProbeAttempts) {
    NV_INFO(kLogTarget, "drm: availability probe failed {}x ({}); disabling DRM", n, listed.error());
    assign(state::Unavailable{now});
    return Verdict::Unavailable;
  }
  NV_INFO(kLogTarget, "drm: availability probe failed ({}), attempt {}/{}; will retry", listed.error(), n,
          kProbeAttempts);
  return Verdict::Unknown;
}

void Availability::spawn_refresh() {
  if (probe_running_.exchange(true)) return;
  FlagGuard running(probe_running_);
  std::uint64_t gen = 0;
  {
    std::lock_guard lk(mu_);
    if (!std::holds_alternative<state::Available>(state_)) return;
    gen = generation_.load();
  }
  auto self = shared_from_this();
  auto held = std::make_shared<FlagGuard>(std::move(running));
  if (auto error = spawn_named("drm-avail-refresh", [self, gen, held] { self->refresh_body(gen); })) {
    NV_WARN(kLogTarget,
            "drm: could not spawn the availability refresh thread: {}; the cached verdict stays stale until the next "
            "probe",
            *error);
  }
}

void Availability::login_refresh() {
  std::uint64_t gen = 0;
  {
    std::lock_guard lk(mu_);
    if (!std::holds_alternative<state::Available>(state_)) return;
    gen = generation_.load();
  }
  const Instant start = clock_->now();
  auto listed = query_display_list(false);
  const std::string elapsed = vexo_common::duration_text(clock_->now() - start);
  if (!listed) {
    NV_DEBUG(kLogTarget, "drm: login display refresh failed in {} ({}); keeping the cached list", elapsed,
             listed.error());
    return;
  }
  if (listed->empty()) {
    NV_DEBUG(kLogTarget, "drm: login display refresh found no displays in {}; keeping the cached list", elapsed);
    return;
  }
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    if (generation_.load() != gen) {
      NV_DEBUG(kLogTarget, "drm: login display refresh superseded while probing; keeping the newer list");
      return;
    }
    const auto* a = std::get_if<state::Available>(&state_);
    if (!a) return;
    changed = a->displays != *listed;
    NV_DEBUG(kLogTarget, "drm: login display refresh -> {} display(s) in {}{}", listed->size(), elapsed,
             changed ? " (list changed)" : "");
    assign(state::Available{std::move(*listed), clock_->now()});
  }
  if (changed) host_->clear_display_info_cache();
}

void Availability::refresh_body(std::uint64_t gen) {
  auto listed = query_display_list(true);
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    if (generation_.load() != gen) return;
    const Instant now = clock_->now();
    if (listed && !listed->empty()) {
      refresh_failures_.store(0);
      const auto* a = std::get_if<state::Available>(&state_);
      changed = !a || a->displays != *listed;
      assign(state::Available{std::move(*listed), now});
    } else if (listed) {
      refresh_failures_.store(0);
      NV_INFO(kLogTarget, "drm: refresh -> 0 displays, marking DRM unavailable");
      assign(state::Unavailable{now});
    } else {
      const std::uint32_t n = refresh_failures_.fetch_add(1) + 1;
      if (n < kRefreshFailuresToDrop) {
        // The verdict stands and the next refresh is a full period away.
        if (auto* a = std::get_if<state::Available>(&state_)) a->at = now;
      } else {
        NV_INFO(kLogTarget,
                "drm: availability refresh failed {}x ({}); the producer looks gone, dropping the cached verdict so "
                "the next enumeration re-probes",
                n, listed.error());
        refresh_failures_.store(0);
        assign(state::Unknown{});
      }
    }
  }
  if (changed) host_->clear_display_info_cache();
}

void Availability::spawn_reprobe() {
  if (probe_running_.exchange(true)) return;
  FlagGuard running(probe_running_);
  std::lock_guard lk(mu_);
  const auto* u = std::get_if<state::Unavailable>(&state_);
  if (!u) return;
  const auto age = whole_seconds_since(u->since);
  if (!age || *age < kReprobeAge) return;
  const std::uint64_t gen = generation_.load();
  auto self = shared_from_this();
  auto held = std::make_shared<FlagGuard>(std::move(running));
  if (auto error = spawn_named("drm-unavail-refresh", [self, gen, held] { self->reprobe_body(gen); }))
    NV_WARN(kLogTarget, "drm: could not spawn the unavailability re-probe thread: {}", *error);
}

void Availability::reprobe_body(std::uint64_t gen) {
  auto listed = query_display_list(true);
  bool available = false;
  {
    std::lock_guard lk(mu_);
    if (generation_.load() != gen) return;
    const Instant now = clock_->now();
    if (listed && !listed->empty()) {
      NV_INFO(kLogTarget, "drm: availability re-probe -> available ({} displays)", listed->size());
      probe_failures_.store(0);
      assign(state::Available{std::move(*listed), now});
      available = true;
    } else {
      assign(state::Unavailable{now});  // the next re-probe is a full wait away
    }
  }
  if (available) host_->clear_display_info_cache();
}

Result<DisplayList> Availability::query_display_list(bool wake) {
  auto [promise, answer] = vexo_common::one_shot<Result<DisplayList>>();
  auto reply = std::make_shared<vexo_common::Promise<Result<DisplayList>>>(std::move(promise));
  auto host = host_;
  // The bound counts from the call, before the thread can answer.
  const Instant deadline = clock_->now() + kQueryBound;
  if (auto error = spawn_named("drm-query", [reply, host, wake] {
        try {
          reply->set(host->request_display_list(wake));
        } catch (const std::exception&) {
          // Ends without a result: the prober reports a time-out.
        }
      })) {
    return Err("could not spawn the drm display query thread: " + *error);
  }
  reply.reset();  // the job holds the only promise: its end ends the wait
  // An answer that comes only after the bound (by the clock) is late.
  if (auto listed = answer.wait_until(*clock_, deadline)) return std::move(*listed);
  return Err("drm display query timed out");
}

void Availability::apply_hotplug_list(DisplayList list) {
  std::lock_guard lk(mu_);
  if (!std::holds_alternative<state::Available>(state_)) return;
  const Instant now = clock_->now();
  if (!list.empty()) {
    NV_INFO(kLogTarget, "drm: hotplug refresh -> {} display(s)", list.size());
    assign(state::Available{std::move(list), now});
  } else {
    NV_INFO(kLogTarget, "drm: hotplug refresh -> 0 displays, marking DRM unavailable");
    assign(state::Unavailable{now});
  }
}

void Availability::start_warm_up() {
  auto self = shared_from_this();
  if (auto error = spawn_named("drm-warm", [self] { self->warm_up(); }))
    NV_WARN(kLogTarget, "drm: could not spawn the availability warm ({}); skipping it", *error);
}

void Availability::warm_up() {
  for (int attempt = 1; attempt <= kWarmAttempts; ++attempt) {
    const bool last = attempt == kWarmAttempts;
    if (!host_->allow_drm_capture()) {
      clock_->sleep_for(kWarmPause);
      if (last) return;
      continue;
    }
    if (host_->is_x11_session()) {
      clock_->sleep_for(kWarmPause);
      continue;
    }
    std::uint64_t gen = 0;
    {
      std::lock_guard lk(mu_);
      if (!std::holds_alternative<state::Unknown>(state_)) return;
      gen = generation_.load();
    }
    auto listed = query_display_list(false);
    if (!listed) {
      clock_->sleep_for(kWarmPause);
      continue;
    }
    if (listed->empty()) {
      NV_INFO(kLogTarget, "drm: no display is lit at startup; the first login probes again");
      return;
    }
    std::lock_guard lk(mu_);
    if (generation_.load() != gen) return;
    NV_INFO(kLogTarget, "drm: consumer cache warmed ({} displays) at startup", listed->size());
    assign(state::Available{std::move(*listed), clock_->now()});
    return;
  }
  NV_INFO(kLogTarget, "drm: consumer cache warm found no producer at startup (will probe lazily)");
}

void Availability::request_uinput_refresh() {
  uinput_requests_.fetch_add(1);
  if (uinput_busy_.exchange(true)) return;  // the running worker picks it up
  auto self = shared_from_this();
  if (auto error = spawn_named("drm-uinput-refresh", [self] { self->uinput_worker(); })) {
    NV_ERROR(kLogTarget, "drm: could not spawn the uinput refresh worker: {}", *error);
    uinput_busy_.store(false);
  }
}

void Availability::uinput_worker() {
  std::uint64_t seen = 0;
  for (;;) {
    const std::uint64_t cur = uinput_requests_.load();
    if (cur != seen) {
      seen = cur;
      host_->update_uinput_range();
      continue;
    }
    uinput_busy_.store(false);
    // A request that came after the last check and found the flag still set
    // is served here: take the flag back unless a new worker has it.
    if (uinput_requests_.load() == seen) return;
    if (uinput_busy_.exchange(true)) return;
  }
}

void Availability::note_no_frame_session(const std::optional<std::string>& connector, std::size_t index) {
  if (!connector) {
    NV_DEBUG(kLogTarget,
             "drm: display {} produced no frame but has no connector identity; not counting it against any display",
             index);
    return;
  }
  std::lock_guard lk(health_mu_);
  const Instant now = clock_->now();
  auto& h = health_record(health_, *connector, now);
  ++h.no_frame_sessions;
  h.last_no_frame = now;
  if (h.no_frame_sessions == 4) {
    ++h.demotions;
    NV_WARN(kLogTarget, "drm: display {} produced no frame in {} sessions; using PipeWire for it, retrying DRM in {} (demotion {})",
            index, 4, vexo_common::duration_text(backoff(h)), h.demotions);
  }
}

void Availability::mark_dmabuf_convert_failed(const std::string& connector) {
  std::lock_guard lk(health_mu_);
  health_record(health_, connector, clock_->now()).dmabuf_convert_failed = true;
}

}  // namespace server::drm_capturer

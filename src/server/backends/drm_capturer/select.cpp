/*
 * Chooses where a display's frames come from and builds the capturer for it: DRM when the verdict
 * says so, PipeWire when it does not or when the DRM build fails. A DRM build starts a receive
 * thread, waits for its handshake, matches the agreed connector list to the compositor's outputs
 * and hands the thread over to the capturer. The thread and the build share the stream state and a
 * stop flag. Health records, kept by connector identity, carry failures from one build to the
 * next, so a display that keeps failing is turned away from DRM for a while.
 */
#include "server/backends/drm_capturer/select.h"

#include <fmt/format.h>

#include <system_error>

#include "scrap/wayland/display_table.h"
#include "server/backends/drm_capturer/display_records.h"
#include "server/backends/uinput/apply.h"
#include "vexo_common/async_util.h"
#include "vexo_common/duration_text.h"
#include "vexo_common/log.h"
#include "vexo_common/one_shot.h"
#include "vexo_common/thread.h"

namespace server::drm_capturer {

using namespace std::chrono_literals;
using vexo_common::Err;
using vexo_common::Result;
namespace wd = scrap::wayland::display;

namespace {

constexpr const char* kWaylandTarget = "libnorvalis::server::wayland";
// Rebuilds less than this apart belong to one run.
constexpr auto kFlapWindow = 3s;
constexpr std::uint32_t kMaxRebuilds = 5;

std::string geometry(std::uint32_t w, std::uint32_t h, std::int32_t x, std::int32_t y) {
  return fmt::format("{}x{}+{}+{}", w, h, x, y);
}

// The PipeWire stream of display `index` from the portal's table, checked
// against the DRM geometry peers were told.
Result<CapturerSetup> pipewire_capturer(std::size_t index, const CaptureDeps& deps) {
  std::optional<jqb::DisplayInfo> advertised;
  bool single = false;
  if (auto drm = deps.availability->displays()) {
    const auto snapshot = deps.host->display_info();
    const auto infos = drm_records(*deps.availability, *drm, snapshot ? *snapshot : wd::DisplayInfoList{}).first;
    if (index < infos.size()) advertised = infos[index];
    single = infos.size() == 1;
  }
  auto setup = scrap::wayland::create_capturer(index);
  // A failed setup, or a stream with no DRM record to compare it with, goes back as it is.
  if (!setup || !advertised) return setup;
  const auto aw = static_cast<std::uint32_t>(advertised->width()), ah = static_cast<std::uint32_t>(advertised->height());
  const bool same_origin = setup->x == advertised->x() && setup->y == advertised->y();
  const bool same_size = setup->width == aw && setup->height == ah;
  const bool transposed = setup->width == ah && setup->height == aw;
  // The origin must agree in every case. Another size passes only when both sides have a single
  // display and the stream is not transposed: a lone 3840x2160 display accepts a 1920x1080 stream,
  // but not a 2160x3840 one.
  const bool consistent = same_origin && (same_size || (single && setup->display_count == 1 && !transposed));
  if (consistent) return setup;
  if (auto info = deps.availability->cached_display_info(static_cast<std::uint32_t>(index))) {
    deps.availability->with_health([&](HealthRecords& records, Instant now) {
      // Recorded under the connector's identity, so the mark outlives this attempt. The first DRM
      // picture or the end of a back-off clears it.
      health_record(records, connector_identity(*info), now).geometry_demoted = true;
    });
  }
  return Err(fmt::format("drm display {} demoted with no geometry-consistent PipeWire stream{} (advertised {} vs stream "
                         "{}); advertised offline",
                         index, transposed ? " - stream is transposed vs advertised" : "",
                         geometry(aw, ah, advertised->x(), advertised->y()),
                         geometry(setup->width, setup->height, setup->x, setup->y)));
}

// Whether the display, whose sessions kept delivering nothing, still waits
// out its back-off; a back-off that is over starts its count afresh.
bool waits_out_no_frame_backoff(Availability& avail, const std::string& key) {
  return avail.with_health([&](HealthRecords& records, Instant now) {
    auto it = records.find(key);
    // A display without a record, or with fewer than four empty sessions, may try DRM.
    if (it == records.end() || it->second.no_frame_sessions < 4) return false;
    if (demoted(it->second, now)) return true;
    // From here it takes four more empty sessions to hold the display back again. The demotions
    // count is kept.
    it->second.no_frame_sessions = 0;
    it->second.last_no_frame = now;
    it->second.geometry_demoted = false;
    return false;
  });
}

// The receive session of a display on its own thread, and the handshake it
// answers. The session's thread holds the promise: it ends every wait when
// the thread ends without an answer.
struct ReceiveSession {
  vexo_common::Thread thread;
  vexo_common::Future<Result<Handshake>> handshake;
};
// recv_threads counts the running receive threads: it goes up before the thread starts, so that
// the thread's own decrement cannot come first, and the catch takes it back when no thread could
// be made.
Result<ReceiveSession> start_receive_session(std::uint32_t idx, const std::optional<DrmDisplayInfo>& info,
                                             const std::shared_ptr<DrmStreamState>& state,
                                             const std::shared_ptr<std::atomic<bool>>& stop, const CaptureDeps& deps) {
  auto [promise, handshake] = vexo_common::one_shot<Result<Handshake>>();
  auto reply = std::make_shared<vexo_common::Promise<Result<Handshake>>>(std::move(promise));
  ReceiveSession out{{}, std::move(handshake)};
  try {
    deps.recv_threads->fetch_add(1);
    // Everything is captured by value, because the thread runs on after this function has
    // returned.
    out.thread = vexo_common::Thread("drm-recv", [deps, idx, info, state, stop, reply]() mutable {
      boost::asio::io_context io;
      StreamInputs in{idx, info, stop, state};
      try {
        vexo_common::async_util::block_on(
            io, run_drm_stream(in, StreamDeps{*deps.host, *deps.availability, deps.cursors, deps.memo},
                               [reply](Result<Handshake> r) { reply->set(std::move(r)); }));
      } catch (const std::exception& e) {
        NV_ERROR(kLogTarget, "drm receive session failed: {}", e.what());
      }
      // The thread lets go of the promise before it is counted as gone.
      reply.reset();
      deps.recv_threads->fetch_sub(1);
    });
  } catch (const std::system_error& e) {
    deps.recv_threads->fetch_sub(1);
    return Err(std::string("could not spawn the drm receive thread: ") + e.what());
  }
  return out;
}

// How desktop points map to the output of wire display `wire` in DRM
// pixels, for the cursor's hotspot; an error says why there is no map.
Result<CalContext> cursor_calibration(const DisplayList& displays, const Outputs& outputs, std::uint32_t wire,
                                      bool partial, std::uint64_t gen) {
  // With outputs absent from the snapshot, a match by size could pick the wrong one, so no map is
  // made.
  if (partial) return Err("partial wayland snapshot");
  if (wire >= displays.size()) return Err("wire index out of range");
  // Pairs made by layout order, as map_outputs adds them, are left out here: they are a guess, and
  // a wrong output would give wrong hotspots.
  const auto identity = match_outputs_by_identity(displays, outputs);
  const auto physical = wd::to_physical_displays(outputs);
  if (!identity[wire]) return Err("no identity match");
  if (outputs[*identity[wire]].transform != 0) return Err("rotated output");
  if (*identity[wire] >= physical.size()) return Err("no logical rect");
  const auto& p = physical[*identity[wire]];
  if (p.width < 1 || p.height < 1 || displays[wire].width == 0 || displays[wire].height == 0)
    return Err("degenerate geometry");
  // The rectangle is in the compositor's logical units and the size in DRM pixels; the two
  // together give the scale.
  return CalContext{p.x, p.y, p.width, p.height, static_cast<std::int32_t>(displays[wire].width),
                    static_cast<std::int32_t>(displays[wire].height), gen};
}

void log_calibration(std::uint32_t idx, const std::string& name, const Result<CalContext>& cal) {
  if (cal) {
    NV_INFO(kLogTarget,
            "drm: cursor calibration for display {} ({}): Ok(CalContext {{ rect: ({}, {}, {}, {}), physical_size: ({}, "
            "{}), built_gen: {} }})",
            idx, name, cal->x, cal->y, cal->width, cal->height, cal->physical_width, cal->physical_height, cal->gen);
  } else {
    NV_INFO(kLogTarget, "drm: cursor calibration for display {} ({}): Err(\"{}\")", idx, name, cal.error());
  }
}

// Counts a rebuild of the display: one rebuilt again and again within
// seconds is flapping and goes to PipeWire for its back-off.
bool flapping_after_rebuild(Availability& avail, const std::string& key, std::uint32_t idx) {
  std::uint32_t rebuilds = 0;
  const bool flapping = avail.with_health([&](HealthRecords& records, Instant now) {
    auto& hr = health_record(records, key, now);
    // The cast drops fractions, so a gap of 2.9 s counts as 2 and stays in the run. A clock that
    // stepped back does not start a new run either.
    const bool fresh = hr.last_rebuild && now >= *hr.last_rebuild &&
                       std::chrono::duration_cast<std::chrono::seconds>(now - *hr.last_rebuild) >= kFlapWindow;
    if (!hr.last_rebuild || fresh) {
      hr.rebuilds = 0;
    } else {
      ++hr.rebuilds;
    }
    hr.last_rebuild = now;
    rebuilds = hr.rebuilds;
    // Builds one second apart count 0, 1, 2, 3, 4, 5; the seventh reaches 6 and is flapping.
    if (hr.rebuilds <= kMaxRebuilds) return false;
    // Four is the count at which waits_out_no_frame_backoff begins to look at the back-off, so the
    // next build meets it before a thread is started.
    hr.no_frame_sessions = 4;
    hr.last_no_frame = now;
    ++hr.demotions;
    return true;
  });
  if (flapping)
    NV_WARN(kLogTarget, "drm: display {} rebuilt {} times within {}; flapping, falling back to PipeWire", idx, rebuilds,
            vexo_common::duration_text(kFlapWindow));
  return flapping;
}

}  // namespace

// Builds the DRM capturer for display idx, or says why there is none. Once the receive thread
// runs, an error return also ends it: the handshake branch sets stop itself, and the later ones
// destroy the capturer, which does the same. The caller can then turn to PipeWire without a
// leftover session.
Result<CapturerSetup> create_drm_capturer(std::uint32_t idx, const CaptureDeps& deps) {
  auto& avail = *deps.availability;
  const auto info = avail.cached_display_info(idx);
  // Without a cached record there is no identity to look up, and the back-off check is skipped.
  const std::optional<std::string> key = info ? std::optional(connector_identity(*info)) : std::nullopt;
  if (key && waits_out_no_frame_backoff(avail, *key))
    return Err(fmt::format("drm capture for display {} repeatedly produced no frame; using PipeWire", idx));

  auto state = std::make_shared<DrmStreamState>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Joined by the capturer (or here, when no capturer comes of it): the
  // session sees `stop` within one intake wait.
  auto session = start_receive_session(idx, info, state, stop, deps);
  if (!session) return session.err();

  Result<Handshake> agreed = Err("drm capture handshake timed out");
  // When no answer comes in time, the timeout error set above stands.
  if (auto answer = session->handshake.wait_for(*deps.clock, kHandshakeBound)) agreed = std::move(*answer);
  if (!agreed) {
    stop->store(true);  // a session still in its handshake ends at its next bounded step
    return agreed.err();
  }
  const DisplayList& displays = agreed->list;
  // The display's place in the list the producer just sent, which may differ from idx. The lists
  // below are indexed by wire, while idx remains the caller's number in messages and in the setup.
  const std::uint32_t wire = agreed->matched;
  const bool wire_ok = wire < displays.size();
  const std::string name = wire_ok ? displays[wire].name : "?";

  // Read before the snapshot: if the layout changes between the two, the capturer carries the
  // older generation and its first frame asks for a rebuild. In the other order an old layout
  // would pass as the current one.
  const std::uint64_t gen = uinput::DISPLAY_INFO_GENERATION().load();
  const auto snapshot = deps.host->display_info();
  const Outputs outputs = snapshot ? snapshot->displays : Outputs{};
  // One output against two or more connectors is taken for an incomplete snapshot. The mapping
  // then stays empty and the rotation 0, rather than resting on a wrong pair.
  const bool partial = outputs.empty() || (displays.size() >= 2 && outputs.size() == 1);

  std::int32_t rot = 0;
  OutputMapping mapping(displays.size());
  if (outputs.empty()) {
    if (!displays.empty()) {
      uinput::CAPTURER_LAYOUT_UNCHECKED().store(true);
      NV_WARN(kLogTarget, "drm: no wayland snapshot at capturer build for display {}; assuming unrotated", name);
    }
  } else if (!partial) {
    mapping = map_outputs(displays, outputs);
    if (wire_ok && mapping[wire]) rot = outputs[*mapping[wire]].transform;
  }
  const auto infos = to_display_infos(displays, outputs, mapping);
  std::pair<std::int32_t, std::int32_t> origin{0, 0};
  // The records carry the compositor's view of the layout where there is a match; the producer's
  // own position is the fallback.
  if (wire < infos.size()) {
    origin = {infos[wire].x(), infos[wire].y()};
  } else if (wire_ok) {
    origin = {displays[wire].x, displays[wire].y};
  }

  const Result<CalContext> cal = cursor_calibration(displays, outputs, wire, partial, gen);
  log_calibration(idx, name, cal);
  if (cal) state->set_calibration(*cal);
  if (!outputs.empty()) uinput::note_capturer_layout(wd::to_physical_displays(outputs), gen);
  // Stored after the calibration, so a session that waited for the rotation finds the calibration
  // in place.
  state->rotation.store(rot);  // releases cursor images waiting for it

  DrmCapturer::Build build;
  build.built_gen = gen;
  build.display = idx;
  build.rotation = rot;
  std::uint32_t w = 0, h = 0;
  if (wire_ok) {
    const auto& d = displays[wire];
    // The promised size is the upright one that DrmCapturer::frame compares with: a 1080x1920
    // connector on an output turned by 270 is promised as 1920x1080. A transposed plane swaps the
    // sides whatever the output's rotation.
    const std::int32_t effective = d.plane_transposed ? 90 : rot;
    w = d.width;
    h = d.height;
    if (effective == 90 || effective == 270) std::swap(w, h);
    build.advertised = std::pair(w, h);
    build.key = connector_identity(d);
  }
  // The thread moves into the capturer before the two checks below, so their error returns stop
  // and join it.
  auto capturer =
      std::make_unique<DrmCapturer>(build, state, stop, deps.availability, deps.clock, std::move(session->thread));
  if (build.key && flapping_after_rebuild(avail, *build.key, idx))
    return Err(fmt::format("drm capture for display {} is flapping; using PipeWire", idx));
  // The size and the identity were left unset above in this case, so the capturer cannot be used.
  if (!wire_ok) return Err(fmt::format("drm display index {} out of range ({})", wire, displays.size()));

  CapturerSetup setup;
  setup.capturer = std::move(capturer);
  setup.x = origin.first;
  setup.y = origin.second;
  setup.width = w;
  setup.height = h;
  setup.display_count = displays.size();
  setup.current = idx;
  return setup;
}

Result<CapturerSetup> create_capturer(std::size_t index, bool is_x11, const CaptureDeps& deps) {
  if (is_x11) return Err("Do not call this function if not wayland");
  // The verdict is asked for on each call, so a display that went to PipeWire can come back to DRM
  // at a later build.
  if (deps.availability->check_availability() == Verdict::UseDrm) {
    auto drm = create_drm_capturer(static_cast<std::uint32_t>(index), deps);
    if (drm) return drm;
    NV_WARN(kWaylandTarget, "drm capturer for display {} unavailable ({}); falling back to PipeWire", index,
            drm.error());
    // Filled before pipewire_capturer looks the stream up in the portal's table; a failure here
    // ends the attempt, as neither source is left.
    if (auto filled = deps.host->fill_portal_table(); !filled) return filled.err();
  }
  return pipewire_capturer(index, deps);
}

}  // namespace server::drm_capturer

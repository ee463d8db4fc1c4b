#include "ipc/drm/worker.h"

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "ipc/drm/connection.h"
#include "vexo_common/log.h"

namespace ipc::drm {

using namespace std::chrono_literals;
using scrap::drm::DrmReader;
using vexo_common::Err;
using vexo_common::ErrorKind;
using vexo_common::Instant;
using vexo_common::SendResult;

namespace {

std::atomic<std::uint32_t>& DRM_CAPTURE_SERIAL() {
  static std::atomic<std::uint32_t> v{0};
  return v;
}

std::string fourcc_text(std::uint32_t f) { return fmt::format("0x{:08x}", f); }

}  // namespace

// ---- pacing -----------------------------------------------------------------------------

std::chrono::nanoseconds grab_interval(const scrap::drm::Drmtap& api, DrmReader& reader, const std::string& device,
                                       std::uint32_t crtc, std::optional<std::chrono::nanoseconds> previous) {
  std::uint64_t ns = 0;
  std::string description;
  std::uint32_t num = 0, den = 0;
  if (api.crtc_refresh && api.crtc_refresh(reader.handle(), &num, &den) == 0 && num != 0 && den != 0) {
    const unsigned __int128 v = (static_cast<unsigned __int128>(den) * 1'000'000'000u + num - 1) / num;
    ns = v > INT64_MAX ? INT64_MAX : static_cast<std::uint64_t>(v);
    description = fmt::format("{}/{} Hz", num, den);
  } else {
    const std::int32_t hz = DRM_REFRESH_HZ_CACHE().with([&](auto& cache) {
      auto it = cache.find({device, crtc});
      return it == cache.end() ? 0 : it->second;
    });
    if (hz > 0) ns = (1'000'000'000u + std::uint64_t(hz) - 1) / std::uint64_t(hz);
    description = fmt::format("{} Hz (whole hertz)", hz);
  }
  const auto interval = std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
  if (!previous || *previous != interval)
    NV_DEBUG(LOG_TARGET, "drm: crtc {} refreshes at {}: grabs never outpace {}", crtc, description,
             duration_text(interval));
  return interval;
}

Instant next_grab_after(Instant next_grab, Instant now, std::uint8_t fps, std::chrono::nanoseconds interval) {
  if (fps == 0) return now + kPollInterval;
  const std::chrono::nanoseconds step(1'000'000'000 / fps);
  const auto half = step / 2;
  const auto slack = std::min<std::chrono::nanoseconds>(step, std::max<std::chrono::nanoseconds>(half, kPollInterval));
  const auto pace = std::max(slack, interval);
  const Instant next = next_grab + pace;
  return next < now ? now : next;
}

// ---- the mapped grab ----------------------------------------------------------------------

std::shared_ptr<std::vector<std::uint8_t>> PixelBuffers::take(std::size_t bytes) {
  // The events queue holds two frames and the connection task one more
  // while it sends; one beyond those is free again by the next grab.
  constexpr std::size_t kKept = 4;
  for (auto& b : kept_) {
    if (b.use_count() != 1) continue;
    // The task's last reads of the buffer happen before its release of it.
    std::atomic_thread_fence(std::memory_order_acquire);
    b->resize(bytes);
    return b;
  }
  auto fresh = std::make_shared<std::vector<std::uint8_t>>(bytes);
  if (kept_.size() < kKept) kept_.push_back(fresh);
  return fresh;
}

vexo_common::Result<event::CpuFrame> grab_mapped(DrmReader& reader, PixelBuffers& buffers) {
  const auto& api = reader.api();
  scrap::drm::drmtap_frame f{};
  const int r = api.grab_mapped(reader.handle(), &f);
  if (r == -EBUSY || r == -EAGAIN || r == -EINTR) return Err(ErrorKind::WouldBlock, "drmtap_grab_mapped: busy");
  if (r < 0) return Err(ErrorKind::Other, fmt::format("drmtap_grab_mapped failed: errno {}", -r), -r);
  const auto rotation = reader.read_rotation();
  struct Release {
    DrmReader& reader;
    scrap::drm::drmtap_frame& f;
    ~Release() { reader.api().frame_release(reader.handle(), &f); }
  } release{reader, f};
  if (!f.data || f.width == 0 || f.height == 0) return Err(ErrorKind::WouldBlock, "drmtap_grab_mapped: empty");
  const char* target = scrap::drm::LOG_TARGET_DRMTAP;
  const std::uint64_t row = std::uint64_t{f.width} * 4;
  if (f.width > scrap::drm::kMaxScanoutSide || f.height > scrap::drm::kMaxScanoutSide || row > f.stride) {
    NV_WARN(target, "DRM scanout not 32-bit BGRA-compatible ({}x{} stride {} fourcc {}); falling back", f.width,
            f.height, f.stride, fourcc_text(f.format));
    return Err(ErrorKind::Unsupported, "unsupported DRM scanout format");
  }
  if (f.format != 0 && f.format != 0x34325258 && f.format != 0x34325241) {
    NV_WARN(target, "DRM scanout fourcc {} is not BGRA-compatible; falling back", fourcc_text(f.format));
    return Err(ErrorKind::Unsupported, "unsupported DRM scanout format");
  }
  const std::uint64_t bytes = row * f.height;
  if (bytes > scrap::drm::kMaxPlaneEnd) {
    NV_WARN(target, "DRM scanout geometry {}x{} yields an out-of-range frame ({} bytes); falling back", f.width,
            f.height, bytes);
    return Err(ErrorKind::Other, "DRM scanout frame too large");
  }
  const std::uint64_t mapped = std::uint64_t{f.stride} * f.height;
  if (mapped == 0 || mapped > scrap::drm::kMaxPlaneEnd) {
    NV_WARN(target, "DRM scanout stride {} x {} rows is out of range (Some({}) bytes); falling back", f.stride,
            f.height, mapped);
    return Err(ErrorKind::Other, "DRM scanout stride out of range");
  }
  auto pixels = buffers.take(bytes);
  const auto* src = static_cast<const std::uint8_t*>(f.data);
  if (f.stride == row) {
    std::memcpy(pixels->data(), src, bytes);
  } else {
    for (std::uint32_t y = 0; y < f.height; ++y) std::memcpy(pixels->data() + y * row, src + std::uint64_t{y} * f.stride, row);
  }
  event::CpuFrame out;
  out.width = f.width;
  out.height = f.height;
  out.plane_rotation = rotation;
  out.pixels = std::move(pixels);
  return out;
}

// ---- the display wake -----------------------------------------------------------------------

namespace {

std::atomic<bool>& DRM_WAKE_UNAVAILABLE() {
  static std::atomic<bool> v{false};
  return v;
}
std::atomic<std::uint64_t>& DRM_LAST_WAKE() {
  static std::atomic<std::uint64_t> v{0};
  return v;
}

std::uint64_t wake_seconds(vexo_common::Clock& clock) {
  static std::mutex mu;
  static std::optional<Instant> base;
  std::lock_guard lk(mu);
  const Instant now = clock.now();
  if (!base) base = now;
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now - *base).count();
  return std::max<std::uint64_t>(1, s < 0 ? 0 : std::uint64_t(s));
}

vexo_common::Status emit(int fd, std::uint16_t type, std::uint16_t code, std::int32_t value) {
  input_event ev{};
  ev.type = type;
  ev.code = code;
  ev.value = value;
  if (::write(fd, &ev, sizeof ev) != ssize_t(sizeof ev)) return Err(std::strerror(errno));
  return {};
}

vexo_common::Result<vexo_common::UniqueFd> create_wake_device(const std::string& path) {
  vexo_common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Err(std::string(std::strerror(errno)));
  uinput_setup setup{};
  std::snprintf(setup.name, sizeof setup.name, "%s", "NorValis DRM display wake");
  setup.id.bustype = BUS_VIRTUAL;
  if (::ioctl(fd.get(), UI_SET_EVBIT, EV_REL) < 0 || ::ioctl(fd.get(), UI_SET_RELBIT, REL_X) < 0 ||
      ::ioctl(fd.get(), UI_SET_RELBIT, REL_Y) < 0 || ::ioctl(fd.get(), UI_SET_EVBIT, EV_KEY) < 0 ||
      ::ioctl(fd.get(), UI_SET_KEYBIT, BTN_LEFT) < 0 || ::ioctl(fd.get(), UI_DEV_SETUP, &setup) < 0 ||
      ::ioctl(fd.get(), UI_DEV_CREATE) < 0)
    return Err(std::string(std::strerror(errno)));
  return fd;
}

}  // namespace

std::vector<DrmDisplayInfo> wake_displays(const std::shared_ptr<DrmHost>& host) {
  auto clock = host->clock();
  const std::string kWhy = "a consumer connected";
  DrmEnumeration e = enumerate_displays(*host);
  if (host->option("enable-drm-display-wake") == "N") {
    if (!e.undriven.empty())
      NV_INFO(LOG_TARGET,
              "drm: {} connected display(s) have no CRTC ({}), but the display wake is disabled by configuration "
              "(enable-drm-display-wake=N)",
              e.undriven.size(), kWhy);
    return e.displays;
  }
  auto candidates = wake_candidates(e.displays, e.undriven);
  if (candidates.empty()) return e.displays;
  const std::string reason = fmt::format("{} and {} connected display(s) had no CRTC", kWhy, candidates.size());
  bool made = false;
  if (!DRM_WAKE_UNAVAILABLE()) {
    bool claimed = false;
    for (;;) {
      const std::uint64_t stamp = wake_seconds(*clock);
      std::uint64_t last = DRM_LAST_WAKE().load();
      const std::uint64_t ago = stamp > last ? stamp - last : 0;
      if (last != 0 && ago < 20) {
        NV_DEBUG(LOG_TARGET, "drm: not waking displays ({}): a wake {}s ago is still recent", reason, ago);
        break;
      }
      if (DRM_LAST_WAKE().compare_exchange_strong(last, stamp)) {
        claimed = true;
        break;
      }
    }
    if (claimed) {
      auto dev = create_wake_device(host->uinput_path());
      if (!dev) {
        DRM_WAKE_UNAVAILABLE() = true;
        NV_WARN(LOG_TARGET,
                "drm: cannot wake displays ({}): no uinput device ({}). A compositor that disabled its outputs will "
                "keep them disabled, so there is no scanout to capture until something else generates input. Note "
                "input injection needs uinput too, so this session cannot control the host either.",
                reason, dev.error());
      } else {
        clock->sleep_for(400ms);
        vexo_common::Status s = emit(dev->get(), EV_REL, REL_X, 1);
        if (s) s = emit(dev->get(), EV_SYN, SYN_REPORT, 0);
        if (s) {
          clock->sleep_for(120ms);
          s = emit(dev->get(), EV_REL, REL_X, -1);
        }
        if (s) s = emit(dev->get(), EV_SYN, SYN_REPORT, 0);
        if (!s) {
          NV_WARN(LOG_TARGET, "drm: display wake ({}) failed to emit: {}", reason, s.error());
        } else {
          NV_INFO(LOG_TARGET, "drm: no display was scanning out ({}); asked the compositor to wake up", reason);
          made = true;
        }
        ::ioctl(dev->get(), UI_DEV_DESTROY);
      }
    }
  }
  const std::uint64_t last = DRM_LAST_WAKE().load();
  const bool settling = !DRM_WAKE_UNAVAILABLE() && last != 0 && wake_seconds(*clock) - std::min(last, wake_seconds(*clock)) < 6;
  if (made || settling) {
    const std::size_t before = e.displays.size();
    const Instant until = clock->now() + 3s;
    while (clock->now() < until && !candidates.empty()) {
      clock->sleep_for(300ms);
      e = enumerate_displays(*host);
      candidates = wake_candidates(e.displays, e.undriven);
    }
    const std::size_t after = e.displays.size();
    if (after > before) {
      const std::string suffix = candidates.empty() ? "" : fmt::format(", {} still undriven", candidates.size());
      NV_INFO(LOG_TARGET, "drm: {} display(s) came back after the wake ({} -> {}{})", after - before, before, after,
              suffix);
      request_display_cache_refresh(host);
    }
    if (!candidates.empty() && made) {
      DRM_GIVEN_UP_CONNECTORS().with([&](std::vector<std::string>& given_up) {
        for (const auto& k : candidates)
          if (std::find(given_up.begin(), given_up.end(), k) == given_up.end()) given_up.push_back(k);
      });
      std::string keys;
      for (const auto& k : candidates) keys += (keys.empty() ? "" : ", ") + k;
      const bool one = candidates.size() == 1;
      NV_INFO(LOG_TARGET, "drm: the wake did not bring back {}; not asking again for {} until {} seen scanning out",
              keys, one ? "it" : "them", one ? "it is" : "they are");
    }
  }
  return e.displays;
}

// ---- the capture worker ---------------------------------------------------------------------

void capture_worker(std::shared_ptr<DrmHost> host, std::shared_ptr<WorkerLink> link, bool wake) {
  auto clock = host->clock();
  const auto& api = host->drmtap();
  const Instant started_at = clock->now();
  std::vector<DrmDisplayInfo> displays;
  if (wake) {
    displays = wake_displays(host);
  } else {
    DrmEnumeration e = enumerate_displays(*host);
    (void)wake_candidates(e.displays, e.undriven);
    displays = std::move(e.displays);
  }
  if (link->events.send_waiting(event::Displays{std::move(displays)}) == SendResult::Closed) return;
  auto cmd = link->commands.receive_blocking();
  if (!cmd) return;
  const std::string device_name = cmd->device.empty() ? "auto" : cmd->device;
  const Instant open_start = clock->now();
  auto reader = DrmReader::open(api, cmd->device.empty() ? std::nullopt : std::optional<std::string>(cmd->device),
                                cmd->crtc_id, host->dev_dri());
  if (!reader) {
    NV_WARN(LOG_TARGET, "drm: failed to open crtc {} on {}; closing _drm connection", cmd->crtc_id, device_name);
    request_display_cache_refresh(host);
    return;
  }
  request_display_cache_refresh(host);
  NV_DEBUG(LOG_TARGET, "drm: capture reader for crtc {} opened in {}", cmd->crtc_id,
           duration_text(clock->now() - open_start));

  auto interval = grab_interval(api, *reader, cmd->device, cmd->crtc_id, std::nullopt);
  const std::uint32_t serial = DRM_CAPTURE_SERIAL().fetch_add(1) + 1;
  Instant next_grab = clock->now(), interval_checked_at = next_grab;
  std::uint32_t misses = 0;
  bool dmabuf_mode = !cmd->need_cpu;
  bool first_frame_logged = false;
  std::uint64_t last_cursor_id = 0;
  PixelBuffers pixel_buffers;

  for (;;) {
    if (link->stop) return;
    const Instant now = clock->now();
    const bool due = now >= next_grab;
    std::optional<DrmCaptureEvent> frame;
    if (due && !link->no_credit) {
      vexo_common::Status failed;
      bool miss = false;
      if (dmabuf_mode) {
        auto r = reader->grab_desc();
        if (r) {
          const auto& d = r->desc;
          DmabufDesc desc;
          desc.buffer_id = (std::uint64_t{serial} << 32) | d.fb_id;
          desc.width = d.width;
          desc.height = d.height;
          desc.format = d.format;
          desc.modifier = d.modifier;
          desc.fb_id = d.fb_id;
          desc.num_planes = d.num_planes;
          for (int i = 0; i < 4; ++i) {
            desc.offsets[i] = d.offsets[i];
            desc.pitches[i] = d.pitches[i];
          }
          desc.hdr_eotf = d.hdr_eotf;
          desc.hdr_max_nits = d.hdr_max_nits;
          desc.has_fd = true;
          desc.plane_rotation = reader->rotation();
          frame = event::DmabufFrame{desc, std::move(r->fd)};
        } else if (r.is(ErrorKind::WouldBlock)) {
          miss = true;
        } else if (r.is(ErrorKind::Unsupported)) {
          NV_WARN(LOG_TARGET, "drm: grab_desc unsupported ({}); switching to CPU-mapped fallback for this connection",
                  r.error());
          dmabuf_mode = false;
          misses = 0;
          continue;
        } else {
          failed = r.err();
        }
      } else {
        auto r = grab_mapped(*reader, pixel_buffers);
        if (r)
          frame = std::move(*r);
        else if (r.is(ErrorKind::WouldBlock))
          miss = true;
        else
          failed = r.err();
      }
      if (!failed) {
        NV_WARN(LOG_TARGET, "drm: capture error: {}; closing _drm connection", failed.error());
        return;
      }
      if (miss) {
        if (++misses > kMaxMisses) {
          NV_INFO(LOG_TARGET, "drm: capture stalled (no frame); closing _drm connection");
          return;
        }
        clock->sleep_for(kPollInterval);
        next_grab = clock->now();
        continue;
      }
    }
    auto cursor = reader->cursor();
    std::optional<std::pair<std::int32_t, std::int32_t>> cursor_pos;
    if (cursor && cursor->id != scrap::drm::kHiddenCursorId) cursor_pos = std::make_pair(cursor->x, cursor->y);
    if (frame) {
      if (!first_frame_logged) {
        first_frame_logged = true;
        NV_DEBUG(LOG_TARGET, "drm: first frame for crtc {} in {} ({} path)", cmd->crtc_id,
                 duration_text(clock->now() - started_at), dmabuf_mode ? "dma-buf" : "cpu");
      }
      if (auto* d = std::get_if<event::DmabufFrame>(&*frame)) d->desc.cursor_pos = cursor_pos;
      if (auto* c = std::get_if<event::CpuFrame>(&*frame)) c->cursor_pos = cursor_pos;
      if (link->events.send_waiting(std::move(*frame)) == SendResult::Closed) return;
      misses = 0;
    }
    if (cursor && cursor->id != last_cursor_id) {
      last_cursor_id = cursor->id;
      event::CursorUpdate u;
      u.header = data::DrmCursor{cursor->id, cursor->width, cursor->height, cursor->hotx, cursor->hoty,
                                 cursor->hot_measured};
      u.image = std::move(cursor->rgba);
      if (link->events.send_waiting(std::move(u)) == SendResult::Closed) return;
    }
    if (clock->now() - interval_checked_at >= 1s) {
      interval = grab_interval(api, *reader, cmd->device, cmd->crtc_id, interval);
      interval_checked_at = clock->now();
    }
    if (due) next_grab = next_grab_after(next_grab, clock->now(), link->consumer_fps, interval);
    const Instant wake_at = std::min(next_grab, clock->now() + kPollInterval);
    const Instant t = clock->now();
    if (wake_at > t) clock->sleep_for(wake_at - t);
  }
}

}  // namespace ipc::drm

#include "server/backends/drm_capturer/stream.h"

#include <fmt/format.h>

#include <limits>
#include <variant>

#include "server/backends/drm_capturer/convert.h"
#include "server/backends/uinput/apply.h"
#include "vexo_common/async_util.h"
#include "vexo_common/log.h"

namespace server::drm_capturer {

using vexo_common::Err;
using vexo_common::ErrorKind;
using vexo_common::Result;
using vexo_common::Task;
namespace data = ipc::data;

namespace {

constexpr std::uint64_t kBodyMs = 5000;

std::uint64_t pixel_bytes(std::uint32_t w, std::uint32_t h) {
  const unsigned __int128 n = static_cast<unsigned __int128>(w) * h * 4;
  return n > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                       : static_cast<std::uint64_t>(n);
}

}  // namespace

void DisplayMemo::mark_convert_failed(const std::string& key) {
  if (key.empty()) return;
  std::lock_guard lk(mu_);
  failed_[key] = true;
}

bool DisplayMemo::convert_failed(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = failed_.find(key);
  return it != failed_.end() && it->second;
}

DisplayMemo& DRM_DISPLAY_MEMO() {
  static auto* memo = new DisplayMemo;  // streams on detached threads may outlive static destruction
  return *memo;
}

Task<Result<DisplayList>> hello_and_display_list(ipc::drm::DrmIpcConnection& conn, bool wake) {
  // Named before the wait: g++ 12 frees a temporary awaited across a suspension twice.
  const ipc::Data hello = data::DrmHello{wake};
  if (auto sent = co_await conn.send(hello); !sent) co_return sent.err();
  auto m = co_await conn.next(kDisplayListMs);
  if (!m) co_return m.err();
  if (!*m) co_return Err(ErrorKind::Timeout, "timed out waiting for DrmDisplayList");
  if (auto* list = std::get_if<data::DrmDisplayList>(&(*m)->data)) co_return std::move(list->value);
  co_return Err("expected DrmDisplayList, got " + (*m)->data.debug_text());
}

Task<void> run_drm_stream(StreamInputs in, StreamDeps deps, std::function<void(Result<Handshake>)> reply) {
  const std::uint64_t stamp = DRM_SESSION_COUNTER().fetch_add(1) + 1;
  auto& slot = *in.slot;

  // ---- handshake: failures go to the capturer, which waits for them ----
  auto connected = co_await deps.host.connect(kConnectMs);
  if (!connected) {
    reply(connected.err());
    co_return;
  }
  ipc::drm::DrmIpcConnection conn = std::move(*connected);
  auto listed = co_await hello_and_display_list(conn, true);
  if (!listed) {
    reply(listed.err());
    co_return;
  }
  DisplayList list = std::move(*listed);
  if (!in.expected) {
    reply(Err(fmt::format("display {} is not in the advertised list; not guessing a monitor for it", in.display)));
    co_return;
  }
  std::optional<std::uint32_t> matched;
  for (std::size_t i = 0; i < list.size() && !matched; ++i)
    if (list[i].name == in.expected->name && list[i].device == in.expected->device) matched = static_cast<std::uint32_t>(i);
  if (!matched) {
    reply(Err(fmt::format(
        "display {} ({}) is no longer in the service's list; the video service will rebuild against the fresh topology",
        in.display, in.expected->name)));
    co_return;
  }
  const DrmDisplayInfo kept = list[*matched];
  const std::string key = connector_identity(kept);

  std::optional<scrap::drm::DrmRenderContext> ctx;
  const char* cpu_reason = nullptr;
  if (kept.render_node.empty() && deps.host.render_nodes() > 1) {
    cpu_reason =
        "the service did not name the exporting GPU and this host has several render nodes; auto-selecting one can "
        "import the scanout on the wrong device and silently corrupt it";
  } else if (deps.memo.convert_failed(key)) {
    cpu_reason = "a prior consumer convert failed, e.g. multi-GPU render-node mismatch";
  } else {
    ctx = deps.host.open_render(kept.render_node.empty() ? std::nullopt : std::optional<std::string>(kept.render_node));
    if (!ctx)
      cpu_reason =
          "no render-node convert context: libdrmtap did not load here, or drmtap_open_render found no usable "
          "/dev/dri/renderD*";
  }
  if (cpu_reason)
    NV_INFO(kLogTarget, "drm: requesting the CPU-converted frame path for display {} ({})", in.display, cpu_reason);
  const ipc::Data start = data::DrmStart{static_cast<std::int32_t>(*matched), cpu_reason != nullptr};
  if (auto sent = co_await conn.send(start); !sent) {
    reply(sent.err());
    co_return;
  }
  reply(Handshake{list, *matched});

  // ---- intake ----
  const auto clock = conn.clock();
  std::optional<HotspotProbe> probe;
  struct PendingCursor {
    data::DrmCursor head;
    std::vector<std::uint8_t> pixels;
  };
  std::optional<PendingCursor> pending_cursor;
  const auto apply_cursor = [&](const data::DrmCursor& c, std::span<const std::uint8_t> px) {
    probe = on_drm_cursor(deps.cursors, in.display, stamp, slot.calibration(), c.id, c.width, c.height, c.hotx, c.hoty,
                          c.hot_measured, px, slot.rotation.load());
  };
  const auto measure = [&](const std::optional<std::pair<std::int32_t, std::int32_t>>& pos) {
    if (!probe) return;
    using namespace uinput;
    const LayoutState layout{LAYOUT_REMAP_ACTIVE().load(), DISPLAY_INFO_GENERATION().load(),
                             UINPUT_APPLIED_GENERATION().load(), UINPUT_RECT_EPOCH().load()};
    measure_hotspot(deps.cursors, probe, pos, layout, LAST_ABSOLUTE_MOVE().get(), clock->now(), in.display, stamp);
  };
  // Reads the body announced for w x h pixels; keeps exactly that many bytes,
  // so that a longer body cannot skew the rows read from it.
  const auto read_body = [&](std::uint32_t w, std::uint32_t h, const char* timed_out, const char* failed,
                             const char* short_text, std::vector<std::uint8_t>& out) -> Task<std::optional<std::string>> {
    const std::uint64_t expected = pixel_bytes(w, h);
    auto body = co_await conn.next_raw_body(kBodyMs);
    if (!body) {
      if (body.err().kind == ErrorKind::Timeout) co_return std::string(timed_out);
      co_return std::string(failed) + body.error();
    }
    if (body->size() < expected) co_return fmt::format(fmt::runtime(short_text), body->size(), expected, w, h);
    out.assign(body->begin(), body->begin() + static_cast<std::ptrdiff_t>(expected));
    co_return std::nullopt;
  };
  const auto ack = [&]() -> Task<std::optional<std::string>> {
    if (auto s = co_await conn.send_frame_ack(slot.fps_hint.load()); !s) co_return "frame ack: " + s.error();
    co_return std::nullopt;
  };

  std::string reason;
  for (;;) {
    if (in.stop->load()) {
      reason = "stopped";
      break;
    }
    if (pending_cursor && slot.rotation.load() != kRotationUnknown) {
      apply_cursor(pending_cursor->head, pending_cursor->pixels);
      pending_cursor.reset();
    }
    auto got = co_await conn.next(kIntakeMs);
    if (!got) {
      reason = "recv: " + got.error();
      break;
    }
    if (!*got) continue;
    ipc::drm::Message msg = std::move(**got);  // its descriptor closes with it

    std::optional<std::string> ended;
    if (auto* f = std::get_if<data::DrmFrame>(&msg.data)) {
      measure(f->cursor_pos);
      if (f->width == 0 || f->height == 0) {
        ended = fmt::format("cpu frame: degenerate geometry {}x{}", f->width, f->height);
      } else {
        DrmFrameSlot frame{f->plane_rotation, f->width, f->height, scrap::Pixfmt::BGRA, slot.take_spare()};
        ended = co_await read_body(f->width, f->height, "cpu frame body read timed out", "frame body: ",
                                   "cpu frame: body {} bytes < {} for {}x{}", frame.pixels);
        if (!ended) {
          slot.put(std::move(frame));
          ended = co_await ack();
        }
      }
    } else if (auto* d = std::get_if<data::DrmFrameDmabuf>(&msg.data)) {
      const ipc::DmabufDesc& desc = d->value;
      measure(desc.cursor_pos);
      if (!ctx) {
        ended = "no DRM render node; cannot convert dma-buf frame";
      } else if (desc.has_fd && !msg.fd) {
        ended = "dma-buf frame set has_fd but carried no SCM_RIGHTS fd";
      } else {
        std::vector<std::uint8_t> buffer = slot.take_spare();
        auto converted = convert_dmabuf_frame(desc, desc.has_fd ? msg.fd.get() : -1, *ctx, buffer);
        if (!converted) {
          deps.memo.mark_convert_failed(key);
          ended = "convert: " + converted.error();
        } else {
          if (*converted) {
            slot.put({desc.plane_rotation, (*converted)->width, (*converted)->height, (*converted)->pixfmt,
                      std::move(buffer)});
          } else {
            slot.give_back(std::move(buffer));  // busy: no frame this time
          }
          ended = co_await ack();
        }
      }
    } else if (auto* c = std::get_if<data::DrmCursor>(&msg.data)) {
      std::vector<std::uint8_t> px;
      ended = co_await read_body(c->width, c->height, "cursor body read timed out", "cursor body: ",
                                 "cursor body {} bytes < {} for {}x{}", px);
      if (!ended) {
        if (slot.rotation.load() == kRotationUnknown) {
          pending_cursor = PendingCursor{*c, std::move(px)};
        } else {
          apply_cursor(*c, px);
        }
      }
    } else if (auto* changed = std::get_if<data::DrmDisplaysChanged>(&msg.data)) {
      const DisplayList& now_listed = changed->value;
      const DrmDisplayInfo* entry = in.display < now_listed.size() ? &now_listed[in.display] : nullptr;
      const bool moved = !entry || entry->device != kept.device || entry->crtc_id != kept.crtc_id;
      deps.availability.apply_hotplug_list(now_listed);
      deps.availability.clear_display_info_cache();
      if (moved) {
        ended = entry ? fmt::format("hotplug renumbered display {}: it was crtc {}, now crtc {}", in.display,
                                    kept.crtc_id, entry->crtc_id)
                      : fmt::format("hotplug removed display {} from the list", in.display);
      } else {
        deps.availability.request_uinput_refresh();
      }
    }
    if (ended) {
      reason = std::move(*ended);
      break;
    }
  }

  NV_INFO(kLogTarget, "drm capture stream ended: {}", reason);
  ctx.reset();
  deps.cursors.forget(in.display, stamp);
  slot.end("drm stream ended (" + reason + ")");
}

}  // namespace server::drm_capturer

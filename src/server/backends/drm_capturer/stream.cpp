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

namespace {

// Which entry of the producer's list is the display the stream was made
// for: the same connector on the same device, never a guess.
Result<std::uint32_t> expected_index(const StreamInputs& in, const DisplayList& list) {
  if (!in.expected)
    return Err(fmt::format("display {} is not in the advertised list; not guessing a monitor for it", in.display));
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].name == in.expected->name && list[i].device == in.expected->device) return static_cast<std::uint32_t>(i);
  return Err(fmt::format(
      "display {} ({}) is no longer in the service's list; the video service will rebuild against the fresh topology",
      in.display, in.expected->name));
}

// Opens the render node that converts the display's dma-bufs here; when
// none can be trusted, why the producer is to convert on the CPU instead.
const char* open_convert(const DrmDisplayInfo& kept, const std::string& key, StreamDeps& deps,
                         std::optional<scrap::drm::DrmRenderContext>& ctx) {
  if (kept.render_node.empty() && deps.host.render_nodes() > 1)
    return "the service did not name the exporting GPU and this host has several render nodes; auto-selecting one can "
           "import the scanout on the wrong device and silently corrupt it";
  if (deps.memo.convert_failed(key)) return "a prior consumer convert failed, e.g. multi-GPU render-node mismatch";
  ctx = deps.host.open_render(kept.render_node.empty() ? std::nullopt : std::optional<std::string>(kept.render_node));
  if (!ctx)
    return "no render-node convert context: libdrmtap did not load here, or drmtap_open_render found no usable "
           "/dev/dri/renderD*";
  return nullptr;
}

// The stream's intake after the handshake: frames into the slot (each
// acknowledged), cursors into the cursor store, display changes into the
// availability, until the stream is stopped, the producer fails, or the
// display moves.
class FrameIntake {
 public:
  FrameIntake(const StreamInputs& in, StreamDeps& deps, ipc::drm::DrmIpcConnection& conn, std::uint64_t stamp,
              const DrmDisplayInfo& kept, const std::string& key, std::optional<scrap::drm::DrmRenderContext>& ctx)
      : in_(in), deps_(deps), conn_(conn), slot_(*in.slot), clock_(conn.clock()), stamp_(stamp), kept_(kept),
        key_(key), ctx_(ctx) {}

  // Runs until the stream ends; why it ended.
  Task<std::string> run() {
    for (;;) {
      if (in_.stop->load()) co_return std::string("stopped");
      if (pending_cursor_ && slot_.rotation.load() != kRotationUnknown) {
        apply_cursor(pending_cursor_->head, pending_cursor_->pixels);
        pending_cursor_.reset();
      }
      auto got = co_await conn_.next(kIntakeMs);
      if (!got) co_return "recv: " + got.error();
      if (!*got) continue;
      ipc::drm::Message msg = std::move(**got);  // its descriptor closes with it
      if (auto ended = co_await take(msg)) co_return std::move(*ended);
    }
  }

 private:
  struct PendingCursor {
    data::DrmCursor head;
    std::vector<std::uint8_t> pixels;
  };

  // One message of the producer; why the stream ends, if it does.
  Task<std::optional<std::string>> take(ipc::drm::Message& msg) {
    std::optional<std::string> ended;
    if (auto* f = std::get_if<data::DrmFrame>(&msg.data)) {
      ended = co_await take_cpu_frame(*f);
    } else if (auto* d = std::get_if<data::DrmFrameDmabuf>(&msg.data)) {
      ended = co_await take_dmabuf_frame(d->value, msg);
    } else if (auto* c = std::get_if<data::DrmCursor>(&msg.data)) {
      ended = co_await take_cursor(*c);
    } else if (auto* changed = std::get_if<data::DrmDisplaysChanged>(&msg.data)) {
      ended = take_displays_changed(changed->value);
    }
    co_return ended;
  }

  Task<std::optional<std::string>> take_cpu_frame(const data::DrmFrame& f) {
    measure(f.cursor_pos);
    if (f.width == 0 || f.height == 0) co_return fmt::format("cpu frame: degenerate geometry {}x{}", f.width, f.height);
    DrmFrameSlot frame{f.plane_rotation, f.width, f.height, scrap::Pixfmt::BGRA, slot_.take_spare()};
    auto ended = co_await read_body(f.width, f.height, "cpu frame body read timed out", "frame body: ",
                                    "cpu frame: body {} bytes < {} for {}x{}", frame.pixels);
    if (ended) co_return ended;
    slot_.put(std::move(frame));
    co_return co_await ack();
  }

  Task<std::optional<std::string>> take_dmabuf_frame(const ipc::DmabufDesc& desc, const ipc::drm::Message& msg) {
    measure(desc.cursor_pos);
    if (!ctx_) co_return std::string("no DRM render node; cannot convert dma-buf frame");
    if (desc.has_fd && !msg.fd) co_return std::string("dma-buf frame set has_fd but carried no SCM_RIGHTS fd");
    std::vector<std::uint8_t> buffer = slot_.take_spare();
    auto converted = convert_dmabuf_frame(desc, desc.has_fd ? msg.fd.get() : -1, *ctx_, buffer);
    if (!converted) {
      deps_.memo.mark_convert_failed(key_);
      co_return "convert: " + converted.error();
    }
    if (*converted) {
      slot_.put({desc.plane_rotation, (*converted)->width, (*converted)->height, (*converted)->pixfmt,
                 std::move(buffer)});
    } else {
      slot_.give_back(std::move(buffer));  // busy: no frame this time
    }
    co_return co_await ack();
  }

  // A cursor that comes before the display's rotation is known waits for it.
  Task<std::optional<std::string>> take_cursor(const data::DrmCursor& c) {
    std::vector<std::uint8_t> px;
    auto ended = co_await read_body(c.width, c.height, "cursor body read timed out", "cursor body: ",
                                    "cursor body {} bytes < {} for {}x{}", px);
    if (ended) co_return ended;
    if (slot_.rotation.load() == kRotationUnknown) {
      pending_cursor_ = PendingCursor{c, std::move(px)};
    } else {
      apply_cursor(c, px);
    }
    co_return std::nullopt;
  }

  // A display list after a hotplug; the stream ends when its display moved
  // to another CRTC or device, or left.
  std::optional<std::string> take_displays_changed(const DisplayList& now_listed) {
    const DrmDisplayInfo* entry = in_.display < now_listed.size() ? &now_listed[in_.display] : nullptr;
    const bool moved = !entry || entry->device != kept_.device || entry->crtc_id != kept_.crtc_id;
    deps_.availability.apply_hotplug_list(now_listed);
    deps_.availability.clear_display_info_cache();
    if (moved)
      return entry ? fmt::format("hotplug renumbered display {}: it was crtc {}, now crtc {}", in_.display,
                                 kept_.crtc_id, entry->crtc_id)
                   : fmt::format("hotplug removed display {} from the list", in_.display);
    deps_.availability.request_uinput_refresh();
    return std::nullopt;
  }

  void apply_cursor(const data::DrmCursor& c, std::span<const std::uint8_t> px) {
    probe_ = on_drm_cursor(deps_.cursors, in_.display, stamp_, slot_.calibration(), c.id, c.width, c.height, c.hotx,
                           c.hoty, c.hot_measured, px, slot_.rotation.load());
  }

  void measure(const std::optional<std::pair<std::int32_t, std::int32_t>>& pos) {
    if (!probe_) return;
    using namespace uinput;
    const LayoutState layout{LAYOUT_REMAP_ACTIVE().load(), DISPLAY_INFO_GENERATION().load(),
                             UINPUT_APPLIED_GENERATION().load(), UINPUT_RECT_EPOCH().load()};
    measure_hotspot(deps_.cursors, probe_, pos, layout, LAST_ABSOLUTE_MOVE().get(), clock_->now(), in_.display,
                    stamp_);
  }

  // Reads the body announced for w x h pixels; keeps exactly that many bytes,
  // so that a longer body cannot skew the rows read from it.
  Task<std::optional<std::string>> read_body(std::uint32_t w, std::uint32_t h, const char* timed_out,
                                             const char* failed, const char* short_text,
                                             std::vector<std::uint8_t>& out) {
    const std::uint64_t expected = pixel_bytes(w, h);
    auto body = co_await conn_.next_raw_body(kBodyMs);
    if (!body) {
      if (body.err().kind == ErrorKind::Timeout) co_return std::string(timed_out);
      co_return std::string(failed) + body.error();
    }
    if (body->size() < expected) co_return fmt::format(fmt::runtime(short_text), body->size(), expected, w, h);
    out.assign(body->begin(), body->begin() + static_cast<std::ptrdiff_t>(expected));
    co_return std::nullopt;
  }

  Task<std::optional<std::string>> ack() {
    if (auto s = co_await conn_.send_frame_ack(slot_.fps_hint.load()); !s) co_return "frame ack: " + s.error();
    co_return std::nullopt;
  }

  const StreamInputs& in_;
  StreamDeps& deps_;
  ipc::drm::DrmIpcConnection& conn_;
  DrmStreamState& slot_;
  const std::shared_ptr<vexo_common::Clock> clock_;
  const std::uint64_t stamp_;
  const DrmDisplayInfo& kept_;
  const std::string& key_;
  std::optional<scrap::drm::DrmRenderContext>& ctx_;
  std::optional<HotspotProbe> probe_;
  std::optional<PendingCursor> pending_cursor_;
};

}  // namespace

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
  const Result<std::uint32_t> matched = expected_index(in, list);
  if (!matched) {
    reply(matched.err());
    co_return;
  }
  const DrmDisplayInfo kept = list[*matched];
  const std::string key = connector_identity(kept);
  std::optional<scrap::drm::DrmRenderContext> ctx;
  const char* cpu_reason = open_convert(kept, key, deps, ctx);
  if (cpu_reason)
    NV_INFO(kLogTarget, "drm: requesting the CPU-converted frame path for display {} ({})", in.display, cpu_reason);
  const ipc::Data start = data::DrmStart{static_cast<std::int32_t>(*matched), cpu_reason != nullptr};
  if (auto sent = co_await conn.send(start); !sent) {
    reply(sent.err());
    co_return;
  }
  reply(Handshake{list, *matched});

  FrameIntake intake(in, deps, conn, stamp, kept, key, ctx);
  const std::string reason = co_await intake.run();
  NV_INFO(kLogTarget, "drm capture stream ended: {}", reason);
  ctx.reset();
  deps.cursors.forget(in.display, stamp);
  slot.end("drm stream ended (" + reason + ")");
}

}  // namespace server::drm_capturer

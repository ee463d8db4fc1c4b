#include "server/services/cursor_service.h"

#include <sys/eventfd.h>
#include <unistd.h>
#include <xxhash.h>

#include <array>
#include <mutex>
#include <span>
#include <thread>

#include "enigo/x11/xdo_pointer.h"
#include "enigo/xdo.h"
#include "scrap/x11/cursor.h"
#include "server/services/display_service.h"
#include "server/services/host_context.h"
#include "server/backends/drm_capturer/process.h"
#include "message.pb.h"
#include "vexo_common/compress.h"
#include "vexo_common/log.h"

namespace server::cursor_service {

using vexo_common::Err;

std::uint64_t cursor_data_hash(std::int32_t width, std::int32_t height, std::int32_t hotx, std::int32_t hoty,
                               std::string_view rgba) {
  std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> st(XXH3_createState(), &XXH3_freeState);
  XXH3_64bits_reset(st.get());
  std::array<unsigned char, 16> header{};
  std::size_t i = 0;
  for (std::int32_t v : {width, height, hotx, hoty}) {
    const auto u = static_cast<std::uint32_t>(v);
    for (int b = 0; b < 4; ++b) header[i++] = static_cast<unsigned char>(u >> (8 * b));
  }
  XXH3_64bits_update(st.get(), header.data(), header.size());
  XXH3_64bits_update(st.get(), rgba.data(), rgba.size());
  return XXH3_64bits_digest(st.get()) & ((std::uint64_t(1) << 53) - 1);
}

// ---- sources ---------------------------------------------------------------------

CursorSource::~CursorSource() = default;

X11CursorSource::X11CursorSource(Reader read) : read_(std::move(read)) {
  if (!read_) {
    reader_ = std::make_shared<scrap::x11::CursorReader>();
    read_ = [r = reader_] { return r->read(); };
  }
}

std::optional<std::uint64_t> X11CursorSource::current() {
  auto img = read_();
  if (!img || !scrap::x11::is_visible(*img)) return std::nullopt;
  return img->serial;
}

vexo_common::Result<CursorPixels> X11CursorSource::shape(std::uint64_t hcursor) {
  auto img = read_();
  if (!img || img->serial != hcursor) return Err("Failed to get cursor image of " + std::to_string(hcursor));
  CursorPixels s{img->width, img->height, img->hotx, img->hoty, {}};
  // The pixel count the size promises; a short pixel list is read as far as
  // it goes and the rest stays transparent.
  const std::size_t n = img->width > 0 && img->height > 0 ? std::size_t(img->width) * std::size_t(img->height) : 0;
  s.rgba = scrap::x11::rgba_from_argb(std::span(img->argb).first(std::min(n, img->argb.size())));
  s.rgba.resize(n * 4, '\0');
  return s;
}

// ---- the cursor shape pass ----------------------------------------------------------

namespace {

SharedMessage empty_message() { return std::make_shared<const jqb::Message>(); }

void clear_process_cache() {
  input_service::CURSOR_DATA_CACHE().with([](input_service::CursorDataCache& c) {
    c.entries.clear();
    c.total = 0;
  });
}

std::uint64_t process_cache_total() {
  return input_service::CURSOR_DATA_CACHE().with([](const input_service::CursorDataCache& c) { return c.total; });
}

SharedMessage build_message(const CursorPixels& s) {
  const std::uint64_t id = cursor_data_hash(s.width, s.height, s.hotx, s.hoty, s.rgba);
  if (auto cached = input_service::get_cached_cursor_data(id)) return cached;
  auto msg = std::make_shared<jqb::Message>();
  auto* cd = msg->mutable_cursor_data();
  cd->set_id(id);
  cd->set_hotx(s.hotx);
  cd->set_hoty(s.hoty);
  cd->set_width(s.width);
  cd->set_height(s.height);
  if (!s.rgba.empty()) {
    const auto packed = vexo_common::compress::compress(
        std::span(reinterpret_cast<const std::uint8_t*>(s.rgba.data()), s.rgba.size()));
    cd->set_colors(std::string(packed.begin(), packed.end()));
  }
  return input_service::cache_cursor_data(std::move(msg));
}

// Sends `msg` to each subscriber in `conns` through its own filter (one is
// made for a subscriber that has none yet).
void send_filtered(const std::map<std::int32_t, ConnHandle>& conns, CursorFilters& filters, const SharedMessage& msg) {
  filters.with([&](std::map<std::int32_t, input_service::CursorFilter>& f) {
    for (const auto& [id, conn] : conns) input_service::send_cursor_message(f[id], conn, msg);
  });
}

}  // namespace

CursorState::CursorState() : last(empty_message()) {}

vexo_common::Status run_cursor(const std::shared_ptr<ServiceCore>& core, CursorState& state, CursorSource& source,
                               CursorFilters& filters, bool drm_capture_available) {
  if (auto hcursor = source.current(); hcursor && *hcursor != state.last_hcursor) {
    SharedMessage msg;
    if (auto it = state.cache.find(*hcursor); it != state.cache.end()) {
      NV_TRACE(LOG_TARGET, "Cursor data cached, hcursor: {}", *hcursor);
      msg = it->second;
    } else {
      auto shape = source.shape(*hcursor);
      // The next pass tries again: the last handle stays as it was.
      if (!shape) return Err(shape.err());
      msg = build_message(*shape);
      if (state.cache.size() >= kDrmCacheEntries && drm_capture_available) {
        state.cache.clear();
        clear_process_cache();
        msg = input_service::cache_cursor_data(msg);
      }
      if (state.cache.size() > kMaxCacheEntries || process_cache_total() > kMaxCacheBytes) {
        state.cache.clear();
        clear_process_cache();
        msg = input_service::cache_cursor_data(msg);
      }
      state.cache.insert_or_assign(*hcursor, msg);
      NV_TRACE(LOG_TARGET, "Cursor data updated, hcursor: {}", *hcursor);
    }
    state.last_hcursor = *hcursor;
    if (msg != state.last) {
      {
        std::unique_lock lk(core->lock);
        send_filtered(core->subscribers, filters, msg);
      }
      state.last = msg;
    }
  }
  // Snapshot: new subscribers start from the last message.
  {
    std::shared_lock lk(core->lock);
    if (core->new_subscribers.empty()) return vexo_common::Ok();
  }
  NV_INFO(SERVICE_LOG_TARGET, "Call snapshot of {} service", core->name);
  // Sent and admitted under one hold of the lock: a peer that leaves and
  // comes back in between is admitted only with the snapshot it was sent.
  std::unique_lock lk(core->lock);
  send_filtered(core->new_subscribers, filters, state.last);
  for (auto& [id, conn] : core->new_subscribers) core->subscribers.insert_or_assign(id, std::move(conn));
  core->new_subscribers.clear();
  return vexo_common::Ok();
}

void reset_cursor(CursorState& state, input_service::InputContext& input) {
  state = CursorState();
  clear_process_cache();
  // Not the at-exit release: that one also stops all later key input.
  input_service::fix_key_down_timeout(input, true);
}

void CursorService::on_subscribe(ConnHandle conn) {
  if (inner_->is_subscribed(conn.id)) return;
  filters_->with([&](auto& f) { f.insert_or_assign(conn.id, input_service::CursorFilter{}); });
  inner_->on_subscribe(std::move(conn));
}

void CursorService::on_unsubscribe(std::int32_t id) {
  inner_->on_unsubscribe(id);
  filters_->with([&](auto& f) { f.erase(id); });
}

std::unique_ptr<CursorService> CursorService::start(std::unique_ptr<CursorSource> source,
                                                    std::shared_ptr<HostContext> host) {
  if (!host) host = std::make_shared<HostContext>();
  auto filters = std::make_shared<CursorFilters>();
  auto state = std::make_shared<CursorState>();
  std::shared_ptr<CursorSource> src = std::move(source);
  auto inner = CoreService::start_repeating(
      CURSOR_NAME, true, kInterval,
      [state, src, filters, drm = host->DRM_AVAILABILITY](std::shared_ptr<ServiceCore> core) {
        return run_cursor(core, *state, *src, *filters, drm->drm_capture_available());
      },
      [state, host] { reset_cursor(*state, host->input); },
      // While the poller watches the X server's cursor changes, a pass runs
      // only when it reports one (or a subscriber arrives), at least once
      // per kPollIdleLimit.
      [host] { return host->pointer.cursor_events_watched.load() ? kPollIdleLimit : std::chrono::milliseconds(0); },
      host);
  // Woken by the pointer poller when the X server reports a cursor change.
  host->pointer.on_cursor_changed.set([core = std::weak_ptr<ServiceCore>(inner->core())] {
    if (auto c = core.lock()) c->wake.send(true);
  });
  return std::unique_ptr<CursorService>(new CursorService(std::move(inner), std::move(filters)));
}

namespace {

class DrmCursorSource final : public CursorSource {
 public:
  DrmCursorSource(std::unique_ptr<CursorSource> fallback, std::shared_ptr<drm_capturer::Availability> verdict)
      : fallback_(std::move(fallback)), verdict_(std::move(verdict)) {}
  std::optional<std::uint64_t> current() override {
    if (auto img = drm_image()) return img->key;
    return fallback_->current();
  }
  vexo_common::Result<CursorPixels> shape(std::uint64_t hcursor) override {
    auto img = drm_image();
    if (!img) return fallback_->shape(hcursor);
    CursorPixels p;
    p.width = static_cast<std::int32_t>(img->width);
    p.height = static_cast<std::int32_t>(img->height);
    p.hotx = img->hotx;
    p.hoty = img->hoty;
    p.rgba.assign(img->pixels.begin(), img->pixels.end());
    return p;
  }

 private:
  std::optional<drm_capturer::CursorImage> drm_image() {
    if (IS_X11()) return std::nullopt;
    auto img = drm_capturer::DRM_CURSOR_IMAGES().shown();
    if (img && img->key == drm_capturer::kNoCursorId &&
        drm_capturer::drm_cursor_unreliable(*verdict_, display_service::current_display_infos().size()))
      return std::nullopt;
    return img;
  }
  std::unique_ptr<CursorSource> fallback_;
  std::shared_ptr<drm_capturer::Availability> verdict_;
};

}  // namespace

std::unique_ptr<CursorSource> drm_cursor_source(std::unique_ptr<CursorSource> fallback,
                                                std::shared_ptr<drm_capturer::Availability> verdict) {
  return std::make_unique<DrmCursorSource>(std::move(fallback), std::move(verdict));
}

std::unique_ptr<Service> new_cursor_service(std::shared_ptr<HostContext> host) {
  if (!host) host = std::make_shared<HostContext>();
  auto source = drm_cursor_source(std::make_unique<X11CursorSource>(), host->DRM_AVAILABILITY);
  return CursorService::start(std::move(source), std::move(host));
}

// ---- pointer position ----------------------------------------------------------------

void run_pos(const std::shared_ptr<ServiceCore>& core, PosState& state) {
  const auto [x, y] = input_service::POINTER_POSITION().with(
      [](const input_service::PointerPosition& p) { return std::pair(p.x, p.y); });
  if (x == INT32_MIN || y == INT32_MIN) return;
  const std::pair pos(x, y);
  if (state.previous && *state.previous != pos) {
    const std::int64_t now = std::max<std::int64_t>(input_service::input_clock().unix_ms(), 0);
    const std::int32_t excluded =
        input_service::LATEST_PEER_INPUT_CURSOR().with([&](const input_service::PeerInputCursor& c) {
          // A record from the future counts as recent too.
          return now - static_cast<std::int64_t>(c.time_ms) <= kOwnInputWindowMs ? c.conn_id : 0;
        });
    auto msg = std::make_shared<jqb::Message>();
    msg->mutable_cursor_position()->set_x(x);
    msg->mutable_cursor_position()->set_y(y);
    core->send_to_others(std::move(msg), excluded);
  }
  state.previous = pos;
}

std::unique_ptr<Service> new_pos_service(std::shared_ptr<HostContext> host) {
  if (!host) host = std::make_shared<HostContext>();
  auto state = std::make_shared<PosState>();
  auto svc = CoreService::start_repeating(
      POS_NAME, false, kInterval,
      [state](std::shared_ptr<ServiceCore> core) {
        run_pos(core, *state);
        return vexo_common::Ok();
      },
      [state] { *state = PosState{}; },
      // Every change of the position record wakes the worker: a still
      // pointer costs no passes.
      [] { return kPollIdleLimit; }, host);
  std::weak_ptr<ServiceCore> core = svc->core();
  host->pointer.on_moved.set([core] {
    if (auto c = core.lock()) c->wake.send(true);
  });
  return svc;
}

// ---- the local pointer poller ----------------------------------------------------------

std::atomic<bool>& POINTER_POLL_RUNNING() {
  static std::atomic<bool> v{false};
  return v;
}

void pointer_position_poller(const std::function<bool(std::int32_t&, std::int32_t&)>& sample,
                             vexo_common::Clock& clock, const std::function<void()>& before_unknown,
                             const ActivityWait& wait_activity, const std::function<void()>& moved,
                             const vexo_common::StopToken* stop) {
  std::optional<std::pair<std::int32_t, std::int32_t>> last;
  auto last_activity = clock.now();
  const auto running = [stop] { return POINTER_POLL_RUNNING().load() && !(stop && stop->stop_requested()); };
  const auto store = [&moved](std::int32_t x, std::int32_t y) {
    if (input_service::update_pointer_position(x, y) && moved) moved();
  };
  while (running()) {
    const auto t0 = clock.now();
    std::int32_t x = 0, y = 0;
    if (sample(x, y)) {
      store(x, y);
      if (last != std::pair(x, y)) {
        last.emplace(x, y);
        last_activity = t0;
      }
    }
    const auto spent = clock.now() - t0;
    if (spent < kInterval) clock.sleep_for(kInterval - spent);
    if (!wait_activity || !running()) continue;
    // A still pointer: sleep until something may have moved it; after that,
    // sample every period again until it stands still once more.
    const bool still = clock.now() - last_activity >= kPollStillBeforeWait;
    if (wait_activity(still ? kPollIdleLimit : std::chrono::milliseconds(0))) last_activity = clock.now();
  }
  if (before_unknown) before_unknown();
  store(INT32_MIN, INT32_MIN);
}

PointerPoll::PointerPoll() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PointerPoll::~PointerPoll() {
  if (thread_.joinable()) {
    // The poller ends with its context; the next context's may start.
    POINTER_POLL_RUNNING().store(false);
    thread_.request_stop();
    note_activity();
    thread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
}

void PointerPoll::note_activity() {
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof(one));
}

void start_pointer_poll(PointerPoll& poll) {
  // The poller stops when the last remote-desktop session has gone (the
  // connection registry's release stops it).
  if (POINTER_POLL_RUNNING().exchange(true)) return;
  std::lock_guard lk(poll.lock_);
  if (poll.thread_.joinable()) {
    // The poller before may not have seen the flag clear yet: it stops on
    // its own request instead, and the background joins it.
    poll.thread_.request_stop();
    poll.note_activity();
    vexo_common::retire(std::move(poll.thread_));
  }
  poll.thread_ = vexo_common::Thread("pointer-poll", [&poll](const vexo_common::StopToken& stop) {
    // The poller's own display connection, closed before the unknown position
    // is stored: a thread-local one would close only at thread exit, after
    // the desktop may already be gone. It survives the X server's end (the
    // desktop's user logged out): Xlib's default would end the process at
    // the next sample.
    const auto& xdo = enigo::xdo_library();
    enigo::xdo_handle* ctx = enigo::x11::new_surviving_xdo();
    // Motion and cursor-change events on a connection of its own: a still
    // pointer costs no wake-ups, and "mouse_cursor" sleeps until the cursor
    // changes. Without motion events the poller samples every period.
    auto watch = std::make_unique<scrap::x11::InputWatch>();
    const int activity = poll.activity_fd();
    const bool cursor_events = watch->events_ok() && watch->cursor_events_ok();
    if (cursor_events) poll.cursor_events_watched.store(true);
    const auto cursor_changed = [&poll] {
      if (auto changed = poll.on_cursor_changed.get()) changed();
    };
    ActivityWait wait_activity;
    if (watch->events_ok()) {
      wait_activity = [&](std::chrono::milliseconds limit) {
        if (!watch->events_ok()) {
          poll.cursor_events_watched.store(false);
          return false;
        }
        const auto woken = watch->wait(limit, activity);
        if (woken.extra) {
          std::uint64_t n = 0;
          (void)!::read(activity, &n, sizeof(n));
        }
        if (woken.cursor_changed) cursor_changed();
        return woken.moved || woken.extra;
      };
    }
    pointer_position_poller(
        [&](std::int32_t& x, std::int32_t& y) {
          if (!ctx || !xdo.xdo_get_mouse_location) return false;
          int px = 0, py = 0, screen = 0;
          xdo.xdo_get_mouse_location(ctx, &px, &py, &screen);
          x = px;
          y = py;
          return true;
        },
        *vexo_common::system_clock(),
        [&] {
          poll.cursor_events_watched.store(false);
          cursor_changed();  // back to sampling every period
          watch.reset();
          enigo::x11::free_surviving_xdo(ctx);
          ctx = nullptr;
        },
        wait_activity, [&poll] { if (auto moved = poll.on_moved.get()) moved(); }, &stop);
  });
}

void stop_pointer_poll(PointerPoll& poll) {
  POINTER_POLL_RUNNING().store(false);
  poll.note_activity();
}

}  // namespace server::cursor_service

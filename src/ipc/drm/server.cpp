#include "ipc/drm/server.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "ipc/channel.h"
#include "ipc/drm/connection.h"
#include "ipc/drm/enumerate.h"
#include "ipc/drm/worker.h"
#include "ipc/ipc_auth.h"
#include "ipc/ipc_fs.h"
#include "platform/linux.h"
#include "platform/linux/session.h"
#include "vexo_common/async_util.h"
#include "vexo_common/cloexec_socket.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/log_throttle.h"
#include "vexo_common/one_shot.h"
#include "vexo_common/thread.h"

namespace ipc::drm {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace vexo_common::async_util::operators;
using vexo_common::Err;
using vexo_common::ErrorKind;
using vexo_common::Instant;
using vexo_common::Ok;
using vexo_common::Status;
using vexo_common::Task;

std::atomic<int>& DRM_AUTHORIZATIONS_IN_FLIGHT() {
  static std::atomic<int> v{0};
  return v;
}
std::atomic<int>& DRM_ACTIVE_CONNECTIONS() {
  static std::atomic<int> v{0};
  return v;
}

// ---- the program's collaborators ------------------------------------------------------

namespace {

class SystemDrmHost final : public DrmHost {
 public:
  const scrap::drm::Drmtap& drmtap() override {
    scrap::drm::load_drmtap();
    return scrap::drm::DRMTAP();
  }
  std::string dev_dri() const override { return scrap::drm::kDevDri; }
  std::string socket_path() const override { return ipc::drm::socket_path(); }
  bool allow_drm_capture() override { return platform::linux::allow_drm_capture(); }
  bool is_x11_session() override { return platform::linux::is_x11_session(); }
  std::optional<std::string> active_uid_text() override {
    if (auto c = platform::linux::cached_active_username()) return c->first;
    return std::nullopt;
  }
  std::optional<ipc::KnownActiveUid> known_active_uid() override { return active_.now(); }
  bool check_protected_peer(int fd) override { return ipc::check_protected_peer(fd, "_drm"); }
  std::string option(const std::string& key) override { return vexo_common::config::Config::get_option(key); }
  std::string uinput_path() const override { return "/dev/uinput"; }
  std::shared_ptr<vexo_common::Clock> clock() override { return vexo_common::system_clock(); }

 private:
  ipc::RecentActiveUid active_{ipc::active_user_uid};
};

std::optional<std::uint32_t> parse_uid(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + std::uint64_t(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

vexo_common::log::Throttle& hello_throttle() {
  static vexo_common::log::Throttle t(5s, 1);
  return t;
}

// Everything a connection leaves behind when it ends, however it ends.
struct Teardown {
  std::shared_ptr<WorkerLink> link;
  vexo_common::Thread worker;
  ~Teardown() {
    if (!link) return;
    link->stop = true;
    link->commands.close();
    link->events.close();
    link->events.clear();  // closes the descriptors of queued frames
    // The worker ends at its next look at the link; its join is left to the
    // background, off the server's runtime thread.
    vexo_common::retire(std::move(worker));
  }
};
// The running peer checks: at most kMaxAuthorizationsInFlight per peer uid,
// and kMaxAuthorizationsInFlightTotal in all.
ipc::PeerCheckSlots& DRM_PEER_CHECKS() {
  static ipc::PeerCheckSlots slots(kMaxAuthorizationsInFlight, kMaxAuthorizationsInFlightTotal,
                                   &DRM_AUTHORIZATIONS_IN_FLIGHT());
  return slots;
}

struct ActiveSlot {
  ~ActiveSlot() { DRM_ACTIVE_CONNECTIONS().fetch_sub(1); }
};

}  // namespace

std::optional<ipc::KnownActiveUid> DrmHost::known_active_uid() {
  if (auto t = active_uid_text()) return ipc::KnownActiveUid{parse_uid(*t)};
  return std::nullopt;
}

std::shared_ptr<DrmHost> system_drm_host() {
  static std::shared_ptr<DrmHost> host = std::make_shared<SystemDrmHost>();
  return host;
}

// ---- one connection --------------------------------------------------------------------

namespace {

// Whether the peer may be served: capture allowed, the peer root or the
// active user, and a check slot free for its verdict.
Task<vexo_common::Result<bool>> admit_peer(const std::shared_ptr<DrmHost>& host, int accepted_fd) {
  if (!host->allow_drm_capture()) {
    NV_TRACE(LOG_TARGET, "drm: allow-drm-capture is off; dropping this connection");
    co_return false;
  }
  // The socket's peer credentials come from the kernel at once: every local
  // user may connect, and one who is neither root nor the active user is
  // refused here, before any slow work and without taking a check slot, so
  // that a flood from another account never stands in the way of the
  // service's own consumer.
  const ipc::PeerCred cred = ipc::peer_cred(accepted_fd);
  if (ipc::refuse_protected_peer_at_once(cred, host->known_active_uid(), "_drm")) co_return false;
  std::optional<ipc::PeerCheckSlots::Slot> check_slot = DRM_PEER_CHECKS().take(*cred.uid);
  if (!check_slot) {
    NV_DEBUG(LOG_TARGET, "drm: too many _drm authorizations in flight; dropping this connection");
    co_return false;
  }
  // The peer check blocks (it reads /proc and may ask loginctl): it runs on
  // a thread of its own, off the server's one runtime thread.
  auto [promise, verdict] = vexo_common::one_shot<bool>();
  try {
    auto answer = std::make_shared<vexo_common::Promise<bool>>(std::move(promise));
    vexo_common::run_in_background("drm-peer-check",
                                   [host, accepted_fd, answer] { answer->set(host->check_protected_peer(accepted_fd)); });
  } catch (const std::system_error& e) {
    co_return Err(ErrorKind::Other, e.what());
  }
  const std::optional<bool> checked = co_await verdict.get();
  co_return checked.value_or(false);
}

// The handshake's first message: the peer's hello, or nothing when it
// closed or opened with something else.
Task<vexo_common::Result<std::optional<data::DrmHello>>> receive_hello(DrmIpcConnection& conn,
                                                                       const std::shared_ptr<vexo_common::Clock>& clock) {
  auto hello = co_await conn.next(3000);
  if (!hello) co_return hello.err();
  if (!*hello) co_return std::nullopt;
  const auto* h = std::get_if<data::DrmHello>(&(*hello)->data);
  if (!h) {
    static const char kind = 0;
    if (auto n = hello_throttle().admit(&kind, clock->now()))
      NV_INFO(LOG_TARGET, "{}", vexo_common::log::with_held_back("drm: peer did not open with DrmHello; closing", *n));
    co_return std::nullopt;
  }
  co_return *h;
}

Status start_capture_worker(Teardown& teardown, std::shared_ptr<DrmHost> host, bool wake) {
  auto link = teardown.link;
  try {
    teardown.worker = vexo_common::Thread("drm-capture", [host, link, wake] {
      capture_worker(host, link, wake);
      link->events.close();  // the task sees the worker gone
    });
  } catch (const std::system_error& e) {
    return Err(ErrorKind::Other, std::string("could not spawn the drm capture worker: ") + e.what());
  }
  return Ok();
}

// The rest of the handshake: the worker's display list goes to the peer,
// whose pick (a display with a bound CRTC) the worker starts on. Its CRTC,
// or nothing when the connection is to close.
Task<vexo_common::Result<std::optional<std::uint32_t>>> start_chosen_display(DrmIpcConnection& conn,
                                                                             WorkerLink& link) {
  auto first = co_await link.events.receive();
  if (!first || !std::holds_alternative<event::Displays>(*first)) {
    NV_INFO(LOG_TARGET, "drm: reader unavailable; closing _drm connection (client falls back)");
    co_return std::nullopt;
  }
  const std::vector<DrmDisplayInfo> displays = std::get<event::Displays>(*first).list;
  // Messages are named before they are awaited on: g++ 12 destroys some
  // temporaries of a co_await expression twice.
  const Data list_message = data::DrmDisplayList{displays};
  if (auto s = co_await conn.send(list_message); !s) co_return s.err();
  auto start = co_await conn.next(10000);
  if (!start) co_return start.err();
  if (!*start) co_return std::nullopt;
  const auto* st = std::get_if<data::DrmStart>(&(*start)->data);
  if (!st) {
    NV_INFO(LOG_TARGET, "drm: peer sent something other than DrmStart in the handshake; closing");
    co_return std::nullopt;
  }
  const bool in_range = st->display >= 0 && std::size_t(st->display) < displays.size();
  if (!in_range || displays[std::size_t(st->display)].crtc_id == 0) {
    NV_WARN(LOG_TARGET, "drm: client selected display {} with no bound CRTC; closing _drm (client falls back)",
            st->display);
    co_return std::nullopt;
  }
  const DrmDisplayInfo& chosen = displays[std::size_t(st->display)];
  if (link.commands.send(DrmStartCommand{chosen.device, chosen.crtc_id, st->need_cpu}) ==
      vexo_common::SendResult::Closed)
    co_return std::nullopt;
  co_return chosen.crtc_id;
}

// The streaming half of a connection: the worker's frames go to the peer
// as far as its credits reach, the newest one held while it has none; its
// cursor updates and display changes go at once.
class FrameStreamer {
 public:
  FrameStreamer(std::shared_ptr<DrmHost> host, std::shared_ptr<vexo_common::Clock> clock, DrmIpcConnection& conn,
                std::shared_ptr<WorkerLink> link, std::optional<uid_t> peer, std::uint32_t crtc)
      : host_(std::move(host)), clock_(std::move(clock)), conn_(conn), link_(std::move(link)), peer_(peer),
        crtc_(crtc), last_ack_at_(clock_->now()) {}

  Task<Status> run() {
    for (;;) {
      if (auto s = take_acks(); !s) co_return s;
      if (consumer_gone_silent()) co_return Ok();
      link_->no_credit = credits_ <= 0;
      std::optional<DrmCaptureEvent> got;
      const Step step = co_await wait_for_event(got);
      if (step == Step::Close) co_return Ok();
      if (step == Step::Again) continue;
      if (got) {
        if (!peer_still_active()) co_return Ok();
        if (auto s = co_await send_display_change(); !s) co_return s;
      }
      if (auto s = co_await forward_events(got); !s) co_return s;
      if (auto s = take_acks(); !s) co_return s;
      if (auto s = co_await send_held_frame(); !s) co_return s;
    }
  }

 private:
  enum class Step { Go, Again, Close };

  Status take_acks() {
    std::uint8_t rate = consumer_fps_;
    if (auto s = conn_.drain_frame_acks(credits_, rate); !s) return s;
    consumer_fps_ = rate;
    link_->consumer_fps = consumer_fps_;
    const Instant now = clock_->now();
    if (consumer_fps_ != 0 && (!logged_fps_ || (consumer_fps_ != *logged_fps_ && now - *logged_at_ >= 10s))) {
      NV_DEBUG(LOG_TARGET, "drm: crtc {}: the consumer encodes at {} fps", crtc_, consumer_fps_);
      logged_fps_ = consumer_fps_;
      logged_at_ = now;
    }
    return Ok();
  }

  // A consumer without credits that has not acked for five seconds is gone.
  bool consumer_gone_silent() {
    const Instant now = clock_->now();
    if (credits_ > 0) {
      last_ack_at_ = now;
    } else if (now - last_ack_at_ > 5s) {
      NV_INFO(LOG_TARGET, "drm: consumer has not acked for {}; closing _drm connection",
              duration_text(now - last_ack_at_));
      return true;
    }
    return false;
  }

  // The worker's next event: taken at once while a frame is held and may
  // go; otherwise waited for with the peer's acks (without credits, at most
  // a second, so that a silent consumer is noticed).
  Task<Step> wait_for_event(std::optional<DrmCaptureEvent>& got) {
    if (credits_ > 0 && held_) {
      got = link_->events.try_receive();
      co_return Step::Go;
    }
    if (credits_ > 0) {
      auto which = co_await (link_->events.ready() || conn_.readable());
      if (which.index() == 1) co_return Step::Again;
    } else {
      auto which = co_await ((link_->events.ready() || conn_.readable()) || vexo_common::sleep(clock_, 1000ms));
      (void)which;
    }
    got = link_->events.try_receive();
    if (!got) co_return link_->events.closed() ? Step::Close : Step::Again;
    co_return Step::Go;
  }

  bool peer_still_active() {
    std::optional<std::uint32_t> active;
    if (auto t = host_->active_uid_text()) active = parse_uid(*t);
    if (!peer_ || !(*peer_ == 0 || (active && *active == *peer_))) {
      NV_WARN(LOG_TARGET, "drm: _drm peer no longer matches the active session (or it is unknown); closing");
      return false;
    }
    return true;
  }

  Task<Status> send_display_change() {
    if (const std::uint64_t g = DRM_DISPLAY_GENERATION().load(); g != seen_generation_) {
      seen_generation_ = g;
      const Data changed = data::DrmDisplaysChanged{DRM_DISPLAY_CACHE().get()};
      if (auto s = co_await conn_.send(changed); !s) co_return s;
    }
    co_return Ok();
  }

  // Cursor updates go at once; the newest frame is held for the credits.
  Task<Status> forward_events(std::optional<DrmCaptureEvent>& got) {
    while (got) {
      if (auto* c = std::get_if<event::CursorUpdate>(&*got)) {
        const Data header = c->header;
        if (auto s = co_await conn_.send(header); !s) co_return s;
        if (auto s = co_await conn_.write_frame(c->image); !s) co_return s;
      } else if (!std::holds_alternative<event::Displays>(*got)) {
        held_ = std::move(got);  // an older held frame is released here
      }
      got = link_->events.try_receive();
    }
    co_return Ok();
  }

  Task<Status> send_held_frame() {
    if (!held_ || credits_ <= 0) co_return Ok();
    if (auto* d = std::get_if<event::DmabufFrame>(&*held_)) {
      const Data message = data::DrmFrameDmabuf{d->desc};
      if (auto s = co_await conn_.send(message, d->fd.get()); !s) co_return s;
    } else if (auto* f = std::get_if<event::CpuFrame>(&*held_)) {
      const Data message = data::DrmFrame{f->width, f->height, f->plane_rotation, f->cursor_pos};
      if (auto s = co_await conn_.send(message); !s) co_return s;
      if (auto s = co_await conn_.write_frame(*f->pixels); !s) co_return s;
    }
    held_.reset();
    --credits_;
    co_return Ok();
  }

  std::shared_ptr<DrmHost> host_;
  std::shared_ptr<vexo_common::Clock> clock_;
  DrmIpcConnection& conn_;
  std::shared_ptr<WorkerLink> link_;
  const std::optional<uid_t> peer_;
  const std::uint32_t crtc_;
  std::int32_t credits_ = kCreditWindow;
  std::uint8_t consumer_fps_ = 0;
  std::optional<std::uint8_t> logged_fps_;
  std::optional<Instant> logged_at_;
  Instant last_ack_at_;
  std::uint64_t seen_generation_ = DRM_DISPLAY_GENERATION().load();
  std::optional<DrmCaptureEvent> held_;
};

}  // namespace

Task<Status> serve_connection(std::shared_ptr<DrmHost> host, int accepted_fd) {
  auto admitted = co_await admit_peer(host, accepted_fd);
  if (!admitted) co_return admitted.err();
  if (!*admitted) co_return Ok();
  if (DRM_ACTIVE_CONNECTIONS().fetch_add(1) >= kMaxActiveConnections) {
    DRM_ACTIVE_CONNECTIONS().fetch_sub(1);
    NV_WARN(LOG_TARGET, "drm: too many concurrent _drm connections (>= {}); rejecting", kMaxActiveConnections);
    co_return Ok();
  }
  ActiveSlot slot;
  const std::optional<uid_t> peer = ipc::peer_uid(accepted_fd);
  auto clock = host->clock();
  auto made = co_await DrmIpcConnection::from_stream(accepted_fd, clock);
  if (!made) co_return made.err();
  DrmIpcConnection& conn = *made;

  auto hello = co_await receive_hello(conn, clock);
  if (!hello) co_return hello.err();
  if (!*hello) co_return Ok();
  Teardown teardown{std::make_shared<WorkerLink>(), {}};
  if (auto s = start_capture_worker(teardown, host, (*hello)->wake); !s) co_return s;
  auto crtc = co_await start_chosen_display(conn, *teardown.link);
  if (!crtc) co_return crtc.err();
  if (!*crtc) co_return Ok();

  FrameStreamer streamer(host, clock, conn, teardown.link, peer, **crtc);
  auto streamed = co_await streamer.run();
  co_return streamed;
}

// ---- the server ---------------------------------------------------------------------------

Task<void> start_server(std::shared_ptr<DrmHost> host) {
  const std::string path = host->socket_path();
  auto fail = [](const std::string& e) { NV_ERROR(LOG_TARGET, "Failed to start drm ipc server: {}", e); };
  if (auto r = ipc::open_parent_dir(path, "_service"); !r) {
    fail(r.error());
    co_return;
  }
  if (auto r = ipc::remove_stale_socket(path); !r)
    NV_WARN(LOG_TARGET, "drm: could not clear a stale entry at {}: {}", path, r.error());
  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::acceptor acceptor(ex);
  try {
    if (auto ec = vexo_common::cloexec::open(acceptor, asio::local::stream_protocol()); ec)
      throw boost::system::system_error(ec);
    acceptor.bind(asio::local::stream_protocol::endpoint(path));
    acceptor.listen();
  } catch (const boost::system::system_error& e) {
    fail(e.what());
    co_return;
  }
  if (::chmod(path.c_str(), 0666) != 0) {
    fail(std::strerror(errno));
    co_return;
  }
  auto root_only = ipc::root_only_acceptor<asio::local::stream_protocol::acceptor>(ex, path);
  NV_INFO(LOG_TARGET, "Started drm ipc server at path: {}", path);
  try {
    // Bounded: it gives up after 30 s of an X11 session.
    vexo_common::run_in_background("drm-prewarm", [host] { prewarm(host); });
  } catch (const std::system_error& e) {
    NV_WARN(LOG_TARGET, "drm: could not spawn the pre-warm thread ({}); skipping the warmup", e.what());
  }
  // Stopped and joined when the server ends.
  vexo_common::Thread udev;
  try {
    udev = vexo_common::Thread("drm-udev", [host](const vexo_common::StopToken& stop) { drm_udev_listener(host, stop); });
  } catch (const std::system_error& e) {
    NV_WARN(LOG_TARGET,
            "drm: could not spawn the udev listener ({}); a mid-session topology change will not be pushed, and "
            "consumers pick it up on their next handshake",
            e.what());
  }
  for (;;) {
    // Root's own socket first: the shared one may be flooded.
    auto& first = root_only ? *root_only : acceptor;
    auto [ec, sock] = co_await vexo_common::cloexec::accept(first, root_only ? &acceptor : nullptr);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
    if (ec) {
      NV_ERROR(LOG_TARGET, "Couldn't get drm client: {}", ec.message());
      continue;
    }
    auto owned = std::make_shared<asio::local::stream_protocol::socket>(std::move(sock));
    asio::co_spawn(
        ex,
        [host, owned]() -> Task<void> {
          auto s = co_await serve_connection(host, owned->native_handle());
          if (!s) NV_INFO(LOG_TARGET, "drm ipc connection ended: {}", s.error());
        },
        asio::detached);
  }
  NV_ERROR(LOG_TARGET, "drm ipc listener stream ended; stopping drm producer");
}

// ---- hotplug ------------------------------------------------------------------------------

bool is_drm_topology_event(const sockaddr_nl* sender, std::size_t sender_len, std::span<const std::uint8_t> payload) {
  if (!sender || sender_len < 12 || sender->nl_pid != 0 || sender->nl_groups == 0) return false;
  bool drm = false, change = false;
  std::size_t at = 0;
  while (at < payload.size()) {
    std::size_t end = at;
    while (end < payload.size() && payload[end] != 0) ++end;
    const std::string_view field(reinterpret_cast<const char*>(payload.data() + at), end - at);
    if (field == "SUBSYSTEM=drm") drm = true;
    if (field == "HOTPLUG=1" || field == "ACTION=change") change = true;
    at = end + 1;
  }
  return drm && change;
}

void drm_udev_listener(std::shared_ptr<DrmHost> host, const vexo_common::StopToken& stop) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) {
    NV_INFO(LOG_TARGET, "drm: udev uevent socket unavailable ({}); hotplug refresh disabled", std::strerror(errno));
    return;
  }
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = 0;
  addr.nl_groups = 1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    NV_INFO(LOG_TARGET, "drm: udev uevent bind failed ({}); hotplug refresh disabled", std::strerror(errno));
    ::close(fd);
    return;
  }
  NV_INFO(LOG_TARGET, "drm: udev DRM-uevent listener started");
  std::vector<std::uint8_t> buf(8192);
  for (;;) {
    // A look at the stop request twice a second: the owner joins this thread.
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, 500);
    if (stop.stop_requested()) {
      ::close(fd);
      return;
    }
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      NV_INFO(LOG_TARGET, "drm: udev uevent recv ended ({}); hotplug refresh stopped",
              n < 0 ? std::strerror(errno) : "no bytes");
      ::close(fd);
      return;
    }
    if (is_drm_topology_event(&from, from_len, std::span(buf.data(), std::size_t(n))))
      request_display_cache_refresh(host);
  }
}

vexo_common::Task<void> drm_producer() { co_await start_server(system_drm_host()); }

}  // namespace ipc::drm

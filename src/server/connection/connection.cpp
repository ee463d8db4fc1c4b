// The connection task: start-up and admission, the main loop over the peer
// stream and the inbox with one handler per event, the timer task, the
// dispatcher, the loop exit and the teardown (the plain port-forward relay
// that a loop exit runs is in port_forward_relay.cpp).
#include "server/backends/wayland/capture_glue.h"
#include "base/protos/log_text.h"
#include "server/connection/connection.h"
#include "server/connection/connection_files.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <thread>

#include "base/protos/messages.h"
#include "base/protos/port_forward_data.h"
#include "base/stream_messages.h"
#include "common/server_address.h"
#include "scrap/common/capture.h"
#include "scrap/common/codec.h"
#include "server/connection/connection_host.h"
#include "server/connection/connection_tunnel.h"
#include "server/services/display_service.h"
#include "server/services/host_context.h"
#include "server/services/privacy_mode.h"
#include "server/connection/switch_sides.h"
#include "server/services/video_qos.h"
#include "server/services/video_service.h"
#include "server/connection/video_service_connection.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/log_throttle.h"
#include "vexo_common/notify.h"
#include "vexo_common/password_security.h"
#include "vexo_common/tcp.h"
#include "vexo_common/thread.h"

namespace server::connection {

namespace asio = boost::asio;
namespace cfg = vexo_common::config;
using namespace std::chrono_literals;
using vexo_common::Err;
using vexo_common::Instant;
using vexo_common::Interval;
using vexo_common::Result;
using features::privacy_notice;
using features::try_empty_clipboard_files;
using vexo_common::SendResult;
using vexo_common::Status;
using vexo_common::Task;
using vexo_common::stream::Bytes;
using vexo_common::stream::Stream;

// ---- system defaults ------------------------------------------------------------

namespace {

Result<DesktopDisplays> x11_displays() {
  auto all = scrap::CaptureDisplay::all();
  if (!all) return all.err();
  DesktopDisplays out;
  // The list the peer is told is the synchronised one the video services
  // compare their displays with.
  out.displays = display_service::check_update_displays(*all);
  for (std::size_t i = 0; i < all->size(); ++i) {
    if ((*all)[i].is_primary()) {
      out.primary = i;
      break;
    }
  }
  return out;
}

// On Wayland the displays are the DRM producer's, or the portal's streams of
// the capture table, which this fills when no video service has yet.
Result<DesktopDisplays> wayland_displays(drm_capturer::Availability& drm) {
  auto info = wayland::login_displays(drm);
  if (!info) return info.err();
  DesktopDisplays out;
  out.displays = std::move(info->displays);
  out.primary = info->primary;
  return out;
}

// The desktop's displays, those of a Wayland desktop by the host's DRM verdict.
DesktopDisplaysSource builtin_displays(std::shared_ptr<HostContext> host) {
  return [host = std::move(host)]() -> Result<DesktopDisplays> {
    if (display_server_kind(get_display_server()) == DisplayServer::X11) return x11_displays();
    return wayland_displays(*host->DRM_AVAILABILITY);
  };
}

void default_lock_screen() {
  vexo_common::run_in_background("lock-session", [] { (void)cfg::run_shell_cmd("loginctl lock-session"); });
}

// Every empty member of `deps` replaced by its system default.
ConnectionDeps with_defaults(ConnectionDeps deps) {
  ConnectionDeps sys = system_deps(deps.server);
  if (!deps.host) deps.host = std::move(sys.host);
  if (!deps.clock) deps.clock = std::move(sys.clock);
  if (!deps.desktop_displays) deps.desktop_displays = builtin_displays(deps.host);
  if (!deps.audit_poster) deps.audit_poster = http_audit_poster(deps.host);
  if (!deps.lock_screen) deps.lock_screen = std::move(sys.lock_screen);
  if (!deps.whiteboard) deps.whiteboard = deps.host->whiteboard;
  if (!deps.display_server) deps.display_server = std::move(sys.display_server);
  return deps;
}

}  // namespace

namespace {
Task<Status> post_through(std::shared_ptr<HostContext> host, std::string url, nlohmann::json body) {
  co_return co_await host->audit.post(std::move(url), std::move(body));
}
}  // namespace

AuditPoster http_audit_poster(std::shared_ptr<HostContext> host) {
  return [host = std::move(host)](std::string url, nlohmann::json body) {
    return post_through(host, std::move(url), std::move(body));
  };
}

ConnectionDeps system_deps(WeakServer server) {
  // Set when the registry was made, before it was shared, and never after:
  // read without the registry's lock, which a caller may hold.
  std::shared_ptr<HostContext> host;
  if (auto s = server.lock()) host = s->value.host;
  // Without a registry, a context of the connection's own.
  if (!host) host = std::make_shared<HostContext>();
  return ConnectionDeps{std::move(server),   vexo_common::system_clock(), builtin_displays(host),
                        http_audit_poster(host), default_lock_screen,      CmLinkDeps{},
                        host->whiteboard,        host,                     get_display_server};
}

// ---- helpers -------------------------------------------------------------------


// ---- outgoing path -------------------------------------------------------------

// The connection's sending side: both queues post into the inbox, stamped
// with the instant they were queued. It shares only the inbox and the clock
// with the record, so a service may keep it past the session's end.
class Connection::Outbox final : public PeerSender {
 public:
  Outbox(std::shared_ptr<Inbox> inbox, std::shared_ptr<vexo_common::Clock> clock)
      : inbox_(std::move(inbox)), clock_(std::move(clock)) {}
  void enqueue(SharedMessage msg) override { post(event::PeerMessage{clock_->now(), std::move(msg)}); }
  void enqueue_video(SharedMessage msg) override { post(event::PeerVideo{clock_->now(), std::move(msg)}); }

 private:
  void post(ConnEvent ev) {
    if (inbox_->send(std::move(ev)) == SendResult::Closed) log_ignored("send failed because receiver is gone");
  }
  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<vexo_common::Clock> clock_;
};

ConnHandle Connection::handle() const { return ConnHandle{id_, outbox_}; }

Task<void> Connection::send(const jqb::Message& msg) {
  auto st = co_await vexo_common::stream::send(stream_, msg);
  if (!st) log_ignored(st.error());
}

jqb::PermissionInfo::Permission wire_permission(Permission p) {
  switch (p) {
    case Permission::Keyboard: return jqb::PermissionInfo::Keyboard;
    case Permission::Clipboard: return jqb::PermissionInfo::Clipboard;
    case Permission::Audio: return jqb::PermissionInfo::Audio;
    case Permission::File: return jqb::PermissionInfo::File;
    case Permission::Restart: return jqb::PermissionInfo::Restart;
    case Permission::Recording: return jqb::PermissionInfo::Recording;
    case Permission::BlockInput: return jqb::PermissionInfo::BlockInput;
    case Permission::PrivacyMode: return jqb::PermissionInfo::PrivacyMode;
  }
  return jqb::PermissionInfo::Keyboard;
}

Task<void> Connection::send_permission(Permission permission, bool enabled) {
  jqb::Message msg;
  auto* p = msg.mutable_misc()->mutable_permission_info();
  p->set_permission(wire_permission(permission));
  p->set_enabled(enabled);
  co_await send(msg);
}

// ---- the record ------------------------------------------------------------------

// The helper tasks may outlive the record by a moment, so they share only
// this, the inbox and the clock with it.
struct HelperStop {
  std::atomic<bool> stopped{false};
  vexo_common::Notify notify;
  void stop() {
    stopped = true;
    notify.notify_waiters();
  }
};

// The main loop waits on the stream alone, so that a frame resumes it
// straight from the socket's completion. An event queued in the inbox
// meanwhile interrupts that wait through the current signal; a read cut
// short keeps what it had received for the next one. Used on the
// connection's strand only.
struct FrameWait {
  bool reading = false;      // the loop waits for a frame now
  bool interrupted = false;  // the wait was cut short for the inbox
  // Two signals taken in turn: the task that read the last frame hands it
  // over before it has ended, and its cancellation handler lives in the
  // signal it was started with, so the next wait must not replace it.
  std::array<asio::cancellation_signal, 2> interrupts;
  std::size_t current = 0;
  asio::cancellation_signal& interrupt() { return interrupts[current]; }
};

// Where the connection's task runs: its strand (from the start of the task),
// a port forward's loop of its own once it moved there, and the helper
// tasks beside it with their stop and the frame wait they interrupt.
class Connection::Loop {
 public:
  ~Loop() { helpers_stop_->stop(); }
  void run_on(const asio::any_io_executor& ex) { executor_.emplace(ex); }
  bool running() const { return executor_.has_value(); }
  const asio::any_io_executor& executor() const { return *executor_; }
  const std::shared_ptr<HelperStop>& helpers_stop() const { return helpers_stop_; }
  FrameWait& frame_wait() { return *frame_wait_; }
  const std::shared_ptr<FrameWait>& shared_frame_wait() const { return frame_wait_; }
  // The helpers end; `renew` gives the next ones a stop of their own.
  void stop_helpers(bool renew) {
    helpers_stop_->stop();
    if (renew) helpers_stop_ = std::make_shared<HelperStop>();
  }
  // A port forward's login went through: its bytes move faster on a thread
  // of its own, where the main loop goes once it is between frames.
  void want_move() { move_wanted_ = true; }
  bool take_move_wish() { return std::exchange(move_wanted_, false); }
  // Moves `stream` (and a plain tunnel's target) to a loop of its own; false
  // when they stay where they are (a second move, or a move that failed).
  bool move_to_own_thread(Stream& stream, PortForwardSocket* tunnel, std::int32_t conn_id) {
    if (own_loop_) return false;
    own_threads::Lease lease(asio::query(*executor_, asio::execution::context));
    const auto ex = lease.executor();
    if (!stream.move_to(ex)) return false;
    if (tunnel && !vexo_common::tcp::move_socket(tunnel->socket, ex)) {
      // Both ends stay together on the shared pool.
      if (!stream.move_to(*executor_)) NV_WARN(LOG_TARGET, "#{} connection could not move back", conn_id);
      return false;
    }
    executor_.emplace(ex);
    own_loop_.emplace(std::move(lease));
    return true;
  }

 private:
  std::optional<asio::any_io_executor> executor_;
  std::optional<own_threads::Lease> own_loop_;
  bool move_wanted_ = false;
  std::shared_ptr<HelperStop> helpers_stop_ = std::make_shared<HelperStop>();
  std::shared_ptr<FrameWait> frame_wait_ = std::make_shared<FrameWait>();
};

// The connection as its features see it.
class Connection::FeatureSeat final : public DisplayControlHost, public PortForwardMuxHost {
 public:
  explicit FeatureSeat(Connection& c) : c_(c) {}
  std::int32_t conn_id() const override { return c_.id_; }
  ConnType conn_type() const override { return c_.records_.kind(); }
  const jqb::LoginRequest& login_request() const override { return c_.login_.request(); }
  const Permissions& permissions() const override { return c_.policy_.permissions(); }
  const PeerOptions& peer_options() const override { return c_.policy_.options(); }
  ConnHandle handle() const override { return c_.handle(); }
  Task<void> send(const jqb::Message& msg) override { return c_.send(msg); }
  Task<void> end_session(std::string reason) override { return c_.on_close(std::move(reason), false); }
  void send_to_cm(ipc::Data data) override { c_.send_to_cm(std::move(data)); }
  const WeakServer& server() const override { return c_.deps_.server; }
  vexo_common::Clock& clock() const override { return *c_.deps_.clock; }
  void note_peer_activity() override { c_.note_peer_activity(); }
  bool closed() const override { return c_.closed_; }
  PeerOptions& mutable_peer_options() override { return c_.policy_.options(); }
  WhiteboardHost& whiteboard() override { return *c_.deps_.whiteboard; }
  void subscribe_service(const char* service, bool on) override { c_.subscribe_service(service, on); }
  bool clipboard_wanted() const override { return c_.policy_.clipboard_wanted(); }
  bool file_clipboard_wanted() const override { return c_.policy_.file_clipboard_wanted(); }
  std::size_t display_idx() const override { return c_.media_.display(); }
  std::optional<jqb::DisplayInfo> desktop_display(std::size_t index) override {
    auto displays = c_.deps_.desktop_displays();
    if (!displays || index >= displays->displays.size()) return std::nullopt;
    return displays->displays[index];
  }
  bool view_camera() const override { return c_.kind_.view_camera(); }
  bool desktop_session() const override {
    return !c_.kind_.file_transfer() && !c_.port_forward_socket_ && !c_.port_forward_mux_->active();
  }
  bool voice_calling() const override { return c_.voice_call_->calling(); }
  void apply_video_options(const jqb::OptionMessage& options) override {
    c_.media_.apply_options(options);
  }
  void refresh_video_display(std::optional<std::size_t> display) override {
    c_.media_.refresh(display);
  }
  void close_other_remote_connections() override { server::connection::close_other_remote_connections(c_.id_); }
  std::optional<jqb::OptionMessage> option_in_scope(const jqb::OptionMessage& options) const override {
    const ConnType kind = c_.records_.kind();
    if (kind == ConnType::Remote) return options;
    if (auto scoped = scope_login_option(kind, options)) return std::move(scoped->option);
    return std::nullopt;
  }
  void switch_sides(const std::string& uuid) override {
    const std::string& peer = c_.login_.request().my_id();
    if (accept_switch_sides_request(peer, uuid)) start_switch_sides(peer, uuid);
  }
  void add_last_remote_session_hook(std::function<void()> hook) override {
    server::connection::add_last_remote_session_hook([hook = std::move(hook)](ConnType) { hook(); });
  }
  bool tunnel_allowed() const override { return c_.policy_.allows("enable-tunnel"); }
  std::optional<PeerTunnels::Slot> take_tunnel_slot() override { return c_.take_tunnel_slot(); }
  bool queue_file_pump() override { return c_.inbox_->send(event::FileTimerTick{}) != SendResult::Closed; }
  void post_file_audit(std::uint8_t type, const std::string& path,
                       std::vector<std::pair<std::string, std::int64_t>> files) override {
    const auto& login = c_.login_.request();
    c_.audit_.post_file(type, path, std::move(files), login.my_id(), login.my_name(), c_.ip_);
  }

 private:
  Connection& c_;
};

Connection::Connection(Stream s, vexo_common::SocketAddr addr, std::int32_t conn_id,
                       std::optional<jqb::ControlPermissions> cp, std::optional<std::string> audit_ref,
                       std::optional<UnauthenticatedGuard> evict, ConnectionDeps deps)
    : deps_(with_defaults(std::move(deps))),
      id_(conn_id),
      stream_(std::move(s)),
      peer_addr_(addr),
      evict_notice_(std::move(evict)),
      inbox_(std::make_shared<Inbox>()),
      outbox_(std::make_shared<Outbox>(inbox_, deps_.clock)),
      loop_(std::make_unique<Loop>()),
      audit_(conn_id, deps_.audit_poster, std::move(audit_ref)),
      login_(*deps_.clock),
      records_(conn_id),
      media_(*this, *deps_.clock),
      policy_(std::move(cp)),
      seat_(std::make_unique<FeatureSeat>(*this)),
      port_forward_mux_(std::make_unique<PortForwardMuxFeature>(*seat_)),
      voice_call_(std::make_unique<VoiceCallFeature>(*seat_)),
      clipboard_(std::make_unique<ClipboardFeature>(*seat_)),
      trusted_device_(std::make_unique<TrustedDeviceFeature>(*seat_)),
      files_(std::make_unique<FilesFeature>(*seat_)),
      display_control_(std::make_unique<DisplayControlFeature>(*seat_)),
      chat_(std::make_unique<ChatFeature>(*seat_)),
      terminal_feature_(std::make_unique<TerminalFeature>(*seat_)),
      features_{port_forward_mux_.get(), files_.get(),           voice_call_.get(),       clipboard_.get(),
                display_control_.get(),   terminal_feature_.get(), chat_.get()} {
}

Connection::~Connection() {
  // The inbox closes with the record: services that still hold a handle
  // only get a debug line for what they post.
  loop_->stop_helpers(false);
  inbox_->close();
  inbox_->clear();
}


// ---- start-up ----------------------------------------------------------------------

Task<void> Connection::start(std::unique_ptr<Connection> conn) {
  auto strand = vexo_common::async_util::own_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, conn->run(), asio::use_awaitable);
  // The registrations of the id go last, after the record with everything it owns.
  auto registrations = conn->records_.take_id_registrations();
  conn.reset();
}

Task<void> Connection::start(Stream stream, vexo_common::SocketAddr addr, std::int32_t id,
                             std::optional<jqb::ControlPermissions> control_permissions,
                             std::optional<std::string> conn_audit_ref,
                             std::optional<UnauthenticatedGuard> evict_notice, ConnectionDeps deps) {
  co_await start(std::make_unique<Connection>(std::move(stream), addr, id, std::move(control_permissions),
                                              std::move(conn_audit_ref), std::move(evict_notice), std::move(deps)));
}

Task<void> Connection::run() {
  auto ex = co_await asio::this_coro::executor;
  loop_->run_on(ex);
  audit_.start(ex);
  if (co_await admit()) {
    start_helpers();
    co_await serve();
  }
  // The audit poster sends what is queued and then ends.
  audit_.close();
}

Task<void> Connection::serve() {
  bool moving = co_await main_loop();
  // A loop that stopped for a move and could not goes on where it is.
  while (moving && !move_to_own_thread()) moving = co_await main_loop();
  // The helpers go with the loop, started anew on its thread (the old ones
  // end on their stop).
  loop_->stop_helpers(moving);
  if (moving) {
    co_await asio::co_spawn(loop_->executor(), serve_moved(), asio::use_awaitable);
  } else {
    co_await loop_exit();
  }
}

Task<void> Connection::serve_moved() {
  start_helpers();
  co_await serve();
}

bool Connection::move_to_own_thread() {
  if (!loop_->move_to_own_thread(stream_, port_forward_socket_.get(), id_)) return false;
  audit_.moved_to(loop_->executor());
  return true;
}

Task<bool> Connection::admit() {
  records_.admit(policy_.control_permissions());
  subscribe_web_console();
  peer_addr_ = normalize_peer_addr(peer_addr_);
  NV_DEBUG(LOG_TARGET, "#{} Connection opened from {}.", id_, peer_addr_.to_string());
  std::optional<std::string> refusal;
  bool ip_refused = false;
  if (!ip_allowed(cfg::Config::get_option("whitelist"), peer_addr_.ip_string())) {
    refusal = "Your ip is blocked by the peer";
    ip_refused = true;
  } else if (host::is_server_process() && cfg::Config::get_option("allow-only-conn-window-open") == "Y" &&
             !host::main_window_running(host::current_username() != "root")) {
    refusal = "The main window is not open";
  }
  ip_ = peer_addr_.ip_string();
  if (refusal) {
    co_await send_login_error(*refusal);
    if (ip_refused) audit_.post_alarm(AlarmType::IpNotAllowed, nlohmann::json{{"ip", ip_}});
    closed_ = true;
    co_await vexo_common::sleep(deps_.clock, 1000ms);
    co_return false;
  }
  // The login limit and the receive time-out count from the moment the
  // peer is handed the challenge. Taken before the send: once the challenge
  // is out the peer may act, and time that passes while the challenge and
  // the permission notices are written is already the peer's time.
  last_recv_ = deps_.clock->now();
  login_.start(last_recv_);
  {
    jqb::Message msg;
    *msg.mutable_hash() = login_.hash();
    co_await send(msg);
  }
  audit_.read_urls();
  {
    nlohmann::json v{{"ip", ip_}, {"action", "new"}};
    if (auto ref = audit_.conn_audit_ref()) v["conn_audit_ref"] = *ref;
    audit_.post_conn(std::move(v), login_.request().session_id());
  }
  for (Permission p : vexo_common::kAllPermissions)
    if (!may(p)) co_await send_permission(p, false);
  stream_.set_send_timeout(SEND_TIMEOUT_MS);
  // The input thread, the web-console broadcast and the file-clipboard
  // channel join here with the input, account and clipboard services.
  co_return true;
}

// ---- helper tasks -------------------------------------------------------------------

// The next frame, wrapped so that it can be one result of a parallel group
// or of a spawned task (both need a result with an empty state).
Task<std::optional<Result<std::optional<Bytes>>>> next_frame(Stream& stream) { co_return co_await stream.next(); }

namespace {

// Waits on the clock until `next`, or until the helpers are stopped.
Task<void> sleep_or_stop(std::shared_ptr<vexo_common::Clock> clock, Instant next, HelperStop& stop) {
  using namespace vexo_common::async_util::operators;
  auto stopped = stop.notify.register_waiter(co_await asio::this_coro::executor);
  if (stop.stopped) co_return;
  co_await (vexo_common::sleep(clock, vexo_common::ms_until(*clock, next)) || stopped.wait());
}

// The connection's timers on its clock, counted from `start`: the one-second
// tick, the test-delay tick, the file-job pump every 30 s and, once, the
// login time limit. Each posts its event into the inbox when due, until the
// helpers are stopped or the inbox refuses.
Task<void> run_timers(std::shared_ptr<Inbox> inbox, std::shared_ptr<vexo_common::Clock> clock,
                      std::shared_ptr<HelperStop> stop, Instant start) {
  Interval second = Interval::immediate(start, 1s);
  Interval test_delay = Interval::immediate(start, 1s);
  Interval file = Interval::immediate(start, 30s);
  std::optional<Instant> login_limit = start + LOGIN_TIME_LIMIT;
  std::optional<Instant> request_limit = start + LOGIN_REQUEST_LIMIT;
  auto post_when_due = [&](Interval& timer, Instant now, ConnEvent e) {
    if (!timer.due(now)) return true;
    timer.tick(now);
    return inbox->send(std::move(e)) != SendResult::Closed;
  };
  while (!stop->stopped) {
    const Instant now = clock->now();
    bool open = true;
    if (request_limit && now >= *request_limit) {
      request_limit.reset();
      open = inbox->send(event::LoginTimeLimit{true}) != SendResult::Closed;
    }
    if (open && login_limit && now >= *login_limit) {
      login_limit.reset();
      open = inbox->send(event::LoginTimeLimit{}) != SendResult::Closed;
    }
    open = open && post_when_due(file, now, event::FileTimerTick{});
    open = open && post_when_due(second, now, event::SecondTick{});
    open = open && post_when_due(test_delay, now, event::TestDelayTick{});
    if (!open) co_return;
    Instant next = std::min({file.next(), second.next(), test_delay.next()});
    if (login_limit) next = std::min(next, *login_limit);
    if (request_limit) next = std::min(next, *request_limit);
    co_await sleep_or_stop(clock, next, *stop);
  }
}

// Cuts the main loop's wait for a frame short whenever an event comes into
// the inbox while the loop waits. It only looks at the inbox: what is queued
// stays there for the loop.
Task<void> interrupt_frame_wait(std::shared_ptr<Inbox> inbox, std::shared_ptr<FrameWait> wait,
                                std::shared_ptr<HelperStop> stop) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto change = inbox->watch(ex);
    if (stop->stopped || inbox->closed()) co_return;
    if (wait->reading && !inbox->empty()) {
      wait->reading = false;
      wait->interrupted = true;
      wait->interrupt().emit(asio::cancellation_type::all);
    }
    co_await change.wait();
  }
}

// Posts `Evicted` once the pending connection's room is given away.
Task<void> forward_eviction(std::shared_ptr<EvictionSignal> signal, std::shared_ptr<Inbox> inbox,
                            std::shared_ptr<HelperStop> stop) {
  using namespace vexo_common::async_util::operators;
  auto ex = co_await asio::this_coro::executor;
  auto evicted = signal->notify.register_waiter(ex);
  auto stopped = stop->notify.register_waiter(ex);
  if (!signal->evicted && !stop->stopped) co_await (evicted.wait() || stopped.wait());
  if (signal->evicted && !stop->stopped) (void)inbox->send(event::Evicted{});
}

}  // namespace

void Connection::start_helpers() {
  const auto& ex = loop_->executor();
  const auto& stop = loop_->helpers_stop();
  asio::co_spawn(ex, run_timers(inbox_, deps_.clock, stop, login_.started()), asio::detached);
  asio::co_spawn(ex, interrupt_frame_wait(inbox_, loop_->shared_frame_wait(), stop), asio::detached);
  if (evict_notice_ && evict_notice_->signal()) {
    asio::co_spawn(ex, forward_eviction(evict_notice_->signal(), inbox_, stop), asio::detached);
  }
}

// ---- main loop -------------------------------------------------------------------

namespace {
// Frames the loop takes out of the stream's buffer in one go before the
// inbox gets its turn.
constexpr std::size_t kFrameBatch = 16;
// Rounds in a row that may find work without waiting before the loop lets
// the other tasks of its strand run. A yield is a trip through the shared
// scheduler (often a wake-up of another of its threads), too dear for every
// message of a stream of input.
constexpr std::uint32_t kRoundsBeforeYield = 8;
}  // namespace

Task<bool> Connection::main_loop() {
  using namespace vexo_common::async_util::operators;
  const auto ex = co_await asio::this_coro::executor;
  std::uint32_t ready_rounds = 0;
  while (true) {
    if (loop_->take_move_wish()) co_return true;
    // What is already there is taken without a select round: the frames the
    // stream has received (a batch at most, so that a flood from the peer
    // cannot keep the inbox waiting), then the inbox's events. They are
    // handled in the order a round would have handled them: frame first.
    std::size_t taken = 0;
    for (; taken < kFrameBatch; ++taken) {
      auto frame = stream_.try_next();
      if (!frame) break;
      if (!co_await on_stream_result(std::move(*frame))) co_return false;
      // A tunnel's channels put their window updates and data in the inbox:
      // they go out between frames, or the peer's credit waits for a batch.
      if (port_forward_mux_->active() && inbox_->size() > 0) {
        ++taken;
        break;
      }
    }
    if (inbox_->size() > 0) {
      ++taken;
      if (!co_await take_inbox()) co_return false;
    }
    if (taken > 0) {
      // Nothing above had to wait: after a few such rounds the other tasks
      // of this strand (the timers, the eviction notice) get their turn.
      if (++ready_rounds >= kRoundsBeforeYield) {
        ready_rounds = 0;
        co_await asio::post(ex, asio::use_awaitable);
      }
      continue;
    }
    ready_rounds = 0;
    // Nothing is there: wait for a frame or an event. A select of the two
    // would cost every frame a trip through the scheduler (the losing
    // branch's cancellation is posted), often on another thread; the input
    // path feels each one.
    auto frame = co_await next_frame_or_event();
    if (frame && !co_await on_stream_result(std::move(*frame))) co_return false;
    if (!co_await take_inbox()) co_return false;
  }
}

Task<std::optional<Result<std::optional<Bytes>>>> Connection::next_frame_or_event() {
  auto& wait = loop_->frame_wait();
  wait.current ^= 1;
  wait.reading = true;
  wait.interrupted = false;
  auto frame = co_await asio::co_spawn(loop_->executor(), next_frame(stream_),
                                       asio::bind_cancellation_slot(wait.interrupt().slot(), asio::use_awaitable));
  wait.reading = false;
  // A frame that was complete before the interruption is handled as usual;
  // the failure of a read that was cut short is the interruption itself.
  if (std::exchange(wait.interrupted, false) && (!frame || !*frame)) co_return std::nullopt;
  if (!frame) co_return Result<std::optional<Bytes>>(vexo_common::Err("stream read failed"));
  co_return std::move(*frame);
}

Task<bool> Connection::take_inbox() {
  for (std::size_t n = 0; n < kInboxBatch; ++n) {
    auto next = inbox_->try_receive();
    if (!next) break;
    if (!co_await std::visit([this](auto& e) { return on_event(std::move(e)); }, *next)) co_return false;
  }
  co_return true;
}

Task<bool> Connection::on_stream_result(Result<std::optional<Bytes>> frame) {
  if (!frame) {
    co_await on_close(frame.error(), true);
    co_return false;
  }
  if (!*frame) {
    co_await on_close("Reset by the peer", true);
    co_return false;
  }
  co_return co_await handle_stream_frame(std::move(**frame));
}

Task<bool> Connection::handle_stream_frame(Bytes frame) {
  // Traffic counts before decoding: an undecodable frame still shows the
  // peer is alive.
  last_recv_ = deps_.clock->now();
  records_.touch(last_recv_);
  const std::string_view text(reinterpret_cast<const char*>(frame.data()), frame.size());
  if (login_.authorized() && port_forward_mux_->active() && !port_forward_socket_) {
    // A tunnel's data chunks, the bulk of its frames, go to their channel
    // without a decoded message in between (nothing else applies to them).
    if (auto data = base::protos::peek_port_forward_data(text)) {
      port_forward_mux_->on_data(data->channel_id, data->data);
      stream_.recycle(std::move(frame));
      co_return true;
    }
  }
  auto msg = base::protos::decode_message(text);
  // The frame is not needed once decoded: a large one is not held twice.
  Bytes().swap(frame);
  if (!msg) co_return true;
  if (!co_await on_message(std::move(*msg))) co_return false;
  if (port_forward_socket_ && login_.authorized()) {
    NV_INFO(LOG_TARGET, "Port forward, last_test_delay is none: {}", !media_.probe_out());
    if (!media_.probe_out()) co_return false;
  }
  co_return true;
}

// ---- events ------------------------------------------------------------------------

Task<bool> Connection::write_to_peer(const jqb::Message& msg) {
  auto st = co_await vexo_common::stream::send(stream_, msg);
  if (!st) {
    co_await on_close(st.error(), false);
    co_return false;
  }
  co_return true;
}

Task<bool> Connection::on_event(event::PeerMessage e) {
  if (!e.msg) co_return true;
  if (e.msg->has_multi_clipboards() && !(e.msg = clipboard_->for_peer(e.msg))) co_return true;
  const jqb::Message& msg = *e.msg;
  if (msg.has_audio_frame() && deps_.clock->now() - e.queued > AUDIO_MAX_AGE) co_return true;
  if (msg.has_misc() && msg.misc().has_stop_service()) {
    co_await send_close_reason_no_retry("");
    co_await on_close("stop service", false);
    co_return false;
  }
  co_return co_await write_to_peer(msg);
}

Task<bool> Connection::on_event(event::PeerVideo e) {
  if (!e.msg) co_return true;
  // The frame is on its way to the peer: its display's run may go on.
  media_.frame_on_its_way(*e.msg, e.queued);
  co_return co_await write_to_peer(*e.msg);
}

Task<bool> Connection::on_event(event::FromCm e) { co_return co_await on_cm_data(std::move(e.data)); }

Task<bool> Connection::on_event(event::FromAuthed e) {
  if (!std::holds_alternative<ipc::data::Close>(e.data)) co_return true;
  jqb::Message notice;
  auto* back = notice.mutable_misc()->mutable_back_notification();
  back->set_privacy_mode_state(jqb::BackNotification::PrvOnByOther);
  back->set_impl_key("");
  co_await send(notice);
  co_await on_close("privacy mode", false);
  co_return false;
}

Task<bool> Connection::on_event(event::SecondTick) {
  for (ConnectionFeature* feature : features_) feature->on_tick();
  const bool wanted = cfg::Config::get_option("keep-awake-during-incoming-sessions") != "N";
  const std::optional<bool> state = platform::wakelock::KEEP_AWAKE_CACHE().get();
  if (!state || *state != wanted) update_wake_lock_count();

  if (media_.inactive_too_long()) {
    co_await send_close_reason_no_retry("Connection failed due to inactivity");
    co_await on_close("auto disconnect", true);
    co_return false;
  }

  if (auto now_enc = media_.changed_encodings()) {
    NV_INFO(LOG_TARGET, "update supported encoding: {}", base::protos::dbg(*now_enc));
    auto msg = std::make_shared<jqb::Message>();
    *msg->mutable_misc()->mutable_supported_encoding() = *now_enc;
    enqueue_message_to_peer(handle(), std::move(msg));
  }
  co_return true;
}

Task<bool> Connection::on_event(event::TestDelayTick) {
  const Instant now = deps_.clock->now();
  if (now - last_recv_ >= RECEIVE_TIMEOUT) {
    co_await on_close("Timeout", true);
    co_return false;
  }
  if (auto probe = media_.next_probe(!(port_forward_socket_ && login_.authorized()))) co_await send(*probe);
  media_.report_overdue_probe();
  co_return true;
}

// The file timer paces read jobs.
Task<bool> Connection::on_event(event::FileTimerTick) { co_return co_await files_->on_pump(); }

Task<bool> Connection::on_event(event::LoginTimeLimit e) {
  if (login_.authorized() || (e.request_only && login_.requested())) co_return true;
  co_await on_close("Timeout", true);
  co_return false;
}

Task<bool> Connection::on_event(event::Evicted) {
  // A notice that comes after the login no longer applies.
  if (!evict_notice_ || !evict_notice_->evicted()) co_return true;
  co_await on_close("Timeout", true);
  co_return false;
}

void Connection::subscribe_web_console() {
  web_console_.reset();
  web_console_ = server_api::sync::subscribe_sync_events([inbox = std::weak_ptr<Inbox>(inbox_)] {
    if (auto in = inbox.lock()) (void)in->send(event::WebConsoleLists{});
  });
}

bool Connection::web_console_named_me() {
  bool named = false;
  while (web_console_ && !named) {
    auto item = web_console_->try_recv();
    if (std::holds_alternative<server_api::sync::SyncReceiver::Empty>(item)) break;
    // A lag only means older lists are gone; the next one is read.
    if (auto* ids = std::get_if<server_api::sync::ConnIds>(&item))
      named = std::find(ids->begin(), ids->end(), id_) != ids->end();
  }
  return named;
}

Task<bool> Connection::on_event(event::WebConsoleLists) {
  if (!web_console_named_me()) co_return true;
  co_await send_close_reason_no_retry("Closed manually by web console");
  co_await on_close("web console", true);
  co_return false;
}

Task<bool> Connection::on_event(event::CloseRequest e) {
  co_await send_close_reason_no_retry(e.reason);
  co_await on_close(std::move(e.reason), true);
  co_return false;
}

// ---- dispatcher ----------------------------------------------------------------------

Task<std::optional<bool>> Connection::check_session_scope(const jqb::Message& msg) {
  auto name = out_of_scope_message(records_.kind(), msg);
  if (!name) co_return std::nullopt;
  const std::string session(session_kind_name(records_.kind()));
  if (reported_out_of_scope_.contains(*name)) {
    NV_LOG_THROTTLED(log_throttle_, vexo_common::log::Level::Debug, LOG_TARGET,
                     "Received repeated out-of-scope message in {} session: {}", session, *name);
  } else {
    reported_out_of_scope_.insert(*name);
    NV_WARN(LOG_TARGET, "Received out-of-scope message in {} session: {}", session, *name);
    if (cfg::Config::get_bool_option("allow-scope-violation-alarm")) {
      audit_.post_alarm(AlarmType::ScopeViolation, nlohmann::json{{"id", login_.request().my_id()},
                                                                 {"name", login_.request().my_name()},
                                                                 {"ip", ip_},
                                                                 {"conn_type", session},
                                                                 {"message", *name}});
    }
  }
  if (cfg::Config::get_bool_option("allow-scope-violation-close")) {
    co_await send_close_reason_no_retry("Connection not allowed");
    co_await on_close("Session scope violation", true);
    co_return false;
  }
  co_return true;
}

Task<bool> Connection::on_message(jqb::Message msg) {
  if (msg.has_misc() && msg.misc().has_close_reason()) {
    NV_INFO(LOG_TARGET, "receive close reason: {}", msg.misc().close_reason());
    co_await on_close("Peer close", true);
    remove_recent_session(id_, session_key());
    co_return false;
  }
  if (login_.authorized()) {
    if (msg.has_login_request()) co_return true;
    if (auto go_on = co_await check_session_scope(msg)) co_return *go_on;
  }
  switch (msg.union_case()) {
    case jqb::Message::kLoginRequest:
      co_return co_await handle_login_request(std::move(*msg.mutable_login_request()));
    case jqb::Message::kTestDelay:
      media_.on_test_delay(msg.test_delay());
      co_return true;
    case jqb::Message::kAuth2Fa:
      co_return co_await on_auth_2fa(msg.auth_2fa());
    case jqb::Message::kSwitchSidesResponse:
      co_return co_await on_switch_sides_response(msg.switch_sides_response());
    default:
      break;
  }
  if (!login_.authorized()) co_return true;
  if (port_forward_socket_) co_return true;
  if (on_input_message(msg)) co_return true;
  for (ConnectionFeature* feature : features_) {
    if (auto done = co_await feature->on_message(msg)) {
      // What the owner's window cannot answer any more is answered now.
      if (msg.has_voice_call_request() || (msg.has_misc() && msg.misc().has_chat_message()))
        co_await answer_peer_without_cm();
      co_return *done;
    }
  }
  if (msg.has_misc()) {
    if (auto done = co_await media_.on_misc(msg.misc())) co_return *done;
  }
  co_return true;
}

// ---- connection manager items ---------------------------------------------------

Task<bool> Connection::on_cm_data(ipc::Data data) {
  if (std::holds_alternative<ipc::data::Authorize>(data)) {
    // The owner's acceptance answers one announced login; at any other time
    // (before a login, or once the session is authorized) it grants nothing.
    if (!cm_.decision_pending() || login_.authorized()) {
      NV_WARN(LOG_TARGET, "#{} Authorize from the connection manager ignored: no login awaits a decision", id_);
      co_return true;
    }
    cm_.take_decision();
    login_.set_primary_auth(PrimaryAuth::Manager);
    forget_trusted_device();
    login_.waive_second_factor();
    const bool ok = co_await send_logon_response();
    co_return ok && !port_forward_socket_;
  }
  if (std::holds_alternative<ipc::data::Close>(data)) {
    chat_->unanswered = false;
    files_->forget_transferred();
    co_await send_close_reason_no_retry("");
    co_await on_close("connection manager", true);
    co_return false;
  }
  if (auto* raw = std::get_if<ipc::data::RawMessage>(&data)) {
    auto st = co_await stream_.send_bytes(std::move(raw->value));
    if (!st) log_ignored(st.error());
    co_return true;
  }
  if (std::holds_alternative<ipc::data::SwitchSidesBack>(data)) {
    jqb::Message msg;
    msg.mutable_misc()->mutable_switch_back();
    co_await send(msg);
    co_return true;
  }
  if (auto* err = std::get_if<ipc::data::CmErr>(&data)) {
    if (err->value == CM_LINK_EXPECTED_END) co_return true;
    co_await on_close("connection manager error: " + err->value, false);
    co_return false;
  }
  if (std::holds_alternative<ipc::data::CmWindowClosed>(data)) {
    chat_->unanswered = false;
    files_->forget_transferred();
    co_await on_close("connection manager window closed", true);
    co_return false;
  }
  if (auto* sp = std::get_if<ipc::data::SwitchPermission>(&data)) {
    co_await on_switch_permission(sp->name, sp->enabled);
    co_return true;
  }
  if (auto* pm = std::get_if<ipc::data::PrivacyModeState>(&data)) {
    jqb::BackNotification::PrivacyModeState state = jqb::BackNotification::PrvOffSucceeded;
    if (pm->state == ipc::PrivacyModeState::OffByPeer) state = jqb::BackNotification::PrvOffByPeer;
    if (pm->state == ipc::PrivacyModeState::OffUnknown) state = jqb::BackNotification::PrvOffUnknown;
    co_await send(privacy_notice(state, pm->impl_key));
    co_return true;
  }
  for (ConnectionFeature* feature : features_)
    if (auto done = co_await feature->on_cm_data(data)) co_return *done;
  co_return true;
}

void Connection::subscribe_service(const char* service, bool on) {
  if (!login_.authorized()) return;
  auto srv = deps_.server.lock();
  if (!srv) return;
  std::unique_lock lk(srv->lock);
  srv->value.subscribe(service, handle(), on);
}

Task<void> Connection::on_switch_permission(const std::string& name, bool enabled) {
  NV_INFO(LOG_TARGET, "Change permission {} -> {}", name, enabled);
  const auto permission = vexo_common::permission_from_name(name);
  if (!permission) co_return;
  const Permission p = *permission;
  const bool plain_desktop = kind_.desktop() && !port_forward_socket_;
  if ((p == Permission::Keyboard || p == Permission::Clipboard) && !plain_desktop) co_return;
  if (p == Permission::PrivacyMode && !enabled && privacy_mode::is_in_privacy_mode() &&
      privacy_mode::get_privacy_mode_conn_id() == id_) {
    const std::string key = privacy_mode::get_privacy_mode_impl_key().value_or("");
    auto off = privacy_mode::turn_off_privacy(id_, std::nullopt);
    if (off && *off) {
      co_await send(privacy_notice(jqb::BackNotification::PrvOffByPeer, key));
    } else {
      // Still on: the peer hears of the failure and the window shows the
      // unchanged switch.
      NV_ERROR(LOG_TARGET, "Failed to turn off privacy mode: {}", off ? off->error() : std::string("no answer"));
      co_await send(privacy_notice(jqb::BackNotification::PrvOffFailed, key));
      send_to_cm(ipc::data::SwitchPermission{name, may(Permission::PrivacyMode)});
      co_return;
    }
  }
  policy_.set(p, enabled);
  co_await send_permission(p, enabled);
  switch (p) {
    case Permission::Keyboard:
      subscribe_service("clipboard", policy_.clipboard_wanted());
      subscribe_service("file-clipboard", policy_.file_clipboard_wanted());
      subscribe_service("mouse_cursor", enabled || policy_.options().show_remote_cursor);
      break;
    case Permission::Clipboard:
      subscribe_service("clipboard", policy_.clipboard_wanted());
      break;
    case Permission::Audio:
      // A camera view hears the host only through a voice call, which no
      // service runs yet.
      if (!(records_.kind() == ConnType::ViewCamera && policy_.audio_wanted())) {
        subscribe_service("audio", policy_.audio_wanted());
      }
      break;
    case Permission::File:
      if (!enabled) try_empty_clipboard_files(id_);
      subscribe_service("file-clipboard", policy_.file_clipboard_wanted());
      break;
    default:
      break;
  }
}

// ---- teardown -------------------------------------------------------------------

Task<void> Connection::on_close(std::string reason, bool lock_allowed) {
  if (closed_) co_return;
  closed_ = true;
  NV_INFO(LOG_TARGET, "#{} Connection closed: {}", id_, reason);
  if (lock_allowed && policy_.options().lock_after_session_end && may(Permission::Keyboard)) {
    const SessionKey key = session_key();
    const bool newer = AUTHORIZED_CONNECTIONS().with([&](const std::vector<AuthorizedConnection>& authed) {
      return std::any_of(authed.begin(), authed.end(), [&](const AuthorizedConnection& c) {
        return c.conn_id > id_ && c.conn_type == ConnType::Remote && c.session_key == key;
      });
    });
    if (!newer) deps_.lock_screen();
  }
  files_->flush_removals();  // pending removals go before the goodbye
  if (chat_->unanswered || files_->transferred()) {
    send_to_cm(ipc::data::Disconnected{});
  } else {
    send_to_cm(ipc::data::Close{});
  }
  port_forward_socket_.reset();
}

Task<void> Connection::send_close_reason_no_retry(std::string reason) {
  jqb::Message msg;
  msg.mutable_misc()->set_close_reason(reason.empty() ? "Closed manually by the peer" : reason);
  co_await send(msg);
  remove_recent_session(id_, session_key());
}

// ---- loop exit ---------------------------------------------------------------------

Task<void> Connection::loop_exit() {
  // The host's file clipboard for this connection is emptied here once the
  // file-clipboard channel exists.
  if (privacy_mode::get_privacy_mode_conn_id() == id_) {
    // Privacy mode does not outlive the connection that turned it on; the
    // peer is gone, so the outcome is only logged.
    if (auto off = privacy_mode::turn_off_privacy(id_, std::nullopt); off && !*off) {
      NV_ERROR(LOG_TARGET, "Failed to turn off privacy mode {}", off->error());
    }
  }
  video_service::notify_video_frame_fetched(id_, std::nullopt);
  // The peer's pointer leaves the overlay with it (the last one ends it).
  deps_.whiteboard->remove_peer(whiteboard_key(id_));
  for (ConnectionFeature* feature : features_) feature->on_close();
  if (port_forward_socket_) {
    // The relay's bytes move on a thread of their own.
    std::string ending;
    if (move_to_own_thread())
      ending = co_await asio::co_spawn(loop_->executor(), port_forward_relay(), asio::use_awaitable);
    else
      ending = co_await port_forward_relay();
    co_await on_close(ending, false);
    remove_recent_session(id_, session_key());
  }
  audit_.post_conn(nlohmann::json{{"action", "close"}}, login_.request().session_id());
  if (auto srv = deps_.server.lock()) {
    std::unique_lock lk(srv->lock);
    for (auto& [name, service] : srv->value.services) service->on_unsubscribe(id_);
    srv->value.remove_connection(id_);
  }
  co_await on_close("End", true);
  NV_INFO(LOG_TARGET, "#{} connection loop exited", id_);
  // What the record owns goes first (its authorized registration, the
  // eviction notice, the stream and the manager-bound queue), then the
  // inbox, which refuses later events; the id's registrations go last, in
  // Connection::start.
  records_.release_authorized();
  evict_notice_.reset();
  stream_.close();
  cm_.close();
  inbox_->close();
  inbox_->clear();
}

}  // namespace server::connection

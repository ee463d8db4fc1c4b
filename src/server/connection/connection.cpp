// The connection task: its system defaults, the sending side, the record
// and the seat its features sit in, the start-up and admission, the teardown
// and the loop exit. Beside it: where the task runs (connection_loop.h), the
// timer task and the main loop (connection_main_loop.cpp), one handler per
// inbox event (connection_events.cpp), the peer's messages
// (connection_dispatch.cpp), the manager's items (connection_cm_items.cpp),
// and the plain port-forward relay that a loop exit runs
// (port_forward_relay.cpp).
#include "server/backends/wayland/capture_glue.h"
#include "server/connection/connection.h"
#include "server/connection/connection_loop.h"

#include <algorithm>

#include "base/stream_messages.h"
#include "scrap/common/capture.h"
#include "server/connection/connection_host.h"
#include "server/services/display_service.h"
#include "server/services/host_context.h"
#include "server/services/privacy_mode.h"
#include "server/connection/switch_sides.h"
#include "server/services/video_service.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"

namespace server::connection {

namespace asio = boost::asio;
namespace cfg = vexo_common::config;
using namespace std::chrono_literals;
using vexo_common::Result;
using vexo_common::SendResult;
using vexo_common::Status;
using vexo_common::Task;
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
Result<DesktopDisplays> wayland_displays(drm_capturer::Availability& drm, uinput::UinputApply& apply) {
  auto info = wayland::login_displays(drm, apply);
  if (!info) return info.err();
  DesktopDisplays out;
  out.displays = std::move(info->displays);
  out.primary = info->primary;
  return out;
}

// The desktop's displays, those of a Wayland desktop by the host's DRM verdict.
DesktopDisplaysSource builtin_displays(std::shared_ptr<HostContext> host) {
  return [host = std::move(host)]() -> Result<DesktopDisplays> {
    auto out = display_server_kind(get_display_server()) == DisplayServer::X11
                   ? x11_displays()
                   : wayland_displays(*host->DRM_AVAILABILITY, *host->uinput);
    // The modes the peer may pick are those of the display it is shown
    // first; none where the display has no name xrandr knows.
    if (out && !out->displays.empty()) {
      const auto& first = out->displays[out->primary < out->displays.size() ? out->primary : 0];
      if (!first.name().empty()) out->resolutions = display_service::xrandr_resolutions(first.name());
    }
    return out;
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
  vexo_common::Status try_enqueue(SharedMessage msg) override {
    if (inbox_->send(event::PeerMessage{clock_->now(), std::move(msg)}) == SendResult::Closed)
      return vexo_common::Err(RECEIVER_GONE);
    return vexo_common::Ok();
  }

 private:
  void post(ConnEvent ev) {
    if (inbox_->send(std::move(ev)) == SendResult::Closed) log_ignored(RECEIVER_GONE);
  }
  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<vexo_common::Clock> clock_;
};

ConnHandle Connection::handle() const { return ConnHandle{id_, outbox_}; }

Task<void> Connection::send(const jqb::Message& msg) {
  auto st = co_await vexo_common::stream::send(stream_, msg);
  if (!st) log_ignored(st.error());
}

void Connection::change_resolution(const jqb::Resolution& resolution) {
  display_control_->change_resolution(std::nullopt, resolution);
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
  Task<void> send_encoded(std::vector<std::uint8_t> bytes) override {
    auto st = co_await c_.stream_.send_bytes(std::move(bytes));
    if (!st) log_ignored(st.error());
  }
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
      loop_(std::make_unique<ConnectionLoop>()),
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
                display_control_.get(),   terminal_feature_.get(), chat_.get()} {}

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

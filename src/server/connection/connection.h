// One host-side peer session: the connection task that the handshake runs
// for every secured peer stream, from admission and login to teardown.
//
// The connection keeps the stream, the inbox and the login; each feature of
// the session (server/features/) is an object it owns, hands the peer's
// messages and the manager's items to in turn, ticks and ends with it.
//
// How an event reaches the peer: everything but the peer stream arrives as
// one typed `ConnEvent` in the connection's inbox (a vexo_common::Channel,
// safe from any thread). The services post the messages they have for the
// peer through the connection's sending side (its `PeerSender`, a normal
// and a video queue, stamped with the instant they were queued); the
// connection-manager link, the rest of the host (through the sender the
// connection registers in AUTHORIZED_CONNECTIONS), the connection's timer
// task (ticks, the login time limit) and the eviction notice post theirs the
// same way. The task's loop waits for `stream.next() || inbox.ready()`, the
// stream first; after each wake-up it takes what the inbox holds (a bounded
// batch) and hands every event to its own handler (`on_event`, by
// std::visit). The handler of a message for the peer writes it to the stream
// on the connection's strand; nothing else writes to the stream.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ipc/data.h"
#include "server/services/peer_tunnels.h"
#include "message.pb.h"
#include "rendezvous.pb.h"
#include "server/backends/host_facts.h"
#include "server/connection/audit_trail.h"
#include "server/connection/cm_link.h"
#include "server/connection/connection_policy.h"
#include "server/connection/connection_registry.h"
#include "server/connection/login_state.h"
#include "server/connection/peer_policy.h"
#include "server/connection/session_kind.h"
#include "server/connection/video_service_connection.h"
#include "server/features/chat.h"
#include "server/features/clipboard.h"
#include "server/features/display_control.h"
#include "server/features/files.h"
#include "server/features/port_forward_mux.h"
#include "server/features/terminal.h"
#include "server/features/trusted_device.h"
#include "server/features/voice_call.h"
#include "server/connection/admission.h"
#include "server/connection/login_failure_check.h"
#include "server/connection/own_threads.h"
#include "server/services/registry.h"
#include "server/services/service.h"
#include "server/services/uuid.h"
#include "server/services/whiteboard_host.h"
#include "server_api/sync.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/channel.h"
#include "vexo_common/clock.h"
#include "vexo_common/socket_addr.h"
#include "vexo_common/log_throttle.h"
#include "vexo_common/permissions.h"
#include "vexo_common/stream.h"
#include "vexo_common/version.h"

namespace server::connection {

// The features the connection owns, and what they ask of it.
using features::ChatFeature;
using features::ClipboardFeature;
using features::ConnectionFeature;
using features::DisplayControlFeature;
using features::DisplayControlHost;
using features::FilesFeature;
using features::PeerOptions;
using features::PortForwardMuxFeature;
using features::PortForwardMuxHost;
using features::TerminalFeature;
using features::TrustedDeviceFeature;
using features::VoiceCallFeature;


// The version this host announces in its peer information.
inline constexpr const char* PEER_INFO_VERSION = vexo_common::VERSION;

inline constexpr std::chrono::seconds LOGIN_TIME_LIMIT{180};
// A peer that has finished the key exchange gets one more handshake step's
// time to send its login request: until then it holds a place among the
// connections that have not logged in, and idle places lock others out.
inline constexpr std::chrono::milliseconds LOGIN_REQUEST_LIMIT{HANDSHAKE_STEP_TIMEOUT_MS};
inline constexpr std::chrono::seconds RECEIVE_TIMEOUT{30};
inline constexpr std::chrono::milliseconds AUDIO_MAX_AGE{1000};
inline constexpr std::uint64_t SEND_TIMEOUT_MS = 12000;
inline constexpr std::uint64_t LONG_SEND_TIMEOUT_MS = 120000;
// The refusal of a port-forward login whose port is outside 1-65535.
inline constexpr const char* INVALID_PORT = "Invalid port";
// The largest frame a logged-in peer may send. The largest message it has
// cause to send is a clipboard whose entries hold 256 MiB in all, the most
// the host takes in from one message (the decompression limit, sent as it is
// when it does not compress); its fields and the seal take far less than the
// 64 KiB beside it. A longer frame is refused at its header, so a frame under
// way never holds more than this.
inline constexpr std::size_t MAX_LOGGED_IN_FRAME = (std::size_t{256} << 20) + (std::size_t{64} << 10);
// The largest frame the peer of a multiplexed port-forward tunnel may send:
// it has cause to send no more than a channel's chunk of data with its
// fields, so a larger frame is refused at its header rather than held.
inline constexpr std::size_t MAX_MULTIPLEXED_TUNNEL_FRAME = 131072;

// The stream's send time-out for the session a login asks for: the long one
// for file transfer, terminal and port forward, whose blocks may wait on the
// peer's disk or the tunnel's far end.
std::uint64_t login_send_timeout_ms(const jqb::LoginRequest& req);

using server::DisplayServer;
using server::display_server_kind;
using server::get_display_server;

// ---- the inbox ----------------------------------------------------------------

namespace event {
// A message for the peer from the normal queue, with the instant it was queued.
struct PeerMessage {
  vexo_common::Instant queued;
  SharedMessage msg;
};
// A video frame or display switch for the peer, with the instant it was queued.
struct PeerVideo {
  vexo_common::Instant queued;
  SharedMessage msg;
};
// An item from the connection-manager link.
struct FromCm {
  ipc::Data data;
};
// An item from another part of the host, through the connection's entry in
// AUTHORIZED_CONNECTIONS (the connection acts on `Close` only).
struct FromAuthed {
  ipc::Data data;
};
// The timer task's ticks: once a second, the test-delay probe once a second,
// the file-job pump every 30 s, the login request's limit and the login
// time limit once each.
struct SecondTick {};
struct TestDelayTick {};
struct FileTimerTick {};
struct LoginTimeLimit {
  bool request_only = false;  // only a peer that has sent no login request yet ends
};
// The pending connection's room was given to a newer one.
struct Evicted {};
// Ends the session: the peer is told `reason` (the default text when empty)
// and the close is logged with it.
struct CloseRequest {
  std::string reason;
};
// Lists of connections the API server asks to close have come.
struct WebConsoleLists {};
// The connection-manager link ended with `error` ("expected" when the
// connection itself ended its side).
struct CmLinkEnded {
  std::string error;
};
}  // namespace event

using ConnEvent = std::variant<event::PeerMessage, event::PeerVideo, event::FromCm, event::FromAuthed,
                               event::SecondTick, event::TestDelayTick, event::FileTimerTick, event::LoginTimeLimit,
                               event::Evicted, event::CloseRequest, event::CmLinkEnded, event::WebConsoleLists>;
// Closed when the session has ended: later events are refused.
using Inbox = vexo_common::Channel<ConnEvent>;

// Events the loop takes from the inbox after each wake-up, at the most, so
// that a flood of events cannot keep the stream waiting.
inline constexpr std::size_t kInboxBatch = 16;

// The sending side lives below the services (server/services/service.h).
using server::enqueue_message_to_peer;
using server::is_video_queue_message;


using server::uuid_v4;

// ---- dependencies ---------------------------------------------------------------

// The display list of a remote-desktop login: the displays, the index of the
// primary one and the current display's resolutions, or an error text for
// the peer.
struct DesktopDisplays {
  std::vector<jqb::DisplayInfo> displays;
  std::size_t primary = 0;
  std::vector<jqb::Resolution> resolutions;
};
using DesktopDisplaysSource = std::function<vexo_common::Result<DesktopDisplays>()>;

// What a connection works with besides its stream. An empty member takes the
// system default.
struct ConnectionDeps {
  WeakServer server;                           // the host's registry (none for a bare connection)
  std::shared_ptr<vexo_common::Clock> clock;   // default: the system clock
  DesktopDisplaysSource desktop_displays;      // default: the X11 monitors
  AuditPoster audit_poster;                    // default: the host's queue (http_audit_poster)
  std::function<void()> lock_screen;           // default: "loginctl lock-session", not waited for
  CmLinkDeps cm_link;                          // the connection-manager link's (its own defaults)
  std::shared_ptr<WhiteboardHost> whiteboard;  // default: the host context's overlay client
  std::shared_ptr<HostContext> host;           // default: the registry's (a context of its own without one)
  // The desktop session's display server, as the login checks it and tells
  // the peer (default: get_display_server, read from the environment).
  std::function<std::string()> display_server;
};
// The dependencies of the host server's connections: `server` and the system
// defaults.
ConnectionDeps system_deps(WeakServer server);
// Posts over HTTP through the audit queue of the host's context.
AuditPoster http_audit_poster(std::shared_ptr<HostContext> host);


// ---- the connection -----------------------------------------------------------

struct PortForwardSocket;
class ConnectionLoop;

// The peer's messages on the media side (the display watched, its
// requests about video) go to the session's media state, which sees the
// connection through its narrow side (SessionMedia::Peer).
class Connection : private SessionMedia::Peer {
 public:
  Connection(vexo_common::stream::Stream stream, vexo_common::SocketAddr addr, std::int32_t id,
             std::optional<jqb::ControlPermissions> control_permissions, std::optional<std::string> conn_audit_ref,
             std::optional<UnauthenticatedGuard> evict_notice, ConnectionDeps deps);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The connection task: admission, challenge, the main loop and the loop
  // exit, on a strand of the calling executor. Returns when the session has
  // ended or was refused; the id's registrations are released after the
  // record.
  static vexo_common::Task<void> start(std::unique_ptr<Connection> conn);
  static vexo_common::Task<void> start(vexo_common::stream::Stream stream, vexo_common::SocketAddr addr,
                                       std::int32_t id, std::optional<jqb::ControlPermissions> control_permissions,
                                       std::optional<std::string> conn_audit_ref,
                                       std::optional<UnauthenticatedGuard> evict_notice, ConnectionDeps deps);

  // ---- reaching the session from other tasks and threads
  // The sending side the services and features are given; both its queues
  // post into the inbox.
  ConnHandle handle() const override;
  const std::shared_ptr<Inbox>& inbox() const { return inbox_; }
  // What the session has for the connection-manager window, in order.
  vexo_common::Channel<ipc::Data>& to_cm() { return cm_.items(); }

  // ---- state, for the parts of the task and for tests
  std::int32_t id() const override { return id_; }
  bool closed() const { return closed_; }
  bool authorized() const { return login_.authorized(); }
  ConnType conn_type() const override { return records_.kind(); }
  bool view_camera() const override { return kind_.view_camera(); }
  bool follow_remote_window() const override { return policy_.options().follow_remote_window; }
  std::size_t display_idx() const { return media_.display(); }
  void set_display_idx(std::size_t display) { media_.set_display(display); }
  const jqb::LoginRequest& login_request() const override { return login_.request(); }
  // The login the record keeps; a record made without a login (a test's)
  // gets one set up here.
  jqb::LoginRequest& login_request() { return login_.request(); }
  SessionKey session_key() const { return login_.session_key(); }
  const WeakServer& server() const override { return deps_.server; }
  const std::shared_ptr<vexo_common::Clock>& clock() const { return deps_.clock; }
  const Permissions& permissions() const { return policy_.permissions(); }
  bool may(Permission p) const { return policy_.may(p); }
  void set_permission(Permission p, bool on) { policy_.set(p, on); }
  const PeerOptions& peer_options() const { return policy_.options(); }
  PeerOptions& peer_options() { return policy_.options(); }
  // The peer asked for a picture: the inactivity count starts again.
  void note_peer_activity() { media_.note_activity(); }

  // ---- steps of the handlers, also driven directly by tests
  vexo_common::Task<void> send(const jqb::Message& msg) override;
  void change_resolution(const jqb::Resolution& resolution) override;
  // Handles one item from the connection manager; false leaves the loop.
  vexo_common::Task<bool> on_cm_data(ipc::Data data);
  vexo_common::Task<void> on_close(std::string reason, bool lock_allowed);
  vexo_common::Task<void> send_close_reason_no_retry(std::string reason);

  // ---- the features
  ChatFeature& chat() { return *chat_; }

 private:
  // ---- the task
  vexo_common::Task<void> run();
  vexo_common::Task<bool> admit();
  // After the admission (the helpers started): the main loop, a move to a
  // thread of its own when the loop asks for one, and the loop exit.
  vexo_common::Task<void> serve();
  // serve() after a move: the helpers start on the new thread first.
  vexo_common::Task<void> serve_moved();
  // Moves the connection's stream (and a plain tunnel's target) to a loop
  // of its own; false when it stays where it is.
  bool move_to_own_thread();
  void start_helpers();
  // True when it stopped for a move to a thread of its own.
  vexo_common::Task<bool> main_loop();
  vexo_common::Task<bool> take_inbox();
  // The loop's wait for the next frame; nullopt when an event came into the
  // inbox first.
  vexo_common::Task<std::optional<vexo_common::Result<std::optional<vexo_common::stream::Bytes>>>> next_frame_or_event();
  vexo_common::Task<bool> on_stream_result(vexo_common::Result<std::optional<vexo_common::stream::Bytes>> frame);
  vexo_common::Task<bool> handle_stream_frame(vexo_common::stream::Bytes frame);
  vexo_common::Task<void> loop_exit();
  vexo_common::Task<std::string> port_forward_relay();

  // ---- one handler per event; false leaves the loop
  vexo_common::Task<bool> on_event(event::PeerMessage e);
  vexo_common::Task<bool> on_event(event::PeerVideo e);
  vexo_common::Task<bool> on_event(event::FromCm e);
  vexo_common::Task<bool> on_event(event::FromAuthed e);
  vexo_common::Task<bool> on_event(event::SecondTick);
  vexo_common::Task<bool> on_event(event::TestDelayTick);
  vexo_common::Task<bool> on_event(event::FileTimerTick);
  vexo_common::Task<bool> on_event(event::LoginTimeLimit e);
  vexo_common::Task<bool> on_event(event::Evicted);
  vexo_common::Task<bool> on_event(event::CloseRequest e);
  vexo_common::Task<bool> on_event(event::WebConsoleLists e);
  // Reads the web console's lists that came; whether one named this connection.
  bool web_console_named_me();
  // A new subscription to the web console's lists (older ones are not read).
  void subscribe_web_console();
  vexo_common::Task<bool> on_event(event::CmLinkEnded e);
  // Writes a queued message to the stream; a failed write ends the session.
  vexo_common::Task<bool> write_to_peer(const jqb::Message& msg);
  // The host's cursor is about to be shown at `pos`: a peer that follows it
  // and watches one display is told when it went onto another display.
  vexo_common::Task<void> follow_cursor_display(const jqb::CursorPosition& pos);

  // ---- messages from the peer
  vexo_common::Task<bool> on_message(jqb::Message msg);
  // None when the message belongs to the authorized session's kind;
  // otherwise whether the connection goes on.
  vexo_common::Task<std::optional<bool>> check_session_scope(const jqb::Message& msg);
  vexo_common::Task<void> send_permission(Permission permission, bool enabled);

  // ---- login
  vexo_common::Task<bool> handle_login_request(jqb::LoginRequest req);
  // The kind of session the request asks for, when the peer may have it;
  // otherwise the refusal text.
  std::optional<std::string> take_session_kind(const jqb::LoginRequest& req);
  // The password of the request, under the failure limits; a right one
  // authorizes the session.
  vexo_common::Task<bool> check_password_login(const jqb::LoginRequest& req, bool logon_screen_fallback);
  vexo_common::Task<bool> send_logon_response();
  // The answer to "2FA Required".
  vexo_common::Task<bool> on_auth_2fa(const jqb::Auth2FA& answer);
  // The peer logs back in after a switch of sides this host asked for: with
  // the code handed out to its id it needs no password.
  vexo_common::Task<bool> on_switch_sides_response(const jqb::SwitchSidesResponse& response);
  void authorize(ConnType conn_type);
  // The peer information of the logon response; the error text for the peer
  // when the session cannot start.
  std::optional<std::string> fill_peer_info(ConnType conn_type, jqb::PeerInfo& pi);
  // True when the options set "show my cursor" (on or off).
  bool apply_login_options();
  vexo_common::Task<void> start_session(ConnType conn_type);
  vexo_common::Task<void> send_login_error(std::string error);
  vexo_common::Task<login_failure_check::FailureCheck> check_login_failure(std::size_t index);
  void update_failure(const login_failure_check::Allowed& allowed, bool success, std::size_t index);
  vexo_common::Task<bool> check_id_whitelist();
  // Go on (none), or stop with the given result.
  vexo_common::Task<std::optional<bool>> check_terminal_user();
  void store_login_request(const jqb::LoginRequest& req);
  // A known device skips the second factor; the presented credential leaves
  // the kept request in any case. None when the login goes on.
  vexo_common::Task<std::optional<bool>> check_trusted_device();
  // The trusted-device steps are dropped with the presented credential.
  void forget_trusted_device();
  void reset_session_kind();
  ConnType decide_conn_type() const;
  vexo_common::Task<bool> open_port_forward();
  // A place for one more of the peer's tunnels, counted by its address; none
  // when the peer holds MAX_TUNNELS_PER_PEER.
  std::optional<PeerTunnels::Slot> take_tunnel_slot();

  // ---- connection manager
  vexo_common::Task<void> on_switch_permission(const std::string& name, bool enabled);
  // Subscribes (or not) this authorized connection to a host service, under
  // the registry's lock; nothing without the registry.
  void subscribe_service(const char* service, bool on);
  void try_start_cm(const std::string& peer_id, const std::string& name, bool authorized);
  // A login that only the owner's answer could accept, after the link failed:
  // refused with the reason. None when the login goes on as usual (a
  // password can still open it).
  vexo_common::Task<std::optional<bool>> answer_login_without_cm();
  // An authorized session once the link has failed: a file transfer (whose
  // every action the window carries out) ends with the reason; any other
  // session goes on (logged). False when the session ended.
  vexo_common::Task<bool> tell_session_without_cm();
  // What the peer asked of the owner's window after the link failed: a
  // pending voice call is refused, and the peer is told once that chat and
  // calls cannot reach the owner.
  vexo_common::Task<void> answer_peer_without_cm();
  void send_to_cm(ipc::Data data) { cm_.send(std::move(data)); }
  void start_cm_link();

  // ---- session start
  void start_desktop_services();
  void register_camera_view();
  void start_terminal();

  // ---- input (connection_input.cpp)
  // The authorized input branches; false when the message is no input event.
  bool on_input_message(const jqb::Message& msg);
  struct InputThread;

  // ---- the record --------------------------------------------------------
  ConnectionDeps deps_;  // every member filled
  const std::int32_t id_;
  vexo_common::stream::Stream stream_;
  vexo_common::SocketAddr peer_addr_;
  std::string ip_;
  // The place among the connections that have not logged in, until the login.
  std::optional<UnauthenticatedGuard> evict_notice_;
  bool closed_ = false;
  // The receive time-out counts from the last frame.
  vexo_common::Instant last_recv_{};

  std::shared_ptr<Inbox> inbox_;
  class Outbox;
  std::shared_ptr<Outbox> outbox_;
  std::unique_ptr<ConnectionLoop> loop_;  // where the task runs and what runs beside it
  std::shared_ptr<InputThread> input_thread_;  // started by the first input event
  std::unique_ptr<PortForwardSocket> port_forward_socket_;  // the plain tunnel's TCP end
  // The plain tunnel's place among the peer's tunnels, from before its
  // connect to the connection's end.
  std::optional<PeerTunnels::Slot> tunnel_slot_;

  AuditTrail audit_;
  CmQueue cm_;
  LoginState login_;
  SessionKind kind_;
  ConnectionRecords records_;
  SessionMedia media_;
  PeerPolicy policy_;
  // The API server's disconnect lists, from the start of the main loop.
  std::unique_ptr<server_api::sync::SyncReceiver> web_console_;

  // The session's kind of messages the peer sent out of scope, each reported
  // once; repeats only in the log, held back here.
  std::set<std::string> reported_out_of_scope_;
  vexo_common::log::Throttle log_throttle_;

  // ---- the features; `features_` holds them in the order they see the
  // peer's messages. What they ask of the connection goes through the seat
  // (connection.cpp).
  class FeatureSeat;
  std::unique_ptr<FeatureSeat> seat_;
  std::unique_ptr<PortForwardMuxFeature> port_forward_mux_;
  std::unique_ptr<VoiceCallFeature> voice_call_;
  std::unique_ptr<ClipboardFeature> clipboard_;
  std::unique_ptr<TrustedDeviceFeature> trusted_device_;
  std::unique_ptr<FilesFeature> files_;
  std::unique_ptr<DisplayControlFeature> display_control_;
  std::unique_ptr<ChatFeature> chat_;
  std::unique_ptr<TerminalFeature> terminal_feature_;
  std::vector<ConnectionFeature*> features_;
};

}  // namespace server::connection

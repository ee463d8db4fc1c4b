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
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ipc/data.h"
#include "message.pb.h"
#include "rendezvous.pb.h"
#include "server/backends/host_facts.h"
#include "server/connection/cm_link.h"
#include "server/connection/connection_policy.h"
#include "server/connection/connection_registry.h"
#include "server/features/chat.h"
#include "server/features/clipboard.h"
#include "server/features/display_control.h"
#include "server/features/files.h"
#include "server/features/port_forward_mux.h"
#include "server/features/terminal.h"
#include "server/features/trusted_device.h"
#include "server/features/voice_call.h"
#include "server/connection/handshake.h"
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
inline constexpr std::chrono::seconds RECENT_SESSION_TTL{30};
inline constexpr std::chrono::milliseconds AUDIO_MAX_AGE{1000};
inline constexpr std::uint64_t SEND_TIMEOUT_MS = 12000;
inline constexpr std::uint64_t LONG_SEND_TIMEOUT_MS = 120000;
inline constexpr std::int32_t TEMPORARY_PASSWORD_MAX_FAILURES = 10;

// The stream's send time-out for the session a login asks for: the long one
// for file transfer, terminal and port forward, whose blocks may wait on the
// peer's disk or the tunnel's far end.
std::uint64_t login_send_timeout_ms(const jqb::LoginRequest& req);

// How the login was granted (`primary_auth`); the audit record carries the
// number.
enum class PrimaryAuth : std::uint64_t {
  None = 0,
  Manager = 1,      // accepted in the connection manager
  Temporary = 2,    // the temporary password
  Permanent = 3,    // the permanent password
  SwitchSides = 4,  // the sides of a session were switched
};

// The second factor that was passed (`two_factor`); the audit record carries
// the number.
enum class TwoFactor : std::uint64_t {
  None = 0,
  Code = 1,           // a code, or a recent session that had passed one
  TrustedDevice = 2,  // a trusted device
};

// Alarm audit types; the record carries the number ("typ").
enum class AlarmType : std::uint8_t {
  IpNotAllowed = 0,
  TooManyTotal = login_failure_check::ALARM_TOO_MANY_TOTAL,
  TooManyPerMinute = login_failure_check::ALARM_TOO_MANY_PER_MINUTE,
  Ipv6Prefix = login_failure_check::ALARM_IPV6_PREFIX,
  ScopeViolation = 9,
  IdNotAllowed = 10,
};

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

// Delivery of one audit record (URL, JSON body).
using AuditPoster = std::function<vexo_common::Task<vexo_common::Status>(std::string url, nlohmann::json body)>;

// What a connection works with besides its stream. An empty member takes the
// system default.
struct ConnectionDeps {
  WeakServer server;                           // the host's registry (none for a bare connection)
  std::shared_ptr<vexo_common::Clock> clock;   // default: the system clock
  DesktopDisplaysSource desktop_displays;      // default: the X11 monitors
  AuditPoster audit_poster;                    // default: posted over HTTP (http_audit_poster)
  std::function<void()> lock_screen;           // default: "loginctl lock-session", not waited for
  CmLinkDeps cm_link;                          // the connection-manager link's (its own defaults)
  std::shared_ptr<WhiteboardHost> whiteboard;  // default: the process's overlay client
  std::shared_ptr<HostContext> host;           // default: the registry's (a context of its own without one)
};
// The dependencies of the host server's connections: `server` and the system
// defaults.
ConnectionDeps system_deps(WeakServer server);


// Wall-clock milliseconds of the last left-button release and of the last
// other input of any peer (click-time and move-time queries).
std::atomic<std::int64_t>& LAST_CLICK_TIME_MS();
std::atomic<std::int64_t>& LAST_MOUSE_MOVE_TIME_MS();
// Whether a key event is applied as a press and a release in one.
bool key_event_press_flag(const jqb::KeyEvent& ev);


// Directory reads for the connection-manager window: the list of `dir`, and
// the empty directories under it.
void send_read_dir_to_cm(vexo_common::Channel<ipc::Data>& tx_to_cm, const std::string& dir, bool include_hidden);
void send_read_empty_dirs_to_cm(vexo_common::Channel<ipc::Data>& tx_to_cm, const std::string& dir,
                                bool include_hidden);

// ---- the connection -----------------------------------------------------------

// Ends a connection's helper tasks (its timers, the eviction watch).
struct HelperStop;
struct FrameWait;

class Connection {
 public:
  struct PortForwardSocket;

  Connection(vexo_common::stream::Stream stream, vexo_common::SocketAddr addr, std::int32_t id,
             std::optional<jqb::ControlPermissions> control_permissions, std::optional<std::string> conn_audit_ref,
             std::optional<UnauthenticatedGuard> evict_notice, ConnectionDeps deps);
  ~Connection();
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
  ConnHandle handle() const;
  const std::shared_ptr<Inbox>& inbox() const { return inbox_; }
  // What the session has for the connection-manager window, in order.
  vexo_common::Channel<ipc::Data>& to_cm() { return *tx_to_cm_; }

  // ---- state, for the parts of the task and for tests
  std::int32_t id() const { return id_; }
  bool closed() const { return closed_; }
  bool authorized() const { return authorized_; }
  ConnType conn_type() const { return authed_conn_.kind(); }
  bool view_camera() const { return view_camera_; }
  bool follow_remote_window() const { return options_.follow_remote_window; }
  std::size_t display_idx() const { return display_idx_; }
  void set_display_idx(std::size_t display) { display_idx_ = display; }
  const jqb::LoginRequest& login_request() const { return login_request_; }
  // The login the record keeps; a record made without a login (a test's)
  // gets one set up here.
  jqb::LoginRequest& login_request() { return login_request_; }
  SessionKey session_key() const;
  const WeakServer& server() const { return deps_.server; }
  const std::shared_ptr<vexo_common::Clock>& clock() const { return deps_.clock; }
  const Permissions& permissions() const { return permissions_; }
  bool may(Permission p) const { return permissions_.has(p); }
  void set_permission(Permission p, bool on) { permissions_.set(p, on); }
  const PeerOptions& peer_options() const { return options_; }
  PeerOptions& peer_options() { return options_; }
  // The peer asked for a picture: the inactivity count starts again.
  void note_peer_activity();

  // ---- steps of the handlers, also driven directly by tests
  vexo_common::Task<void> send(const jqb::Message& msg);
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
  // True when it stopped for a move to a thread of its own (move_wanted_).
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

  // ---- messages from the peer
  vexo_common::Task<bool> on_message(jqb::Message msg);
  // None when the message belongs to the authorized session's kind;
  // otherwise whether the connection goes on.
  vexo_common::Task<std::optional<bool>> check_session_scope(const jqb::Message& msg);
  void on_test_delay(const jqb::TestDelay& td);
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
  void post_authorized_audit(ConnType conn_type);
  // The peer information of the logon response; the error text for the peer
  // when the session cannot start.
  std::optional<std::string> fill_peer_info(ConnType conn_type, jqb::PeerInfo& pi);
  // True when the options set "show my cursor" (on or off).
  bool apply_login_options();
  vexo_common::Task<void> start_session(ConnType conn_type);
  vexo_common::Task<void> send_login_error(std::string error);
  bool validate_password(bool permanent_at_logon_screen);
  void update_temporary_password_failures(bool success);
  bool is_recent_session(bool second_factor);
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
  void read_permissions();

  // ---- connection manager
  vexo_common::Task<void> on_switch_permission(const std::string& name, bool enabled);
  // Subscribes (or not) this authorized connection to a host service, under
  // the registry's lock; nothing without the registry.
  void subscribe_service(const char* service, bool on);
  // Whether the peer gets the host's clipboard, and its file clipboard,
  // under the permissions, the peer's options and the one-way build options.
  bool clipboard_wanted() const;
  bool file_clipboard_wanted() const;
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
  // Dropped once the link has failed: nothing reads its queue any more.
  void send_to_cm(ipc::Data data);
  void send_fs(ipc::FS request);
  void start_cm_link();

  // ---- session start
  void start_desktop_services();
  void start_terminal();

  // ---- input (connection_input.cpp)
  // The authorized input branches; false when the message is no input event.
  bool on_input_message(const jqb::Message& msg);
  struct InputThread;
  std::shared_ptr<InputThread> input_thread_;  // started by the first input event

  // ---- audit
  void post_conn_audit(nlohmann::json value);
  void post_alarm_audit(AlarmType typ, nlohmann::json info);
  // The file record of one transfer (type 0 host to peer, 1 peer to host).
  void post_file_audit(std::uint8_t type, const std::string& path,
                       std::vector<std::pair<std::string, std::int64_t>> files);

  // ---- the record --------------------------------------------------------
  ConnectionDeps deps_;  // every member filled
  const std::int32_t id_;
  vexo_common::stream::Stream stream_;
  vexo_common::SocketAddr peer_addr_;
  std::string ip_;
  std::optional<jqb::ControlPermissions> control_permissions_;
  std::optional<UnauthenticatedGuard> evict_notice_;
  std::optional<std::string> conn_audit_ref_;

  std::shared_ptr<Inbox> inbox_;
  class Outbox;
  std::shared_ptr<Outbox> outbox_;
  std::shared_ptr<vexo_common::Channel<ipc::Data>> tx_to_cm_;  // towards the connection-manager link
  // Audit records, posted one after another in this order.
  std::shared_ptr<vexo_common::Channel<std::pair<std::string, nlohmann::json>>> tx_post_seq_;
  std::shared_ptr<HelperStop> helpers_stop_;
  std::optional<boost::asio::any_io_executor> executor_;  // the strand, once the task runs
  std::optional<own_threads::Lease> own_loop_;  // a port forward's own thread, once it moved
  // A port forward's login went through: its bytes move faster on a thread
  // of its own, where the main loop goes once it is between frames.
  bool move_wanted_ = false;
  std::shared_ptr<FrameWait> frame_wait_;  // shared with the helper that interrupts it
  bool cm_link_started_ = false;
  // A login was announced to the connection manager and waits for the
  // owner's decision there (its `Authorize` counts only then).
  bool cm_decision_pending_ = false;
  // Why the connection-manager link failed, once it has: nobody can accept
  // or refuse a login in the window then.
  std::optional<std::string> cm_link_error_;
  // The peer has been told that chat and calls cannot reach the owner.
  bool told_chat_without_cm_ = false;
  std::string audit_conn_url_;
  std::string audit_file_url_;

  // The login limit and the receive time-out count from these.
  vexo_common::Instant login_started_{};
  vexo_common::Instant last_recv_{};

  jqb::Hash hash_;
  jqb::LoginRequest login_request_;
  bool login_requested_ = false;
  bool authorized_ = false;
  std::optional<std::string> require_2fa_;  // the configured second-factor secret, while still owed
  PrimaryAuth primary_auth_ = PrimaryAuth::None;
  AuthorizedConnGuard authed_conn_;
  bool view_camera_ = false;
  bool terminal_ = false;
  std::optional<std::pair<std::string, bool>> file_transfer_;  // (directory, show hidden)
  std::unique_ptr<PortForwardSocket> port_forward_socket_;      // the plain tunnel's TCP end
  std::string port_forward_address_;
  bool from_switch_ = false;
  bool closed_ = false;
  std::optional<jqb::OptionMessage> options_in_login_;
  std::shared_ptr<SharedInstant> recent_session_;

  Permissions permissions_;
  PeerOptions options_;
  bool video_ack_required_ = false;

  std::optional<vexo_common::Instant> last_test_delay_;
  std::uint32_t network_delay_ = 0;
  std::optional<std::pair<vexo_common::Instant, std::uint64_t>> auto_disconnect_timer_;
  std::optional<jqb::SupportedEncoding> last_supported_encoding_;
  std::size_t display_idx_ = 0;

  TwoFactor two_factor_ = TwoFactor::None;
  bool tfa_pending_ = false;
  std::set<std::string> reported_out_of_scope_;
  std::optional<Hash32> login_scope_digest_;
  bool desktop_services_started_ = false;
  bool display_list_ok_ = false;
  std::uint32_t peer_color_ = 0;
  bool terminal_user_token_ = false;
  bool terminal_user_checked_ = false;

  // The registrations of the id, released after the record (Connection::start).
  std::optional<LiveConnectionGuard> live_guard_;
  // The API server's disconnect lists, from the start of the main loop.
  std::unique_ptr<server_api::sync::SyncReceiver> web_console_;
  std::optional<ControlPermissionsGuard> control_guard_;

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
  // Repeats of the warnings this peer's messages cause are held back here.
  vexo_common::log::Throttle log_throttle_;
};

}  // namespace server::connection

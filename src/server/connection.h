// One host-side peer session: the connection task that the handshake runs
// for every secured peer stream, from admission and login to teardown.
//
// The task owns its `Connection` record; nothing else holds a reference to
// it. Services and other threads reach the peer only through the two
// outgoing queues (senders in `ConnHandle`), the connection manager through
// `tx_from_cm`, and the rest of the host through the sender registered in
// AUTHORIZED_CONNECTIONS.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "ipc/data.h"
#include "message.pb.h"
#include "rendezvous.pb.h"
#include "server/connection_policy.h"
#include "server/connection_registry.h"
#include "server/handshake.h"
#include "server/login_failure_check.h"
#include "server/registry.h"
#include "server/service.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/socket_addr.h"
#include "vexo_common/stream.h"
#include "vexo_common/version.h"

namespace server::connection {

inline constexpr const char* LOG_TARGET = "libnorvalis::server::connection";

// The version this host announces in its peer information.
inline constexpr const char* PEER_INFO_VERSION = vexo_common::VERSION;

inline constexpr std::chrono::seconds LOGIN_TIME_LIMIT{180};
inline constexpr std::chrono::seconds RECEIVE_TIMEOUT{30};
inline constexpr std::chrono::seconds RECENT_SESSION_TTL{30};
inline constexpr std::chrono::milliseconds AUDIO_MAX_AGE{1000};
inline constexpr std::uint64_t SEND_TIMEOUT_MS = 12000;
inline constexpr std::uint64_t LONG_SEND_TIMEOUT_MS = 120000;
inline constexpr std::int32_t TEMPORARY_PASSWORD_MAX_FAILURES = 10;

// ---- time -------------------------------------------------------------------

// The connection's time source. Every decision (timers, limits, ages) reads
// it; tests pass a manual clock whose advance wakes the watchers.
class Clock {
 public:
  virtual ~Clock();
  virtual Instant now() const = 0;
  virtual std::int64_t unix_ms() const = 0;
  // How long to wait in real time for `d` of this clock's time to pass; a
  // manual clock waits long and wakes its watchers when it is advanced.
  virtual std::chrono::milliseconds real_wait(std::chrono::milliseconds d) const = 0;
  // Calls `wake` whenever the time moves other than by itself; returns a key
  // for unwatch. The system clock never calls it.
  virtual std::uint64_t watch(std::function<void()> wake) = 0;
  virtual void unwatch(std::uint64_t key) = 0;
};
std::shared_ptr<Clock> system_clock();

// Waits until `d` of the clock's time has passed.
vexo_common::Task<void> clock_sleep(std::shared_ptr<Clock> clock, std::chrono::milliseconds d);

// A period timer on a clock: ticks when due, at most once per period and
// never sooner than 0.9 of the period after the previous tick.
struct Interval {
  std::chrono::milliseconds period{1000};
  Instant next{};
  static Interval immediate(Instant now, std::chrono::milliseconds period) { return {period, now}; }
  static Interval delayed(Instant now, std::chrono::milliseconds period) { return {period, now + period}; }
  bool due(Instant now) const { return now >= next; }
  void tick(Instant now) { next = std::max(next + period, now + period * 9 / 10); }
};

// ---- queues -----------------------------------------------------------------

// An unbounded many-producer queue with one consumer (the connection task),
// which a push wakes. Closed once the consumer is done: pushes then fail,
// and what was queued before can still be taken.
template <class T>
class LockedQueue {
 public:
  explicit LockedQueue(std::function<void()> wake = {}) : wake_(std::move(wake)) {}
  bool push(T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      items_.push_back(std::move(v));
    }
    if (wake_) wake_();
    return true;
  }
  std::optional<T> pop() {
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  bool empty() const {
    std::lock_guard lk(mu_);
    return items_.empty();
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  std::function<void()> wake_;
};

struct QueuedMessage {
  Instant queued;
  SharedMessage msg;
};
using MessageQueue = LockedQueue<QueuedMessage>;
using DataQueue = LockedQueue<ipc::Data>;

// The queue a message travels on: video frames and display switches on the
// video queue, everything else (a message without content too) on the normal
// queue. An absent sender drops the message.
bool is_video_queue_message(const jqb::Message& msg);
void enqueue_message_to_peer(const ConnHandle& conn, SharedMessage msg);

// Logs a failure that is not acted upon, with its call site.
void log_ignored(std::string_view error, const char* target = LOG_TARGET,
                 std::source_location loc = std::source_location::current());

// A random version-4 UUID in its canonical lower-case text form.
std::string uuid_v4();

// ---- seams of other subsystems ----------------------------------------------

// The display list of a remote-desktop login: the displays, the index of the
// primary one and the current display's resolutions, or an error text for
// the peer.
struct DesktopDisplays {
  std::vector<jqb::DisplayInfo> displays;
  std::size_t primary = 0;
  std::vector<jqb::Resolution> resolutions;
};
using DesktopDisplaysSource = std::function<vexo_common::Result<DesktopDisplays>()>;
// Replaces the source (the display service installs its own); an empty
// function restores the built-in one, which lists the X11 monitors.
void set_desktop_displays_source(DesktopDisplaysSource source);
// The display list from the installed source.
vexo_common::Result<DesktopDisplays> desktop_displays();

// Delivery of one audit record (URL, JSON body); the default drops it with a
// debug line. The API client installs the real post.
using AuditPoster = std::function<vexo_common::Task<vexo_common::Status>(std::string url, nlohmann::json body)>;
void set_audit_poster(AuditPoster poster);

// Locks the desktop session's screen without waiting for it; tests replace
// it (an empty function restores the default).
void set_lock_screen(std::function<void()> lock);

// "x11", "wayland" or another name of the desktop session's display server
// (NORVALIS_FORCED_DISPLAY_SERVER wins, then XDG_SESSION_TYPE, then "x11"
// when DISPLAY is set, else "tty").
std::string get_display_server();

// The audit endpoint of the user's own API server for a record kind ("conn",
// "file", "alarm"); empty without one or for the public server.
std::string get_audit_server(const std::string& api, const std::string& custom, const std::string& kind);

// ---- the connection -----------------------------------------------------------

struct ConnectionOptions {
  std::shared_ptr<Clock> clock;  // the system clock when empty
};

class Connection {
 public:
  struct Doorbell;
  struct PortForwardSocket;

  Connection(vexo_common::stream::Stream stream, vexo_common::SocketAddr addr, WeakServer server, std::int32_t id,
             std::optional<jqb::ControlPermissions> control_permissions, std::optional<std::string> conn_audit_ref,
             std::optional<UnauthenticatedGuard> evict_notice, ConnectionOptions options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The connection task: admission, challenge, the main loop and the loop
  // exit. Returns when the session has ended or was refused.
  static vexo_common::Task<void> start(vexo_common::stream::Stream stream, vexo_common::SocketAddr addr,
                                       WeakServer server, std::int32_t id,
                                       std::optional<jqb::ControlPermissions> control_permissions,
                                       std::optional<std::string> conn_audit_ref,
                                       std::optional<UnauthenticatedGuard> evict_notice,
                                       ConnectionOptions options = {});

  // ---- outgoing path
  vexo_common::Task<void> send(const jqb::Message& msg);
  vexo_common::Task<void> send_permission(jqb::PermissionInfo::Permission permission, bool enabled);
  ConnHandle handle() const;

  // ---- dispatch and login
  vexo_common::Task<bool> on_message(jqb::Message msg);
  vexo_common::Task<bool> handle_login_request(jqb::LoginRequest req);
  vexo_common::Task<bool> send_logon_response();
  vexo_common::Task<void> send_login_error(std::string error);
  bool validate_password(bool permanent_at_logon_screen);
  void update_temporary_password_failures(bool success);
  bool is_recent_session(bool second_factor);
  SessionKey session_key() const;
  vexo_common::Task<login_failure_check::FailureCheck> check_login_failure(std::size_t index);
  void update_failure(const login_failure_check::Allowed& allowed, bool success, std::size_t index);
  vexo_common::Task<bool> check_id_whitelist();
  // Go on (none), or stop with the given result.
  vexo_common::Task<std::optional<bool>> check_terminal_user();
  void store_login_request(const jqb::LoginRequest& req);
  void reset_session_kind();
  std::uint8_t decide_conn_type() const;

  // ---- connection manager
  void try_start_cm(const std::string& peer_id, const std::string& name, bool authorized);
  void send_to_cm(ipc::Data data);
  void start_cm_link();
  // Handles one item from the connection manager; false leaves the loop.
  vexo_common::Task<bool> on_cm_data(ipc::Data data);

  // ---- session start
  void start_desktop_services();
  void start_terminal();

  // ---- audit
  void post_conn_audit(nlohmann::json value);
  void post_alarm_audit(std::uint8_t typ, nlohmann::json info);

  // ---- teardown
  vexo_common::Task<void> on_close(std::string reason, bool lock_allowed);
  vexo_common::Task<void> send_close_reason_no_retry(std::string reason);

  // ---- the record --------------------------------------------------------
  const std::shared_ptr<Clock> clock;
  const std::int32_t id;
  vexo_common::stream::Stream stream;
  vexo_common::SocketAddr peer_addr;
  WeakServer server;
  std::string ip;
  std::optional<jqb::ControlPermissions> control_permissions;
  std::optional<UnauthenticatedGuard> evict_notice;
  std::optional<std::string> conn_audit_ref;

  std::shared_ptr<Doorbell> doorbell;
  std::shared_ptr<MessageQueue> tx;        // normal queue
  std::shared_ptr<MessageQueue> tx_video;  // video queue
  std::shared_ptr<DataQueue> tx_to_cm;     // towards the connection-manager link
  std::shared_ptr<DataQueue> tx_from_cm;   // from the connection-manager link
  std::shared_ptr<DataQueue> tx_from_authed;
  std::shared_ptr<Doorbell> post_bell;
  std::shared_ptr<LockedQueue<std::pair<std::string, nlohmann::json>>> tx_post_seq;  // audit posts in order
  bool cm_link_started = false;
  std::string audit_conn_url;
  std::string audit_file_url;

  jqb::Hash hash;
  jqb::LoginRequest login_request;
  bool authorized = false;
  std::optional<std::string> require_2fa;  // the configured second-factor secret, while still owed
  std::uint64_t primary_auth = 0;          // 1 manager, 2 temporary, 3 permanent, 4 switch sides
  AuthorizedConnGuard authed_conn;
  bool view_camera = false;
  bool terminal = false;
  std::optional<std::pair<std::string, bool>> file_transfer;  // (directory, show hidden)
  std::unique_ptr<PortForwardSocket> port_forward_socket;      // the plain tunnel's TCP end
  std::string port_forward_address;
  bool from_switch = false;
  bool closed = false;
  std::optional<jqb::OptionMessage> options_in_login;
  std::shared_ptr<SharedInstant> recent_session;

  bool keyboard = false, clipboard = false, audio = false, file = false, restart = false, recording = false,
       block_input = false, privacy_mode = false;
  bool lock_after_session_end = false, show_remote_cursor = false, disable_keyboard = false, show_my_cursor = false,
       disable_clipboard = false, disable_audio = false, enable_file_transfer = false, follow_remote_cursor = false,
       follow_remote_window = false, video_ack_required = false;

  Interval file_timer;
  std::optional<Instant> last_test_delay;
  std::uint32_t network_delay = 0;
  std::optional<std::pair<Instant, std::uint64_t>> auto_disconnect_timer;
  std::optional<jqb::SupportedEncoding> last_supported_encoding;
  std::uint64_t display_idx = 0;

  std::uint64_t two_factor = 0;
  bool tfa_pending = false;
  std::set<std::string> reported_out_of_scope;
  std::optional<Hash32> login_scope_digest;
  bool desktop_services_started = false;
  bool display_list_ok = false;
  std::uint32_t peer_color = 0;
  bool chat_unanswered = false;
  bool file_transferred = false;
  std::string terminal_service_id;
  bool terminal_persistent = false;
  bool terminal_user_token = false;
  bool terminal_user_checked = false;

  // The registrations of the id, released after the record (Connection::start).
  std::optional<LiveConnectionGuard> live_guard;
  std::optional<ControlPermissionsGuard> control_guard;

 private:
  struct Loop;
  vexo_common::Task<void> run();
  vexo_common::Task<bool> admit(Loop& loop);
  vexo_common::Task<void> main_loop(Loop& loop);
  vexo_common::Task<bool> handle_stream_frame(Loop& loop, std::optional<vexo_common::stream::Bytes> frame);
  vexo_common::Task<bool> handle_branch(Loop& loop, int branch);
  vexo_common::Task<bool> on_second_tick();
  vexo_common::Task<bool> on_test_delay_tick(Loop& loop);
  vexo_common::Task<void> loop_exit();
  vexo_common::Task<std::string> port_forward_relay();
  vexo_common::Task<bool> open_port_forward();
  void read_permissions();
};

}  // namespace server::connection

// The connection task: start-up and admission, the main loop with its close
// reasons and timers, the dispatcher, the loop exit with the port-forward
// relay, and the teardown.
#include "server/connection.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <random>
#include <thread>

#include "base/protos/messages.h"
#include "base/stream_messages.h"
#include "scrap/common/capture.h"
#include "scrap/common/codec.h"
#include "server/connection_host.h"
#include "server/connection_tunnel.h"
#include "server/display_service.h"
#include "server/privacy_mode.h"
#include "server/video_qos.h"
#include "server/video_service.h"
#include "server/video_service_connection.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"

namespace server::connection {

namespace asio = boost::asio;
namespace cfg = vexo_common::config;
using namespace std::chrono_literals;
using vexo_common::Err;
using vexo_common::Result;
using vexo_common::Status;
using vexo_common::Task;
using vexo_common::stream::Bytes;
using vexo_common::stream::Stream;

// ---- doorbell ---------------------------------------------------------------

// The wake-up of a task that waits for several queues. The task registers a
// waiter before it looks at the queues and waits on it after, so a push in
// between is not lost; the waiter (and the channel behind it) lives only as
// long as that wait.
struct Connection::Doorbell {
  vexo_common::Notify notify;
  std::mutex mu;
  std::optional<asio::any_io_executor> executor;
  void init(const asio::any_io_executor& ex) {
    std::lock_guard lk(mu);
    if (!executor) executor = ex;
  }
  void ring() { notify.notify_waiters(); }
};

namespace {
// Stops a clock's wake-ups for a watcher when the scope ends, however it ends.
struct Unwatch {
  Clock& clock;
  std::uint64_t key;
  ~Unwatch() { clock.unwatch(key); }
};
}  // namespace

// ---- clocks -----------------------------------------------------------------

Clock::~Clock() = default;

namespace {

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  std::int64_t unix_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::chrono::milliseconds real_wait(std::chrono::milliseconds d) const override { return d; }
  std::uint64_t watch(std::function<void()>) override { return 0; }
  void unwatch(std::uint64_t) override {}
};

std::chrono::milliseconds ms_until(const Clock& c, Instant t) {
  const auto now = c.now();
  if (t <= now) return 0ms;
  return std::chrono::ceil<std::chrono::milliseconds>(t - now);
}

// ---- seams --------------------------------------------------------------------

struct Seams {
  std::mutex lock;
  DesktopDisplaysSource displays;
  AuditPoster poster;
  std::function<void()> lock_screen;
};
Seams& seams() {
  static Seams s;
  return s;
}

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

Result<DesktopDisplays> builtin_displays() {
  if (get_display_server() == "x11") return x11_displays();
  return Err("Wayland screen capture is not available in this build");
}

void default_lock_screen() {
  std::thread([] { (void)cfg::run_shell_cmd("loginctl lock-session"); }).detach();
}

Task<Status> default_poster(std::string url, nlohmann::json body) {
  (void)body;
  NV_DEBUG(LOG_TARGET, "audit record for {} not posted: no API client in this build", url);
  co_return vexo_common::Ok();
}

// The public server's domain and the API server it answers on.
constexpr std::string_view kPublicDomain = "norvalis.org";
constexpr std::string_view kDefaultApiServer = "https://api.norvalis.org";

std::string url_host(std::string_view text) {
  auto r = boost::urls::parse_uri(text);
  if (!r || r->host().empty()) {
    const std::string with = "http://" + std::string(text);
    r = boost::urls::parse_uri(with);
    if (!r || r->host().empty()) return {};
    return std::string(r->host());
  }
  return std::string(r->host());
}

bool is_public_server_url(std::string_view url) {
  std::string host = url_host(url);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  return host == kPublicDomain ||
         (host.size() > kPublicDomain.size() && host.ends_with(kPublicDomain) &&
          host[host.size() - kPublicDomain.size() - 1] == '.');
}

std::string get_api_server(const std::string& api, const std::string& custom) {
  if (cfg::is_disable_register_device()) return {};
  std::string res;
  if (!api.empty()) {
    res = api;
  } else {
    const std::string s = cfg::or_builtin_rendezvous_server(custom);
    if (s.empty() || is_public_server_url(s)) {
      res = kDefaultApiServer;
    } else if (s.find(':') != std::string::npos && s.find('.') == std::string::npos && !s.starts_with("[")) {
      res = "https://[" + s + "]";
    } else {
      auto r = boost::urls::parse_uri("http://" + s);
      res = r && !r->host().empty() ? "https://" + std::string(r->host()) : std::string(kDefaultApiServer);
    }
  }
  if (res.empty()) return res;
  if (res.back() == '/') res.pop_back();
  if (res.starts_with("http://")) res = "https://" + res.substr(7);
  if (res.starts_with("https") && res.ends_with(":21114") && cfg::get_buildin_option("allow-https-21114") != "Y") {
    for (auto p = res.find(":21114"); p != std::string::npos; p = res.find(":21114")) res.erase(p, 6);
  }
  return res;
}

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
  return c;
}

Task<void> clock_sleep(std::shared_ptr<Clock> clock, std::chrono::milliseconds d) {
  using namespace vexo_common::async_util::operators;
  const Instant target = clock->now() + d;
  auto ex = co_await asio::this_coro::executor;
  auto moved = std::make_shared<vexo_common::Notify>();
  Unwatch unwatch{*clock, clock->watch([moved] { moved->notify_waiters(); })};
  while (true) {
    auto waiter = moved->register_waiter(ex);
    if (clock->now() >= target) break;
    asio::steady_timer t(ex, clock->real_wait(ms_until(*clock, target)));
    co_await (t.async_wait(asio::use_awaitable) || waiter.wait());
  }
}

void set_desktop_displays_source(DesktopDisplaysSource source) {
  std::lock_guard lk(seams().lock);
  seams().displays = std::move(source);
}

Result<DesktopDisplays> desktop_displays() {
  DesktopDisplaysSource source;
  {
    std::lock_guard lk(seams().lock);
    source = seams().displays;
  }
  return source ? source() : builtin_displays();
}

void set_audit_poster(AuditPoster poster) {
  std::lock_guard lk(seams().lock);
  seams().poster = std::move(poster);
}

void set_lock_screen(std::function<void()> lock) {
  std::lock_guard lk(seams().lock);
  seams().lock_screen = std::move(lock);
}

std::string get_display_server() {
  if (const char* v = std::getenv("NORVALIS_FORCED_DISPLAY_SERVER"); v && *v) return v;
  if (const char* v = std::getenv("XDG_SESSION_TYPE"); v && *v) return v;
  if (const char* v = std::getenv("DISPLAY"); v && *v) return "x11";
  return "tty";
}

std::string get_audit_server(const std::string& api, const std::string& custom, const std::string& kind) {
  const std::string a = get_api_server(api, custom);
  if (a.empty() || is_public_server_url(a)) return {};
  return a + "/api/audit/" + kind;
}

// ---- helpers -------------------------------------------------------------------

std::string uuid_v4() {
  std::uint8_t b[16];
  randombytes_buf(b, sizeof b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s += fmt::format("{:02x}", b[i]);
  }
  return s;
}

// ---- outgoing path -------------------------------------------------------------

void log_ignored(std::string_view error, const char* target, std::source_location loc) {
  NV_DEBUG(target, "{:?}, {}:{}:{}:{}", std::string(error), target, loc.file_name(), loc.line(), loc.column());
}

bool is_video_queue_message(const jqb::Message& msg) {
  return msg.has_video_frame() || (msg.has_misc() && msg.misc().has_switch_display());
}

void enqueue_message_to_peer(const ConnHandle& conn, SharedMessage msg) {
  if (!msg) return;
  const MessageSender& sender = is_video_queue_message(*msg) ? conn.tx_video : conn.tx;
  if (sender) sender(std::move(msg));
}

namespace {
MessageSender make_sender(std::shared_ptr<MessageQueue> q, std::shared_ptr<Clock> clock) {
  return [q = std::move(q), clock = std::move(clock)](SharedMessage msg) {
    if (!q->push(QueuedMessage{clock->now(), std::move(msg)})) log_ignored("send failed because receiver is gone");
  };
}
}  // namespace

ConnHandle Connection::handle() const { return ConnHandle{id, make_sender(tx, clock), make_sender(tx_video, clock)}; }

Task<void> Connection::send(const jqb::Message& msg) {
  auto st = co_await vexo_common::stream::send(stream, msg);
  if (!st) log_ignored(st.error());
}

Task<void> Connection::send_permission(jqb::PermissionInfo::Permission permission, bool enabled) {
  jqb::Message msg;
  auto* p = msg.mutable_misc()->mutable_permission_info();
  p->set_permission(permission);
  p->set_enabled(enabled);
  co_await send(msg);
}

// ---- the record ------------------------------------------------------------------

Connection::Connection(Stream s, vexo_common::SocketAddr addr, WeakServer srv, std::int32_t conn_id,
                       std::optional<jqb::ControlPermissions> cp, std::optional<std::string> audit_ref,
                       std::optional<UnauthenticatedGuard> evict, ConnectionOptions options)
    : clock(options.clock ? options.clock : system_clock()),
      id(conn_id),
      stream(std::move(s)),
      peer_addr(addr),
      server(std::move(srv)),
      control_permissions(std::move(cp)),
      evict_notice(std::move(evict)),
      conn_audit_ref(std::move(audit_ref)),
      doorbell(std::make_shared<Doorbell>()),
      post_bell(std::make_shared<Doorbell>()) {
  auto wake = [bell = doorbell] { bell->ring(); };
  tx = std::make_shared<MessageQueue>(wake);
  tx_video = std::make_shared<MessageQueue>(wake);
  tx_to_cm = std::make_shared<DataQueue>();
  tx_from_cm = std::make_shared<DataQueue>(wake);
  tx_from_authed = std::make_shared<DataQueue>(wake);
  tx_post_seq =
      std::make_shared<LockedQueue<std::pair<std::string, nlohmann::json>>>([bell = post_bell] { bell->ring(); });
  file_timer = Interval::immediate(clock->now(), 30s);
  hash.set_salt(cfg::Config::get_login_salt());
  hash.set_challenge(cfg::random_string(6, CHALLENGE_ALPHABET));
  read_permissions();
  if (auto secret = cfg::Config::get_option("2fa"); !secret.empty()) require_2fa = std::move(secret);
}

Connection::~Connection() {
  // The queues close with the record: services that still hold a handle
  // only get a debug line for what they push.
  for (auto* q : {tx.get(), tx_video.get()}) q->close();
  for (auto* q : {tx_to_cm.get(), tx_from_cm.get(), tx_from_authed.get()}) q->close();
  tx_post_seq->close();
}

void Connection::read_permissions() {
  keyboard = permission_enabled("enable-keyboard", control_permissions);
  clipboard = permission_enabled("enable-clipboard", control_permissions);
  audio = permission_enabled("enable-audio", control_permissions);
  file = permission_enabled("enable-file-transfer", control_permissions);
  restart = permission_enabled("enable-remote-restart", control_permissions);
  recording = permission_enabled("enable-record-session", control_permissions);
  block_input = permission_enabled("enable-block-input", control_permissions);
  privacy_mode = permission_enabled("enable-privacy-mode", control_permissions);
}

// ---- audit -------------------------------------------------------------------------

namespace {

AuditPoster current_poster() {
  std::lock_guard lk(seams().lock);
  return seams().poster;
}

Task<void> post_one(AuditPoster poster, std::string url, nlohmann::json body) {
  auto st = poster ? co_await poster(std::move(url), std::move(body))
                   : co_await default_poster(std::move(url), std::move(body));
  if (!st) log_ignored(st.error());
}

// Posts the connection's audit records one after another, in queue order.
Task<void> post_seq_loop(std::shared_ptr<LockedQueue<std::pair<std::string, nlohmann::json>>> queue,
                         std::shared_ptr<Connection::Doorbell> bell) {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    auto waiter = bell->notify.register_waiter(ex);
    if (auto item = queue->pop()) {
      co_await post_one(current_poster(), std::move(item->first), std::move(item->second));
      continue;
    }
    if (queue->closed()) break;
    co_await waiter.wait();
  }
  NV_DEBUG(LOG_TARGET, "post_seq_loop exited");
}

}  // namespace

void Connection::post_conn_audit(nlohmann::json value) {
  if (audit_conn_url.empty()) return;
  value["id"] = cfg::Config::get_id();
  value["uuid"] = vexo_common::password_security::base64_encode(vexo_common::password_security::get_machine_uid());
  value["conn_id"] = id;
  tx_post_seq->push({audit_conn_url, std::move(value)});
}

void Connection::post_alarm_audit(std::uint8_t typ, nlohmann::json info) {
  const std::string url = get_audit_server(cfg::Config::get_option("api-server"),
                                           cfg::Config::get_option("custom-rendezvous-server"), "alarm");
  if (url.empty()) return;
  nlohmann::json record;
  record["id"] = cfg::Config::get_id();
  record["uuid"] = vexo_common::password_security::base64_encode(vexo_common::password_security::get_machine_uid());
  record["typ"] = typ;
  record["info"] = info.dump();
  record["conn_id"] = id;
  record["nonce"] = uuid_v4();
  if ((typ == 0 || typ == 10) && conn_audit_ref && !conn_audit_ref->empty()) record["conn_audit_ref"] = *conn_audit_ref;
  // Alarms go out on their own; the refusal never waits for them.
  std::optional<asio::any_io_executor> ex;
  {
    std::lock_guard lk(post_bell->mu);
    ex = post_bell->executor;
  }
  if (ex) asio::co_spawn(*ex, post_one(current_poster(), url, std::move(record)), asio::detached);
}

// ---- start-up ----------------------------------------------------------------------

struct Connection::Loop {
  Instant start_instant;
  Instant last_recv;
  Interval second_timer;
  Interval test_delay_timer;
  std::minstd_rand rng{std::random_device{}()};
};

Task<void> Connection::start(Stream stream, vexo_common::SocketAddr addr, WeakServer server, std::int32_t id,
                             std::optional<jqb::ControlPermissions> control_permissions,
                             std::optional<std::string> conn_audit_ref,
                             std::optional<UnauthenticatedGuard> evict_notice, ConnectionOptions options) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto conn = std::make_unique<Connection>(std::move(stream), addr, std::move(server), id,
                                           std::move(control_permissions), std::move(conn_audit_ref),
                                           std::move(evict_notice), std::move(options));
  co_await asio::co_spawn(strand, conn->run(), asio::use_awaitable);
  // The registrations of the id go last, after the record with everything it owns.
  auto live = std::move(conn->live_guard);
  auto control = std::move(conn->control_guard);
  conn.reset();
  control.reset();
  live.reset();
}

Task<void> Connection::run() {
  auto ex = co_await asio::this_coro::executor;
  doorbell->init(ex);
  post_bell->init(ex);
  std::optional<Unwatch> unwatch;
  unwatch.emplace(*clock, clock->watch([bell = doorbell] { bell->ring(); }));
  asio::co_spawn(ex, post_seq_loop(tx_post_seq, post_bell), asio::detached);
  Loop loop;
  if (co_await admit(loop)) {
    loop.test_delay_timer = Interval::immediate(loop.start_instant, 1s);
    loop.second_timer = Interval::immediate(loop.start_instant, 1s);
    co_await main_loop(loop);
    co_await loop_exit();
  }
  unwatch.reset();
  // The audit poster sends what is queued and then ends.
  tx_post_seq->close();
  post_bell->ring();
}

Task<bool> Connection::admit(Loop& loop) {
  live_guard.emplace(register_live_connection(id));
  control_guard.emplace(register_control_permissions(id, control_permissions));
  peer_addr = normalize_peer_addr(peer_addr);
  NV_DEBUG(LOG_TARGET, "#{} Connection opened from {}.", id, peer_addr.to_string());
  std::optional<std::string> refusal;
  bool ip_refused = false;
  if (!ip_allowed(cfg::Config::get_option("whitelist"), peer_addr.ip_string())) {
    refusal = "Your ip is blocked by the peer";
    ip_refused = true;
  } else if (host::is_server_process() && cfg::Config::get_option("allow-only-conn-window-open") == "Y" &&
             !host::main_window_running(host::current_username() != "root")) {
    refusal = "The main window is not open";
  }
  ip = peer_addr.ip_string();
  if (refusal) {
    co_await send_login_error(*refusal);
    if (ip_refused) post_alarm_audit(0, nlohmann::json{{"ip", ip}});
    closed = true;
    co_await clock_sleep(clock, 1000ms);
    co_return false;
  }
  // The login limit and the receive time-out count from the moment the
  // peer is handed the challenge. Taken before the send: once the challenge
  // is out the peer may act, and time that passes while the challenge and
  // the permission notices are written is already the peer's time.
  loop.start_instant = loop.last_recv = clock->now();
  {
    jqb::Message msg;
    *msg.mutable_hash() = hash;
    co_await send(msg);
  }
  const std::string api = cfg::Config::get_option("api-server");
  const std::string custom = cfg::Config::get_option("custom-rendezvous-server");
  audit_conn_url = get_audit_server(api, custom, "conn");
  audit_file_url = get_audit_server(api, custom, "file");
  {
    nlohmann::json v{{"ip", ip}, {"action", "new"}};
    if (conn_audit_ref) v["conn_audit_ref"] = *conn_audit_ref;
    post_conn_audit(std::move(v));
  }
  const std::pair<bool, jqb::PermissionInfo::Permission> notices[] = {
      {keyboard, jqb::PermissionInfo::Keyboard},       {clipboard, jqb::PermissionInfo::Clipboard},
      {audio, jqb::PermissionInfo::Audio},             {file, jqb::PermissionInfo::File},
      {restart, jqb::PermissionInfo::Restart},         {recording, jqb::PermissionInfo::Recording},
      {block_input, jqb::PermissionInfo::BlockInput}, {privacy_mode, jqb::PermissionInfo::PrivacyMode}};
  for (auto [on, permission] : notices)
    if (!on) co_await send_permission(permission, false);
  stream.set_send_timeout(SEND_TIMEOUT_MS);
  // The input thread, the web-console broadcast and the file-clipboard
  // channel join here with the input, account and clipboard services.
  co_return true;
}

// ---- main loop -------------------------------------------------------------------

namespace {
constexpr int kBranches = 12;
constexpr int kStreamBranch = 3;

// The next frame, wrapped so that it can be one result of a parallel group.
Task<std::optional<Result<std::optional<Bytes>>>> next_frame(Stream& stream) { co_return co_await stream.next(); }
}  // namespace

Task<void> Connection::main_loop(Loop& loop) {
  using namespace vexo_common::async_util::operators;
  auto ex = co_await asio::this_coro::executor;
  const auto bell = doorbell;  // outlives every waiter registered on it
  while (true) {
    // Registered before the queues are looked at: a push from here on wakes
    // the wait below.
    auto woken = bell->notify.register_waiter(ex);
    const Instant now = clock->now();
    auto ready = [&](int branch) {
      switch (branch) {
        case 0: return evict_notice && evict_notice->evicted();
        case 1: return !authorized && now >= loop.start_instant + LOGIN_TIME_LIMIT;
        case 2: return !tx_from_cm->empty();
        case 4: return file_timer.due(now);
        case 6: return !tx_video->empty();
        case 7: return !tx->empty();
        case 8: return !tx_from_authed->empty();
        case 9: return loop.second_timer.due(now);
        case 10: return loop.test_delay_timer.due(now);
        default: return false;  // 5 web console and 11 file clipboard join with their services
      }
    };
    bool others_ready = false;
    for (int b = 0; b < kBranches; ++b)
      if (b != kStreamBranch && ready(b)) others_ready = true;

    const int start = static_cast<int>(loop.rng() % kBranches);
    bool leave = false;
    bool handled = false;
    for (int k = 0; k < kBranches && !handled; ++k) {
      const int b = (start + k) % kBranches;
      if (b == kStreamBranch) {
        std::optional<Result<std::optional<Bytes>>> frame;
        if (others_ready) {
          // Give the stream its turn without waiting for it.
          auto which = co_await (stream.next() || asio::post(ex, asio::use_awaitable));
          if (which.index() != 0) continue;
          frame.emplace(std::move(std::get<0>(which)));
        } else {
          // Nothing else is ready: wait for the stream, a wake-up or the next
          // timer, in one flat group. The stream goes first, and only the
          // branch that completed first is taken: the others are cancelled
          // before they hand anything out, so a frame is never read and then
          // dropped.
          Instant next = std::min({file_timer.next, loop.second_timer.next, loop.test_delay_timer.next});
          if (!authorized) next = std::min(next, loop.start_instant + LOGIN_TIME_LIMIT);
          asio::steady_timer timer(ex, clock->real_wait(ms_until(*clock, next)));
          // The eviction notice wakes the wait through its own waiter; a
          // connection without one waits on a waiter nobody rings.
          const auto signal = evict_notice ? evict_notice->signal() : nullptr;
          vexo_common::Notify never;
          auto evicted = signal ? signal->notify.register_waiter(ex) : never.register_waiter(ex);
          if (!signal || !signal->evicted.load()) {
            auto [order, stream_ex, got, woken_ex, timer_ec, evicted_ex] =
                co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(ex, next_frame(stream), asio::deferred),
                    asio::co_spawn(ex, woken.wait(), asio::deferred), timer.async_wait(asio::deferred),
                    asio::co_spawn(ex, evicted.wait(), asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            (void)woken_ex;
            (void)timer_ec;
            (void)evicted_ex;
            if (order[0] == 0) {
              if (stream_ex || !got) {
                frame.emplace(Err("stream read failed"));
              } else {
                frame.emplace(std::move(*got));
              }
            }
          }
        }
        handled = true;
        if (frame) {
          if (!*frame) {
            co_await on_close(frame->error(), true);
            leave = true;
          } else {
            leave = !co_await handle_stream_frame(loop, std::move(**frame));
          }
        }
        continue;
      }
      if (!ready(b)) continue;
      handled = true;
      leave = !co_await handle_branch(loop, b);
    }
    if (leave) co_return;
  }
}

Task<bool> Connection::handle_stream_frame(Loop& loop, std::optional<Bytes> frame) {
  if (!frame) {
    co_await on_close("Reset by the peer", true);
    co_return false;
  }
  // Traffic counts before decoding: an undecodable frame still shows the
  // peer is alive.
  loop.last_recv = clock->now();
  if (recent_session) {
    std::lock_guard lk(recent_session->lock);
    recent_session->value = loop.last_recv;
  }
  auto msg =
      base::protos::decode_message(std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size()));
  if (!msg) co_return true;
  if (!co_await on_message(std::move(*msg))) co_return false;
  if (port_forward_socket && authorized) {
    NV_INFO(LOG_TARGET, "Port forward, last_test_delay is none: {}", !last_test_delay.has_value());
    if (!last_test_delay) co_return false;
  }
  co_return true;
}

Task<bool> Connection::handle_branch(Loop& loop, int branch) {
  const Instant now = clock->now();
  switch (branch) {
    case 0:
    case 1:
      co_await on_close("Timeout", true);
      co_return false;
    case 2: {
      auto item = tx_from_cm->pop();
      if (!item) co_return true;
      co_return co_await on_cm_data(std::move(*item));
    }
    case 4:
      // No read job runs in this build: re-arm the pump 30 s ahead.
      file_timer = Interval::delayed(now, 30s);
      co_return true;
    case 6: {
      auto item = tx_video->pop();
      if (!item) co_return true;
      if (!video_ack_required && item->msg->has_video_frame()) {
        // The frame is on its way to the peer: its display's run may go on.
        video_service::notify_video_frame_fetched_by_display(
            view_camera ? video_service::VideoSource::Camera : video_service::VideoSource::Monitor,
            static_cast<std::size_t>(std::max(0, item->msg->video_frame().display())), id, item->queued);
      }
      auto st = co_await vexo_common::stream::send(stream, *item->msg);
      if (!st) {
        co_await on_close(st.error(), false);
        co_return false;
      }
      co_return true;
    }
    case 7: {
      auto item = tx->pop();
      if (!item) co_return true;
      const jqb::Message& msg = *item->msg;
      if (msg.has_audio_frame() && now - item->queued > AUDIO_MAX_AGE) co_return true;
      if (msg.has_misc() && msg.misc().has_stop_service()) {
        co_await send_close_reason_no_retry("");
        co_await on_close("stop service", false);
        co_return false;
      }
      auto st = co_await vexo_common::stream::send(stream, msg);
      if (!st) {
        co_await on_close(st.error(), false);
        co_return false;
      }
      co_return true;
    }
    case 8: {
      auto item = tx_from_authed->pop();
      if (!item || !std::holds_alternative<ipc::data::Close>(*item)) co_return true;
      jqb::Message notice;
      auto* back = notice.mutable_misc()->mutable_back_notification();
      back->set_privacy_mode_state(jqb::BackNotification::PrvOnByOther);
      back->set_impl_key("");
      co_await send(notice);
      co_await on_close("privacy mode", false);
      co_return false;
    }
    case 9:
      loop.second_timer.tick(now);
      co_return co_await on_second_tick();
    case 10:
      loop.test_delay_timer.tick(now);
      co_return co_await on_test_delay_tick(loop);
    default:
      co_return true;
  }
}

// ---- timers ------------------------------------------------------------------------

Task<bool> Connection::on_second_tick() {
  const bool wanted = cfg::Config::get_option("keep-awake-during-incoming-sessions") != "N";
  std::optional<bool> state;
  {
    auto& w = WAKE_LOCK_SENDER();
    std::lock_guard lk(w.lock);
    state = w.keep_awake;
  }
  if (!state || *state != wanted) update_wake_lock_count();

  if (auto_disconnect_timer) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(clock->now() - auto_disconnect_timer->first).count();
    if (elapsed > 0 && static_cast<std::uint64_t>(elapsed) > auto_disconnect_timer->second * 60) {
      co_await send_close_reason_no_retry("Connection failed due to inactivity");
      co_await on_close("auto disconnect", true);
      co_return false;
    }
  }

  if (last_supported_encoding) {
    const auto now_enc = scrap::codec::Encoder::supported_encoding();
    const auto& last = *last_supported_encoding;
    if (now_enc.h264() != last.h264() || now_enc.h265() != last.h265() || now_enc.vp8() != last.vp8() ||
        now_enc.av1() != last.av1()) {
      NV_INFO(LOG_TARGET, "update supported encoding: {}", now_enc.ShortDebugString());
      last_supported_encoding = now_enc;
      auto msg = std::make_shared<jqb::Message>();
      *msg->mutable_misc()->mutable_supported_encoding() = now_enc;
      enqueue_message_to_peer(handle(), std::move(msg));
    }
  }
  co_return true;
}

Task<bool> Connection::on_test_delay_tick(Loop& loop) {
  const Instant now = clock->now();
  if (now - loop.last_recv >= RECEIVE_TIMEOUT) {
    co_await on_close("Timeout", true);
    co_return false;
  }
  if (!last_test_delay && !(port_forward_socket && authorized)) {
    last_test_delay = now;
    jqb::Message msg;
    auto* td = msg.mutable_test_delay();
    td->set_time(0);
    td->set_from_client(false);
    td->set_last_delay(network_delay);
    {
      auto& qos = video_qos::VIDEO_QOS();
      std::lock_guard lk(qos.lock);
      td->set_target_bitrate(qos.value.bitrate());
    }
    co_await send(msg);
  }
  if ((authed_conn.kind() == CONN_REMOTE || view_camera) && last_test_delay) {
    const auto overdue = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_test_delay).count();
    auto& qos = video_qos::VIDEO_QOS();
    std::lock_guard lk(qos.lock);
    qos.value.user_delay_response_elapsed(id, static_cast<std::uint64_t>(std::max<std::int64_t>(0, overdue)));
  }
  co_return true;
}

// ---- dispatcher ----------------------------------------------------------------------

Task<bool> Connection::on_message(jqb::Message msg) {
  if (msg.has_misc() && msg.misc().has_close_reason()) {
    NV_INFO(LOG_TARGET, "receive close reason: {}", msg.misc().close_reason());
    co_await on_close("Peer close", true);
    remove_recent_session(id, session_key());
    co_return false;
  }
  if (authorized) {
    if (msg.has_login_request()) co_return true;
    if (auto name = out_of_scope_message(authed_conn.kind(), msg)) {
      const std::string session(session_kind_name(authed_conn.kind()));
      if (reported_out_of_scope.contains(*name)) {
        NV_DEBUG(LOG_TARGET, "Received repeated out-of-scope message in {} session: {}", session, *name);
      } else {
        reported_out_of_scope.insert(*name);
        NV_WARN(LOG_TARGET, "Received out-of-scope message in {} session: {}", session, *name);
        if (cfg::Config::get_bool_option("allow-scope-violation-alarm")) {
          post_alarm_audit(9, nlohmann::json{{"id", login_request.my_id()},
                                             {"name", login_request.my_name()},
                                             {"ip", ip},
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
  }
  switch (msg.union_case()) {
    case jqb::Message::kLoginRequest:
      co_return co_await handle_login_request(std::move(*msg.mutable_login_request()));
    case jqb::Message::kTestDelay: {
      const auto& td = msg.test_delay();
      if (td.from_client()) {
        auto echo = std::make_shared<jqb::Message>();
        *echo->mutable_test_delay() = td;
        enqueue_message_to_peer(handle(), std::move(echo));
      } else if (last_test_delay) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - *last_test_delay);
        last_test_delay.reset();
        network_delay = static_cast<std::uint32_t>(std::max<std::int64_t>(0, elapsed.count()));
        auto& qos = video_qos::VIDEO_QOS();
        std::lock_guard lk(qos.lock);
        qos.value.user_network_delay(id, network_delay);
      }
      co_return true;
    }
    case jqb::Message::kSwitchSidesResponse:
    case jqb::Message::kAuth2Fa:
      // Switch sides and the second factor are separate login paths; until
      // they exist a second factor cannot be answered and the login waits.
      co_return true;
    default:
      break;
  }
  if (!authorized) co_return true;
  if (port_forward_socket) co_return true;
  if (msg.has_misc()) {
    if (auto done = co_await on_video_misc(*this, msg.misc())) co_return *done;
  }
  // The input, clipboard, file, misc, audio, terminal and tunnel branches
  // join here with their services.
  co_return true;
}

// ---- connection manager items ---------------------------------------------------

Task<bool> Connection::on_cm_data(ipc::Data data) {
  if (auto* chat = std::get_if<ipc::data::ChatMessage>(&data)) {
    chat_unanswered = false;
    jqb::Message msg;
    msg.mutable_misc()->mutable_chat_message()->set_text(chat->text);
    co_await send(msg);
    co_return true;
  }
  if (std::holds_alternative<ipc::data::Authorize>(data)) {
    primary_auth = 1;
    require_2fa.reset();
    const bool ok = co_await send_logon_response();
    co_return ok && !port_forward_socket;
  }
  if (std::holds_alternative<ipc::data::Close>(data)) {
    chat_unanswered = false;
    file_transferred = false;
    co_await send_close_reason_no_retry("");
    co_await on_close("connection manager", true);
    co_return false;
  }
  if (auto* raw = std::get_if<ipc::data::RawMessage>(&data)) {
    auto st = co_await stream.send_bytes(raw->value);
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
    if (err->value == "expected") co_return true;
    co_await on_close("connection manager error: " + err->value, false);
    co_return false;
  }
  if (std::holds_alternative<ipc::data::CmWindowClosed>(data)) {
    chat_unanswered = false;
    file_transferred = false;
    co_await on_close("connection manager window closed", true);
    co_return false;
  }
  // Permission switches, privacy mode, voice calls and file-job results join
  // here with the services they drive.
  co_return true;
}

// ---- teardown -------------------------------------------------------------------

Task<void> Connection::on_close(std::string reason, bool lock_allowed) {
  if (closed) co_return;
  closed = true;
  NV_INFO(LOG_TARGET, "#{} Connection closed: {}", id, reason);
  if (lock_allowed && lock_after_session_end && keyboard) {
    const SessionKey key = session_key();
    bool newer = false;
    {
      auto& authed = AUTHORIZED_CONNECTIONS();
      std::lock_guard lk(authed.lock);
      newer = std::any_of(authed.value.begin(), authed.value.end(), [&](const AuthorizedConnection& c) {
        return c.conn_id > id && c.conn_type == CONN_REMOTE && c.session_key == key;
      });
    }
    if (!newer) {
      std::function<void()> lock;
      {
        std::lock_guard lk(seams().lock);
        lock = seams().lock_screen;
      }
      if (lock) {
        lock();
      } else {
        default_lock_screen();
      }
    }
  }
  if (chat_unanswered || file_transferred) {
    send_to_cm(ipc::data::Disconnected{});
  } else {
    send_to_cm(ipc::data::Close{});
  }
  port_forward_socket.reset();
}

Task<void> Connection::send_close_reason_no_retry(std::string reason) {
  jqb::Message msg;
  msg.mutable_misc()->set_close_reason(reason.empty() ? "Closed manually by the peer" : reason);
  co_await send(msg);
  remove_recent_session(id, session_key());
}

// ---- loop exit and the port-forward relay ------------------------------------------

Task<std::string> Connection::port_forward_relay() {
  NV_INFO(LOG_TARGET, "Running port forwarding loop");
  // The tunnel keeps the session key: every block crosses as one sealed
  // frame in both directions, so forwarded bytes are never in the clear.
  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<PortForwardSocket> local = std::move(port_forward_socket);
  Instant last_activity = clock->now();
  Interval timer = Interval::delayed(last_activity, 30s);
  std::vector<std::uint8_t> buf(64 * 1024);
  {
    // Reads happen only after a readiness wait; a non-blocking socket keeps
    // a spurious wake-up from stalling the task.
    boost::system::error_code ec;
    local->socket.non_blocking(true, ec);
  }
  const auto bell = doorbell;
  while (true) {
    auto woken = bell->notify.register_waiter(ex);
    if (auto item = tx_from_cm->pop()) {
      if (std::holds_alternative<ipc::data::Close>(*item)) co_return "Close requested from connection manager";
      if (auto* err = std::get_if<ipc::data::CmErr>(&*item)) {
        NV_ERROR(LOG_TARGET, "Connection manager error: {}", err->value);
        co_return err->value;
      }
      if (std::holds_alternative<ipc::data::CmWindowClosed>(*item)) co_return "Connection manager window closed";
      continue;
    }
    const Instant now = clock->now();
    if (timer.due(now)) {
      timer.tick(now);
      if (now - last_activity >= 3600s) co_return "Timeout";
    }
    asio::steady_timer wake(ex, clock->real_wait(ms_until(*clock, timer.next)));
    // One flat group: the branch that completed first is the one taken, so
    // a frame from the peer is never read and then dropped. The local end is
    // only waited on for readability and read after it won, so no block of
    // its bytes can be lost either.
    auto [order, stream_ex, got, readable_ec, woken_ex, wake_ec] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, next_frame(stream), asio::deferred),
            local->socket.async_wait(asio::ip::tcp::socket::wait_read, asio::deferred),
            asio::co_spawn(ex, woken.wait(), asio::deferred), wake.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)woken_ex;
    (void)wake_ec;
    if (order[0] == 1) {
      if (readable_ec) co_return readable_ec.message();
      boost::system::error_code read_ec;
      const std::size_t n = local->socket.read_some(asio::buffer(buf), read_ec);
      if (read_ec == asio::error::would_block || read_ec == asio::error::try_again) continue;
      if (read_ec == asio::error::eof) co_return "Forward reset by the peer";
      if (read_ec) co_return read_ec.message();
      last_activity = clock->now();
      auto st = co_await stream.send_bytes(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)));
      if (!st) co_return st.error();
      continue;
    }
    if (order[0] != 0) continue;
    if (stream_ex || !got) co_return "stream read failed";
    auto r = std::move(*got);
    if (!r) co_return r.error();
    if (!*r) co_return "Stream reset by the peer";
    last_activity = clock->now();
    auto write = [](asio::ip::tcp::socket& s, Bytes b) -> Task<Result<std::size_t>> {
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Err(ec.message());
      co_return n;
    };
    auto written =
        co_await vexo_common::async_util::run_with_timeout<std::size_t>(120000, write(local->socket, std::move(**r)));
    if (!written) co_return written.error();
  }
}

Task<void> Connection::loop_exit() {
  // The host's file clipboard for this connection is emptied here once the
  // file-clipboard channel exists.
  if (privacy_mode::get_privacy_mode_conn_id() == id) {
    // Privacy mode does not outlive the connection that turned it on; the
    // peer is gone, so the outcome is only logged.
    if (auto off = privacy_mode::turn_off_privacy(id, std::nullopt); off && !*off) {
      NV_ERROR(LOG_TARGET, "Failed to turn off privacy mode {}", off->error());
    }
  }
  video_service::notify_video_frame_fetched(id, std::nullopt);
  if (port_forward_socket) {
    std::string ending = co_await port_forward_relay();
    co_await on_close(ending, false);
    remove_recent_session(id, session_key());
  }
  post_conn_audit(nlohmann::json{{"action", "close"}});
  if (auto srv = server.lock()) {
    std::unique_lock lk(srv->lock);
    for (auto& [name, service] : srv->value.services) service->on_unsubscribe(id);
    srv->value.remove_connection(id);
  }
  co_await on_close("End", true);
  NV_INFO(LOG_TARGET, "#{} connection loop exited", id);
  // What the record owns goes first (its authorized registration, the
  // eviction notice, the stream and the manager-bound queue), then the
  // receiving ends in the order the loop read them; the id's registrations
  // go last, in Connection::start.
  authed_conn.release();
  evict_notice.reset();
  stream.close();
  tx_to_cm->close();
  tx_from_authed->close();
  tx_video->close();
  tx->close();
  tx_from_cm->close();
}

}  // namespace server::connection

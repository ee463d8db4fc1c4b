#include "server/startup/start_server.h"

#include "server/startup/api_sync_host.h"
#include "server/services/audio_service.h"
#include "server/services/host_context.h"
#include "server/startup/service_supervisor.h"
#include "server/services/terminal_service.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "common/nat_test.h"
#include "common/process.h"
#include "common/secure_tcp.h"
#include "common/server_address.h"
#include "ipc/channel.h"
#include "ipc/data.h"
#include "ipc/server.h"
#include "platform/linux.h"
#include "platform/linux/crash.h"
#include "ipc/hwcodec_checks.h"
#include "scrap/common/hwcodec.h"
#include "scrap/common/hwcodec_probe.h"
#include "scrap/wayland/positions.h"
#include "scrap/x11/capture.h"
#include "scrap/wayland/session_info.h"
#include "server/backends/drm_capturer/process.h"
#include "server_api/sync.h"
#include "server/startup/config_sync.h"
#include "server/connection/input_activity.h"
#include "server/connection/connection_registry.h"
#include "server/connection/switch_sides.h"
#include "server/services/input_service.h"
#include "server/startup/mediator_cycles.h"
#include "server/startup/portal_session_close.h"
#include "server/services/privacy_mode.h"
#include "server/services/registry.h"
#include "server/account/switch_grant.h"
#include "server/startup/trusted_device_upkeep.h"
#include "server/services/video_service.h"
#include "vexo_common/async_util.h"
#include "vexo_common/call_site.h"
#include "vexo_common/clock.h"
#include "vexo_common/config.h"
#include "vexo_common/ignored_failure.h"
#include "vexo_common/log.h"
#include "vexo_common/loop_thread.h"
#include "vexo_common/read_whole.h"
#include "vexo_common/thread.h"

namespace server {

namespace asio = boost::asio;
namespace au = vexo_common::async_util;
namespace cfg = vexo_common::config;
using vexo_common::Err;
using vexo_common::Ok;
using vexo_common::Status;
using vexo_common::Task;

// The listener lives on the context that serves it.
struct MainChannel {
  asio::io_context io;
  std::optional<ipc::Listener> listener;
};

namespace {

constexpr const char* INPUT_LOG_TARGET = "libnorvalis::server::input_service";
constexpr std::uint64_t kInitialSyncWaitMs = 3000;

void log_ignored(const std::string& error, vexo_common::CallSite at = NV_CALL_SITE) {
  vexo_common::log::ignored_failure(LOG_TARGET, error, at);
}

std::string env_debug(const char* name) {
  if (const char* v = std::getenv(name)) return fmt::format("Ok({:?})", std::string(v));
  return "Err(NotPresent)";
}

[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

// ---- main IPC server ---------------------------------------------------------------

Status ask_ipc_occupant_to_close() {
  return vexo_common::run_blocking([]() -> Task<Status> {
    auto conn = co_await ipc::connect(ipc::kDefaultTimeoutMs, "");
    if (!conn) co_return conn.err();
    (void)co_await conn->send(ipc::Data(ipc::data::Close{}));
    co_return Ok();
  }());
}

// How long the host server that holds the main channel is given to answer
// before it counts as stuck: a busy one on a loaded machine answers well
// within it.
constexpr std::uint64_t kOccupantAnswerMs = 3000;

// Whether the process that holds the main channel answers a request there.
bool main_channel_occupant_answers() {
  return vexo_common::run_blocking([]() -> Task<bool> {
    auto conn = co_await ipc::connect(ipc::kDefaultTimeoutMs, "");
    if (!conn) co_return false;
    const ipc::Data request = ipc::data::OnlineStatus{std::nullopt};
    if (!co_await conn->send(request)) co_return false;
    auto answer = co_await conn->next_timeout(kOccupantAnswerMs);
    co_return answer && *answer;
  }());
}

// The process id in the main channel's pid file, for the user's message;
// empty when there is none to read.
std::string main_channel_pid() {
  std::string text = vexo_common::read_whole_file(cfg::Config::ipc_path("") + ".pid");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return {};
  return text;
}

void say(const std::string& sentence) {
  std::fprintf(stderr, "%s\n", sentence.c_str());
  std::fflush(stderr);
}

// The "--server" process takes the main channel before anything else of it
// starts (the direct-access port, the rendezvous link, the capture): a host
// server already serving this user keeps its place while it answers there,
// and this process says so and ends. Only an occupant that does not answer
// is asked to close; this process then waits for the channel and takes it.
std::shared_ptr<MainChannel> take_server_channel() {
  MainChannelTake take = take_main_channel();
  if (take.channel) return take.channel;
  NV_ERROR(LOG_TARGET, "Failed to start ipc: {}", take.error);
  if (!take.held_by_another) {
    say("The host server cannot open its channel " + cfg::Config::ipc_path("") + ": " + take.error +
        ". See the log for more.");
    end_process(255);
  }
  if (main_channel_occupant_answers()) {
    const std::string pid = main_channel_pid();
    NV_WARN(LOG_TARGET, "another host server answers on the main channel; this one does not start");
    say("A host server is already running for this user" + (pid.empty() ? std::string() : " (process " + pid + ")") +
        "; it keeps running and this one does not start. To replace it, stop it first.");
    end_process(service_supervisor::kServerAlreadyRunningExit);
  }
  NV_ERROR(LOG_TARGET, "ipc is occupied by another process, try kill it");
  say("The host server that holds this user's channel does not answer: it is asked to close, and this one starts "
      "once it has gone.");
  const std::string pid = main_channel_pid();
  (void)ask_ipc_occupant_to_close();
  for (int round = 1;; ++round) {
    vexo_common::system_clock()->sleep_for(std::chrono::milliseconds(500));
    // While the process that holds the channel is there, only its end is
    // watched for (now and then the channel is tried all the same, in case
    // the pid file is another's): each try is a connection to it, which a
    // stuck process leaves queued, and a line in the log.
    if (!pid.empty() && round % 20 != 0 && (::kill(std::stoi(pid), 0) == 0 || errno == EPERM)) continue;
    take = take_main_channel();
    if (take.channel) return take.channel;
  }
}

// The main channel's server, on a loop of its own. `channel`: the main
// channel the process took beforehand (its listener lives on that channel's
// loop); without one it is bound here. A server that cannot serve ends the
// process.
vexo_common::LoopThread start_ipc_server(std::shared_ptr<MainChannel> channel) {
  auto serve = [channel]() -> Task<void> {
    // Not one conditional expression of two co_awaits: g++ 12 frees the
    // chosen result before the statement is done with it.
    Status st;
    if (channel) {
      st = co_await ipc::serve(std::move(*channel->listener));
    } else {
      st = co_await ipc::start("");
    }
    if (st) co_return;
    NV_ERROR(LOG_TARGET, "Failed to start ipc: {}", st.error());
    if (IS_SERVER()) {
      NV_ERROR(LOG_TARGET, "ipc is occupied by another process, try kill it");
      vexo_common::Thread asker("ipc-asker", [] { (void)ask_ipc_occupant_to_close(); });
      asker.join();
    }
    end_process(255);
  };
  if (!channel) return vexo_common::LoopThread("ipc-server", serve);
  return vexo_common::LoopThread("ipc-server", std::shared_ptr<asio::io_context>(channel, &channel->io), serve);
}

// The host server as the main channel's request handler sees it.
class HostServer final : public ipc::HostServices {
 public:
  explicit HostServer(std::shared_ptr<HostContext> host) : host_(std::move(host)) {}
  std::int64_t last_click_time() override { return connection::LAST_CLICK_TIME_MS().load(); }
  // The local UI blocks its settings while a peer's input drives the pointer.
  std::int64_t last_mouse_move_time() override { return connection::LAST_MOUSE_MOVE_TIME_MS().load(); }
  std::uint64_t video_conn_count() override {
    return connection::AUTHORIZED_CONNECTIONS().with([](const std::vector<connection::AuthorizedConnection>& authed) {
      return static_cast<std::uint64_t>(std::count_if(authed.begin(), authed.end(), [](const auto& c) {
        return c.conn_type == connection::ConnType::Remote;
      }));
    });
  }
  std::optional<bool> control_permissions_remote_modify() override {
    return connection::control_permissions_remote_modify();
  }
  void record_switch_sides_code(const std::string& peer_id, const std::string& uuid) override {
    connection::record_switch_sides_request(peer_id, uuid);
  }
  bool check_switch_sides_code(const std::string& uuid, bool consume, const std::string& peer_id) override {
    return connection::check_switch_sides_uuid(uuid, consume, peer_id);
  }
  void register_switch_grant(const std::string& code) override { switch_grant::spawn_switch_grant(code); }

  void restart_rendezvous_mediators() override { restart_mediators(); }
  void clear_not_deployed() override { SERVER_REQUIRES_DEPLOYMENT().store(false); }
  void test_rendezvous_server() override { common::test_rendezvous_server(); }
  void apply_server_options_change(const ipc::ServerOptionsSnapshot& before) override {
    server::apply_server_options_change(before);
  }
  std::string pk_to_fingerprint(const std::vector<std::uint8_t>& public_key) override {
    return common::format_key_fingerprint(public_key);
  }
  std::optional<ipc::DirectServerState> direct_server_state() override { return host_->direct_server.get(); }
  std::string rendezvous_unreached() override { return host_->rendezvous_unreached.get(); }

  std::optional<std::string> get_voice_call_input_device() override {
    return audio_service::get_voice_call_input_device();
  }
  void set_voice_call_input_device(const std::optional<std::string>& device, bool set) override {
    audio_service::set_voice_call_input_device(device, set);
  }
  void switch_privacy_mode_impl(const std::string& key) override { privacy_mode::switch_impl(key); }
  void turn_off_privacy() override { (void)privacy_mode::turn_off_privacy(0, ipc::PrivacyModeState::OffByPeer); }
  void fix_key_down_timeout_at_exit() override { input_service::fix_key_down_timeout_at_exit(host_->input); }
  std::uint64_t terminal_session_count() override { return terminal_service::session_count(); }
  bool has_screencast_session() override { return scrap::wayland::has_screencast_session(); }
  void clear_screencast_restore_token() override { scrap::wayland::reset_portal_session(); }
  std::string get_local_option(const std::string& key) override { return common::get_local_option(key); }
  bool sysinfo_acknowledged() override { return server_api::sync::sysinfo_acknowledged(); }

  void set_hwcodec_config(const std::string& json) override { scrap::hwcodec::set_hwcodec_config(json); }
  void start_hwcodec_check() override { scrap::hwcodec::start_hwcodec_check(); }
  std::optional<std::string> get_hwcodec_config_json() override {
    auto config = scrap::hwcodec::hwcodec_config_if_set();
    if (!config) return std::nullopt;
    return config->to_json();
  }

  bool permanent_password_would_change(const std::string& value) override {
    return trusted_device_requests::permanent_password_would_change(value);
  }
  vexo_common::Result<bool> set_permanent_password_with_grants(const std::string& value, bool) override {
    return trusted_device_requests::set_permanent_password(value);
  }
  Status set_salt_with_grants(const std::string& salt, bool) override {
    return trusted_device_requests::set_salt(salt);
  }
  std::optional<std::string> refresh_trusted_device_policy(const ipc::OptionsMap& options) override {
    return trusted_device_requests::refresh_policy(options);
  }
  vexo_common::Result<ipc::ConfigPair> load_trusted_device_config() override {
    return trusted_device_requests::load_config();
  }
  Status apply_synced_config(const ipc::ConfigPair& pair) override {
    return server::apply_synced_config(pair);
  }
  vexo_common::Result<ipc::TrustedDeviceResult> manage_trusted_devices(const ipc::TrustedDeviceAction& request) override {
    return trusted_device_requests::manage(request);
  }

  // A root server hands a changed DRM capture permission to the root service.
  Task<void> sync_allow_drm_capture_to_service(bool before) override {
    return service_supervisor::sync_allow_drm_capture_to_service(before);
  }
  void run_me(const std::vector<std::string>& args) override {
    if (auto pid = platform::linux::run_me(args); !pid) log_ignored(pid.error());
  }

 private:
  const std::shared_ptr<HostContext> host_;
};

// ---- the display --------------------------------------------------------------------

// How often a host server whose X display is not there yet looks for it.
constexpr auto kDisplayRetry = std::chrono::seconds(2);

// A "--server" with no screen to share says so at once, on standard error
// where the person who started it looks, and keeps running: sessions that
// need no screen (files, a terminal) still work, and a display that is not
// up yet may come. For one that DISPLAY names, it watches (on the returned
// thread) and says when it is there. A Wayland session has no X display to
// ask for, and DRM capture reads the screen without one.
vexo_common::Thread check_display() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* session = std::getenv("XDG_SESSION_TYPE");
  if (!display || !*display) {
    if ((wayland && *wayland) || (session && std::string_view(session) == "wayland") ||
        platform::linux::allow_drm_capture())
      return {};
    NV_WARN(LOG_TARGET, "no display: DISPLAY is not set");
    say("No display to share: DISPLAY is not set, so peers get no screen and no input. The host server keeps "
        "running for the sessions that need none; to share a desktop, start it inside that desktop's session "
        "(or with DISPLAY set, for example DISPLAY=:0), or let the root service start it.");
    return {};
  }
  if (scrap::x11::x_server_reachable()) return {};
  const std::string name = display;
  NV_WARN(LOG_TARGET, "cannot open the X display {}", name);
  say("Cannot open the X display " + name +
      " (DISPLAY): no X server answers there, or this user may not use it (XAUTHORITY). The host server waits for "
      "it and shares it once it is there.");
  return vexo_common::Thread("display-wait", [name](const vexo_common::StopToken& stop) {
    while (!stop.wait_for(*vexo_common::system_clock(), kDisplayRetry)) {
      if (!scrap::x11::x_server_reachable()) continue;
      NV_INFO(LOG_TARGET, "the X display {} is there", name);
      say("The X display " + name + " is there now: the host server shares it.");
      return;
    }
  });
}

// ---- Ctrl-C and SIGTERM --------------------------------------------------------------

// The signal handler's state is the process's, as the handler itself is:
// it can reach nothing that is passed around. Installed once per process.
std::atomic<bool> g_ctrl_c_installed{false};
int g_ctrl_c_pipe[2] = {-1, -1};

// What the pipe carries: the number of the signal that came, or that the
// watcher's owner ends it.
constexpr char kOwnerEnds = 0;

// Only wakes the "ctrl-c" thread: the end itself is no work for a signal
// handler.
extern "C" void on_sigint(int sig) {
  const int saved = errno;
  const char b = static_cast<char>(sig);
  (void)!::write(g_ctrl_c_pipe[1], &b, 1);
  errno = saved;
}

void ctrl_c_thread(const std::shared_ptr<HostContext>& host, const std::function<void()>& before_exit) {
  char b = kOwnerEnds;
  for (;;) {
    const ssize_t n = ::read(g_ctrl_c_pipe[0], &b, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;  // the pipe is gone: no handler any more
  }
  if (b == kOwnerEnds) return;
  const std::string why = fmt::format("The host server ends: signal {} (SIG{})", int(b), ::sigabbrev_np(b));
  vexo_common::log::write_end_record(vexo_common::log::Level::Info, __FILE__, __LINE__, why.c_str());
  // Keys held down by peers must not stay down after the host server ends,
  // nor the screen stay dark.
  input_service::fix_key_down_timeout_at_exit(host->input);
  if (IS_SERVER()) (void)privacy_mode::turn_off_privacy(0, ipc::PrivacyModeState::OffByPeer);
  if (before_exit) before_exit();
  // quick_exit runs the end hooks (the wallpaper put back, the log's last
  // records, the joins of the kit's finished jobs) without tearing down what
  // the other threads still use.
  std::fflush(nullptr);
  std::quick_exit(0);
}

// ---- server mode -------------------------------------------------------------------

Task<void> server_body(std::shared_ptr<HostContext> host) {
  auto ex = co_await asio::this_coro::executor;
  const bool as_root = platform::linux::current_username() == "root";
  if (!as_root) {
    if (IS_SERVER()) {
      ConfigSyncSignal signal;
      auto waiter = signal.notify().register_waiter(ex);
      asio::co_spawn(ex, sync_config_from_root(signal, config_sync_tries(true)), asio::detached);
      if (!signal.sent()) {
        using namespace au::operators;
        auto which = co_await (waiter.wait() || au::sleep_ms(kInitialSyncWaitMs));
        if (which.index() == 1) {
          NV_WARN(LOG_TARGET,
                  "timed out waiting {}s for initial config sync, continue startup and keep syncing in background",
                  kInitialSyncWaitMs / 1000);
        }
      }
    } else {
      asio::co_spawn(ex, sync_config_from_root(std::nullopt, config_sync_tries(false)), asio::detached);
    }
  }
  if (auto st = trusted_device_upkeep(trusted_device_storage(), vexo_common::system_clock()->unix_ms(), as_root);
      !st) {
    log_ignored(st.error());
  }
  // Which hardware codecs work is found by a probe process of its own; its
  // switch ("enable-hwcodec") is read once the first sync brought the root's
  // settings.
  scrap::hwcodec::start_hwcodec_check();
  co_await run_mediator_cycles(std::move(host));
}

// The threads start-up runs beside the host server's loop for as long as it
// serves: the main channel's server, the account server's sync and the
// Ctrl-C watcher. The watcher ends
// the process: it first stops the main channel's server and joins it (the
// host's own loop and its connections are left to the process's end, as
// before). Should the host's loop end, they end with start-up: the watcher is
// woken and joined, then the server.
struct StartupThreads {
  vexo_common::LoopThread ipc;
  vexo_common::LoopThread api_sync;
  vexo_common::Thread ctrl_c;
  vexo_common::Thread display_wait;
  ~StartupThreads() {
    if (ctrl_c.joinable()) {
      const char b = kOwnerEnds;
      (void)!::write(g_ctrl_c_pipe[1], &b, 1);
      ctrl_c.join();
    }
    ipc.stop();
  }
};

[[noreturn]] void run_server_mode(std::shared_ptr<MainChannel> channel) {
  platform::linux::install_end_reporter("The host server");
  // The many service threads share a few allocator arenas: each arena keeps
  // its own free memory, which a viewer's buffers leave behind in as many
  // arenas as threads touched them.
  mallopt(M_ARENA_MAX, 4);
  // The process's own working state, handed to everything below; it lives
  // until the process ends.
  const auto host = make_host_context();
  ipc::set_host_services(std::make_shared<HostServer>(host));
  // The screen cast ends with the last remote-desktop session.
  watch_for_last_remote_session();
  // Keys a vanished peer left down are let go after a while.
  input_service::start_key_down_watchdog(host->input);
  // The input backend gets ready early (the uinput keyboard learns the desktop's layout).
  input::injector().start_host_server();
  auto startup = std::make_unique<StartupThreads>();
  startup->ipc = start_ipc_server(channel);
  if (IS_SERVER()) startup->display_wait = check_display();
  // A DRM verdict ready before the first peer comes (the warm-up gives up by itself).
  host->DRM_AVAILABILITY->start_warm_up();
  {
    video_service::VideoServiceOptions spares;
    spares.host = host;
    video_service::prepare_spare_encoder(std::move(spares));
  }
  startup->api_sync = start_api_sync();
  if (auto watcher = install_ctrl_c_handler(host, [ipc = &startup->ipc] { ipc->stop(); }); !watcher) {
    NV_ERROR(INPUT_LOG_TARGET, "Failed to set Ctrl-C handler: {}", watcher.error());
  } else {
    startup->ctrl_c = std::move(*watcher);
  }
  // The devices input is injected through (the root service's virtual keyboard and mouse on uinput).
  if (auto st = input::injector().open_host_server_devices(); !st) log_ignored(st.error());

  // The loop's own work is light (the mediators, the direct-access listener,
  // the configuration sync): each connection runs on a loop of its own.
  // A thread per core here sat idle for the life of the process (15 of 56
  // threads of a busy session on 15 cores); a few keep a slow step from
  // holding up the rest.
  constexpr unsigned kMostLoopThreads = 4;
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMostLoopThreads);
  asio::io_context io(static_cast<int>(threads));
  auto work = asio::make_work_guard(io);
  asio::co_spawn(io, server_body(host), [](std::exception_ptr e) {
    if (e) {
      NV_ERROR(LOG_TARGET, "host server start-up failed");
      end_process(255);
    }
  });
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : workers) t.join();
  startup.reset();
  vexo_common::log::write_end_record(vexo_common::log::Level::Info, __FILE__, __LINE__,
                                     "The host server ends: its loop has stopped");
  end_process(0);
}

std::once_flag g_env_logged;

}  // namespace

MainChannelTake take_main_channel() {
  MainChannelTake out;
  auto channel = std::make_shared<MainChannel>();
  auto listener = au::block_on(channel->io, ipc::new_listener(""));
  if (listener) {
    channel->listener.emplace(std::move(*listener));
    out.channel = std::move(channel);
    return out;
  }
  out.error = listener.error();
  out.held_by_another = vexo_common::run_blocking(ipc::is_server_alive(""));
  return out;
}

vexo_common::Result<vexo_common::Thread> install_ctrl_c_handler(std::shared_ptr<HostContext> host,
                                                                std::function<void()> before_exit) {
  if (g_ctrl_c_installed.exchange(true)) return Err("Ctrl-C signal handler already registered");
  if (::pipe2(g_ctrl_c_pipe, O_CLOEXEC) != 0) return Err(std::string("pipe: ") + std::strerror(errno));
  vexo_common::Thread watcher;
  try {
    watcher = vexo_common::Thread("ctrl-c", [host = std::move(host), before_exit = std::move(before_exit)] {
      ctrl_c_thread(host, before_exit);
    });
  } catch (const std::system_error&) {
    NV_ERROR(LOG_TARGET, "failed to spawn thread");
    std::abort();
  }
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  // SIGTERM is how the root service (through sudo, for a user's server) and
  // systemd end a host server: the same orderly end as Ctrl-C.
  if (::sigaction(SIGINT, &sa, nullptr) != 0 || ::sigaction(SIGTERM, &sa, nullptr) != 0) {
    const std::string why = std::string("sigaction: ") + std::strerror(errno);
    const char b = kOwnerEnds;
    (void)!::write(g_ctrl_c_pipe[1], &b, 1);
    return Err(why);  // the watcher ends and is joined
  }
  return watcher;
}

UiLinkOutcome link_to_host_server(bool no_server) {
  return vexo_common::run_blocking([](bool no_server) -> Task<UiLinkOutcome> {
    auto conn = co_await ipc::connect(ipc::kDefaultTimeoutMs, "");
    if (!conn) {
      NV_INFO(LOG_TARGET, "server not started: {:?}, no_server: {}", conn.error(), no_server);
      co_return no_server ? UiLinkOutcome::RetryLater : UiLinkOutcome::StartServer;
    }
    if (auto sent = co_await conn->send(ipc::Data(ipc::data::SyncConfig{})); sent) {
      auto answer = co_await conn->next_timeout(ipc::kDefaultTimeoutMs);
      if (answer && *answer) {
        if (auto* sc = std::get_if<ipc::data::SyncConfig>(&**answer); sc && sc->value) {
          auto [c, c2] = ipc::config_pair_to_store(**sc->value);
          if (cfg::Config::set(c)) NV_INFO(LOG_TARGET, "config synced");
          if (cfg::Config2::set(c2)) NV_INFO(LOG_TARGET, "config2 synced");
        }
      }
    }
    // An installed UI fetches the host server's hardware codec record.
    if (common::is_installed() && scrap::codec::enable_hwcodec_option() &&
        !scrap::hwcodec::hwcodec_config_is_set() && !ipc::hwcodec_checks::hwcodec_config_fetch_started())
      ipc::hwcodec_checks::hwcodec_config_fetch_once(0);
    co_return UiLinkOutcome::Linked;
  }(no_server));
}

namespace {
void log_display_env() {
  std::call_once(g_env_logged, [] {
    NV_INFO(LOG_TARGET, "DISPLAY={}", env_debug("DISPLAY"));
    NV_INFO(LOG_TARGET, "XAUTHORITY={}", env_debug("XAUTHORITY"));
  });
}
}  // namespace

std::shared_ptr<MainChannel> take_host_server_channel() {
  log_display_env();
  return take_server_channel();
}

void serve_host_server(std::shared_ptr<MainChannel> channel) { run_server_mode(std::move(channel)); }

void start_server(bool is_server, bool no_server, const vexo_common::StopToken& stop) {
  log_display_env();
  for (;;) {
    if (is_server) {
      // A host server inside this UI process takes the main channel before
      // anything else of it starts. One that another host server took since
      // the link attempt (the "--server" the root service starts at the same
      // moment as the desktop starts this window) is linked to instead, and
      // this process stays its UI: ending it would leave the user no window.
      MainChannelTake take = take_main_channel();
      if (take.channel) run_server_mode(std::move(take.channel));
      NV_ERROR(LOG_TARGET, "Failed to start ipc: {}", take.error);
      if (!take.held_by_another) end_process(255);
      NV_INFO(LOG_TARGET, "another host server took the main channel: linking to it");
      no_server = false;
    }

    switch (link_to_host_server(no_server)) {
      case UiLinkOutcome::Linked:
        return;
      case UiLinkOutcome::RetryLater:
        // Tried again a second later, until the owner stops the link.
        if (stop.wait_for(*vexo_common::system_clock(), std::chrono::seconds(1))) return;
        is_server = false;
        no_server = true;
        break;
      case UiLinkOutcome::StartServer:
        NV_INFO(LOG_TARGET, "try start server");
        is_server = true;
        no_server = false;
        break;
    }
  }
}

}  // namespace server

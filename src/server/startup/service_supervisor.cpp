#include "server/startup/service_supervisor.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spawn.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <thread>

#include "ipc/channel.h"
#include "ipc/client_requests.h"
#include "ipc/server.h"
#include "platform/linux.h"
#include "vexo_common/child_process.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/machine_time.h"
#include "vexo_common/read_whole.h"
#include "vexo_common/clock.h"

namespace server::service_supervisor {

namespace fs = std::filesystem;
namespace cfg = vexo_common::config;
namespace pl = platform::linux;
using vexo_common::Err;
using vexo_common::Result;
using namespace std::chrono_literals;

namespace {

constexpr const char* kXterm256 = "xterm-256color";

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void note_error(const std::string& error, const char* file, int line) {
  NV_DEBUG(LOG_TARGET, "{}, {}:{}:{}", error, LOG_TARGET, file, line);
}

std::string wait_status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "wait status: " + std::to_string(status);
}

bool is_wayland_login_screen(const Desktop& d) {
  return d.display_server == "wayland" && (d.is_tty_greeter || d.username == "gdm" || d.username == "sddm");
}

// TERM values of the user's interactive shells, in order of discovery;
// stops at "xterm-256color".
std::vector<std::string> shell_terms(const std::string& uid_text) {
  std::vector<std::string> found;
  std::uint32_t uid = 0;
  auto [end, ec] = std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), uid);
  if (uid_text.empty() || ec != std::errc() || end != uid_text.data() + uid_text.size()) return found;
  std::string pattern;
  for (const char* shell : {"bash", "zsh", "fish", "sh"}) {
    if (!pattern.empty()) pattern += "|";
    pattern += std::string("(^|/)") + shell + "(\\s|$)";
  }
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(), PCRE2_UTF, &err,
                                 &offset, nullptr);
  if (!re) return found;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  std::error_code dec;
  for (fs::directory_iterator it("/proc", dec), stop; !dec && it != stop; it.increment(dec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != uid) continue;
    bool ok = false;
    std::string cmd = vexo_common::read_whole_file(it->path() / "cmdline", &ok);
    if (!ok) continue;
    cmd = pl::lossy_utf8(cmd.substr(0, cmd.find('\0')));
    if (pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(cmd.data()), cmd.size(), 0, 0, md, nullptr) < 0) continue;
    const std::string environ_raw = vexo_common::read_whole_file(it->path() / "environ", &ok);
    if (!ok) continue;
    std::size_t start = 0;
    while (start < environ_raw.size()) {
      std::size_t e = environ_raw.find('\0', start);
      if (e == std::string::npos) e = environ_raw.size();
      const std::string entry = environ_raw.substr(start, e - start);
      start = e + 1;
      if (!entry.starts_with("TERM=")) continue;
      const std::string value = pl::lossy_utf8(entry.substr(5));
      if (!value.empty() && value != "dumb" && value != "unknown" &&
          std::find(found.begin(), found.end(), value) == found.end())
        found.push_back(value);
      break;
    }
    if (!found.empty() && found.back() == kXterm256) break;
  }
  pcre2_match_data_free(md);
  pcre2_code_free(re);
  return found;
}

// The idle check's question to the host server.
std::function<Result<std::uint64_t>()>& TERMINAL_SESSION_COUNT() {
  static std::function<Result<std::uint64_t>()> fn;
  return fn;
}

Result<std::uint64_t> terminal_session_count() {
  if (auto& fn = TERMINAL_SESSION_COUNT(); fn) return fn();
  boost::asio::io_context io;
  return vexo_common::async_util::block_on(io, ipc::terminal_session_count());
}

std::atomic<bool> g_running{true};

void on_interrupt(int) { g_running = false; }

void close_child(ServerChild&) {
  // The server inherits the service's standard streams: nothing to close.
}

// ---- ending servers ------------------------------------------------------------------------

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
bool pidfd_signal(int fd, int sig) { return ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0; }

// One server being ended, pinned by a process handle: a process id recycled
// meanwhile is never signalled, and the handle tells when the server ended.
struct Ending {
  pid_t pid = 0;
  int fd = -1;  // -1 once it ended (or was never pinned)
};

// SIGTERM to each, then a wait until all have ended or kServerStopGrace has
// passed (a signal that interrupts it does not shorten it), then SIGKILL to
// those still running.
void end_with_grace(std::vector<Ending>& ends) {
  for (auto& e : ends) {
    if (e.fd < 0 || pidfd_signal(e.fd, SIGTERM)) continue;
    if (errno != ESRCH) note_error(std::strerror(errno), __FILE__, __LINE__);
    ::close(e.fd);
    e.fd = -1;
  }
  const auto until = vexo_common::machine_now() + kServerStopGrace;
  for (;;) {
    std::vector<pollfd> waiting;
    for (const auto& e : ends)
      if (e.fd >= 0) waiting.push_back({e.fd, POLLIN, 0});
    if (waiting.empty()) return;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - vexo_common::machine_now()).count();
    if (left <= 0) break;
    if (::poll(waiting.data(), waiting.size(), static_cast<int>(left)) < 0 && errno != EINTR) {
      note_error(std::strerror(errno), __FILE__, __LINE__);
      break;
    }
    for (const auto& w : waiting) {
      if (w.revents == 0) continue;
      for (auto& e : ends) {
        if (e.fd != w.fd) continue;
        ::close(e.fd);
        e.fd = -1;
      }
    }
  }
  for (auto& e : ends) {
    if (e.fd < 0) continue;
    NV_WARN(LOG_TARGET, "--server {} did not end within {}s of SIGTERM; killing it", e.pid,
            std::chrono::duration_cast<std::chrono::seconds>(kServerStopGrace).count());
    if (!pidfd_signal(e.fd, SIGKILL) && errno != ESRCH) note_error(std::strerror(errno), __FILE__, __LINE__);
    ::close(e.fd);
    e.fd = -1;
  }
}

// Ends the running children among `children` together and reaps them,
// recording their wait status. A user's server is a sudo, which passes the
// SIGTERM on to the server; one that gets SIGKILL leaves its server behind
// for kill_stray_servers.
void stop_children(const std::vector<ServerChild*>& children) {
  std::vector<Ending> ends;
  for (ServerChild* c : children) {
    if (c->exited()) continue;
    const int fd = pidfd_open(c->pid);
    // Without a handle it cannot be waited for: it is killed at once.
    if (fd < 0 && ::kill(c->pid, SIGKILL) != 0) note_error(std::strerror(errno), __FILE__, __LINE__);
    ends.push_back({c->pid, fd});
  }
  end_with_grace(ends);
  for (ServerChild* c : children) {
    if (c->exited()) continue;
    int status = 0;
    pid_t r = 0;
    while ((r = ::waitpid(c->pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r == c->pid) {
      c->status = status;
    } else {
      NV_ERROR(LOG_TARGET, "error attempting to wait: {}", std::strerror(errno));
    }
  }
}

}  // namespace

// ---- TERM ---------------------------------------------------------------------------------

vexo_common::Locked<std::optional<std::string>>& SESSION_TERM_CACHE() {
  static vexo_common::Locked<std::optional<std::string>> cache;
  return cache;
}

std::optional<int> terminfo_max_colors(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::vector<std::string> dirs;
  if (auto t = env_value("TERMINFO")) dirs.push_back(*t);
  if (auto h = env_value("HOME")) dirs.push_back(*h + "/.terminfo");
  const std::vector<std::string> system = {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"};
  if (auto list = env_value("TERMINFO_DIRS")) {
    std::size_t start = 0;
    while (start <= list->size()) {
      std::size_t e = list->find(':', start);
      if (e == std::string::npos) e = list->size();
      const std::string d = list->substr(start, e - start);
      if (d.empty()) {
        dirs.insert(dirs.end(), system.begin(), system.end());
      } else {
        dirs.push_back(d);
      }
      start = e + 1;
    }
  }
  dirs.insert(dirs.end(), system.begin(), system.end());
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(name[0]));
  for (const auto& dir : dirs) {
    for (const std::string& sub : {std::string(1, name[0]), std::string(hex)}) {
      bool ok = false;
      const std::string data = vexo_common::read_whole_file(fs::path(dir) / sub / name, &ok);
      if (!ok || data.size() < 12) continue;
      auto i16 = [&](std::size_t at) -> int {
        return static_cast<std::int16_t>(static_cast<unsigned char>(data[at]) |
                                         (static_cast<unsigned char>(data[at + 1]) << 8));
      };
      const int magic = i16(0);
      if (magic != 0432 && magic != 01036) continue;
      const std::size_t width = magic == 01036 ? 4 : 2;
      const int names = i16(2), bools = i16(4), nums = i16(6);
      if (names < 0 || bools < 0 || nums < 0) continue;
      std::size_t at = 12 + static_cast<std::size_t>(names) + static_cast<std::size_t>(bools);
      if (at % 2) ++at;
      constexpr int kMaxColors = 13;
      if (nums <= kMaxColors) return -1;
      at += kMaxColors * width;
      if (at + width > data.size()) continue;
      if (width == 2) return i16(at);
      std::int32_t v = 0;
      std::memcpy(&v, data.data() + at, 4);
      return v;
    }
  }
  return std::nullopt;
}

std::string choose_session_term(const Desktop& desk) {
  if (auto cached = SESSION_TERM_CACHE().get(); cached && *cached == kXterm256) return *cached;
  if (!desk.uid.empty() && env_value("TERM") == std::optional<std::string>(kXterm256)) {
    SESSION_TERM_CACHE().set(std::string(kXterm256));
    return kXterm256;
  }
  if (!desk.uid.empty()) {
    const auto terms = shell_terms(desk.uid);
    if (std::find(terms.begin(), terms.end(), kXterm256) != terms.end()) {
      SESSION_TERM_CACHE().set(std::string(kXterm256));
      return kXterm256;
    }
    if (!terms.empty()) {
      NV_DEBUG(LOG_TARGET, "TERM_XTERM_256COLOR not found, using fallback TERM: {}", terms.front());
      return terms.front();
    }
  }
  if (std::getenv("TMUX") || std::getenv("STY")) return "screen-256color";
  static const std::optional<int> colors = [] {
    auto c = terminfo_max_colors(kXterm256);
    if (!c) NV_ERROR(LOG_TARGET, "Failed to initialize {} database: not found", kXterm256);
    return c;
  }();
  return colors && *colors > 255 ? kXterm256 : "xterm";
}

// ---- host server processes ---------------------------------------------------------------

std::vector<EnvPair> server_environment(const Desktop& desk) {
  std::vector<EnvPair> env;
  auto add = [&](const char* name, const std::string& value) {
    if (!value.empty()) env.emplace_back(name, value);
  };
  add("DISPLAY", desk.display);
  add("XAUTHORITY", desk.xauth);
  add("WAYLAND_DISPLAY", desk.wayland_display);
  add("HOME", desk.home);
  add("DBUS_SESSION_BUS_ADDRESS", desk.dbus_session_bus_address);
  for (const char* name : {"NORVALIS_FORCED_DISPLAY_SERVER", "PULSE_LATENCY_MSEC", "PIPEWIRE_LATENCY"})
    add(name, env_value(name).value_or(""));
  if (is_wayland_login_screen(desk) && pl::allow_drm_capture()) add("NORVALIS_DRM_CAPTURE", "Y");
  env.emplace_back("TERM", choose_session_term(desk));
  return env;
}

Result<ServerChild> build_server_command(const std::optional<Desktop>& desk) {
  auto exe = pl::current_exe();
  if (!desk) {
    if (!exe) return exe.err();
    auto pid = pl::spawn_program(exe->string(), {"--server"});
    if (!pid) return pid.err();
    return ServerChild{*pid, std::nullopt};
  }
  const auto env = server_environment(*desk);
  if (!exe) return exe.err();
  if (desk->uid.empty()) return Err("No valid uid");
  const bool preserve = pl::SUDO_E_PRESERVES_ENV();
  auto args = pl::sudo_arguments(exe->string(), {"--server"}, {desk->uid, desk->username}, env, preserve);
  if (!args) return args.err();
  namespace cp = vexo_common::child_process;
  // The desktop's values replace the service's own (HOME above all: a
  // server that found the service's home first would use its files).
  std::vector<std::string> argv{"sudo"};
  argv.insert(argv.end(), args->begin(), args->end());
  // In a process group of its own: sudo passes on no signal sent from its
  // command's process group, and without a pseudo-terminal ("use_pty" off)
  // the command shares sudo's group, which would be this service's, the
  // sender of the SIGTERM that ends the server.
  auto started = cp::spawn({"sudo", std::move(argv), true, cp::Stdio::Inherit, cp::Stdio::Inherit, cp::Stdio::Inherit,
                            preserve ? cp::environment_with(env) : cp::environment_with({}), true});
  if (!started.child) return Err(cp::os_error_text(started.start_error));
  const pid_t pid = started.child->pid;
  return ServerChild{pid, std::nullopt};
}

void launch_server_process(const std::optional<Desktop>& desk, ServerSlot& slot) {
  auto child = build_server_command(desk);
  if (!child) {
    NV_ERROR(LOG_TARGET, "Failed to start server: {}", child.error());
    return;
  }
  slot = *child;
}

std::optional<int> kill_server(ServerSlot& slot) {
  if (!slot) return std::nullopt;
  ServerChild child = *slot;
  slot.reset();
  stop_children({&child});
  close_child(child);
  return child.status;
}

void kill_stray_servers() {
  // Only processes of this very program: another program whose command line
  // merely mentions "norvalis --server" (an editor, a shell loop) is left alone.
  const auto exe = pl::current_exe();
  if (!exe) return;
  const std::string own_key = pl::program_key(exe->string());
  const pid_t own_pid = ::getpid();
  std::vector<Ending> ends;
  for (const auto& p : pl::process_snapshot()) {
    if (!pl::process_matches(p, own_key, own_pid, std::nullopt, "--server", false)) continue;
    // Pinned, then checked again: an id recycled in between is left alone.
    const int fd = pidfd_open(p.pid);
    if (fd < 0) continue;
    if (!pl::process_matches(pl::read_process(p.pid), own_key, own_pid, std::nullopt, "--server", false)) {
      ::close(fd);
      continue;
    }
    ends.push_back({p.pid, fd});
  }
  end_with_grace(ends);
}

void set_terminal_session_count_for_tests(std::function<Result<std::uint64_t>()> fn) {
  TERMINAL_SESSION_COUNT() = std::move(fn);
}

bool watch_server(bool is_x11, bool changed, WatchState& state, const Desktop& desk, ServerSlot& slot) {
  // A connection manager of this program is running?
  const auto exe = pl::current_exe();
  const std::string own = exe ? pl::lossy_utf8(exe->string()) : std::string();
  bool cm_running = false;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), stop; !ec && it != stop && !cm_running; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = vexo_common::read_whole_file(it->path() / "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    cm_running = pl::lossy_utf8(cmd).find(own + " --cm") != std::string::npos;
  }

  bool kill_now = false;
  if (changed || (!desk.uid.empty() && desk.uid != state.watched_uid)) {
    state.watched_uid = desk.uid;
    state.refused = 0;
    state.next_start.reset();
    if (is_x11) {
      NV_INFO(LOG_TARGET, "DISPLAY: {}", desk.display);
      NV_INFO(LOG_TARGET, "XAUTHORITY: {}", desk.xauth);
      if (!desk.display.empty()) ::setenv("DISPLAY", desk.display.c_str(), 1);
      if (!desk.xauth.empty()) ::setenv("XAUTHORITY", desk.xauth.c_str(), 1);
    }
    kill_now = true;
  } else if (!cm_running) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(vexo_common::system_clock()->now() -
                                                                          state.last_restart_check)
                             .count();
    const bool fires = state.cm_seen ? elapsed >= 61 : elapsed > 3600;
    if (fires) {
      auto count = terminal_session_count();
      if (count && *count > 0) return false;
      NV_INFO(LOG_TARGET, "restart server");
      kill_now = true;
    }
  }

  if (kill_now) {
    if (!slot) {
      state.cm_seen = cm_running;
      return true;
    }
    stop_children({&*slot});
    state.last_restart_check = vexo_common::system_clock()->now();
  }

  bool result = false;
  std::optional<int> ended;
  if (!slot) {
    result = true;
  } else if (slot->exited()) {
    ended = slot->status;
    close_child(*slot);
    slot.reset();
    result = true;
  } else {
    int status = 0;
    if (::waitpid(slot->pid, &status, WNOHANG) == slot->pid) {
      slot->status = status;
      ended = status;
      close_child(*slot);
      slot.reset();
      result = true;
    }
  }
  state.cm_seen = cm_running;
  const auto now = vexo_common::system_clock()->now();
  if (ended && WIFEXITED(*ended) && WEXITSTATUS(*ended) == kServerAlreadyRunningExit) {
    // Started again at once, it would find the same server and end again,
    // twice a second for as long as that one runs.
    const auto wait = std::min<std::chrono::seconds>(std::chrono::seconds(2LL << std::min(state.refused, 5)), 60s);
    ++state.refused;
    state.next_start = now + wait;
    NV_INFO(LOG_TARGET, "another host server serves the session; starting one again in {}s", wait.count());
  } else if (ended) {
    state.refused = 0;
    state.next_start.reset();
  }
  if (result && state.next_start && now < *state.next_start) return false;
  return result;
}

// ---- DRM capture permission -----------------------------------------------------------------

vexo_common::Task<void> sync_allow_drm_capture_to_service(bool previous) {
  if (pl::current_username() != "root") co_return;
  if (pl::allow_drm_capture() == previous) co_return;
  auto conn = co_await ipc::connect_service_root(1000);
  if (!conn) {
    NV_WARN(LOG_TARGET, "failed to sync allow-drm-capture to the service: {}", conn.error());
    co_return;
  }
  const ipc::Data sync(ipc::data::SyncConfig{
      ipc::Boxed<ipc::ConfigPair>(ipc::config_pair_from_store(cfg::Config::get(), cfg::Config2::get()))});
  if (auto sent = co_await conn->send(sync); !sent) {
    NV_WARN(LOG_TARGET, "failed to sync allow-drm-capture to the service: {}", sent.error());
    co_return;
  }
  auto answer = co_await conn->next_timeout(1000);
  if (!answer) {
    NV_WARN(LOG_TARGET, "failed to sync allow-drm-capture to the service: {}", answer.error());
  } else if (*answer && **answer == ipc::Data(ipc::data::SyncConfig{})) {
    NV_INFO(LOG_TARGET, "allow-drm-capture changed as root, config synced to the service");
  } else if (const auto* refused = *answer ? std::get_if<ipc::data::SecurityConfigError>(&**answer) : nullptr) {
    NV_WARN(LOG_TARGET, "the service rejected the allow-drm-capture sync: {}", refused->value);
  } else {
    NV_WARN(LOG_TARGET, "the service did not confirm the allow-drm-capture sync");
  }
}

// ---- the loop ------------------------------------------------------------------------------

void run_service_supervisor(RootChannels channels) {
  const std::string lower = pl::to_lower_utf8(cfg::app_name());
  if (cfg::Config::get_option("stop-service") == "Y") {
    if (auto r = pl::run_shell_command("systemctl disable " + lower + "; systemctl stop " + lower); !r)
      note_error(r.error(), __FILE__, __LINE__);
  }
  kill_stray_servers();

  // The channel servers beside the loop: stopped and joined when it ends,
  // after the host servers.
  std::vector<vexo_common::LoopThread> beside;
  if (channels.start_uinput_servers) beside = channels.start_uinput_servers();
  beside.emplace_back("service-ipc", []() -> vexo_common::Task<void> {
    auto status = co_await ipc::start(std::string("_service"));
    if (!status) note_error(status.error(), __FILE__, __LINE__);
  });

  g_running = true;
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGINT, &sa, nullptr) != 0 || ::sigaction(SIGTERM, &sa, nullptr) != 0)
    std::printf("Failed to set Ctrl-C handler: %s\n", std::strerror(errno));

  Desktop desk;
  ServerSlot user_server, root_server;
  std::string prev_display, prev_xauth, prev_sid;
  WatchState watch;
  watch.last_restart_check = vexo_common::system_clock()->now();
  bool drm_prev = pl::allow_drm_capture();
  bool producer_started = false;

  while (g_running) {
    const bool allowed = pl::allow_drm_capture();
    if (allowed && !producer_started) {
      if (channels.drm_producer) {
        try {
          beside.emplace_back("drm-producer", channels.drm_producer);
        } catch (const std::system_error& e) {
          NV_WARN(LOG_TARGET,
                  "failed to spawn the drm capture producer thread: {}; DRM capture is off for this boot and the "
                  "consumer falls back to PipeWire/X11",
                  e.what());
        }
      }
      producer_started = true;
    }
    if (allowed != drm_prev) {
      NV_INFO(LOG_TARGET, "drm capture switched {}; restarting --server", allowed ? "on" : "off");
      desk.clear();
      kill_server(root_server);
      kill_server(user_server);
      kill_stray_servers();
      pl::sleep_for(300ms);
    }

    desk.refresh();
    if (!desk.uid.empty() && !desk.username.empty()) {
      pl::ACTIVE_USER_CACHE().set(pl::UserPair{desk.uid, desk.username});
    } else {
      pl::ACTIVE_USER_CACHE().set(std::nullopt);
    }

    const std::string& n = desk.username;
    const std::string& ds = desk.display_server;
    const bool login_screen =
        n == "root" || (desk.is_tty_greeter && ds == "wayland") || ((n == "gdm" || n == "sddm") && ds == "wayland");
    if (login_screen) {
      kill_server(user_server);
      if (watch_server(true, false, watch, desk, root_server)) {
        kill_stray_servers();
        pl::sleep_for(300ms);
        if (pl::allow_drm_capture() && n != "root" && !desk.uid.empty()) {
          launch_server_process(desk, root_server);
          bool fall_back = !root_server.has_value();
          const auto t0 = vexo_common::system_clock()->now();
          while (!fall_back && vexo_common::system_clock()->now() - t0 < 1s) {
            int status = 0;
            const pid_t r = root_server->exited() ? root_server->pid : ::waitpid(root_server->pid, &status, WNOHANG);
            if (r == root_server->pid) {
              if (!root_server->exited()) root_server->status = status;
              NV_WARN(LOG_TARGET, "--server exited {} within 1s of starting", wait_status_text(*root_server->status));
              close_child(*root_server);
              root_server.reset();
              fall_back = true;
            } else if (r == 0) {
              pl::sleep_for(100ms);
            } else {
              NV_ERROR(LOG_TARGET, "error waiting on the just-started --server: {}", std::strerror(errno));
              break;
            }
          }
          if (fall_back) {
            NV_WARN(LOG_TARGET, "greeter --server did not stay up; falling back to a root --server");
            launch_server_process(std::nullopt, root_server);
          }
        } else {
          launch_server_process(std::nullopt, root_server);
        }
      }
    } else if (n.empty()) {
      kill_stray_servers();
      pl::sleep_for(300ms);
      kill_server(user_server);
      kill_server(root_server);
    } else {
      kill_server(root_server);
      const bool changed = desk.display != prev_display || desk.xauth != prev_xauth;
      prev_display = desk.display;
      prev_xauth = desk.xauth;
      if (watch_server(ds != "wayland", changed, watch, desk, user_server)) {
        kill_stray_servers();
        pl::sleep_for(300ms);
        launch_server_process(desk, user_server);
      }
    }

    pl::sleep_for(desk.sid == prev_sid ? 500ms : 300ms);
    drm_prev = allowed;
    prev_sid = desk.sid;
  }

  // Both servers get their grace together, and the service waits for them:
  // once it is gone, systemd kills whatever is left of the unit at once.
  std::vector<ServerChild*> running;
  for (ServerSlot* slot : {&user_server, &root_server})
    if (*slot) running.push_back(&**slot);
  stop_children(running);
  for (ServerChild* c : running) close_child(*c);
  // A sudo that had to be killed cannot pass SIGKILL on: its server itself
  // is ended here, so none outlives the service.
  kill_stray_servers();
  NV_INFO(LOG_TARGET, "Exit");
}

}  // namespace server::service_supervisor

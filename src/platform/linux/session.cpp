#include "platform/linux/session.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/linux/this_process.h"
#include "platform/linux/utf8_text.h"
#include "vexo_common/child_process.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/trim.h"
#include "vexo_common/clock.h"

namespace platform::linux {

namespace fs = std::filesystem;
namespace cfg = vexo_common::config;
using vexo_common::Err;
using vexo_common::Result;

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (lossy_utf8(s) != s) return std::nullopt;  // not valid Unicode
  return s;
}

std::string rtrim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\v' || s.back() == '\f'))
    s.pop_back();
  return s;
}

std::size_t single_space_fields(const std::string& line) {
  return static_cast<std::size_t>(std::count(line.begin(), line.end(), ' ')) + 1;
}

vexo_common::Locked<SleepFn>& SLEEP_HOOK() {
  static vexo_common::Locked<SleepFn> hook;
  return hook;
}

void log_throttled_info(cfg::LogThrottle& throttle, const std::string& message) {
  auto [emit, count] = throttle.tick();
  if (emit) NV_INFO(LOG_TARGET, "{}", cfg::with_repeat_count(message, count));
}

}  // namespace

// ---- text of command output ------------------------------------------------------

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      if (start < text.size()) out.push_back(text.substr(start));
      break;
    }
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size()) break;
    std::size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

cfg::LogThrottle& LOGINCTL_FAILURE_THROTTLE() {
  static cfg::LogThrottle t(std::chrono::seconds(60));
  return t;
}

cfg::LogThrottle& RUN_DIR_FAILURE_THROTTLE() {
  static cfg::LogThrottle t(std::chrono::seconds(60));
  return t;
}

std::string get_desktop_file_name() {
  const std::string name = cfg::app_name();
  const std::string lower = to_lower_utf8(name);
  if (is_flatpak()) {
    if (auto id = env_text("FLATPAK_ID"); id && !id->empty()) return *id + ".desktop";
    return "com." + lower + "." + name + ".desktop";
  }
  // The installed launcher is named after the application id the program
  // gives GTK ("com.norvalis.app"), which is how the desktop knows its windows.
  return "com." + lower + ".app.desktop";
}

// ---- outside programs --------------------------------------------------------------

bool ProcessOutput::success() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

Result<ProcessOutput> run_program(const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::pair<std::string, std::string>>& extra_env) {
  namespace cp = vexo_common::child_process;
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  cp::ChildSpec spec{program, std::move(argv), true, cp::Stdio::Null, cp::Stdio::Pipe, cp::Stdio::Pipe,
                     cp::environment_with(extra_env), false};
  auto started = cp::spawn(spec);
  if (started.pipe_error) return Err(std::string("pipe: ") + std::strerror(started.pipe_error));
  if (!started.child) return Err(cp::os_error_text(started.start_error));
  ProcessOutput result;
  cp::read_to_end(*started.child, &result.out, &result.err);
  auto status = cp::wait_status(started.child->pid);
  if (!status) return status.err();
  result.status = *status;
  return result;
}

Result<std::string> run_shell_command(const std::string& command_line) {
  auto r = run_program(cfg::SH_PATH(), {"-c", command_line});
  if (!r) return r.err();
  return lossy_utf8(r->out);
}

const std::string& LOGINCTL_PATH() {
  static const std::string path = cfg::which("loginctl");
  return path;
}

Result<ProcessOutput> run_loginctl(const std::optional<std::vector<std::string>>& arguments) {
  std::vector<std::string> args = arguments.value_or(std::vector<std::string>{});
  if (env_text("FLATPAK_ID")) {
    args.insert(args.begin(), {"--host", LOGINCTL_PATH()});
    return run_program("flatpak-spawn", args);
  }
  return run_program(LOGINCTL_PATH(), args);
}

void sleep_for(std::chrono::milliseconds d) {
  const SleepFn hook = SLEEP_HOOK().get();
  if (hook) {
    hook(d);
    return;
  }
  // A signal that interrupts the pause does not shorten it.
  vexo_common::system_clock()->sleep_for(d);
}

void set_sleep_for_tests(SleepFn fn) { SLEEP_HOOK().set(std::move(fn)); }

// ---- display server and seat0 ----------------------------------------------------------

bool is_session_active(const std::string& session_id) {
  auto r = run_loginctl(std::vector<std::string>{"show-session", "-p", "State", session_id});
  if (!r) return false;
  return lossy_utf8(r->out).find("active") != std::string::npos;
}

std::string display_server_of_session(const std::string& session_id) {
  auto r = run_loginctl(std::vector<std::string>{"show-session", "-p", "Type", session_id});
  if (r) {
    std::string text = lossy_utf8(r->out);
    for (std::size_t at; (at = text.find("Type=")) != std::string::npos;) text.erase(at, 5);
    text = rtrim(text);
    if (!text.empty() && text != "tty" && text != "unspecified") return to_lower_utf8(text);
  }
  if (auto t = env_text("XDG_SESSION_TYPE"); t && !t->empty()) return to_lower_utf8(*t);
  return "x11";
}

std::vector<std::string> seat0_session_values(const std::vector<std::size_t>& indices, bool skip_wayland_greeter) {
  std::vector<std::string> result(indices.size());
  auto listing = run_loginctl(std::nullopt);
  if (!listing) return result;
  const std::vector<std::string> lines = lines_of(lossy_utf8(listing->out));

  auto basic_skip = [](const std::string& line, bool need_seat0) {
    if (line.find("sessions") != std::string::npos) return true;
    if (single_space_fields(line) < 4) return true;
    if (need_seat0 && line.find("seat0") == std::string::npos) return true;
    const auto f = fields_of(line);
    if (f.empty()) return true;
    return !is_session_active(f[0]);
  };
  auto greeter = [](const std::vector<std::string>& f) { return f.size() >= 3 && (f[2] == "gdm" || f[2] == "sddm"); };

  std::optional<std::vector<std::string>> chosen;
  for (const auto& line : lines) {
    if (basic_skip(line, true)) continue;
    const auto f = fields_of(line);
    if (skip_wayland_greeter && greeter(f) && display_server_of_session(f[0]) == "wayland") continue;
    chosen = f;
    break;
  }
  if (!chosen) {
    for (const auto& line : lines) {
      if (basic_skip(line, false)) continue;
      const auto f = fields_of(line);
      const std::string ds = display_server_of_session(f[0]);
      if (skip_wayland_greeter && greeter(f) && ds == "wayland") continue;
      if (ds == "tty" || ds == "unspecified") continue;
      chosen = f;
      break;
    }
  }
  if (!chosen) return result;
  for (std::size_t i = 0; i < indices.size(); ++i)
    if (indices[i] < chosen->size()) result[i] = (*chosen)[indices[i]];
  return result;
}

std::string get_display_server() {
  if (auto forced = env_text("NORVALIS_FORCED_DISPLAY_SERVER")) return *forced;
  if (!run_loginctl(std::nullopt)) return "x11";
  if (auto sid = seat0_session_values({0}, true)[0]; !sid.empty()) return display_server_of_session(sid);
  if (auto sid = env_text("XDG_SESSION_ID"); sid && !sid->empty()) return display_server_of_session(*sid);
  if (auto own = run_shell_command("cat /proc/self/sessionid"); own && !own->empty() && *own != "4294967295")
    return display_server_of_session(*own);
  if (auto t = env_text("XDG_SESSION_TYPE")) return *t;
  return "x11";
}

bool is_kde() {
  auto r = run_program(cfg::SH_PATH(), {"-c", "pgrep -f kded[0-9]+"});
  return r && !r->out.empty();
}

std::optional<std::string> current_user_home() {
  const uid_t uid = ::getuid();
  std::vector<char> buf(2048);
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0 || !found) {
    NV_WARN(BASE_LOG_TARGET, "Failed to get user info for uid {}", uid);
    return std::nullopt;
  }
  const std::string home = found->pw_dir ? found->pw_dir : "";
  std::error_code ec;
  if (!home.empty() && fs::is_directory(home, ec)) return home;
  NV_WARN(BASE_LOG_TARGET, "Home directory for uid {} does not exist or is not a directory: \"{}\"", uid, home);
  return std::nullopt;
}

// ---- session kinds ----------------------------------------------------------------------

bool is_flatpak() {
  struct stat st {};
  return ::stat("/.flatpak-info", &st) == 0;
}

bool allow_drm_capture() {
  if (auto v = env_text("NORVALIS_DRM_CAPTURE"); v && *v == "Y") return true;
  return cfg::Config::get_option("allow-drm-capture") == "Y";
}

bool is_x11_session() {
  if (get_display_server() == "wayland") return false;
  if (std::getenv("NORVALIS_FORCED_DISPLAY_SERVER")) return true;
  return !is_login_screen_wayland();
}

bool treat_session_as_x11() {
  if (get_display_server() == "wayland") return false;
  if (!allow_drm_capture()) return true;
  if (env_text("NORVALIS_FORCED_DISPLAY_SERVER")) return true;
  if (is_login_screen_wayland()) {
    NV_INFO("libnorvalis::platform::linux",
            "drm: seat0 is a Wayland login screen that reads as x11 upstream; treating it as Wayland so the DRM path "
            "is not disabled at the one screen it exists for");
    return false;
  }
  return true;
}

bool is_login_screen_wayland() {
  const auto v = seat0_session_values({0, 2, 1}, false);
  const std::string &sid = v[0], &user = v[1], &uid = v[2];
  if (allow_drm_capture()) {
    const auto forced = env_text("NORVALIS_FORCED_DISPLAY_SERVER");
    if (!(forced && *forced == "x11") && user_run_dir_has_wayland_socket(uid) && is_tty_greeter_session(sid))
      return true;
  }
  return (user == "gdm" || user == "sddm") && display_server_of_session(sid) == "wayland";
}

bool has_exact_line(std::string_view text, std::string_view line) {
  for (const auto& l : lines_of(std::string(text)))
    if (vexo_common::trim_view(l) == line) return true;
  return false;
}

bool is_tty_greeter_session(const std::string& session_id) {
  if (session_id.empty()) return false;
  auto r = run_loginctl(std::vector<std::string>{"show-session", "-p", "Class", "-p", "Type", session_id});
  if (r && r->success()) {
    const std::string out = lossy_utf8(r->out);
    return has_exact_line(out, "Class=greeter") && has_exact_line(out, "Type=tty");
  }
  std::string why;
  if (!r) {
    why = r.error();
  } else if (WIFEXITED(r->status)) {
    why = "exit status: " + std::to_string(WEXITSTATUS(r->status));
  } else {
    why = "signal: " + std::to_string(WTERMSIG(r->status));
  }
  log_throttled_info(LOGINCTL_FAILURE_THROTTLE(),
                     "loginctl show-session " + session_id + " failed (" + why + "); not taken for a greetd greeter");
  return false;
}

bool user_run_dir_has_wayland_socket(const std::string& uid) {
  if (uid.empty() || uid.find_first_not_of("0123456789") != std::string::npos) return false;
  const std::string path = "/run/user/" + uid;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory)
      log_throttled_info(RUN_DIR_FAILURE_THROTTLE(),
                         "Could not read " + path + ": " + ec.message() + "; not taken for a greetd greeter");
    return false;
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = lossy_utf8(it->path().filename().string());
    if (name.size() <= 7 || !name.starts_with("wayland-") || name.ends_with(".lock")) continue;
    std::error_code sec;
    if (fs::is_socket(it->symlink_status(sec))) return true;
  }
  return false;
}

// ---- the active user ----------------------------------------------------------------------

vexo_common::Locked<std::optional<UserPair>>& ACTIVE_USER_CACHE() {
  static vexo_common::Locked<std::optional<UserPair>> cache;
  return cache;
}

namespace {

vexo_common::HookSlot<ActiveUsernameSource>& ACTIVE_USERNAME_SOURCE() {
  static vexo_common::HookSlot<ActiveUsernameSource> slot;
  return slot;
}

}  // namespace

void set_cached_active_username_source(ActiveUsernameSource source) {
  ACTIVE_USERNAME_SOURCE().set(std::move(source));
}

std::optional<std::pair<std::string, std::string>> cached_active_username() {
  const ActiveUsernameSource source = ACTIVE_USERNAME_SOURCE().get();
  if (!source) return ACTIVE_USER_CACHE().get();
  return source();
}

UserPair get_active_user_pair() {
  if (auto cached = cached_active_username()) return *cached;
  auto v = seat0_session_values({1, 2}, true);
  return {v[0], v[1]};
}

std::string get_active_username() {
  if (is_flatpak()) return current_username();
  if (auto cached = cached_active_username()) return cached->second;
  return seat0_session_values({2}, true)[0];
}

}  // namespace platform::linux

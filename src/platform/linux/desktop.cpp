#include "platform/linux/desktop.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>

#include "platform/linux/this_process.h"
#include "platform/linux/utf8_text.h"
#include "vexo_common/child_process.h"
#include "vexo_common/config.h"
#include "vexo_common/locked.h"
#include "vexo_common/log.h"
#include "vexo_common/read_whole.h"
#include "vexo_common/trim.h"

namespace platform::linux {

namespace fs = std::filesystem;
namespace cfg = vexo_common::config;
using vexo_common::Err;
using vexo_common::Result;

namespace {

// A compiled PCRE2 pattern; matches anywhere in a text.
class Pattern {
 public:
  explicit Pattern(const std::string& pattern) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(), PCRE2_UTF, &err, &offset,
                          nullptr);
  }
  ~Pattern() {
    if (code_) pcre2_code_free(code_);
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  bool ok() const { return code_ != nullptr; }
  bool search(const std::string& text) const {
    if (!code_) return false;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    return rc >= 0;
  }

 private:
  pcre2_code* code_ = nullptr;
};

std::optional<std::uint32_t> parse_uid(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::vector<std::uint32_t> proc_pids(bool sorted) {
  std::vector<std::uint32_t> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    if (auto pid = parse_uid(it->path().filename().string()); pid && it->path().filename().string()[0] != '+')
      pids.push_back(*pid);
  }
  if (sorted) std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<uid_t> owner_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

std::string nul_to_space(std::string text) {
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

void remove_all(std::string& text, const std::string& what) {
  if (what.empty()) return;
  for (std::size_t at; (at = text.find(what)) != std::string::npos;) text.erase(at, what.size());
}

bool exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string tray_pattern() { return to_lower_utf8(cfg::app_name()) + " +--tray"; }

// The X11 search's sources, in order: a pattern for DISPLAY (none for the
// last row) and one for XAUTHORITY.
std::vector<std::pair<std::string, std::string>> x11_sources() {
  return {{"Xwayland", "Xwayland"},       {"ibus-daemon", "ibus-daemon"},   {"goa-daemon", "goa-daemon"},
          {"kded[0-9]+", "kded[0-9]+"},   {"xfce4-panel", "xfce4-panel"},   {"sddm-greeter", "sddm-greeter"},
          {"", tray_pattern()}};
}

bool is_greeter_name(const std::string& name) { return name == "gdm" || name == "sddm"; }

}  // namespace

// ---- user accounts -----------------------------------------------------------------------

std::optional<std::string> home_dir_of_user(const std::string& name) {
  if (name.find('\0') != std::string::npos) return std::nullopt;
  std::vector<char> buf(2048);
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
  const std::string home = found->pw_dir;
  std::error_code ec;
  if (!fs::is_directory(home, ec)) return std::nullopt;
  return home;
}

bool is_valid_env_key(const std::string& key) {
  if (key.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(key[0])) return false;
  return std::all_of(key.begin() + 1, key.end(), [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

bool SUDO_E_PRESERVES_ENV() {
  static const bool value = [] {
    if (current_username() != "root") {
      NV_WARN(LOG_TARGET, "Not running as root, SUDO_E_PRESERVES_ENV check skipped");
      return false;
    }
    const std::string name = "__NORVALIS_SUDO_E_TEST_" + std::to_string(::getpid());
    auto r = run_program("sudo", {"-n", "-E", "env"}, {{name, "1"}});
    return r && r->success() && lossy_utf8(r->out).find(name + "=1") != std::string::npos;
  }();
  return value;
}

Result<std::vector<std::string>> sudo_arguments(const std::string& program, const std::vector<std::string>& args,
                                                const UserPair& user, const std::vector<EnvPair>& env,
                                                bool preserve_env) {
  if (user.first.empty()) return Err("No valid uid");
  const std::string runtime = "XDG_RUNTIME_DIR=/run/user/" + user.first;
  std::vector<std::string> out;
  if (!preserve_env) {
    out = {"-u", user.second, "--", "env", runtime};
    for (const auto& [name, value] : env) {
      const std::string key = lossy_utf8(name);
      if (!is_valid_env_key(key)) {
        NV_WARN(LOG_TARGET,
                "Skipping environment variable with invalid key: '{}'. Only [A-Za-z_][A-Za-z0-9_]* are allowed in "
                "sudo context.",
                key);
        continue;
      }
      out.push_back(key + "=" + value);
    }
    out.push_back(program);
  } else {
    out = {"-E", runtime, "-u", user.second, lossy_utf8(program) == program ? program : std::string()};
  }
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

Result<std::optional<pid_t>> run_as_user(const std::vector<std::string>& args) {
  namespace cp = vexo_common::child_process;
  const UserPair pair = get_active_user_pair();
  if (pair.first.empty() || pair.second.empty()) return std::optional<pid_t>{};
  auto exe = current_exe();
  if (!exe) return exe.err();
  auto sudo_args = sudo_arguments(exe->string(), args, pair, {}, SUDO_E_PRESERVES_ENV());
  if (!sudo_args) return sudo_args.err();
  std::vector<std::string> argv{"sudo"};
  argv.insert(argv.end(), sudo_args->begin(), sudo_args->end());
  auto started = cp::spawn({"sudo", std::move(argv), true, cp::Stdio::Inherit, cp::Stdio::Inherit, cp::Stdio::Inherit,
                            std::nullopt, false});
  if (!started.child) return Err(cp::os_error_text(started.start_error));
  return std::optional<pid_t>(started.child->pid);
}

// ---- process environments ------------------------------------------------------------------

EnvMap query_process_env(const std::string& uid, const std::string& pattern, const std::vector<std::string>& names,
                         bool sorted) {
  EnvMap result;
  for (const auto& n : names) result[n] = "";
  const auto want = parse_uid(uid);
  if (!want) return result;
  const Pattern re(pattern);
  if (!re.ok()) return result;
  std::optional<std::uint32_t> chosen;
  for (std::uint32_t pid : proc_pids(sorted)) {
    const std::string dir = "/proc/" + std::to_string(pid);
    if (owner_of(dir) != std::optional<uid_t>(*want)) continue;
    bool ok = false;
    const std::string raw = vexo_common::read_whole_file(dir + "/cmdline", &ok);
    if (!ok) continue;
    const std::string cmd = nul_to_space(lossy_utf8(raw));
    if (cmd.find("grep") != std::string::npos) continue;
    if (re.search(cmd)) {
      chosen = pid;
      break;
    }
  }
  if (!chosen) return result;
  bool ok = false;
  const std::string environ_raw = vexo_common::read_whole_file("/proc/" + std::to_string(*chosen) + "/environ", &ok);
  if (!ok) return result;
  std::size_t start = 0;
  while (start < environ_raw.size()) {
    std::size_t end = environ_raw.find('\0', start);
    if (end == std::string::npos) end = environ_raw.size();
    const std::string entry = environ_raw.substr(start, end - start);
    start = end + 1;
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq);
    if (lossy_utf8(name) != name) continue;
    auto it = result.find(name);
    if (it != result.end() && it->second.empty()) it->second = lossy_utf8(entry.substr(eq + 1));
  }
  return result;
}

bool xwayland_running(std::optional<uid_t> uid) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string dir = "/proc/" + name;
    if (uid && owner_of(dir) != uid) continue;
    bool ok = false;
    const std::string comm = vexo_common::read_whole_file(dir + "/comm", &ok);
    if (ok && nul_to_space(lossy_utf8(comm)).find("Xwayland") != std::string::npos) return true;
  }
  return false;
}

// ---- the desktop record -----------------------------------------------------------------------

bool Desktop::is_wayland_login_screen() const {
  return display_server == "wayland" && (is_tty_greeter || is_greeter_name(username));
}

void Desktop::recheck_tty_greeter() {
  if (!is_tty_greeter || display_server == "wayland") return;
  if (const char* f = std::getenv("NORVALIS_FORCED_DISPLAY_SERVER"); f && std::string_view(f) == "x11") return;
  if (!user_run_dir_has_wayland_socket(uid)) return;
  display_server = "wayland";
  display.clear();
  xauth.clear();
  dbus_session_bus_address.clear();
  wayland_display.clear();
}

void Desktop::read_wayland_env() {
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto env = query_process_env(uid, "xdg-desktop-portal",
                                 {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XAUTHORITY"}, false);
    display = env["DISPLAY"];
    xauth = env["XAUTHORITY"];
    wayland_display = env["WAYLAND_DISPLAY"];
    dbus_session_bus_address = env["DBUS_SESSION_BUS_ADDRESS"];
    if (!wayland_display.empty() && !dbus_session_bus_address.empty()) return;
    sleep_for(std::chrono::milliseconds(300));
  }
}

void Desktop::read_xwayland_env() {
  const std::vector<std::string> patterns = {"xdg-desktop-portal", "Xwayland", "ibus-daemon", "goa-daemon",
                                             "kded[0-9]+", tray_pattern()};
  for (int attempt = 0; attempt < 10; ++attempt) {
    display.clear();
    xauth.clear();
    wayland_display.clear();
    dbus_session_bus_address.clear();
    int best = 0;
    for (const auto& pattern : patterns) {
      auto env = query_process_env(uid, pattern, {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"});
      const bool wl = !env["WAYLAND_DISPLAY"].empty() && !env["DBUS_SESSION_BUS_ADDRESS"].empty();
      const bool complete = !env["DISPLAY"].empty() && (!env["XAUTHORITY"].empty() || wl);
      const int rank = complete ? 3 : wl ? 2 : !env["DISPLAY"].empty() ? 1 : 0;
      if (rank > best) {
        display = env["DISPLAY"];
        xauth = env["XAUTHORITY"];
        wayland_display = env["WAYLAND_DISPLAY"];
        dbus_session_bus_address = env["DBUS_SESSION_BUS_ADDRESS"];
        best = rank;
      }
      if (complete) return;
    }
    if (best == 2) return;
    sleep_for(std::chrono::milliseconds(300));
  }
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

void Desktop::fill_home() {
  home.clear();
  auto r = cfg::run_shell_cmd("getent passwd " + shell_quote(username) + " | awk -F':' '{print $6}'");
  home = r ? *r : "/home/" + username;
}

std::string lower_host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  std::string h(buf);
  for (char& c : h)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return h;
}

namespace {

std::string display_from_loginctl(const Desktop& d, const std::string& host) {
  if (d.sid.empty()) return {};
  auto r = run_program(LOGINCTL_PATH(), {"show-session", "-p", "Display", d.sid});
  std::string candidate;
  if (!r) {
    NV_DEBUG(DESKTOP_LOG_TARGET, "Failed to get display for session {}: {}", d.sid, r.error());
  } else if (!r->success()) {
    NV_DEBUG(DESKTOP_LOG_TARGET, "Failed to get display for session {}: \"{}\"", d.sid, lossy_utf8(r->out));
  } else {
    const std::string out = vexo_common::trim(lossy_utf8(r->out));
    if (out.starts_with("Display=")) candidate = out.substr(8);
  }
  remove_all(candidate, host);
  if (candidate.size() >= 2 && candidate[0] == ':' && std::isdigit(static_cast<unsigned char>(candidate[1])))
    return candidate;
  return {};
}

std::string display_from_w(const std::string& user) {
  auto r = run_program("w", {user});
  if (!r) return {};
  for (const auto& line : lines_of(lossy_utf8(r->out))) {
    const auto f = fields_of(line);
    if (f.size() >= 3 && f[2].starts_with(":")) return f[2];
  }
  return {};
}

vexo_common::Locked<std::string>& X11_SOCKET_DIR() {
  static vexo_common::Locked<std::string> dir{std::string("/tmp/.X11-unix/")};
  return dir;
}

std::string display_from_sockets(const std::string& user) {
  auto r = run_program("ls", {"-l", X11_SOCKET_DIR().get()});
  if (!r) return {};
  std::string candidate;
  for (const auto& line : lines_of(lossy_utf8(r->out))) {
    const auto f = fields_of(line);
    if (f.empty()) continue;
    if (f.back().starts_with("X")) {
      candidate = f.back();
      std::replace(candidate.begin(), candidate.end(), 'X', ':');
    }
    if (f.size() >= 3 && f[2] == user) return candidate;
  }
  return candidate;
}

std::string xauth_from_xorg(const Desktop& d) {
  auto r = run_shell_command("ps -u " + d.uid + " -f | grep 'Xorg' | grep -v 'grep'");
  if (!r) return {};
  for (const auto& line : lines_of(*r)) {
    const auto f = fields_of(line);
    auto it = std::find(f.begin(), f.end(), "-auth");
    if (it == f.end()) continue;
    if (std::next(it) == f.end()) return {};
    const std::string arg = *std::next(it);
    if (arg.starts_with("/") && exists(arg)) return arg;
    if (f.size() < 2) return {};
    auto home = run_shell_command("cat /proc/" + f[1] + "/environ 2>/dev/null | tr '\\0' '\\n' | grep '^HOME=' | tail -1 | sed 's/HOME=//g'");
    std::string h = home ? *home : std::string();
    while (!h.empty() && std::isspace(static_cast<unsigned char>(h.back()))) h.pop_back();
    if (h.empty()) h = home_dir_of_user(d.username).value_or("/home");
    if (exists(h)) return h + "/" + arg;
    return {};
  }
  return {};
}

// The Wayland session's environment: from the Xwayland-era processes when
// an Xwayland of the user runs, else from the portal.
void wayland_env_step(Desktop& d) {
  if (!is_greeter_name(d.username)) {
    const auto parsed = parse_uid(d.uid);
    if (xwayland_running(parsed ? std::optional<uid_t>(*parsed) : std::nullopt)) {
      d.read_xwayland_env();
      return;
    }
  }
  d.read_wayland_env();
}

}  // namespace

void set_x11_socket_dir_for_tests(std::string dir) {
  X11_SOCKET_DIR().set(dir.empty() ? std::string("/tmp/.X11-unix/") : std::move(dir));
}

void Desktop::refresh() {
  if (!sid.empty()) {
    auto r = run_loginctl(std::vector<std::string>{"show-session", sid});
    if (r) {
      const std::string out = lossy_utf8(r->out);
      // The same session of the same user: a session id that another user's
      // session now carries (a login manager that numbers its sessions
      // afresh) is not the session found before.
      const bool same_user = uid.empty() || ("\n" + out).find("\nUser=" + uid + "\n") != std::string::npos;
      if (out.find("State=active") != std::string::npos && out.find("Seat=seat0") != std::string::npos && same_user) {
        if (is_tty_greeter) {
          recheck_tty_greeter();
        } else if (display_server == "wayland") {
          wayland_env_step(*this);
        }
        return;
      }
    }
  }
  {
    const auto v = seat0_session_values({0, 1, 2}, false);
    if (v[0].empty()) {
      clear();
      return;
    }
    sid = v[0];
    uid = v[1];
    username = v[2];
    display_server = display_server_of_session(sid);
    if (allow_drm_capture()) {
      is_tty_greeter = is_tty_greeter_session(sid);
      if (is_tty_greeter) display_server = "x11";
      recheck_tty_greeter();
    }
    if (is_wayland_login_screen()) {
      display.clear();
      xauth.clear();
      if (allow_drm_capture()) fill_home();
      return;
    }
    fill_home();
    if (display_server == "wayland") {
      wayland_env_step(*this);
      return;
    }

    // The X display: the environments of the session's own processes, then
    // what the login manager, `w` and the X sockets say, else ":0".
    const auto sources = x11_sources();
    display.clear();
    for (int pass = 0; pass < 10 && display.empty(); ++pass) {
      for (const auto& [display_pattern, xauth_pattern] : sources) {
        if (display_pattern.empty()) continue;
        display = query_process_env(uid, display_pattern, {"DISPLAY"})["DISPLAY"];
        if (!display.empty()) break;
      }
      if (display.empty()) sleep_for(std::chrono::milliseconds(300));
    }
    const std::string host = lower_host_name();
    if (display.empty()) display = display_from_loginctl(*this, host);
    if (display.empty()) display = display_from_w(username);
    if (display.empty()) display = display_from_sockets(username);
    if (display.empty()) display = ":0";
    remove_all(display, host);
    remove_all(display, "localhost");

    // The authority file, the same way.
    xauth.clear();
    for (int pass = 0; pass < 10 && xauth.empty(); ++pass) {
      for (const auto& [display_pattern, xauth_pattern] : sources) {
        xauth = query_process_env(uid, xauth_pattern, {"XAUTHORITY"})["XAUTHORITY"];
        if (!xauth.empty()) break;
      }
      if (xauth.empty()) sleep_for(std::chrono::milliseconds(300));
    }
    if (xauth.empty()) xauth = xauth_from_xorg(*this);
    if (xauth.empty()) {
      if (const std::string gdm = "/run/user/" + uid + "/gdm/Xauthority"; exists(gdm)) {
        xauth = gdm;
      } else if (auto h = home_dir_of_user(username)) {
        xauth = *h + "/.Xauthority";
      } else if (username != "root") {
        const std::string home_file = "/home/" + username + "/.Xauthority";
        xauth = exists(home_file) ? home_file : "/var/lib/" + username + "/.Xauthority";
      } else {
        xauth = "/" + username + "/.Xauthority";
      }
    }
    return;
  }

}

}  // namespace platform::linux

// The active desktop session as the root service needs it to start a host
// server inside it: the `Desktop` record (user, display server, X display
// and authority file, Wayland socket, session bus), filled from `loginctl`
// and from the environments of the session user's processes, with the
// X11 fallbacks; and the user-account operations around it (home directory,
// no-login shells, starting this program as the session user).
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/session.h"
#include "vexo_common/result.h"

namespace platform::linux {

inline constexpr const char* DESKTOP_LOG_TARGET = "libnorvalis::platform::linux::desktop";

// ---- user accounts ------------------------------------------------------------------

// The passwd home directory of `name`, only when it exists as a directory.
std::optional<std::string> home_dir_of_user(const std::string& name);
// [A-Za-z_][A-Za-z0-9_]*
bool is_valid_env_key(const std::string& key);
// Whether `sudo -n -E env` keeps a variable (root only; computed once).
bool SUDO_E_PRESERVES_ENV();

using EnvPair = std::pair<std::string, std::string>;

// The sudo argument list that starts `program` with `args` as `user` with
// that user's runtime directory and `env`: "-u user -- env XDG_RUNTIME_DIR=...
// NAME=value... program args" (pairs with invalid names are logged and
// dropped), or with `preserve_env` "-E XDG_RUNTIME_DIR=... -u user program
// args" (the pairs then go into sudo's own environment). An error "No valid
// uid" for an empty uid.
vexo_common::Result<std::vector<std::string>> sudo_arguments(const std::string& program,
                                                             const std::vector<std::string>& args,
                                                             const UserPair& user,
                                                             const std::vector<EnvPair>& env, bool preserve_env);

// Starts this program with `args` as the active desktop session's user
// (through sudo, with that user's runtime directory; standard streams
// inherited, never waited for). None when no process was started for want
// of such a user; an error when starting failed.
vexo_common::Result<std::optional<pid_t>> run_as_user(const std::vector<std::string>& args);

// ---- process environments --------------------------------------------------------

using EnvMap = std::map<std::string, std::string>;

// The `names` of the environment of the first process (lowest pid, or /proc
// order when `sorted` is false) of user `uid` whose command line matches
// `pattern` and holds no "grep"; empty values where nothing was found.
EnvMap query_process_env(const std::string& uid, const std::string& pattern, const std::vector<std::string>& names,
                         bool sorted = true);
// An Xwayland process runs (of `uid` when given).
bool xwayland_running(std::optional<uid_t> uid);

// ---- the desktop record ------------------------------------------------------------

struct Desktop {
  std::string sid;
  std::string username;
  std::string uid;
  std::string display_server;
  std::string display;
  std::string xauth;
  std::string home;
  std::string dbus_session_bus_address;
  std::string wayland_display;
  bool is_tty_greeter = false;

  void clear() { *this = Desktop{}; }
  void recheck_tty_greeter();
  void read_wayland_env();
  void read_xwayland_env();
  void fill_home();
  // Brings the record up to date with the active seat0 session.
  void refresh();

  bool is_wayland_login_screen() const;
  bool operator==(const Desktop&) const = default;
};

// The host name as the display normalisation removes it (lower-cased;
// "localhost" when unreadable).
std::string lower_host_name();

// The folder of the X sockets the display search lists ("/tmp/.X11-unix/");
// tests point it at a folder of their own.
void set_x11_socket_dir_for_tests(std::string dir);

// A word quoted for the shell: '...' with every ' written as '\''.
std::string shell_quote(const std::string& text);

}  // namespace platform::linux

// Which desktop session this machine shows and how: the display server of the
// current session, the active graphical login session of seat0 (through
// `loginctl`), the kind of that session (login screen, tty greeter, X11),
// the active user as the root service last saw it, and whether DRM capture
// is allowed. Every query blocks while its outside programs run and never
// fails loudly: a failure gives a documented default so callers go on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexo_common/config.h"
#include "vexo_common/locked.h"
#include "vexo_common/result.h"

namespace platform::linux {

inline constexpr const char* BASE_LOG_TARGET = "base::platform::linux";

// ---- outside programs ------------------------------------------------------------

// What a finished child left behind.
struct ProcessOutput {
  int status = 0;  // raw wait status
  std::string out;
  std::string err;
  bool success() const;  // exited with status 0
};

// Runs `program` (looked up on PATH when it has no "/") with `args`, waits
// for it and captures both output streams. Standard input is /dev/null. An
// error only when it cannot be started or waited for.
vexo_common::Result<ProcessOutput> run_program(const std::string& program, const std::vector<std::string>& args,
                                               const std::vector<std::pair<std::string, std::string>>& extra_env = {});

// The standard output of SH_PATH "-c" `command_line`, lossy UTF-8 and
// untrimmed; an error only when the shell cannot be started.
vexo_common::Result<std::string> run_shell_command(const std::string& command_line);

// Path of `loginctl`, found once per process.
const std::string& LOGINCTL_PATH();

// `loginctl` with `arguments` (none: the session listing); inside a flatpak
// sandbox through "flatpak-spawn --host".
vexo_common::Result<ProcessOutput> run_loginctl(const std::optional<std::vector<std::string>>& arguments);

// The pauses of the platform layer's retries and of the root service go
// through this seam, so tests can count them instead of waiting.
using SleepFn = std::function<void(std::chrono::milliseconds)>;
void sleep_for(std::chrono::milliseconds d);
// Replaces the pause (empty: the system clock's sleep again); test use.
void set_sleep_for_tests(SleepFn fn);

// ---- text of command output ----------------------------------------------------

// The lines of `text` without their "\r\n" or "\n"; no empty last line.
std::vector<std::string> lines_of(const std::string& text);
// The white-space separated fields of `line`.
std::vector<std::string> fields_of(const std::string& line);

// ---- display server and seat0 --------------------------------------------------

// The display-server name of the current session ("x11", "wayland", ...).
std::string get_display_server();
// One text per index (0 session id, 1 uid, 2 user name) of the active
// graphical session chosen from the `loginctl` listing; empty texts when
// there is none.
std::vector<std::string> seat0_session_values(const std::vector<std::size_t>& indices, bool skip_wayland_greeter);
// The display-server type of one login session, lower-cased; never empty.
std::string display_server_of_session(const std::string& session_id);
bool is_session_active(const std::string& session_id);
bool is_kde();
// The real user's home directory from the password database, when it exists.
std::optional<std::string> current_user_home();

// ---- session kinds ---------------------------------------------------------------

bool is_flatpak();
// "NORVALIS_DRM_CAPTURE" exactly "Y", else the option "allow-drm-capture".
bool allow_drm_capture();
bool is_x11_session();
// Whether the host treats this session as X11: a Wayland display server is
// never X11; with DRM capture allowed and no forced display server, a Wayland
// login screen on seat0 is not either, so the DRM path stays on at the one
// screen it exists for. Computed afresh on each call (the host caches it).
bool treat_session_as_x11();
bool is_login_screen_wayland();
bool is_tty_greeter_session(const std::string& session_id);
// Some line of `text`, trimmed, equals `line`.
bool has_exact_line(std::string_view text, std::string_view line);
bool user_run_dir_has_wayland_socket(const std::string& uid);
// The 60 s throttles of the two failure messages above.
vexo_common::config::LogThrottle& LOGINCTL_FAILURE_THROTTLE();
vexo_common::config::LogThrottle& RUN_DIR_FAILURE_THROTTLE();

// The application's desktop file name (its id for desktop portals):
// "<lower-case name>.desktop"; in a flatpak "$FLATPAK_ID.desktop" or
// "com.<lower>.<Name>.desktop".
std::string get_desktop_file_name();

// ---- the active user ---------------------------------------------------------------

using UserPair = std::pair<std::string, std::string>;  // (uid text, user name)

// The pair of the active session that the root service wrote last round.
vexo_common::Locked<std::optional<UserPair>>& ACTIVE_USER_CACHE();
// The root supervisor caches the identity of the active graphical session
// (uid text, user name) in ACTIVE_USER_CACHE; tests may install another
// reader here.
using ActiveUsernameSource = std::function<std::optional<std::pair<std::string, std::string>>()>;
void set_cached_active_username_source(ActiveUsernameSource source);
// The cached (uid text, user name) pair: the installed reader's, else
// ACTIVE_USER_CACHE's.
std::optional<std::pair<std::string, std::string>> cached_active_username();
// The cache when it holds a pair, else seat0's (uid, user name).
UserPair get_active_user_pair();
// Inside a flatpak the effective user; else the cache's name, else seat0's.
std::string get_active_username();

}  // namespace platform::linux

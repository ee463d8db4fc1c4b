// Process and application-name helpers shared by the core: this process's own
// command line, starting this program again with other arguments, finding (and
// ending) other processes of this program by their role switch, the effective
// user's name, the application name and the URL-scheme prefix built from it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/linux.h"
#include "vexo_common/result.h"

namespace common {

inline constexpr const char* LOG_TARGET = "libnorvalis::common";

// This process's command line and executable, the process table and the
// search for other processes of this program, the effective user's name and
// the UTF-8 helpers are the platform layer's (platform/linux.h), which the
// modules below the core use as well; the core names them here.
using platform::linux::char_count;
using platform::linux::check_process;
using platform::linux::current_exe;
using platform::linux::current_username;
using platform::linux::lossy_utf8;
using platform::linux::process_args;
using platform::linux::process_matches;
using platform::linux::process_snapshot;
using platform::linux::ProcessInfo;
using platform::linux::program_key;
using platform::linux::split_cmdline;
using platform::linux::to_lower_utf8;

using platform::linux::run_me;

// Sends SIGTERM to the other processes of this program that run with the role
// switch `arg` under this process's own user. Each process is checked again
// (executable, user, switch) through a process handle right before it is
// signalled, so a recycled process ID is never hit. Returns how many were
// signalled, once they have ended (or after a few seconds for those that do
// not). Never reaches processes of other users, even as root.
int end_own_role_processes(std::string_view arg);

// Copy of the application name.
std::string get_app_name();
// The application name lower-cased, followed by "://".
std::string get_uri_prefix();
// True when the application name is not "NorValis".
bool is_custom_client();
// Value of a build-time switch; "" when absent.
std::string get_buildin_option(const std::string& key);

// ---- pieces of the Linux platform layer that the entry needs ----------------

// The running executable lies under /usr or /nix/store.
bool is_installed();
// Deletes the user's autostart entry of this program
// (~/.config/autostart/<app name lower-cased>.desktop); failures are ignored.
void remove_autostart_entry();

}  // namespace common

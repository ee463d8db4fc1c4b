// Process and application-name helpers shared by the core: this process's own
// command line, starting this program again with other arguments, finding (and
// ending) other processes of this program by their role switch, the effective
// user's name, the application name and the URL-scheme prefix built from it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace common {

inline constexpr const char* LOG_TARGET = "libnorvalis::common";

// The process's command line, program path first, read from /proc/self/cmdline
// (the core's entry takes no arguments). Arguments that are not valid UTF-8
// have their invalid bytes replaced by U+FFFD, so they never equal a switch.
std::vector<std::string> process_args();

// Splits the NUL-separated contents of a /proc/<pid>/cmdline file.
std::vector<std::string> split_cmdline(std::string_view raw);

// Path of the running executable; an error when it cannot be determined.
vexo_common::Result<std::filesystem::path> current_exe();

// Starts this program again with `args` (standard streams inherited). Inside a
// self-mounting application image (APPDIR holding "AppRun") that launcher is
// started instead. Returns the child's process ID; the caller need not wait.
vexo_common::Result<pid_t> run_me(const std::vector<std::string>& args);

// One running process as the process table shows it.
struct ProcessInfo {
  pid_t pid = 0;
  std::string exe;                // executable path; empty when unreadable
  std::vector<std::string> cmd;   // command line, program first
  std::optional<uid_t> uid;       // real user ID; none when unknown
};
// A fresh snapshot of every running process.
std::vector<ProcessInfo> process_snapshot();

// The key under which executables are compared: the path, one level of
// symbolic link resolved, lower-cased.
std::string program_key(const std::string& exe_path);

// Whether `p` is another process of this program started with the role switch
// `arg` (empty `arg`: without a switch, i.e. a main UI process); with
// `same_user`, only processes of the given user count.
bool process_matches(const ProcessInfo& p, const std::string& own_key, pid_t own_pid,
                     const std::optional<uid_t>& own_uid, std::string_view arg, bool same_user);

// True when another process of this program runs with the role switch `arg`.
bool check_process(std::string_view arg, bool same_user);

// Sends SIGTERM to the other processes of this program that run with the role
// switch `arg` under this process's own user. Each process is checked again
// (executable, user, switch) through a process handle right before it is
// signalled, so a recycled process ID is never hit. Returns how many were
// signalled. Never reaches processes of other users, even as root.
int end_own_role_processes(std::string_view arg);

// Login name of the effective user; "unknown" when it cannot be found.
std::string current_username();

// Copy of the application name.
std::string get_app_name();
// The application name lower-cased, followed by "://".
std::string get_uri_prefix();
// True when the application name is not "NorValis".
bool is_custom_client();
// Value of a build-time switch; "" when absent.
std::string get_buildin_option(const std::string& key);

// Full Unicode lower-casing of UTF-8 text (invalid bytes are replaced first).
std::string to_lower_utf8(std::string_view text);
// Number of characters (Unicode scalar values) of UTF-8 text.
size_t char_count(std::string_view text);
// The text with invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// ---- pieces of the Linux platform layer that the entry needs ----------------

// The running executable lies under /usr or /nix/store.
bool is_installed();
// Deletes the user's autostart entry of this program
// (~/.config/autostart/<app name lower-cased>.desktop); failures are ignored.
void remove_autostart_entry();

}  // namespace common

// What every layer of the core asks of this Linux machine: this process's
// command line and role, the other processes of this program, the effective
// user's name, the active seat0 session as the login manager reports it, and
// Unicode lower-casing of UTF-8 text. The IPC, host-server and client modules
// and the core's own helpers (common.h) all use these; none keeps a copy.
// The processes of this program and the desktop user's login shell are
// here; the rest is in the parts of linux/ included below, which never
// include this header.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/desktop.h"
#include "platform/linux/session.h"
#include "platform/linux/this_process.h"
#include "platform/linux/utf8_text.h"
#include "vexo_common/result.h"

namespace platform::linux {

// ---- processes of this program ----------------------------------------------

// One running process as the process table shows it.
struct ProcessInfo {
  pid_t pid = 0;
  std::string exe;               // executable path; empty when unreadable
  std::vector<std::string> cmd;  // command line, program first
  std::optional<uid_t> uid;      // real user ID; none when unreadable
};
// One process read afresh from /proc (fields empty where unreadable).
ProcessInfo read_process(pid_t pid);
// A fresh snapshot of every running process.
std::vector<ProcessInfo> process_snapshot();

// The key under which executables are compared: the path, one level of
// symbolic link resolved, lower-cased. Empty for an empty path.
std::string program_key(const std::string& exe_path);

// Whether `p` is another process of this program started with the role switch
// `arg` (empty `arg`: without a switch, i.e. a main UI process); with
// `same_user`, only processes of the given user count. A process whose
// executable cannot be read never matches, nor does any when `own_key` is empty.
bool process_matches(const ProcessInfo& p, const std::string& own_key, pid_t own_pid,
                     const std::optional<uid_t>& own_uid, std::string_view arg, bool same_user);

// True when another process of this program runs with the role switch `arg`;
// with `same_user`, only processes of this process's own (real) user count.
bool check_process(std::string_view arg, bool same_user);

}  // namespace platform::linux

namespace platform::linux {

// ---- the desktop session's user ---------------------------------------------

// Whether `shell` is one of the login shells that refuse a login
// ("/bin/false", "/sbin/nologin", "/usr/bin/false", "/usr/bin/nologin",
// "/usr/sbin/nologin"), as system accounts such as a display-manager
// greeter have.
bool is_nologin_shell(std::string_view shell);

// Whether the user `name` has a login shell that refuses logins. An empty
// name or a failed lookup is false: no session user is not a greeter.
bool user_has_nologin_shell(const std::string& name);

// Whether the active desktop session belongs to such a system account (a
// display manager's login screen). False inside a Flatpak sandbox, with no
// active session and when the lookup fails.
bool active_user_has_nologin_shell();

// Starts the program at `path` with `args` (standard streams inherited) and
// returns the child's process ID; the caller need not wait.
vexo_common::Result<pid_t> spawn_program(const std::string& path, const std::vector<std::string>& args);
// Starts this program again with `args` (standard streams inherited). Inside a
// self-mounting application image (APPDIR holding "AppRun") that launcher is
// started instead. Returns the child's process ID; the caller need not wait.
vexo_common::Result<pid_t> run_me(const std::vector<std::string>& args);

}  // namespace platform::linux

// Who is on the other end of a local channel: the peer's credentials as the
// kernel reports them, the active graphical user, and the admission check of
// the root-served protected channels.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

namespace ipc {

inline constexpr const char* LOG_TARGET_AUTH = "libnorvalis::ipc::ipc_auth";

struct PeerCred {
  std::optional<pid_t> pid;  // absent when the call fails or reports 0
  std::optional<uid_t> uid;  // absent when the call fails
};
// SO_PEERCRED of a connected Unix socket.
PeerCred peer_cred(int fd);
std::optional<uid_t> peer_uid(int fd);

// The root supervisor caches the identity of the active graphical session
// (uid text, user name); it installs its cache reader here. Without one, the
// uid of the active seat0 session is asked from the login manager.
using ActiveUsernameSource = std::function<std::optional<std::pair<std::string, std::string>>()>;
void set_cached_active_username_source(ActiveUsernameSource source);

// Values of the named properties of the active seat0 session, in order (empty
// texts where unreadable), as the login manager reports them.
std::vector<std::string> seat0_session_values(const std::vector<std::string>& names);
// The active seat0 session is a display-manager greeter running Wayland.
bool is_login_screen_wayland();

// Parses a uid text as the active-user lookup does: trimmed, decimal, a
// leading "+" accepted. Logs and gives none for an empty or bad text.
std::optional<std::uint32_t> parse_active_uid(std::string_view text);
// The uid of the active graphical user, when there is one.
std::optional<std::uint32_t> active_user_uid();

// The peer process runs the same executable as this process.
vexo_common::Status check_peer_exe(pid_t pid, std::string_view postfix);

// Admits a peer of a protected (root-served) channel: root or the active
// user, running this very program. Logs and refuses everything else.
bool check_protected_peer(int fd, std::string_view postfix);

// One entry of the process table as the host-server search reads it.
struct ProcessEntry {
  pid_t pid = 0;
  std::string exe;               // executable path; empty when unreadable
  std::vector<std::string> cmd;  // command line, program first
  std::optional<uid_t> uid;      // none when unreadable
};
std::vector<ProcessEntry> process_table();
// The command line of this process, program first.
std::vector<std::string> own_command_line();

// Test-only: forget earlier rejections so the next one is logged.
void reset_rejection_throttle_for_tests();

}  // namespace ipc

// Who is on the other end of a local channel: the peer's credentials as the
// kernel reports them, the active graphical user, and the admission check of
// the root-served protected channels.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/linux.h"
#include "vexo_common/result.h"

namespace ipc {

inline constexpr const char* LOG_TARGET_AUTH = "libnorvalis::ipc::ipc_auth";

struct PeerCred {
  std::optional<pid_t> pid;  // absent when the call fails or reports 0
  std::optional<uid_t> uid;  // absent when the call fails
};
// SO_PEERCRED of a connected Unix socket.
PeerCred peer_cred(int fd);
std::optional<uid_t> peer_uid(int fd);

// The active seat0 session and the cache of its user that the root
// supervisor installs are the platform layer's; the channels name them here.
using platform::linux::ActiveUsernameSource;
using platform::linux::is_login_screen_wayland;
using platform::linux::seat0_session_values;
using platform::linux::set_cached_active_username_source;

// Parses a uid text as the active-user lookup does: trimmed, decimal, a
// leading "+" accepted. Logs and gives none for an empty or bad text.
std::optional<std::uint32_t> parse_active_uid(std::string_view text);
// The uid of the active graphical user, when there is one.
std::optional<std::uint32_t> active_user_uid();

// The canonical path of the program that process `pid` (0: this process)
// was started from. A process whose file was replaced since (the program
// upgraded in place while it runs) gives the path it was started from, where
// the replacement now is.
vexo_common::Result<std::filesystem::path> installed_exe_path(pid_t pid);

// The peer process runs the program installed at this process's path.
vexo_common::Status check_peer_exe(pid_t pid, std::string_view postfix);

// Admits a peer of a protected (root-served) channel: root or the active
// user, running this very program. Logs and refuses everything else.
bool check_protected_peer(int fd, std::string_view postfix);

// Before any slow work: a peer that the kernel's credentials already show to
// be neither root nor the active user (`active`, when known), or whose
// credentials cannot be read, is one that check_protected_peer refuses.
bool is_foreign_peer(const PeerCred& cred, std::optional<std::uint32_t> active);
// The refusal of such a peer: the throttled line check_protected_peer writes.
void refuse_foreign_peer(const PeerCred& cred, std::optional<std::uint32_t> active, std::string_view postfix);

// Test-only: forget earlier rejections so the next one is logged.
void reset_rejection_throttle_for_tests();

}  // namespace ipc

// The file-system side of the local channels: the socket directories, stale
// socket and entry removal through a descriptor of the directory, and the pid
// file beside each listening socket.
//
// The directories may fall back to /tmp, which is writable by everyone, so
// every step here opens with no-follow and removes entries only relative to an
// already opened and checked directory: a symbolic link planted in place of
// the directory or of an entry can never redirect a removal or a write.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vexo_common/result.h"

namespace ipc {

inline constexpr const char* LOG_TARGET_FS = "libnorvalis::ipc::ipc_fs";

// The root service's channel, where only configuration sync is served.
inline constexpr std::string_view kServicePostfix = "_service";

// "_service" and every postfix beginning with "_uinput_" are served by root
// for every user; all other postfixes are per user.
bool is_service_scoped(std::string_view postfix);

// 0711 for the shared service directory (users may reach a socket by name but
// not list the directory), 0700 for a user's own.
unsigned expected_dir_mode(std::string_view postfix);
// 0666 for service-scoped sockets, 0600 for user-scoped ones.
unsigned expected_socket_mode(std::string_view postfix);

// The socket beside a root-served channel's socket `path` that only root may
// connect to (root's, mode 0600): another user's connections fill the shared
// socket's queue, never this one's, so that root's own consumers of the
// service get in however hard another user floods it.
std::string root_only_socket_path(const std::string& path);

// Prepares the directory of the socket `path` for a listener: creates it with
// the expected mode when missing, refuses anything that is not a directory
// (a symbolic link included), takes ownership of the service directory as
// root, refuses a directory owned by anyone but the effective user, and
// corrects its mode. The value is true when owner or mode had to be corrected.
vexo_common::Result<bool> open_parent_dir(const std::string& path, std::string_view postfix);

// Before a client connects to a socket in a predictable directory it
// checks that directory: a real directory (not a symbolic link), owned by
// `expected_owner`, with exactly the mode a listener gives it. Anyone who
// could plant or replace that directory could otherwise pose as the server.
vexo_common::Status check_socket_dir(const std::string& socket_path, std::string_view postfix,
                                     uid_t expected_owner);

// Removes the entry named by the last component of `path` through its parent
// directory; a missing directory or entry is success.
vexo_common::Status remove_stale_socket(const std::string& path);

// Removes `name` (a symbolic link itself, never its target; a directory with
// AT_REMOVEDIR) relative to the open directory `dir`. `directory` is only
// used in messages. A missing entry is success.
vexo_common::Status remove_stale_entry(int dir, const std::string& directory, const std::string& name);

// The pid of a pid file: opened without following links, a regular file, at
// most its first 64 bytes, trimmed, an unsigned decimal. None on any failure.
std::optional<std::uint64_t> read_pid_file(const std::string& pid_path);

// Writes this process's pid into `pid_path` (mode 0600, owner the effective
// user). A file with more than one hard link is refused: it could be a link
// to a file elsewhere that the write would truncate.
vexo_common::Status write_pid_file(const std::string& pid_path);

}  // namespace ipc

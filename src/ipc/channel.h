// Local channels between the processes of one machine: Unix-domain stream
// sockets named "ipc" + postfix in a per-user directory or, for the
// root-served channels, in the service directory (Config::ipc_dir says where:
// under /run for root and the service, in the user's runtime directory
// otherwise, /tmp only when neither is there). Every message is one frame of
// the length-prefixed frame codec holding either the JSON text of one `Data`
// or raw bytes that the two ends agree on.
//
// All operations are coroutines on the caller's Asio executor (Task<T>);
// await them with the idioms of async_util.h. A connection is used by one
// task at a time and is closed when dropped.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>

#include "ipc/data.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/result.h"
#include "vexo_common/unique_fd.h"

namespace ipc {

using vexo_common::Task;

inline constexpr const char* LOG_TARGET = "libnorvalis::ipc";

// Every client request waits this long to connect and for its answer.
inline constexpr std::uint64_t kDefaultTimeoutMs = 1000;
// A change waits this long for the server to confirm that it is kept: the
// server stores changes one after another, which takes longer on a busy
// machine than a read does.
inline constexpr std::uint64_t kChangeConfirmTimeoutMs = 10000;
// Read and write buffers start at this size.
inline constexpr std::size_t kIpcBufferSize = 8192;
// Largest frame a root-served channel accepts from its peers. Root must not
// buffer whatever length an unprivileged peer announces.
inline constexpr std::size_t kRootServedMaxFrame = 8 * 1024 * 1024;

// Set on the thread of a root one-shot command so that its connect to the
// main channel reaches the active user's host server rather than root's own.
inline thread_local bool ALLOW_ROOT_MAIN_IPC = false;

// Sets ALLOW_ROOT_MAIN_IPC on this thread for a scope and restores it after.
class AllowRootMainIpcScope {
 public:
  explicit AllowRootMainIpcScope(bool allow = true) : previous_(ALLOW_ROOT_MAIN_IPC) { ALLOW_ROOT_MAIN_IPC = allow; }
  ~AllowRootMainIpcScope() { ALLOW_ROOT_MAIN_IPC = previous_; }
  AllowRootMainIpcScope(const AllowRootMainIpcScope&) = delete;
  AllowRootMainIpcScope& operator=(const AllowRootMainIpcScope&) = delete;

 private:
  bool previous_;
};

// The socket path of a postfix in the directory of `uid` (the main channel of
// another user, as root reaches it).
std::string ipc_path_for_uid(uid_t uid, std::string_view postfix);

// One end of a channel.
class IpcConnection {
 public:
  struct Impl;
  explicit IpcConnection(std::unique_ptr<Impl> impl);
  IpcConnection(IpcConnection&&) noexcept;
  IpcConnection& operator=(IpcConnection&&) noexcept;
  ~IpcConnection();

  // Writes `data` as one JSON frame and flushes.
  Task<vexo_common::Status> send(const Data& data);
  // The same for an item the caller gives up: it is let go as soon as its
  // text is made, so a large one is not held twice while it is written.
  Task<vexo_common::Status> send_taken(Data data);
  // Writes `bytes` as one frame and flushes.
  Task<vexo_common::Status> send_raw(std::vector<std::uint8_t> bytes);
  // The same for bytes the caller keeps alive until the send has completed.
  Task<vexo_common::Status> send_raw_view(std::span<const std::uint8_t> bytes);
  // Several such frames, each one a frame of its own, in one write: the
  // peer reads them as if sent one by one, but wakes once for them all.
  Task<vexo_common::Status> send_raw_views(std::span<const std::span<const std::uint8_t>> frames);
  // Sends `Config` (name, value).
  Task<vexo_common::Status> send_config(std::string name, std::string value);

  // The next frame as a `Data`; none when the frame is not the JSON of one
  // (it is dropped and the connection stays usable). End of stream is the
  // error "reset by the peer" of kind Closed.
  Task<vexo_common::Result<std::optional<Data>>> next();
  // next() bounded by `ms` milliseconds ("deadline has elapsed", kind Timeout, on expiry).
  Task<vexo_common::Result<std::optional<Data>>> next_timeout(std::uint64_t ms);
  // The next frame's bytes; any read failure is "reset by the peer" (kind Closed).
  Task<vexo_common::Result<std::vector<std::uint8_t>>> next_raw();
  // The same without a copy: the bytes stay in the connection's buffer,
  // valid until the next read on this connection.
  Task<vexo_common::Result<std::span<const std::uint8_t>>> next_raw_view();

  // Largest frame accepted from the peer (no limit beyond the codec's own
  // unless set).
  void set_max_frame_length(std::size_t n);
  int native_handle() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// A listening channel socket.
class Listener {
 public:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // The next accepted connection. Connections of root-served channels accept
  // frames of at most kRootServedMaxFrame bytes.
  Task<vexo_common::Result<IpcConnection>> accept();
  const std::string& path() const;
  const std::string& postfix() const;
  // The listener was closed or its accept cancelled.
  bool ended() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Creates the listening socket of `postfix`: prepares its directory, removes
// a stale socket (one whose server no longer answers) but never a live one,
// binds, sets the socket mode and writes the pid file.
Task<vexo_common::Result<Listener>> new_listener(std::string postfix);

// Whether a server answers on `postfix` ("_service": it also answers a sync
// request as the root service does).
Task<bool> is_server_alive(std::string postfix);

// The uid of the host server that a root one-shot command reaches, from the
// uids of the running "--server" processes of this program: the only one;
// with none, the active desktop session's user; with several, root on a
// Wayland login screen, else the active session's user when one of them
// runs it. With neither a "--server" process nor an active session (a
// machine without a login manager), the user of the only main window
// (`window_uids`: the uids of this program's processes run without a role,
// each of which serves the channel itself when no host server answered it).
// The errors name the uids found and the active user.
vexo_common::Result<uid_t> pick_main_target_uid(std::vector<uid_t> server_uids, std::optional<uid_t> active,
                                                bool login_screen_wayland, std::vector<uid_t> window_uids = {});

// Connects a close-on-exec, non-blocking local stream socket to `path`. A
// listener whose queue is full is asked again after a pause (1 ms at first,
// growing to kConnectRetryMaxPauseMs) until it takes the connection: the
// caller bounds the wait (run_with_timeout). A missing socket is an error of
// kind NotFound, one nobody listens on of kind ConnectionRefused.
inline constexpr std::uint64_t kConnectRetryMaxPauseMs = 4;
Task<vexo_common::Result<vexo_common::UniqueFd>> connect_local(std::string path);

// connect_local for the socket `path` of a root-served channel: as root, to
// its root-only socket (root_only_socket_path) first, and to `path` when the
// service has none.
Task<vexo_common::Result<vexo_common::UniqueFd>> connect_service_local(std::string path);

// As root, listens on the root-only socket beside the root-served channel's
// socket `path`, which this process has just bound (an older one there is
// replaced): the listening descriptor (non-blocking, close-on-exec); none
// when this process is not root or the socket cannot be made (logged).
std::optional<vexo_common::UniqueFd> listen_root_only(const std::string& path);
// The same as an acceptor of `Acceptor` (a local stream acceptor) on `ex`.
template <class Acceptor, class Executor>
std::optional<Acceptor> root_only_acceptor(const Executor& ex, const std::string& path) {
  auto own = listen_root_only(path);
  if (!own) return std::nullopt;
  std::optional<Acceptor> acceptor(std::in_place, ex);
  boost::system::error_code ec;
  acceptor->assign(typename Acceptor::protocol_type(), own->get(), ec);
  if (ec) return std::nullopt;
  (void)own->release();
  return acceptor;
}

// Connects to the channel of `postfix` within `ms` milliseconds. The
// channel's directory must be a real directory owned by the expected user
// (root for root-served channels) with the mode a listener gives it.
Task<vexo_common::Result<IpcConnection>> connect(std::uint64_t ms, std::string postfix);

// Connects to the channel of `postfix` in the directory of user `uid` (as
// root reaches a channel that the desktop user's process serves); the
// directory must be owned by that user. For the own uid this is connect().
Task<vexo_common::Result<IpcConnection>> connect_for_uid(std::uint64_t ms, std::string postfix, uid_t uid);

// Connects to "_service" and makes sure root is on the other end.
Task<vexo_common::Result<IpcConnection>> connect_service_root(std::uint64_t ms);

namespace drm {
// "ipc_drm" in the root service's directory.
std::string socket_path();
}  // namespace drm

}  // namespace ipc

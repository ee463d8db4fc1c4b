// The clipboard file system's mount: a `FuseServer` served through the
// kernel's FUSE device (libfuse3's low-level API) on a thread of its own,
// at a mount point in the user's private IPC folder, plus the checks and
// the clean-up of a mount a killed process left behind.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "clipboard_file/fuse_server.h"
#include "vexo_common/thread.h"
#include "vexo_common/unique_fd.h"

struct fuse_session;

namespace clipboard_file {

inline constexpr const char* FUSE_MOUNT_LOG_TARGET = "clipboard::platform::unix::fuse";

// The FuseServer and the lock every request takes.
struct SharedFuseServer {
  std::mutex lock;
  FuseServer server;
  template <class... A>
  explicit SharedFuseServer(A&&... a) : server(std::forward<A>(a)...) {}
};

enum class MountState { Active, NotMounted, Stale, VerifyFailed };

// The mount point field of a mountinfo line, with its octal escapes
// ("\040" for a space) decoded.
std::string decode_mountinfo_field(const std::string& field);
MountState check_mount_state(const std::string& path);
// Unmounts what is left at the path (fusermount3 -uz, fusermount -uz,
// umount -l, the first that succeeds).
void cleanup_stale_mount(const std::string& path);
// Creates the mount point and its parent, private to this user (0700), and
// refuses symbolic links.
vexo_common::Status prepare_mount_point(const std::string& path);

class FuseMount {
 public:
  // Mounts `server` at `path` (read-only, no access times) and serves it.
  static vexo_common::Result<std::unique_ptr<FuseMount>> mount(const std::string& path,
                                                               std::shared_ptr<SharedFuseServer> server);
  // Stops the serving loop and joins its thread, then unmounts: the device
  // is closed only once nothing reads it any more.
  ~FuseMount();
  const std::string& path() const { return path_; }

 private:
  FuseMount() = default;
  std::string path_;
  std::shared_ptr<SharedFuseServer> server_;
  ::fuse_session* session_ = nullptr;
  vexo_common::UniqueFd wake_;  // written to end the loop's wait on the device
  vexo_common::Thread loop_;
};

}  // namespace clipboard_file

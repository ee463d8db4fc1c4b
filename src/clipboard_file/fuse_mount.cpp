#define FUSE_USE_VERSION 34
#include "clipboard_file/fuse_mount.h"

#include <fuse_lowlevel.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vexo_common/child_process.h"
#include "vexo_common/log.h"

extern char** environ;

namespace clipboard_file {

using vexo_common::Err;

namespace {

const char* T = FUSE_MOUNT_LOG_TARGET;

vexo_common::Status check_not_symlink(const std::string& path, bool is_mount_point) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if ((errno == ENOTCONN && is_mount_point) || errno == ENOENT) return {};
    NV_WARN(T, "failed to inspect FUSE path {}: {}", path, std::strerror(errno));
    return Err("failed to init cliprdr");
  }
  if (S_ISLNK(st.st_mode)) {
    NV_WARN(T, "refusing to use symlinked FUSE path {}", path);
    return Err("failed to init cliprdr");
  }
  return {};
}

vexo_common::Status check_fuse_path_safe(const std::string& path) {
  const auto parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty())
    if (auto st = check_not_symlink(parent, false); !st) return st;
  return check_not_symlink(path, true);
}

MountState evaluate(const std::string& path) {
  struct stat st {};
  const int rc = ::stat(path.c_str(), &st);
  const int stat_errno = errno;
  std::ifstream f("/proc/self/mountinfo");
  std::stringstream info;
  info << f.rdbuf();
  if (rc != 0) {
    if (stat_errno == ENOTCONN) return MountState::Stale;
    if (stat_errno == ENOENT) return MountState::NotMounted;
    NV_WARN(T, "failed to inspect FUSE mount {}: {}", path, std::strerror(stat_errno));
    return MountState::VerifyFailed;
  }
  if (!f) {
    NV_WARN(T, "failed to read mountinfo for {}", path);
    return MountState::VerifyFailed;
  }
  std::string line;
  while (std::getline(info, line)) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    if (decode_mountinfo_field(field) == path) return MountState::Active;
  }
  return MountState::NotMounted;
}

int run(const std::vector<std::string>& argv) {
  namespace cp = vexo_common::child_process;
  auto started = cp::spawn({argv[0], argv, true, cp::Stdio::Inherit, cp::Stdio::Inherit, cp::Stdio::Inherit,
                            std::nullopt, false});
  if (!started.child) return -1;
  const int status = cp::wait_status(started.child->pid).value_or(0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// ---- the kernel's requests --------------------------------------------------------------

SharedFuseServer& server_of(fuse_req_t req) { return *static_cast<SharedFuseServer*>(fuse_req_userdata(req)); }

// Only the user who mounted the file system uses it.
bool foreign(fuse_req_t req) {
  if (fuse_req_ctx(req)->uid == ::getuid()) return false;
  fuse_reply_err(req, EACCES);
  return true;
}

struct stat to_stat(const FuseAttr& a) {
  struct stat st {};
  st.st_ino = a.ino;
  st.st_size = static_cast<off_t>(a.size);
  st.st_blocks = static_cast<blkcnt_t>(a.blocks);
  st.st_atim = a.atime;
  st.st_mtim = a.mtime;
  st.st_ctim = a.ctime;
  st.st_mode = static_cast<mode_t>((a.is_dir ? S_IFDIR : S_IFREG) | a.perm);
  st.st_nlink = a.nlink;
  st.st_uid = a.uid;
  st.st_gid = a.gid;
  st.st_blksize = a.blksize;
  return st;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (foreign(req)) return;
  auto& s = server_of(req);
  std::lock_guard lk(s.lock);
  auto r = s.server.lookup(parent, name);
  if (r.index() == 0) {
    fuse_reply_err(req, std::get<0>(r));
    return;
  }
  const auto& e = std::get<FuseEntry>(r);
  fuse_entry_param p{};
  p.ino = e.attr.ino;
  p.generation = e.generation;
  p.attr = to_stat(e.attr);
  fuse_reply_entry(req, &p);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  if (foreign(req)) return;
  auto& s = server_of(req);
  std::lock_guard lk(s.lock);
  auto r = s.server.getattr(ino);
  if (r.index() == 0) {
    fuse_reply_err(req, std::get<0>(r));
    return;
  }
  auto st = to_stat(std::get<FuseAttr>(r));
  fuse_reply_attr(req, &st, 0);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (foreign(req)) return;
  auto& s = server_of(req);
  std::lock_guard lk(s.lock);
  auto r = s.server.open(ino);
  if (r.index() == 0) {
    fuse_reply_err(req, std::get<0>(r));
    return;
  }
  fi->fh = std::get<std::uint64_t>(r);
  fuse_reply_open(req, fi);
}

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (foreign(req)) return;
  auto& s = server_of(req);
  std::lock_guard lk(s.lock);
  auto r = s.server.opendir(ino);
  if (r.index() == 0) {
    fuse_reply_err(req, std::get<0>(r));
    return;
  }
  fi->fh = std::get<std::uint64_t>(r);
  fuse_reply_open(req, fi);
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  if (foreign(req)) return;
  auto& s = server_of(req);
  std::lock_guard lk(s.lock);
  auto r = s.server.read(ino, fi->fh, off, static_cast<std::uint32_t>(size));
  if (r.index() == 0) {
    fuse_reply_err(req, std::get<0>(r));
    return;
  }
  const auto& data = std::get<std::string>(r);
  fuse_reply_buf(req, data.data(), std::min(data.size(), size));
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  if (foreign(req)) return;
  auto& s = server_of(req);
  std::lock_guard lk(s.lock);
  std::string buf(size, '\0');
  std::size_t used = 0;
  auto r = s.server.readdir(ino, fi->fh, off, [&](const FuseDirEntry& e) {
    struct stat st {};
    st.st_ino = e.ino;
    st.st_mode = e.is_dir ? S_IFDIR : S_IFREG;
    const std::size_t need = fuse_add_direntry(req, buf.data() + used, size - used, e.name.c_str(), &st, e.next_offset);
    if (need > size - used) return false;
    used += need;
    return true;
  });
  if (r.index() == 0) {
    fuse_reply_err(req, std::get<0>(r));
    return;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto& s = server_of(req);
  std::lock_guard lk(s.lock);
  fuse_reply_err(req, s.server.release(ino, fi->fh));
}

void op_releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto& s = server_of(req);
  std::lock_guard lk(s.lock);
  fuse_reply_err(req, s.server.releasedir(ino, fi->fh));
}

void op_statfs(fuse_req_t req, fuse_ino_t) {
  auto& s = server_of(req);
  struct statvfs st {};
  {
    std::lock_guard lk(s.lock);
    st.f_blocks = s.server.total_blocks();
  }
  st.f_bsize = st.f_frsize = kFuseBlockSize;
  st.f_namemax = 255;  // as lookup refuses longer names
  fuse_reply_statfs(req, &st);
}

const fuse_lowlevel_ops& ops() {
  static const fuse_lowlevel_ops o = [] {
    fuse_lowlevel_ops x{};
    x.lookup = op_lookup;
    x.getattr = op_getattr;
    x.open = op_open;
    x.read = op_read;
    x.release = op_release;
    x.opendir = op_opendir;
    x.readdir = op_readdir;
    x.releasedir = op_releasedir;
    x.statfs = op_statfs;
    return x;
  }();
  return o;
}

// The session's requests, served until the session ends (unmounted from
// elsewhere, a device error) or `wake` is written (the owner's stop).
void serve(::fuse_session* session, int wake, const vexo_common::StopToken& stop) {
  fuse_buf buf{};
  const int device = fuse_session_fd(session);
  while (!stop.stop_requested() && !fuse_session_exited(session)) {
    pollfd p[2] = {{device, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(p, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (p[1].revents & POLLIN) != 0) break;
    if ((p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
    if ((p[0].revents & POLLIN) == 0) continue;
    const int n = fuse_session_receive_buf(session, &buf);
    if (n == -EINTR || n == -EAGAIN) continue;
    if (n <= 0) break;
    fuse_session_process_buf(session, &buf);
  }
  std::free(buf.mem);
}

}  // namespace

std::string decode_mountinfo_field(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
        field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

MountState check_mount_state(const std::string& path) {
  if (!check_fuse_path_safe(path)) return MountState::VerifyFailed;
  return evaluate(path);
}

void cleanup_stale_mount(const std::string& path) {
  if (!check_fuse_path_safe(path)) {
    NV_WARN(T, "refusing to unmount unsafe clipboard FUSE mount point {}", path);
    return;
  }
  if (evaluate(path) == MountState::NotMounted) return;
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"fusermount3", "-uz", path}, {"fusermount", "-uz", path}, {"umount", "-l", path}}) {
    const int code = run(cmd);
    if (code == 0) return;
    if (code == -1) {
      NV_DEBUG(T, "failed to run {} for {}", cmd[0], path);
    } else {
      NV_DEBUG(T, "{} {} exited with status {}", cmd[0], path, code);
    }
  }
  NV_WARN(T, "failed to unmount clipboard FUSE mount point {}", path);
}

vexo_common::Status prepare_mount_point(const std::string& path) {
  const auto parent = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (!parent.empty()) {
    if (auto st = check_not_symlink(parent.string(), false); !st) return st;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      NV_WARN(T, "failed to create FUSE mount parent {}: {}", parent.string(), ec.message());
      return Err("failed to init cliprdr");
    }
  }
  if (auto st = check_not_symlink(path, false); !st) return st;
  bool created = std::filesystem::create_directories(path, ec) || std::filesystem::is_directory(path, ec);
  bool cleaned = false;
  if (!created) {
    NV_WARN(T, "failed to create clipboard FUSE mount point {}, trying stale mount cleanup: {}", path, ec.message());
    cleanup_stale_mount(path);
    cleaned = true;
    ec.clear();
    created = std::filesystem::create_directories(path, ec) || std::filesystem::is_directory(path, ec);
    if (!created) {
      NV_ERROR(T, "failed to create clipboard FUSE mount point {} after cleanup: {}", path, ec.message());
      return Err("failed to init cliprdr");
    }
  }
  // Private to this user: the files of the peer are the user's.
  if (::chmod(path.c_str(), 0700) != 0)
    NV_WARN(T, "failed to set clipboard FUSE mount point permissions {}: {}", path, std::strerror(errno));
  if (!cleaned) cleanup_stale_mount(path);
  return {};
}

vexo_common::Result<std::unique_ptr<FuseMount>> FuseMount::mount(const std::string& path,
                                                                  std::shared_ptr<SharedFuseServer> server) {
  if (auto st = prepare_mount_point(path); !st) return st.err();
  NV_INFO(T, "mounting clipboard FUSE to {}", path);
  std::unique_ptr<FuseMount> m(new FuseMount());
  m->path_ = path;
  m->server_ = std::move(server);
  const char* argv[] = {"norvalis", "-o", "fsname=norvalis-cliprdr-fs,noatime,ro"};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  m->session_ = fuse_session_new(&args, &ops(), sizeof(fuse_lowlevel_ops), m->server_.get());
  // The session may have added to the arguments, which copies them.
  fuse_opt_free_args(&args);
  if (!m->session_) {
    NV_ERROR(T, "failed to mount cliprdr fuse: cannot create the session");
    return Err("failed to init cliprdr");
  }
  if (fuse_session_mount(m->session_, path.c_str()) != 0) {
    fuse_session_destroy(m->session_);
    m->session_ = nullptr;
    NV_ERROR(T, "failed to mount cliprdr fuse: the mount was refused");
    return Err("failed to init cliprdr");
  }
  m->wake_ = vexo_common::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (m->wake_.get() < 0) {
    fuse_session_unmount(m->session_);
    fuse_session_destroy(m->session_);
    m->session_ = nullptr;
    NV_ERROR(T, "failed to mount cliprdr fuse: {}", std::strerror(errno));
    return Err("failed to init cliprdr");
  }
  m->loop_ = vexo_common::Thread("cliprdr-fuse", [s = m->session_, wake = m->wake_.get()](
                                                     const vexo_common::StopToken& stop) { serve(s, wake, stop); });
  return m;
}

FuseMount::~FuseMount() {
  if (!session_) return;
  // The loop first: unmounting closes the device, which a loop still
  // reading it would then read under another file's number.
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  loop_ = vexo_common::Thread();
  fuse_session_unmount(session_);
  fuse_session_destroy(session_);
  NV_INFO(T, "unmounting clipboard FUSE from {}", path_);
}

}  // namespace clipboard_file

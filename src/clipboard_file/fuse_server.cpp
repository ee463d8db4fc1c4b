#include "clipboard_file/fuse_server.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "vexo_common/log.h"

namespace clipboard_file {

using vexo_common::Err;

namespace {
timespec now_wall() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}
}  // namespace

std::vector<FileDescription> descriptions_of(const std::vector<ReceivedFile>& files) {
  std::vector<FileDescription> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    FileDescription d;
    d.path = f.path;
    d.size = f.size;
    d.mtime = d.ctime = d.crtime = timespec{static_cast<time_t>(f.mtime_sec), static_cast<long>(f.mtime_nsec)};
    d.perm = static_cast<std::uint16_t>(f.perm & 0777);
    d.is_dir = f.is_dir;
    d.conn_id = f.conn_id;
    d.clip_data_id = static_cast<std::int32_t>(f.list_hash);
    out.push_back(std::move(d));
  }
  return out;
}

FuseServer::FuseServer(std::shared_ptr<ReplyChannel> replies, std::chrono::milliseconds timeout, Sender send,
                       std::shared_ptr<vexo_common::Clock> clock)
    : replies_(std::move(replies)), timeout_(timeout), send_(std::move(send)), clock_(std::move(clock)) {
  // An empty root from the start: without it the mount point itself would
  // not exist for the kernel, and a live mount would look unmounted.
  (void)load({});
  generation_ = 0;
}

vexo_common::Status FuseServer::load(const std::vector<FileDescription>& files) {
  std::vector<Node> fresh;
  fresh.reserve(files.size() + 1);
  Node root;
  root.atime = root.mtime = root.ctime = root.crtime = now_wall();
  root.inode = 1;
  root.perm = 0755;
  root.is_dir = true;
  root.name = "/";
  fresh.push_back(std::move(root));
  std::map<std::string, std::uint64_t> dirs{{"/", 1}, {"", 1}};
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    const auto slash = f.path.rfind('/');
    const std::string parent_path = slash == std::string::npos ? std::string() : f.path.substr(0, slash);
    const std::string name = slash == std::string::npos ? f.path : f.path.substr(slash + 1);
    std::uint64_t parent = 1;
    if (auto it = dirs.find(parent_path); it != dirs.end()) parent = it->second;
    const std::uint64_t inode = fresh.size() + 1;
    if (name.empty() || name == "." || name == "..")
      return Err("failure to read file metadata or content, path: " + f.path + ", err: invalid file name " + f.path);
    fresh[parent - 1].children.push_back(inode);
    Node n;
    n.parent = parent;
    n.atime = now_wall();
    n.mtime = f.mtime;
    n.ctime = f.ctime;
    n.crtime = f.crtime;
    n.inode = inode;
    n.size = f.size;
    n.perm = f.perm;
    n.is_dir = f.is_dir;
    n.name = name;
    n.list_index = i;
    n.conn_id = f.conn_id;
    n.clip_data_id = f.clip_data_id;
    fresh.push_back(std::move(n));
    if (f.is_dir) dirs[f.path] = inode;
  }
  nodes_ = std::move(fresh);
  ++generation_;
  return {};
}

std::vector<std::string> FuseServer::list_root_names() const {
  std::vector<std::string> out;
  if (nodes_.empty()) return out;
  for (auto ino : nodes_[0].children) out.push_back(nodes_[ino - 1].name);
  return out;
}

FuseServer::Node* FuseServer::node(std::uint64_t ino) {
  if (ino == 0 || ino > nodes_.size()) return nullptr;
  return &nodes_[ino - 1];
}

FuseAttr FuseServer::attr_of(const Node& n) const {
  FuseAttr a;
  a.ino = n.inode;
  a.size = n.size;
  a.blocks = (n.size + kFuseBlockSize - 1) / kFuseBlockSize;
  a.atime = n.atime;
  a.mtime = n.mtime;
  a.ctime = n.ctime;
  a.crtime = n.crtime;
  a.is_dir = n.is_dir;
  a.perm = n.perm;
  a.uid = ::getuid();
  a.gid = ::getgid();
  return a;
}

bool FuseServer::has_handle(const Node& n, std::uint64_t fh) const {
  return std::binary_search(n.handles.begin(), n.handles.end(), fh);
}

vexo_common::Status FuseServer::remove_handle(Node& n, std::uint64_t fh) {
  auto it = std::lower_bound(n.handles.begin(), n.handles.end(), fh);
  if (it == n.handles.end() || *it != fh) {
    return vexo_common::Err(vexo_common::ErrorKind::InvalidInput, "invalid handler");
  }
  n.handles.erase(it);
  return {};
}

FuseReply<FuseEntry> FuseServer::lookup(std::uint64_t parent, std::string_view name) {
  if (name.size() >= 256) {
    NV_DEBUG(FUSE_LOG_TARGET, "fuse: name too long");
    return ENAMETOOLONG;
  }
  Node* p = node(parent);
  if (!p) {
    NV_ERROR(FUSE_LOG_TARGET, "fuse: parent not found");
    return ENOENT;
  }
  if (!p->is_dir) {
    NV_ERROR(FUSE_LOG_TARGET, "fuse: parent is not a directory");
    return ENOTDIR;
  }
  for (auto ino : p->children) {
    const Node& c = nodes_[ino - 1];
    if (c.name == name) {
      NV_DEBUG(FUSE_LOG_TARGET, "fuse: found child");
      return FuseEntry{attr_of(c), generation_};
    }
  }
  NV_DEBUG(FUSE_LOG_TARGET, "fuse: child not found");
  return ENOENT;
}

FuseReply<FuseAttr> FuseServer::getattr(std::uint64_t ino) {
  Node* n = node(ino);
  if (!n) {
    NV_ERROR(FUSE_LOG_TARGET, "fuse: getattr: entry not found");
    return ENOENT;
  }
  return attr_of(*n);
}

FuseReply<std::uint64_t> FuseServer::open(std::uint64_t ino) {
  Node* n = node(ino);
  if (!n) {
    NV_ERROR(FUSE_LOG_TARGET, "fuse: open: entry not found");
    return ENOENT;
  }
  if (n->is_dir) {
    NV_ERROR(FUSE_LOG_TARGET, "fuse: open: entry is not a file");
    return EISDIR;
  }
  const std::uint64_t fh = next_handle_.fetch_add(1);
  n->handles.push_back(fh);
  return fh;
}

FuseReply<std::uint64_t> FuseServer::opendir(std::uint64_t ino) {
  Node* n = node(ino);
  if (!n) {
    NV_ERROR(FUSE_LOG_TARGET, "fuse: opendir: entry not found");
    return ENOENT;
  }
  if (!n->is_dir) {
    NV_ERROR(FUSE_LOG_TARGET, "fuse: opendir: entry is not a directory");
    return ENOTDIR;
  }
  const std::uint64_t fh = next_handle_.fetch_add(1);
  n->handles.push_back(fh);
  return fh;
}

FuseReply<std::vector<FuseDirEntry>> FuseServer::readdir(std::uint64_t ino, std::uint64_t fh, std::int64_t offset,
                                                         const std::function<bool(const FuseDirEntry&)>& fits) {
  Node* n = node(ino);
  if (!n) {
    NV_ERROR(FUSE_LOG_TARGET, "fuse: readdir: entry not found");
    return ENOENT;
  }
  if (!has_handle(*n, fh)) {
    NV_ERROR(FUSE_LOG_TARGET, "fuse: readdir: entry has no such handler");
    return EBADF;
  }
  if (!n->is_dir) {
    NV_ERROR(FUSE_LOG_TARGET, "fuse: readdir: entry is not a directory");
    return ENOTDIR;
  }
  std::vector<FuseDirEntry> all;
  all.push_back({n->inode, 0, true, "."});
  if (n->parent) all.push_back({*n->parent, 0, true, ".."});
  for (auto c : n->children) all.push_back({c, 0, nodes_[c - 1].is_dir, nodes_[c - 1].name});
  std::vector<FuseDirEntry> out;
  for (std::size_t i = static_cast<std::size_t>(std::max<std::int64_t>(0, offset)); i < all.size(); ++i) {
    all[i].next_offset = static_cast<std::int64_t>(i + 1);
    if (!fits(all[i])) break;
    out.push_back(all[i]);
  }
  return out;
}

int FuseServer::release(std::uint64_t ino, std::uint64_t fh) {
  Node* n = node(ino);
  if (!n) {
    NV_ERROR(FUSE_LOG_TARGET, "fuse: release: entry not found");
    return ENOENT;
  }
  if (!remove_handle(*n, fh)) {
    NV_ERROR(FUSE_LOG_TARGET, "fuse: release: entry has no such handler");
    return EBADF;
  }
  return 0;
}

int FuseServer::releasedir(std::uint64_t ino, std::uint64_t fh) {
  Node* n = node(ino);
  if (!n) {
    NV_ERROR(FUSE_LOG_TARGET, "fuse: releasedir: entry not found");
    return ENOENT;
  }
  if (!n->is_dir) {
    NV_ERROR(FUSE_LOG_TARGET, "fuse: releasedir: entry is not a directory");
    return ENOTDIR;
  }
  if (!remove_handle(*n, fh)) {
    NV_ERROR(FUSE_LOG_TARGET, "fuse: releasedir: entry has no such handler");
    return EBADF;
  }
  return 0;
}

std::uint64_t FuseServer::total_blocks() const {
  std::uint64_t total = 0;
  for (const auto& n : nodes_) total += (n.size + kFuseBlockSize - 1) / kFuseBlockSize;
  return total;
}

FuseReply<std::string> FuseServer::read(std::uint64_t ino, std::uint64_t fh, std::int64_t offset,
                                        std::uint32_t size) {
  Node* n = node(ino);
  if (!n) {
    NV_ERROR(FUSE_LOG_TARGET, "fuse: read: entry not found");
    return ENOENT;
  }
  if (!has_handle(*n, fh)) {
    NV_ERROR(FUSE_LOG_TARGET, "fuse: read: entry has no such handler");
    return EBADF;
  }
  if (n->is_dir) {
    NV_ERROR(FUSE_LOG_TARGET, "fuse: read: entry is not a file");
    return EISDIR;
  }
  const auto off = static_cast<std::uint64_t>(offset);
  ev::FileContentsRequest req;
  req.stream_id = static_cast<std::int32_t>(randombytes_random());
  req.list_index = static_cast<std::int32_t>(n->list_index);
  req.dw_flags = 2;
  req.n_position_low = static_cast<std::int32_t>(off & 0xFFFFFFFF);
  req.n_position_high = static_cast<std::int32_t>(off >> 32);
  req.cb_requested = static_cast<std::int32_t>(size);
  req.have_clip_data_id = true;
  req.clip_data_id = n->clip_data_id;
  auto fail = [](const std::string& why) -> FuseReply<std::string> {
    NV_ERROR(FUSE_LOG_TARGET, "failed to read entry: {}", why);
    return EIO;
  };
  auto send = [&]() -> std::optional<std::string> {
    if (auto st = send_(n->conn_id, req); !st) {
      NV_ERROR(FUSE_LOG_TARGET, "failed to send file list to channel: {}", st.error());
      return st.error();
    }
    return std::nullopt;
  };
  if (auto err = send()) return fail(*err);
  int failures = 0;
  while (true) {
    auto reply = replies_->receive_for(*clock_, timeout_);
    if (!reply) {
      const std::string why = replies_->closed() ? "disconnected" : "timed out";
      NV_ERROR(FUSE_LOG_TARGET, "failed to receive file list from channel: {}", why);
      return fail(why);
    }
    auto* resp = std::get_if<ev::FileContentsResponse>(&*reply);
    if (!resp) return fail("invalid reply");
    if (resp->stream_id != req.stream_id) {
      NV_DEBUG(FUSE_LOG_TARGET, "stream id mismatch, ignore");
      continue;
    }
    if (resp->msg_flags & 0x1) return std::move(resp->requested_data);
    if (++failures > 3) return fail("failure request");
    if (auto err = send()) return fail(*err);
  }
}

}  // namespace clipboard_file

// The file system behind a clipboard mount: a read-only tree built from the
// peer's file list, whose reads become file contents requests to the peer.
// It answers the requests of the kernel's FUSE protocol (lookup, getattr,
// open, read, release, opendir, readdir, releasedir); the caller holds one
// lock around every call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "clipboard_file/clipboard_file.h"
#include "vexo_common/channel.h"
#include "vexo_common/clock.h"
#include "vexo_common/result.h"

namespace clipboard_file {

inline constexpr const char* FUSE_LOG_TARGET = "clipboard::platform::unix::fuse::cs";
inline constexpr std::uint32_t kFuseBlockSize = 4 * 1024 * 1024;

// One entry of a received list, as it is loaded.
struct FileDescription {
  std::string path;  // relative, "/" separated
  std::uint64_t size = 0;
  timespec mtime{}, ctime{}, crtime{};
  std::uint16_t perm = 0;
  bool is_dir = false;
  std::int32_t conn_id = 0;
  std::int32_t clip_data_id = 0;
};
// The list a parsed descriptor block gives.
std::vector<FileDescription> descriptions_of(const std::vector<ReceivedFile>& files);

struct FuseAttr {
  std::uint64_t ino = 0, size = 0, blocks = 0;
  timespec atime{}, mtime{}, ctime{}, crtime{};
  bool is_dir = false;
  std::uint16_t perm = 0;
  std::uint32_t nlink = 1, uid = 0, gid = 0, rdev = 0, blksize = kFuseBlockSize, flags = 0;
};
struct FuseEntry {
  FuseAttr attr;
  std::uint64_t generation = 0;
};
struct FuseDirEntry {
  std::uint64_t ino = 0;
  std::int64_t next_offset = 0;
  bool is_dir = false;
  std::string name;
};
// A reply: an error number, or the value.
template <class T>
using FuseReply = std::variant<int, T>;

class FuseServer {
 public:
  // Sends a request to the peer of `conn_id` (0: to every connection).
  using Sender = std::function<vexo_common::Status(std::int32_t conn_id, const ev::FileContentsRequest&)>;
  using ReplyChannel = vexo_common::Channel<FileClipEvent>;

  FuseServer(std::shared_ptr<ReplyChannel> replies, std::chrono::milliseconds timeout, Sender send,
             std::shared_ptr<vexo_common::Clock> clock = vexo_common::system_clock());

  // Replaces the tree; a bad name fails the whole load and keeps the old
  // tree. An empty list leaves an empty root (as at creation).
  vexo_common::Status load(const std::vector<FileDescription>& files);
  std::vector<std::string> list_root_names() const;
  std::uint64_t generation() const { return generation_; }

  FuseReply<FuseEntry> lookup(std::uint64_t parent, std::string_view name);
  FuseReply<FuseAttr> getattr(std::uint64_t ino);
  FuseReply<std::uint64_t> open(std::uint64_t ino);
  FuseReply<std::uint64_t> opendir(std::uint64_t ino);
  // The peer's bytes for the range, fetched with up to four requests.
  FuseReply<std::string> read(std::uint64_t ino, std::uint64_t fh, std::int64_t offset, std::uint32_t size);
  // The listing from `offset`, as many entries as `fits` accepts.
  FuseReply<std::vector<FuseDirEntry>> readdir(std::uint64_t ino, std::uint64_t fh, std::int64_t offset,
                                               const std::function<bool(const FuseDirEntry&)>& fits);
  int release(std::uint64_t ino, std::uint64_t fh);
  int releasedir(std::uint64_t ino, std::uint64_t fh);
  // The blocks of every node, each counted as getattr reports it (for
  // statfs): a node's partial block is a whole one.
  std::uint64_t total_blocks() const;

 private:
  struct Node {
    std::optional<std::uint64_t> parent;
    timespec atime{}, mtime{}, ctime{}, crtime{};
    std::uint64_t inode = 0, size = 0;
    std::uint16_t perm = 0;
    bool is_dir = false;
    std::string name;
    std::vector<std::uint64_t> children;
    std::size_t list_index = 0;
    std::vector<std::uint64_t> handles;  // ascending
    std::int32_t conn_id = 0, clip_data_id = 0;
  };
  Node* node(std::uint64_t ino);
  FuseAttr attr_of(const Node& n) const;
  bool has_handle(const Node& n, std::uint64_t fh) const;
  // Takes an open handle off the node; a handle it does not hold is an
  // InvalidInput error, "invalid handler".
  static vexo_common::Status remove_handle(Node& n, std::uint64_t fh);

  std::shared_ptr<ReplyChannel> replies_;
  std::chrono::milliseconds timeout_;
  Sender send_;
  std::shared_ptr<vexo_common::Clock> clock_;
  std::vector<Node> nodes_;
  std::uint64_t generation_ = 0;
  std::atomic<std::uint64_t> next_handle_{0};
};

}  // namespace clipboard_file

// The file clipboard's protocol on the offering side (this machine copied
// files: it hands out their descriptor block and serves sizes and byte
// ranges) and the start of the receiving side.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <functional>

#include "clipboard_file/clipboard_file.h"
#include "vexo_common/config.h"
#include "vexo_common/locked.h"

namespace clipboard_file {

// Bytes read ahead of a peer's sequential requests, per open file.
inline constexpr std::size_t kReadAheadBytes = 8 * 1024 * 1024;
// At most this many files hold read-ahead bytes at a time (the one that
// filled its read-ahead longest ago gives its bytes up), whatever a peer asks
// for.
inline constexpr std::size_t kReadAheadFiles = 4;

// One listed local file and where its reading stands.
struct OfferedFile {
  LocalFile file;
  int fd = -1;                // open while it is being read
  std::uint64_t position = 0;  // of the next read
  // Bytes read ahead: those from `ahead_used` on are the file's bytes from
  // `position` on.
  std::vector<char> ahead;
  std::size_t ahead_used = 0;
  OfferedFile() = default;
  explicit OfferedFile(LocalFile f) : file(std::move(f)) {}
  OfferedFile(OfferedFile&& o) noexcept;
  OfferedFile& operator=(OfferedFile&& o) noexcept;
  OfferedFile(const OfferedFile&) = delete;
  OfferedFile& operator=(const OfferedFile&) = delete;
  ~OfferedFile();
  void close();
};

// The local files offered to peers.
struct FileListOffer {
  std::vector<std::string> paths;   // as on the clipboard
  std::vector<OfferedFile> files;   // in descriptor order
  std::string descriptors;          // the block sent as format data
  std::string plain;                // the same before its random bytes
  std::vector<std::int32_t> fetched_by;
  std::uint64_t first_file_index = UINT64_MAX;
  std::int32_t list_id = 0;
};

vexo_common::Locked<FileListOffer>& LOCAL_FILE_OFFER();
// Older offers, newest at the back, at most four.
vexo_common::Locked<std::deque<FileListOffer>>& SENT_FILE_LISTS();

// Lists the clipboard's files as the current offer (kept when nothing
// changed; otherwise the old one joins the older offers).
vexo_common::Status build_local_file_list(const std::vector<std::string>& paths);

// The failed file-contents requests' log line: at most one per 5 seconds.
vexo_common::config::LogThrottle& FILE_CONTENTS_FAILURE_LOG_THROTTLE();

enum class Side { Host = 0, Client = 1 };
// Runs one event for connection `conn_id`; the messages to send back.
std::vector<jqb::Message> handle_cliprdr(Side side, FileClipEvent event, std::int32_t conn_id);

// ---- the receiving side ---------------------------------------------------------------------

// Where each connection's requests to its peer go (the host connection's
// queue, the client session's io loop); registered while it runs.
using PeerSender = std::function<void(FileClipEvent)>;
void register_peer_sender(std::int32_t conn_id, PeerSender send);
void unregister_peer_sender(std::int32_t conn_id);

// The mount point of a side: the user's IPC folder joined with
// "cliprdr-server" (host) or "cliprdr-client" (client). Tests set another.
std::string mount_point(Side side);
void set_mount_point_for_tests(Side side, std::string path);
// Makes sure the side's clipboard file system is mounted.
vexo_common::Status mount_clipboard_fuse(Side side);
// Empties the tree of the side's clipboard file system (the mount stays)
// when it shows the list of connection `conn_id` (any connection for 0);
// whether it did.
bool empty_file_list(Side side, std::int32_t conn_id);
// Unmounts it (nothing when it is not mounted).
void unmount_clipboard_fuse(Side side);
// Unmounts it when it shows the list of connection `conn_id`; whether it
// did.
bool unmount_clipboard_fuse_of(Side side, std::int32_t conn_id);
// Writes pasted file paths to the desktop clipboard (installed by the
// clipboard module's user; empty in tests that only look at the tree). An
// empty list: the side's tree shows no files any more, and the desktop
// clipboard is to stop offering the ones it showed.
using ClipboardFilesWriter = std::function<void(std::vector<std::string> paths, Side side)>;
void set_clipboard_files_writer(ClipboardFilesWriter writer);

}  // namespace clipboard_file

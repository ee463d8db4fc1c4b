// The value types the file manager's panes, directory reader and transfer
// list share: a listed directory as the core delivers it, pane options, the
// four sort orders, the two path styles (POSIX and Windows), the checks that
// keep what a download creates inside its target, and one transfer-list row
// with the texts it shows. Plain data and pure functions, except
// `ensureNoLinks`, which looks at the local file system.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexo_common/result.h"

namespace app::models {

using vexo_common::Result;

// A name lower-cased as the list compares names (A-Z only, byte by byte).
std::string lowerName(std::string s);

// Entry kinds as the peer lists them: 0 folder, 2 link to a folder, 3 drive,
// 4 file, 5 link to a file.
struct Entry {
  std::int64_t entryType = 4;
  std::string name;
  // The full path, filled by FileDirectory::format and for a dropped file.
  // A pane's rows leave it empty: a folder can hold hundreds of thousands
  // of entries, and each path is the folder's path and the name again.
  std::string path;
  std::int64_t size = 0;
  std::int64_t modifiedTime = 0;  // seconds since the epoch

  bool isDirectory() const { return entryType < 3; }
  bool isDrive() const { return entryType == 3; }
  bool isFile() const { return entryType > 3; }
};

enum class SortBy { name, type, modified, size };
std::string sortByText(SortBy s);

struct FileDirectory {
  std::int64_t id = 0;
  std::string path;
  std::vector<Entry> entries;

  // Every key with its exact JSON type is required; anything else fails.
  static Result<FileDirectory> fromJson(const nlohmann::json& j);
  static Result<FileDirectory> parse(const std::string& text);
  void format(bool isWindows, const SortBy* sort = nullptr);
  void changeSortStyle(SortBy sortBy, bool ascending = true);
  void clear() { *this = FileDirectory{}; }
};

struct DirectoryOptions {
  std::string home;
  bool showHidden = false;
  bool isWindows = false;
  bool operator==(const DirectoryOptions&) const = default;
};

// One pane handed to the other as the destination of a transfer.
struct DirectoryData {
  DirectoryOptions options;
  FileDirectory directory;
};

enum class JobState { none, inProgress, done, error, paused };
enum class JobType { transfer, deleteFile, deleteDir };
enum class CmFileAction { none, remoteToLocal, localToRemote, remove, createDir, rename };

// What an unfinished job's card says while the peer is silent.
inline constexpr const char* kWaitingForPeerText = "Waiting for the peer...";

// The state text before translation; paused shows nothing.
std::string jobStateDisplay(JobState s);

// One row of the transfer list.
struct JobProgress {
  JobType type = JobType::transfer;
  JobState state = JobState::none;
  bool progressReported = false;
  std::int64_t id = 0;
  std::int64_t fileNum = 0;
  double speed = 0;
  std::int64_t finishedSize = 0;
  std::int64_t totalSize = 0;
  std::int64_t fileCount = 0;
  std::int64_t skippedCount = 0;  // files of a finished transfer that were skipped ("Skipped" when all were)
  std::uint64_t linksSkipped = 0;  // symbolic links a sent folder held, which are never followed
  bool isRemote = false;  // the source lies on the peer
  std::string fileName;
  std::string err;  // "cancel", "skipped" or an error text
  bool waitingForPeer = false;  // the session's peer has fallen silent (set for the card, not kept)

  // The texts go through `tr`, the window's translation (none: as written),
  // so a card reads in the user's language.
  using Translate = std::function<std::string(const std::string&)>;
  std::string display(const Translate& tr = {}) const;
  std::string percentText() const;
  // The status line; for a finished job it also sets finishedSize to the total.
  // Its sizes go through `sized` (none: as written), which lets a window
  // keep their order inside a right-to-left sentence.
  std::string getStatus(const Translate& tr = {}, const Translate& sized = {});
};

// 1023.00 B, 1.50 KB, 1.00 MB, 1.00 GB; no unit above GB.
std::string readableFileSize(double bytes);

namespace path_util {
// Join, split, parent, relative path and containment in the POSIX style or
// the Windows one ("\" and "/" both separate; roots "C:\" and "\\srv\share").
std::string join(const std::string& a, const std::string& b, bool isWindows);
std::vector<std::string> split(const std::string& path, bool isWindows);
std::string dirname(const std::string& path, bool isWindows);
std::string basename(const std::string& path, bool isWindows);
std::string relative(const std::string& path, const std::string& from, bool isWindows);
bool isWithin(const std::string& parent, const std::string& child, bool isWindows);
bool equals(const std::string& a, const std::string& b, bool isWindows);
// Name check of rename and create-folder.
bool validName(const std::string& name, bool isWindows);
std::string getOtherSidePath(const std::string& sourceRoot, const std::string& sourcePath, bool sourceIsWindows,
                             const std::string& targetRoot, bool targetIsWindows);

// One crumb of a pane's path bar: its text, the folder it opens, and
// whether it is the folder shown.
struct BreadCrumb {
  std::string label;
  std::string target;
  bool current = false;
  bool operator==(const BreadCrumb&) const = default;
};
// A Windows side's list of drives ("/") is the one crumb "This PC" (the
// label before translation); any other path gives a crumb per part, each
// opening the path up to it.
std::vector<BreadCrumb> breadCrumbs(const std::string& path, bool isWindows);
}  // namespace path_util

namespace download_paths {
// The stricter check of names that a download creates on this machine.
bool validName(const std::string& name, bool isWindows);
// A folder found on the peer below remoteRoot, as a path below localRoot.
Result<std::string> mapDirectory(const std::string& remoteRoot, const std::string& remoteDir,
                                 const std::string& localRoot, bool localIsWindows, bool remoteIsWindows);
// Fails when localPath is not strictly inside localRoot or when an existing
// part below localRoot is a symbolic link.
vexo_common::Status ensureNoLinks(const std::string& localRoot, const std::string& localPath);
}  // namespace download_paths

// Paths dropped onto the remote pane, as local entries to upload: file kind
// (4) each, named after the last "/", size the file's length (links
// followed) or 0 for a folder. A path whose size cannot be read fails the
// whole drop.
Result<std::vector<Entry>> droppedLocalEntries(const std::vector<std::string>& paths);

namespace android_documents {
bool isPath(const std::string& path);
bool isRoot(const std::string& path);
}  // namespace android_documents

}  // namespace app::models

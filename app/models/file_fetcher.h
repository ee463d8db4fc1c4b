// Directory reads of one file-transfer session as awaitable results. A local
// listing answers at once; a remote listing, an empty-folder scan and a
// recursive listing before removal are answered later by session events.
// One pending task per request: a second request for the same remote folder
// shares the pending one, a job error or a time-out fails it, and a new
// remote session cancels what belonged to the old one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/common/scheduler.h"
#include "models/common/task.h"
#include "models/file_calls.h"
#include "models/file_records.h"

namespace app::models {

inline constexpr const char* kSessionChanged = "Remote directory read cancelled because the session changed";

class FileFetcher {
 public:
  FileFetcher(FileSession calls, Scheduler& sched) : calls_(std::move(calls)), sched_(sched) {}
  ~FileFetcher();

  Task<FileDirectory> fetchDirectory(std::string path, bool isLocal, bool showHidden);
  bool hasPendingRemoteRead(const std::string& path) const { return remoteReadTasks_.count(path) != 0; }
  Task<std::vector<FileDirectory>> readEmptyDirs(std::string path, bool isLocal, bool showHidden);
  Task<FileDirectory> fetchDirectoryRecursiveToRemove(std::int64_t actId, std::string path, bool isLocal);
  void beginRemoteSession();

  void tryCompleteTask(FileDirectory dir, const std::string& isLocal);
  void tryCompleteEmptyDirsTask(const std::optional<std::string>& value, const std::optional<std::string>& isLocal);
  void tryCompleteRecursiveTaskWithError(std::int64_t actId, const std::string& err);
  bool tryCompleteRemoteTaskWithError(const std::string& err);
  bool isLikelyRemoteHomeResponse(const std::string& path) const;

 private:
  struct RemoteReadTask {
    bool showHidden = false;
    Completer<FileDirectory> completer;
    Completer<void> done;
    Timer timer;
  };
  struct PendingScan {
    Completer<std::vector<FileDirectory>> completer;
    Timer timer;
  };
  struct PendingRecursive {
    Completer<FileDirectory> completer;
    Timer timer;
  };

  // Removes the task only when it is still the one stored under its path.
  std::shared_ptr<RemoteReadTask> takeRemote(const std::string& path, const RemoteReadTask* which);
  static Millis scanTimeout(const std::string& path);

  FileSession calls_;
  Scheduler& sched_;
  std::map<std::string, std::shared_ptr<RemoteReadTask>> remoteReadTasks_;
  std::map<std::string, std::shared_ptr<PendingScan>> emptyDirsTasks_;
  std::map<std::int64_t, std::shared_ptr<PendingRecursive>> recursiveReadTasks_;
  int remoteSessionGeneration_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::models

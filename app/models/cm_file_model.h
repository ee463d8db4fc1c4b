// The connection manager's log of what a file-transfer peer does with this
// machine's files, one list of lines per connection. This holds the line
// record and the handling of reported deletions: a deleted folder takes the
// earlier deletion lines of its contents with it, and the lines a folder
// swallows are taken off the connection's unread badge before the folder's
// own line is counted.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/observable.h"

namespace app::models {

class ServerModel;
class ChatModel;

enum class JobState { none, inProgress, done, error, paused };
enum class CmFileAction { none, remoteToLocal, localToRemote, remove, createDir, rename };

struct CmFileLog {
  JobState state = JobState::none;
  int id = 0;
  double speed = 0;
  std::int64_t finishedSize = 0;
  std::int64_t totalSize = 0;
  CmFileAction action = CmFileAction::none;
  std::string fileName;
  std::string err;
  std::int64_t lastTransferredSize = 0;

  // The state text (untranslated key): "Skipped" for a skipped transfer,
  // else the job-state text.
  std::string display() const;
};

// Whether `path` lies inside the folder `dir`: it begins with the folder's
// path, is longer, and the rest begins with a path separator ("/" or "\").
bool isPathInside(const std::string& dir, const std::string& path);

class CmFileModel {
 public:
  CmFileModel(ServerModel& server, ChatModel* chat) : server_(server), chat_(chat) {}

  struct ConnLog {
    std::vector<CmFileLog> lines;  // in arrival order
    Observable<std::uint64_t> revision;
  };

  // Dispatches a "cm_file_transfer_log" event; handles "remove" (the other
  // actions belong to the file manager's model).
  void onFileTransferLog(const nlohmann::json& event);
  void onFileRemove(const std::string& text);
  // Creates the connection's list when missing and makes it current.
  void updateCurrentClientId(int connId);

  ConnLog* log(int connId);
  int currentConnId() const { return current_; }
  Observable<std::uint64_t> currentChanged;

 private:
  ServerModel& server_;
  ChatModel* chat_;
  std::map<int, std::unique_ptr<ConnLog>> logs_;
  int current_ = -1;
};

}  // namespace app::models

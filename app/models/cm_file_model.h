// The connection manager's log of what a file-transfer peer does with this
// machine's files, one list of lines per connection: transfers with their
// progress and speed, deletions, created folders and renames. A deleted
// folder takes the earlier deletion lines of its contents with it, and the
// lines a folder swallows are taken off the connection's unread badge before
// the folder's own line is counted. A connection's list is made by the first
// selection of its tab or by its first report, whichever comes first: a tab
// that a new connection's arrival selects does not call the selection
// callback, so waiting for a selection would lose every report of a client
// whose tab the user never clicked. A report for a connection that is neither
// a client nor has a list is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/common/observable.h"
#include "models/file_records.h"
#include "models/server_model.h"

namespace app::models {

class ChatModel;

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

// The lines a connection's log keeps: the newest, so a peer's stream of
// file actions costs the window a bounded list.
inline constexpr std::size_t kCmFileLogMaxLines = 1000;

class CmFileModel : public CmFileLogSide {
 public:
  CmFileModel(ServerModel& server, ChatModel* chat) : server_(server), chat_(chat) {}

  struct ConnLog {
    std::vector<CmFileLog> lines;  // in arrival order
    Observable<std::uint64_t> revision;
  };

  // Dispatches a "cm_file_transfer_log" event by its first report key of
  // "transfer", "remove", "create_dir" and "rename".
  void onFileTransferLog(const nlohmann::json& event) override;
  // The speed samples' clock, in milliseconds (monotonic); tests set it.
  std::function<std::int64_t()> nowMs;
  // Creates the connection's list when missing and makes it current.
  void updateCurrentClientId(int connId);

  ConnLog* log(int connId);
  int currentConnId() const { return current_; }
  Observable<std::uint64_t> currentChanged;

 private:
  ConnLog& logFor(int connId);
  // The list a report of `connId` goes to: its own, or a new one for a
  // client that has none yet; none (logged) for an unknown connection.
  ConnLog* reportLog(int connId);
  bool inView(int connId) const;
  void addUnread(int connId);
  void redraw(ConnLog& list);
  void dealOneJob(const nlohmann::json& job, bool sample);
  // One step per report key, each given the report's parsed text.
  void onFileTransfer(const nlohmann::json& report);
  void onFileRemove(const nlohmann::json& report);
  void onDirCreate(const nlohmann::json& report);
  void onRename(const nlohmann::json& report);
  // A finished line of `action` at the end of the connection's list.
  void appendDone(int connId, CmFileAction action, int id, std::string fileName);

  ServerModel& server_;
  ChatModel* chat_;
  std::optional<std::int64_t> stopwatchStart_;
  std::int64_t lastSampleMs_ = 0;
  std::map<int, std::unique_ptr<ConnLog>> logs_;
  int current_ = -1;
};

}  // namespace app::models

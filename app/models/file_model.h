// The file-transfer part of one session: owns the directory fetcher, the
// transfer list and the two panes, starts them when the peer is known, turns
// the core's file-transfer events into calls on them, and asks before a
// transfer overwrites a file. Overwrite questions wait in a queue that is
// drained every 100 ms, one dialog at a time; a decision kept with "Do this
// for all conflicts" answers the later questions of the same batch.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/scheduler.h"
#include "common/task.h"
#include "models/file_calls.h"
#include "models/file_controller.h"
#include "models/file_fetcher.h"
#include "models/job_controller.h"

namespace app::models {

class FileModel {
 public:
  FileModel(FileSession calls, Scheduler& sched, FileDialogs* dialogs);
  ~FileModel();
  FileModel(const FileModel&) = delete;
  FileModel& operator=(const FileModel&) = delete;

  FilePeer peer;
  FileFetcher fileFetcher;
  JobController jobController;
  FileController localController;
  FileController remoteController;
  bool overrideApplyToAll = false;

  // The questions' view goes (or comes): nothing is asked without one.
  void setDialogs(FileDialogs* dialogs);

  // Runs at each peer info of the file-transfer connection.
  Task<void> onReady();
  Task<void> close();
  Task<void> refreshAll();

  // One session event (the map with its "name"); answers whether it was a
  // file-transfer event.
  bool handleEvent(const nlohmann::json& evt);

  void receiveFileDir(const nlohmann::json& evt);
  void receiveEmptyDirs(const nlohmann::json& evt);
  void handleJobError(const nlohmann::json& evt);
  void postOverrideFileConfirm(const nlohmann::json& evt);
  Task<void> overrideFileConfirm(nlohmann::json evt, std::optional<bool> overrideConfirm, bool skip);

  // The queue of questions (for tests and the page).
  std::size_t pendingQuestions() const { return queue_.size(); }

 private:
  struct DialogEvent {
    nlohmann::json data;
    std::optional<bool> overrideConfirm;
    bool skip = false;
  };
  void startLoop();
  void stopLoop();
  Task<void> drain();
  void onPreConsume(DialogEvent& e);
  void onEventsClear();

  FileSession calls_;
  Scheduler& sched_;
  FileDialogs* dialogs_;
  std::deque<DialogEvent> queue_;
  Timer loopTimer_;
  bool draining_ = false;
  std::optional<int> currentBatchId_;
  std::optional<bool> loopOverrideConfirm_;
  bool loopSkip_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::models

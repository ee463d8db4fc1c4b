// The file-transfer part of one session: owns the directory fetcher, the
// transfer list and the two panes, starts them when the peer is known, turns
// the core's file-transfer events into calls on them, and asks before a
// transfer overwrites a file. Overwrite questions wait in a queue that is
// drained every 100 ms, one dialog at a time; a decision kept with "Do this
// for all conflicts" answers the later questions of the same batch.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "models/common/scheduler.h"
#include "models/common/task.h"
#include "models/file_calls.h"
#include "models/file_controller.h"
#include "models/file_fetcher.h"
#include "models/job_controller.h"
#include "models/event_loop.h"

namespace app::models {

class FileModel;

// The kinds of question the file model queues.
enum class FileDialogType { OverrideConfirm };

// The overwrite questions of one file-transfer session, answered one at a
// time. Between the questions of one batch it keeps the choice made with
// "Do this for all conflicts" (or the skip it means); a drained queue
// forgets both.
class FileDialogEventLoop : public utils::BaseEventLoop<FileDialogType, nlohmann::json> {
 public:
  FileDialogEventLoop(Scheduler& sched, FileModel& model) : BaseEventLoop(sched), model_(model) {}

  std::optional<int> batchId;
  std::optional<bool> overrideConfirm;
  bool skip = false;

 protected:
  Task<void> onPreConsume(const Event& e) override;
  Task<void> onEventsClear() override;

 private:
  FileModel& model_;
};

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
  std::size_t pendingQuestions() const { return evtLoop_.pending(); }

 private:
  friend class FileDialogEventLoop;

  FileSession calls_;
  Scheduler& sched_;
  FileDialogs* dialogs_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  FileDialogEventLoop evtLoop_;
};

}  // namespace app::models

// The transfer list of one file-transfer session: one row per transfer, file
// deletion or folder deletion the user started or the core restored. Applies
// the core's job events to the rows, cancels and resumes jobs, and groups the
// transfers started together into conflict batches so that one overwrite
// decision can be kept for a whole batch.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/common/observable.h"
#include "models/common/scheduler.h"
#include "models/common/task.h"
#include "models/file_calls.h"
#include "models/file_records.h"

namespace app::models {

// Job ids: the core's process-wide counter, a local one when that fails.
std::int64_t nextJobId(CoreApi& core);

// The one pending wait of a deletion for its result; any "job_done" or
// "job_error" of a deletion completes it; 5 s without one fails it.
class JobResultListener {
 public:
  explicit JobResultListener(Scheduler& s) : sched_(s) {}
  Task<nlohmann::json> start();
  void complete(const nlohmann::json& result);
  bool waiting() const { return pending_.has_value(); }

 private:
  Scheduler& sched_;
  std::optional<Completer<nlohmann::json>> pending_;
  Timer timer_;
};

class JobController {
 public:
  JobController(FileSession calls, Scheduler& sched, FileDialogs* dialogs)
      : calls_(std::move(calls)), sched_(sched), dialogs_(dialogs), listener_(sched), lastOneWayTipTime_(sched.unix_ms()) {}

  const std::vector<JobProgress>& jobs() const { return jobTable_; }
  std::vector<JobProgress>& mutableJobs() { return jobTable_; }
  // Bumped on every change of the rows.
  Observable<std::uint64_t> revision;
  void refresh() { revision.set(revision.get() + 1); }

  int getJob(std::int64_t id) const;
  std::int64_t addTransferJob(const Entry& entry, bool isRemote);
  std::int64_t addDeleteFileJob(const Entry& entry, bool isRemote);
  std::int64_t addDeleteDirJob(const Entry& entry, bool isRemote, std::int64_t fileCount);
  void updateJobStatus(std::int64_t id, std::optional<std::int64_t> fileNum = std::nullopt,
                       std::optional<JobState> state = std::nullopt);
  // Drops a row (the transfer list's delete and cancel buttons).
  void removeRow(std::int64_t id);

  void tryUpdateJobProgress(const nlohmann::json& evt);
  // The session's peer fell silent or spoke again: the unfinished jobs'
  // cards say so.
  void setPeerSilent(bool silent);
  bool peerSilent() const { return peerSilent_; }
  // True when the panes should be refreshed.
  bool jobDone(const nlohmann::json& evt);
  void jobError(const nlohmann::json& evt);
  Task<void> loadLastJob(const nlohmann::json& evt);
  void updateFolderFiles(const nlohmann::json& evt);

  Task<void> cancelJob(std::int64_t id);
  void resumeJob(std::int64_t id);

  void registerTransferConflictBatch(const std::vector<std::int64_t>& ids);
  void unregisterTransferConflictJob(std::int64_t id);
  bool hasTransferConflictJob(std::int64_t id) const { return batches_.count(id) != 0; }
  std::optional<int> transferConflictBatchId(std::int64_t id) const;
  void rememberTransferConflictBatch(std::int64_t id, std::optional<bool> decision);
  std::optional<bool> transferConflictRememberOverrideConfirm(std::optional<int> batchId) const;
  std::optional<int> rememberedBatchId() const { return rememberedBatchId_; }
  Task<void> cancelTransferConflictBatch(std::int64_t id);

  JobResultListener& resultListener() { return listener_; }
  void setDialogs(FileDialogs* dialogs) { dialogs_ = dialogs; }
  const FileSession& calls() const { return calls_; }

 private:
  std::int64_t addRow(JobProgress row);
  void forgetRememberedIfEmpty(int batch);

  FileSession calls_;
  Scheduler& sched_;
  FileDialogs* dialogs_;
  JobResultListener listener_;
  std::vector<JobProgress> jobTable_;
  int nextBatchId_ = 1;
  std::map<std::int64_t, int> batches_;
  std::optional<int> rememberedBatchId_;
  std::optional<bool> rememberedOverrideConfirm_;
  std::int64_t lastOneWayTipTime_;
  bool peerSilent_ = false;
};

// The event map's value at `key` as text (numbers written as text too), or
// none when missing.
std::optional<std::string> evtText(const nlohmann::json& evt, const char* key);
// A decimal text as an integer; none when it is not one.
std::optional<std::int64_t> parseInt(const std::optional<std::string>& text);

}  // namespace app::models

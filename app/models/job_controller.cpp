#include "models/job_controller.h"

#include <algorithm>
#include <charconv>

#include "models/common/debug_print.h"

namespace app::models {

namespace {
std::int64_t localJobCounter = 0;
}

std::int64_t nextJobId(CoreApi& core) {
  auto text = core.mainGetCommonSync("transfer-job-id");
  if (text) {
    if (auto v = parseInt(*text)) return *v;
    debugPrint("Failed to get transfer job id: not a number: " + *text);
  } else {
    debugPrint("Failed to get transfer job id: " + text.error());
  }
  return ++localJobCounter;
}

std::optional<std::string> evtText(const nlohmann::json& evt, const char* key) {
  if (!evt.is_object()) return std::nullopt;
  auto it = evt.find(key);
  if (it == evt.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

std::optional<std::int64_t> parseInt(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::int64_t v = 0;
  const char* b = text->data();
  const char* e = b + text->size();
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e) return std::nullopt;
  return v;
}

namespace {
std::optional<double> parseDouble(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    const double v = std::stod(*text, &used);
    if (used != text->size()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
}  // namespace

Task<nlohmann::json> JobResultListener::start() {
  if (pending_) {
    Completer<nlohmann::json> failed;
    failed.complete(vexo_common::Err("Already start listen"));
    return failed.task();
  }
  Completer<nlohmann::json> c;
  pending_ = c;
  timer_ = Timer(sched_, sched_.schedule(Millis(5000), [this] {
                   if (!pending_) return;
                   auto c = std::move(*pending_);
                   pending_.reset();
                   c.complete(vexo_common::Err("Time out"));
                 }));
  return c.task();
}

void JobResultListener::complete(const nlohmann::json& result) {
  if (!pending_) return;
  timer_.cancel();
  auto c = std::move(*pending_);
  pending_.reset();
  c.complete(result);
}

int JobController::getJob(std::int64_t id) const {
  for (std::size_t i = 0; i < jobTable_.size(); ++i) {
    if (jobTable_[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

std::int64_t JobController::addRow(JobProgress row) {
  row.id = nextJobId(calls_.core);
  jobTable_.push_back(std::move(row));
  refresh();
  return jobTable_.back().id;
}

std::int64_t JobController::addTransferJob(const Entry& entry, bool isRemote) {
  JobProgress row;
  row.type = JobType::transfer;
  row.state = JobState::inProgress;
  row.fileName = entry.path;
  row.totalSize = entry.size;
  row.isRemote = isRemote;
  return addRow(std::move(row));
}

std::int64_t JobController::addDeleteFileJob(const Entry& entry, bool isRemote) {
  JobProgress row;
  row.type = JobType::deleteFile;
  row.fileName = entry.path;
  row.totalSize = entry.size;
  row.isRemote = isRemote;
  return addRow(std::move(row));
}

std::int64_t JobController::addDeleteDirJob(const Entry& entry, bool isRemote, std::int64_t fileCount) {
  JobProgress row;
  row.type = JobType::deleteDir;
  row.fileName = entry.path;
  row.totalSize = entry.size;
  row.isRemote = isRemote;
  row.fileCount = fileCount;
  return addRow(std::move(row));
}

void JobController::updateJobStatus(std::int64_t id, std::optional<std::int64_t> fileNum,
                                     std::optional<JobState> state) {
  const int i = getJob(id);
  if (i < 0) return;
  auto& row = jobTable_[static_cast<std::size_t>(i)];
  row.progressReported = true;
  if (fileNum) row.fileNum = *fileNum;
  row.err = "cancel";
  row.state = JobState::error;
  if (state) row.state = *state;
  refresh();
}

void JobController::removeRow(std::int64_t id) {
  const int i = getJob(id);
  if (i < 0) return;
  jobTable_.erase(jobTable_.begin() + i);
  refresh();
}

void JobController::tryUpdateJobProgress(const nlohmann::json& evt) {
  const auto id = parseInt(evtText(evt, "id"));
  const auto fileNum = parseInt(evtText(evt, "file_num"));
  const auto speed = parseDouble(evtText(evt, "speed"));
  const auto finished = parseInt(evtText(evt, "finished_size"));
  if (!id || !fileNum || !speed || !finished) {
    debugPrint("Failed to tryUpdateJobProgress, evt: " + evt.dump());
    return;
  }
  const int i = getJob(*id);
  if (i < 0) return;
  auto& row = jobTable_[static_cast<std::size_t>(i)];
  row.fileNum = *fileNum;
  row.speed = *speed;
  row.finishedSize = *finished;
  row.progressReported = true;
  refresh();
}

void JobController::setPeerSilent(bool silent) {
  if (peerSilent_ == silent) return;
  peerSilent_ = silent;
  refresh();
}

bool JobController::jobDone(const nlohmann::json& evt) {
  const bool listenerWasWaiting = listener_.waiting();
  if (listenerWasWaiting) listener_.complete(evt);
  const std::int64_t id = parseInt(evtText(evt, "id")).value_or(-1);
  const int i = getJob(id);
  if (i < 0) {
    unregisterTransferConflictJob(id);
    return true;
  }
  auto& row = jobTable_[static_cast<std::size_t>(i)];
  if (row.type == JobType::transfer && row.isRemote && row.state == JobState::error) return true;
  row.progressReported = true;
  const auto fileNumText = evtText(evt, "file_num");
  switch (row.type) {
    case JobType::deleteFile: row.state = JobState::done; break;
    case JobType::deleteDir: {
      const auto n = fileNumText ? parseInt(fileNumText) : std::optional<std::int64_t>(0);
      if (n) {
        if (*n < row.fileNum) return true;  // a stale result
        row.fileNum = *n;
        if (*n >= row.fileCount - 1) row.state = JobState::done;
      }
      break;
    }
    case JobType::transfer: {
      if (!fileNumText) {
        row.fileNum = 0;
        row.speed = 0;
      } else {
        if (auto n = parseInt(fileNumText)) row.fileNum = *n;
        row.speed = parseDouble(evtText(evt, "speed")).value_or(0);
      }
      row.skippedCount = std::max<std::int64_t>(0, parseInt(evtText(evt, "skipped")).value_or(0));
      row.state = JobState::done;
      break;
    }
  }
  const auto type = row.type;
  const auto state = row.state;
  refresh();
  if (state == JobState::done || state == JobState::error) unregisterTransferConflictJob(id);
  switch (type) {
    case JobType::deleteDir: return state == JobState::done;
    case JobType::deleteFile: return !listenerWasWaiting;
    case JobType::transfer: return true;
  }
  return true;
}

void JobController::jobError(const nlohmann::json& evt) {
  const std::string err = evtText(evt, "err").value_or("");
  const auto id = parseInt(evtText(evt, "id"));
  if (!id) {
    debugPrint("Ignore job error with invalid id: " + evt.dump());
    return;
  }
  const int i = getJob(*id);
  if (i < 0) {
    unregisterTransferConflictJob(*id);
  } else {
    auto& row = jobTable_[static_cast<std::size_t>(i)];
    if (row.state == JobState::done && row.err == "cancel") return;
    row.state = JobState::error;
    row.err = err;
    row.progressReported = true;
    const auto fileNum = parseInt(evtText(evt, "file_num"));
    switch (row.type) {
      case JobType::transfer:
        if (fileNum) row.fileNum = *fileNum;
        if (err == "skipped") {
          row.state = JobState::done;
          row.finishedSize = row.totalSize;
        }
        break;
      case JobType::deleteDir:
        listener_.complete(evt);
        if (fileNum) row.fileNum = *fileNum;
        break;
      case JobType::deleteFile: listener_.complete(evt); break;
    }
    refresh();
    unregisterTransferConflictJob(*id);
  }
  if (err == "one-way-file-transfer-tip" && dialogs_) {
    const auto now = sched_.unix_ms();
    if (now - lastOneWayTipTime_ > 3000) {
      lastOneWayTipTime_ = now;
      dialogs_->msgBox("custom-nocancel", "Error", "one-way-file-transfer-tip");
    }
  }
  debugPrint("jobError " + evt.dump());
}

Task<void> JobController::cancelJob(std::int64_t id) {
  unregisterTransferConflictJob(id);
  (void)co_await calls_.core.sessionCancelJob(calls_.id, static_cast<std::int32_t>(id));
}

void JobController::resumeJob(std::int64_t id) {
  const int i = getJob(id);
  if (i < 0) {
    debugPrint("jobId " + std::to_string(id) + " is not exists");
    return;
  }
  auto& row = jobTable_[static_cast<std::size_t>(i)];
  calls_.core.sessionResumeJob(calls_.id, static_cast<std::int32_t>(id), row.isRemote).detachLogged();
  row.state = JobState::inProgress;
  refresh();
}

Task<void> JobController::loadLastJob(const nlohmann::json& evt) {
  debugPrint("load last job: " + evt.dump());
  const auto value = evtText(evt, "value");
  if (!value) co_return;
  const auto j = nlohmann::json::parse(*value, nullptr, false);
  if (!j.is_object() || !j.contains("remote") || !j["remote"].is_string() || !j.contains("to") ||
      !j["to"].is_string() || !j.contains("file_num") || !j["file_num"].is_number_integer()) {
    debugPrint("load last job: not a saved job: " + *value);
    co_return;
  }
  const std::string remote = j["remote"].get<std::string>();
  const std::string to = j["to"].get<std::string>();
  const bool showHidden = j.contains("show_hidden") && j["show_hidden"].is_boolean() && j["show_hidden"].get<bool>();
  const bool isRemote = j.contains("is_remote") && j["is_remote"].is_boolean() && j["is_remote"].get<bool>();
  const auto fileNum = j["file_num"].get<std::int64_t>();
  const bool autoStart = j.contains("auto_start") && j["auto_start"].is_boolean() && j["auto_start"].get<bool>() &&
                         j.contains("id") && j["id"].is_number_integer();
  std::int64_t id = 0;
  if (autoStart) {
    id = j["id"].get<std::int64_t>();
  } else {
    id = nextJobId(calls_.core);
    JobProgress row;
    row.type = JobType::transfer;
    row.fileName = isRemote ? remote : to;
    row.id = id;
    row.isRemote = isRemote;
    row.fileNum = fileNum;
    row.state = JobState::paused;
    jobTable_.push_back(std::move(row));
    refresh();
  }
  registerTransferConflictBatch({id});
  (void)co_await calls_.core.sessionAddJob(calls_.id, static_cast<std::int32_t>(id), isRemote ? remote : to, isRemote ? to : remote,
                                static_cast<std::int32_t>(fileNum), showHidden, isRemote);
  if (autoStart) (void)co_await calls_.core.sessionResumeJob(calls_.id, static_cast<std::int32_t>(id), isRemote);
}

void JobController::updateFolderFiles(const nlohmann::json& evt) {
  const auto info = evtText(evt, "info");
  if (!info) return;
  const auto j = nlohmann::json::parse(*info, nullptr, false);
  if (!j.is_object() || !j.contains("id") || !j["id"].is_number_integer() || !j.contains("num_entries") ||
      !j["num_entries"].is_number_integer() || !j.contains("total_size") || !j["total_size"].is_number()) {
    debugPrint("update folder files: not a folder total: " + *info);
    return;
  }
  const int i = getJob(j["id"].get<std::int64_t>());
  if (i >= 0) {
    auto& row = jobTable_[static_cast<std::size_t>(i)];
    row.fileCount = j["num_entries"].get<std::int64_t>();
    row.totalSize = static_cast<std::int64_t>(j["total_size"].get<double>());
    if (auto l = j.find("links_skipped"); l != j.end() && l->is_number_unsigned()) row.linksSkipped = l->get<std::uint64_t>();
    refresh();
  }
  debugPrint("update folder files: " + j.dump());
}

void JobController::registerTransferConflictBatch(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return;
  for (auto id : ids) batches_[id] = nextBatchId_;
  ++nextBatchId_;
}

void JobController::forgetRememberedIfEmpty(int batch) {
  if (rememberedBatchId_ != batch) return;
  for (const auto& [id, b] : batches_) {
    if (b == batch) return;
  }
  rememberedBatchId_.reset();
  rememberedOverrideConfirm_.reset();
}

void JobController::unregisterTransferConflictJob(std::int64_t id) {
  auto it = batches_.find(id);
  if (it == batches_.end()) return;
  const int batch = it->second;
  batches_.erase(it);
  forgetRememberedIfEmpty(batch);
}

std::optional<int> JobController::transferConflictBatchId(std::int64_t id) const {
  auto it = batches_.find(id);
  if (it == batches_.end()) return std::nullopt;
  return it->second;
}

void JobController::rememberTransferConflictBatch(std::int64_t id, std::optional<bool> decision) {
  rememberedBatchId_ = transferConflictBatchId(id);
  rememberedOverrideConfirm_ = decision;
}

std::optional<bool> JobController::transferConflictRememberOverrideConfirm(std::optional<int> batchId) const {
  if (batchId && batchId == rememberedBatchId_) return rememberedOverrideConfirm_;
  return std::nullopt;
}

Task<void> JobController::cancelTransferConflictBatch(std::int64_t id) {
  std::vector<std::int64_t> ids;
  if (auto batch = transferConflictBatchId(id)) {
    for (auto it = batches_.begin(); it != batches_.end();) {
      if (it->second == *batch) {
        ids.push_back(it->first);
        it = batches_.erase(it);
      } else {
        ++it;
      }
    }
    forgetRememberedIfEmpty(*batch);
  } else {
    ids.push_back(id);
  }
  for (auto& row : jobTable_) {
    if (std::find(ids.begin(), ids.end(), row.id) != ids.end() && row.state != JobState::done) {
      row.state = JobState::done;
      row.err = "cancel";
      row.progressReported = true;
    }
  }
  refresh();
  for (auto x : ids) {
    auto r = co_await calls_.core.sessionCancelJob(calls_.id, static_cast<std::int32_t>(x));
    if (!r) {
      debugPrint("Failed to cancel transfer job " + std::to_string(x) + " in conflict batch: " + r.error());
    }
  }
}

}  // namespace app::models

#include "models/file_model.h"

#include "models/common/debug_print.h"

namespace app::models {

FileModel::FileModel(FileSession calls, Scheduler& sched, FileDialogs* dialogs)
    : fileFetcher(calls, sched),
      jobController(calls, sched, dialogs),
      localController(true, calls, sched, fileFetcher, jobController, peer, dialogs),
      remoteController(false, calls, sched, fileFetcher, jobController, peer, dialogs),
      calls_(calls),
      sched_(sched),
      dialogs_(dialogs),
      evtLoop_(sched, *this) {
  localController.setOtherSide(&remoteController);
  remoteController.setOtherSide(&localController);
}

FileModel::~FileModel() { *alive_ = false; }

void FileModel::setDialogs(FileDialogs* dialogs) {
  dialogs_ = dialogs;
  jobController.setDialogs(dialogs);
  localController.setDialogs(dialogs);
  remoteController.setDialogs(dialogs);
}

Task<void> FileModel::onReady() {
  auto alive = alive_;
  fileFetcher.beginRemoteSession();
  evtLoop_.onReady();
  (void)co_await localController.onReady();
  if (!*alive) co_return;
  (void)co_await remoteController.onReady();
}

Task<void> FileModel::close() {
  auto alive = alive_;
  evtLoop_.close();
  if (dialogs_) dialogs_->dismissAll();
  (void)co_await localController.close();
  if (!*alive) co_return;
  (void)co_await remoteController.close();
}

Task<void> FileModel::refreshAll() {
  auto alive = alive_;
  (void)co_await localController.refresh();
  if (!*alive) co_return;
  (void)co_await remoteController.refresh();
}

bool FileModel::handleEvent(const nlohmann::json& evt) {
  const auto name = evtText(evt, "name").value_or("");
  if (name == "file_dir") {
    receiveFileDir(evt);
  } else if (name == "empty_dirs") {
    receiveEmptyDirs(evt);
  } else if (name == "job_progress") {
    jobController.tryUpdateJobProgress(evt);
  } else if (name == "peer_silent") {
    jobController.setPeerSilent(evtText(evt, "v") == "Y");
  } else if (name == "job_done") {
    if (jobController.jobDone(evt)) refreshAll().detachLogged();
  } else if (name == "job_error") {
    handleJobError(evt);
  } else if (name == "override_file_confirm") {
    postOverrideFileConfirm(evt);
  } else if (name == "load_last_job") {
    jobController.loadLastJob(evt).detachLogged();
  } else if (name == "update_folder_files") {
    jobController.updateFolderFiles(evt);
  } else {
    return false;
  }
  return true;
}

void FileModel::receiveFileDir(const nlohmann::json& evt) {
  // The listing is read once, from the event where it lies: its text can be
  // tens of MiB.
  const auto isLocal = evtText(evt, "is_local");
  const auto value = evt.find("value");
  if (!isLocal || value == evt.end() || !value->is_string()) return;
  auto dir = FileDirectory::parse(value->get_ref<const std::string&>());
  if (!dir) {
    // The home lookup reads a remote listing before the fetcher does; each
    // says that it could not.
    if (*isLocal == "false") debugPrint("initDirAndHome err=" + dir.error());
    debugPrint("tryCompleteJob err: " + dir.error());
    return;
  }
  if (*isLocal == "false" && remoteController.initDirAndHome(*dir)) return;
  fileFetcher.tryCompleteTask(std::move(*dir), *isLocal);
}

void FileModel::receiveEmptyDirs(const nlohmann::json& evt) {
  fileFetcher.tryCompleteEmptyDirsTask(evtText(evt, "value"), evtText(evt, "is_local"));
}

void FileModel::handleJobError(const nlohmann::json& evt) {
  if (auto id = parseInt(evtText(evt, "id"))) {
    const auto err = evtText(evt, "err").value_or("Unknown error");
    if (*id == 0) {
      fileFetcher.tryCompleteRemoteTaskWithError(err);
    } else {
      fileFetcher.tryCompleteRecursiveTaskWithError(*id, err);
    }
  }
  jobController.jobError(evt);
}

void FileModel::postOverrideFileConfirm(const nlohmann::json& evt) {
  const auto id = parseInt(evtText(evt, "id"));
  if (id && jobController.hasTransferConflictJob(*id)) {
    std::weak_ptr<bool> alive = alive_;
    evtLoop_.add({FileDialogType::OverrideConfirm, evt,
                  [this, alive](const FileDialogType&) -> std::optional<FileDialogEventLoop::Event::Callback> {
                    // A question whose model is gone is dropped.
                    if (!stillAlive(alive)) return std::nullopt;
                    return [this](const nlohmann::json& data) {
                      return overrideFileConfirm(data, evtLoop_.overrideConfirm, evtLoop_.skip);
                    };
                  }});
  } else {
    debugPrint("Ignore stale override confirm event: " + evt.dump());
  }
}

Task<void> FileDialogEventLoop::onPreConsume(const Event& e) {
  JobController& jobs = model_.jobController;
  const auto id = parseInt(evtText(e.data, "id"));
  const std::optional<int> batch = id ? jobs.transferConflictBatchId(*id) : std::nullopt;
  const bool remembered = batch && batch == jobs.rememberedBatchId();
  if (!(batch == batchId || remembered)) {
    overrideConfirm.reset();
    skip = false;
  }
  batchId = batch;
  if (remembered) {
    overrideConfirm = jobs.transferConflictRememberOverrideConfirm(batch);
    skip = !overrideConfirm.has_value();
  }
  debugPrint("FileDialogEventLoop: consuming<jobId: " + std::to_string(id.value_or(0)) +
             " batchId: " + (batch ? std::to_string(*batch) : std::string("null")) + " overrideConfirm: " +
             (overrideConfirm ? (*overrideConfirm ? "true" : "false") : "null") +
             ", skip: " + (skip ? "true" : "false") + ">");
  co_return;
}

Task<void> FileDialogEventLoop::onEventsClear() {
  batchId.reset();
  overrideConfirm.reset();
  skip = false;
  co_return;
}

Task<void> FileModel::overrideFileConfirm(nlohmann::json evt, std::optional<bool> overrideConfirm, bool skip) {
  auto alive = alive_;
  const std::int64_t id = parseInt(evtText(evt, "id")).value_or(0);
  if (id == 0 || !jobController.hasTransferConflictJob(id)) {
    debugPrint("Ignore override confirm for inactive job: " + evt.dump());
    co_return;
  }
  std::optional<bool> answer = overrideConfirm;
  if (!answer && !skip) {
    overrideApplyToAll = false;
    if (dialogs_) {
      auto a = co_await dialogs_->confirmOverwrite("Overwrite", evtText(evt, "read_path").value_or(""), true,
                                                   evtText(evt, "is_identical") == "true");
      if (!*alive) co_return;
      if (a) {
        answer = a->answer;
        overrideApplyToAll = a->applyToAll;
      }
    }
  }
  if (!jobController.hasTransferConflictJob(id)) {
    debugPrint("Ignore override confirm result for inactive job: " + evt.dump());
    co_return;
  }
  if (answer == false) {
    (void)co_await jobController.cancelTransferConflictBatch(id);
    co_return;
  }
  const bool needOverride = answer == true;
  if (overrideApplyToAll) {
    jobController.rememberTransferConflictBatch(id, answer);
    evtLoop_.skip = !needOverride;
  }
  const auto fileNum = parseInt(evtText(evt, "file_num")).value_or(0);
  const bool applyAll = overrideApplyToAll;
  (void)co_await calls_.core.sessionSetConfirmOverrideFile(calls_.id, static_cast<std::int32_t>(id), static_cast<std::int32_t>(fileNum),
                                                      needOverride, applyAll, evtText(evt, "is_upload") == "true");
  if (!*alive) co_return;
  if (applyAll) evtLoop_.overrideConfirm = answer;
}

}  // namespace app::models

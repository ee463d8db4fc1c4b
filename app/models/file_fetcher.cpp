#include "models/file_fetcher.h"

#include <nlohmann/json.hpp>

#include "models/common/debug_print.h"

namespace app::models {

using vexo_common::Err;

FileFetcher::~FileFetcher() { *alive_ = false; }

Millis FileFetcher::scanTimeout(const std::string& path) {
  return android_documents::isPath(path) ? Millis(30000) : Millis(2000);
}

std::shared_ptr<FileFetcher::RemoteReadTask> FileFetcher::takeRemote(const std::string& path,
                                                                     const RemoteReadTask* which) {
  auto it = remoteReadTasks_.find(path);
  if (it == remoteReadTasks_.end() || (which && it->second.get() != which)) return nullptr;
  auto task = it->second;
  remoteReadTasks_.erase(it);
  task->timer.cancel();
  task->done.complete({});
  return task;
}

Task<FileDirectory> FileFetcher::fetchDirectory(std::string path, bool isLocal, bool showHidden) {
  if (isLocal) {
    auto text = co_await calls_.core.sessionReadLocalDirSync(calls_.id, path, showHidden);
    if (!text) co_return text.err();
    co_return FileDirectory::parse(*text);
  }
  auto alive = alive_;
  const int generation = remoteSessionGeneration_;
  for (;;) {
    auto it = remoteReadTasks_.find(path);
    if (it == remoteReadTasks_.end()) break;
    if (it->second->showHidden == showHidden) co_return co_await it->second->completer.task();
    // The other hidden flag: wait for that answer, then ask again.
    auto done = it->second->done.task();
    (void)co_await done;
    if (!*alive) co_return Err("the file manager is gone");
    if (remoteSessionGeneration_ != generation) co_return Err(std::string(kSessionChanged));
  }
  // Only the map holds the record while this frame waits: the fetcher going
  // away must take the record with it (its time-out, and the completer whose
  // abandoning drops this frame and every frame waiting on it).
  const RemoteReadTask* raw = nullptr;
  Task<FileDirectory> result;
  {
    auto task = std::make_shared<RemoteReadTask>();
    task->showHidden = showHidden;
    raw = task.get();
    task->timer = Timer(sched_, sched_.schedule(Millis(30000), [this, path, raw] {
                          if (auto t = takeRemote(path, raw)) t->completer.complete(Err("Failed to read dir, timeout"));
                        }));
    result = task->completer.task();
    remoteReadTasks_[path] = std::move(task);
  }
  calls_.core.sessionReadRemoteDir(calls_.id, path, showHidden).then([this, alive, path, raw](const Result<void>& r) {
    if (r || !*alive) return;
    if (auto t = takeRemote(path, raw)) t->completer.complete(r.err());
  });
  // Awaited in place: a listing of hundreds of thousands of entries is
  // handed on, not copied.
  co_return co_await std::move(result);
}

void FileFetcher::tryCompleteTask(FileDirectory dir, const std::string& isLocal) {
  if (dir.id < 1) {
    if (isLocal != "false" || dir.path.empty()) return;
    auto t = takeRemote(dir.path, nullptr);
    if (!t && isLikelyRemoteHomeResponse(dir.path)) t = takeRemote("", nullptr);
    if (t) t->completer.finish(std::move(dir));
    return;
  }
  auto it = recursiveReadTasks_.find(dir.id);
  if (it == recursiveReadTasks_.end()) return;
  auto pending = it->second;
  recursiveReadTasks_.erase(it);
  pending->timer.cancel();
  pending->completer.finish(std::move(dir));
}

bool FileFetcher::isLikelyRemoteHomeResponse(const std::string& path) const {
  if (remoteReadTasks_.empty()) return true;
  return remoteReadTasks_.size() == 1 && remoteReadTasks_.count("") && !remoteReadTasks_.count(path);
}

Task<std::vector<FileDirectory>> FileFetcher::readEmptyDirs(std::string path, bool isLocal, bool showHidden) {
  if (isLocal) {
    auto text = co_await calls_.core.sessionReadLocalEmptyDirsRecursiveSync(calls_.id, path, showHidden);
    if (!text) co_return text.err();
    const auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_array()) co_return Err("empty folders: not a JSON array");
    std::vector<FileDirectory> out;
    for (const auto& d : j) {
      auto dir = FileDirectory::fromJson(d);
      if (!dir) co_return dir.err();
      out.push_back(std::move(*dir));
    }
    co_return out;
  }
  auto alive = alive_;
  const int generation = remoteSessionGeneration_;
  auto sent = co_await calls_.core.sessionReadRemoteEmptyDirsRecursiveSync(calls_.id, path, showHidden);
  if (!*alive) co_return Err("the file manager is gone");
  if (!sent) co_return sent.err();
  if (android_documents::isPath(path) && generation != remoteSessionGeneration_) {
    co_return Err(std::string(kSessionChanged));
  }
  if (emptyDirsTasks_.count(path)) co_return Err("Failed to registerReadEmptyDirsTask, already have same read job");
  auto pending = std::make_shared<PendingScan>();
  const PendingScan* raw = pending.get();
  pending->timer = Timer(sched_, sched_.schedule(scanTimeout(path), [this, path, raw] {
                           auto it = emptyDirsTasks_.find(path);
                           if (it == emptyDirsTasks_.end() || it->second.get() != raw) return;
                           auto p = it->second;
                           emptyDirsTasks_.erase(it);
                           p->completer.complete(Err("Failed to read empty dirs, timeout"));
                         }));
  auto result = pending->completer.task();
  emptyDirsTasks_[path] = std::move(pending);  // the map alone keeps it (see fetchDirectory)
  co_return co_await result;
}

void FileFetcher::tryCompleteEmptyDirsTask(const std::optional<std::string>& value,
                                           const std::optional<std::string>& isLocal) {
  if (!value || !isLocal) return;
  const auto j = nlohmann::json::parse(*value, nullptr, false);
  if (!j.is_object() || !j.contains("path") || !j["path"].is_string() || !j.contains("empty_dirs") ||
      !j["empty_dirs"].is_array()) {
    debugPrint("tryCompleteJob err: not an empty-folder answer");
    return;
  }
  std::vector<FileDirectory> dirs;
  for (const auto& d : j["empty_dirs"]) {
    auto dir = FileDirectory::fromJson(d);
    if (!dir) {
      debugPrint("tryCompleteJob err: " + dir.error());
      return;
    }
    dirs.push_back(std::move(*dir));
  }
  auto it = emptyDirsTasks_.find(j["path"].get<std::string>());
  if (it == emptyDirsTasks_.end()) return;
  auto p = it->second;
  emptyDirsTasks_.erase(it);
  p->timer.cancel();
  p->completer.complete(std::move(dirs));
}

Task<FileDirectory> FileFetcher::fetchDirectoryRecursiveToRemove(std::int64_t actId, std::string path, bool isLocal) {
  auto alive = alive_;
  auto sent = co_await calls_.core.sessionReadDirToRemoveRecursive(calls_.id, static_cast<std::int32_t>(actId), path, !isLocal, true);
  if (!*alive) co_return Err("the file manager is gone");
  if (!sent) co_return sent.err();
  if (recursiveReadTasks_.count(actId)) {
    co_return Err("Failed to registerRemoveTask, already have same ReadRecursive job");
  }
  auto pending = std::make_shared<PendingRecursive>();
  pending->timer = Timer(sched_, sched_.schedule(scanTimeout(path), [this, actId] {
                           auto it = recursiveReadTasks_.find(actId);
                           if (it == recursiveReadTasks_.end()) return;
                           auto p = it->second;
                           recursiveReadTasks_.erase(it);
                           if (!p->completer.completed()) p->completer.complete(Err("Failed to read dir, timeout"));
                         }));
  auto result = pending->completer.task();
  recursiveReadTasks_[actId] = std::move(pending);  // the map alone keeps it (see fetchDirectory)
  co_return co_await std::move(result);
}

void FileFetcher::tryCompleteRecursiveTaskWithError(std::int64_t actId, const std::string& err) {
  auto it = recursiveReadTasks_.find(actId);
  if (it == recursiveReadTasks_.end()) return;
  auto p = it->second;
  recursiveReadTasks_.erase(it);
  p->timer.cancel();
  if (!p->completer.completed()) p->completer.complete(Err(err));
}

bool FileFetcher::tryCompleteRemoteTaskWithError(const std::string& err) {
  if (remoteReadTasks_.size() != 1) return false;
  auto t = takeRemote(remoteReadTasks_.begin()->first, nullptr);
  if (t) t->completer.complete(Err(err));
  return t != nullptr;
}

void FileFetcher::beginRemoteSession() {
  ++remoteSessionGeneration_;
  auto snapshot = remoteReadTasks_;
  for (auto& [path, task] : snapshot) {
    if (auto t = takeRemote(path, task.get())) t->completer.complete(Err(std::string(kSessionChanged)));
  }
  for (auto it = emptyDirsTasks_.begin(); it != emptyDirsTasks_.end();) {
    if (android_documents::isPath(it->first)) {
      auto p = it->second;
      it = emptyDirsTasks_.erase(it);
      p->timer.cancel();
      p->completer.complete(Err(std::string(kSessionChanged)));
    } else {
      ++it;
    }
  }
}

}  // namespace app::models

#include "models/file_controller.h"

#include <algorithm>

#include "models/common/debug_print.h"
#include "models/model_records.h"

namespace app::models {

using vexo_common::Err;

bool operator==(const Entry& a, const Entry& b) {
  return a.entryType == b.entryType && a.name == b.name && a.path == b.path && a.size == b.size &&
         a.modifiedTime == b.modifiedTime;
}

bool SelectedItems::contains(const Entry& e) const {
  return std::find(items().begin(), items().end(), e) != items().end();
}

void SelectedItems::add(const Entry& e) {
  if (e.isDrive() || contains(e)) return;
  items_.update([&](auto& v) { v.push_back(e); });
}

void SelectedItems::remove(const Entry& e) {
  items_.update([&](auto& v) { std::erase(v, e); });
}

bool SelectedItems::valid(const std::vector<Entry>& items) {
  return std::any_of(items.begin(), items.end(), [](const Entry& e) { return !e.isDrive(); });
}

void SelectedItems::reconcile(const std::vector<Entry>& entries, bool sameFolder) {
  if (items().empty()) return;
  std::vector<Entry> kept;
  for (const auto& sel : items()) {
    if (!sameFolder) break;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const Entry& e) { return e.name == sel.name && e.entryType == sel.entryType; });
    if (it != entries.end()) kept.push_back(*it);
  }
  items_.set(std::move(kept));
}

RenameCheck checkRename(const std::vector<Entry>& shown, const Entry& entry, const std::string& newName,
                        bool isWindows) {
  if (newName.empty()) return RenameCheck::close;
  if (newName == entry.name) return RenameCheck::unchanged;
  for (const auto& e : shown) {
    if (e.name == newName) return RenameCheck::alreadyExists;
  }
  if (path_util::validName(newName, isWindows)) return RenameCheck::rename;
  return entry.entryType > 2 ? RenameCheck::invalidFile : RenameCheck::invalidFolder;
}

std::string FileController::pathOf(const Entry& e) const {
  return e.path.empty() ? path_util::join(directory_.path, e.name, options.get().isWindows) : e.path;
}

void FileController::modifyOptions(const std::function<void(DirectoryOptions&)>& f) {
  auto o = options.get();
  f(o);
  options.set(o);
}

void FileController::setDirectory(FileDirectory d) {
  // The same listing again (the start-up's read of the home the peer has
  // just listed, a refresh after a job that changed nothing here) changes
  // nothing shown: the pane keeps its rows rather than clearing and
  // refilling them, which a user would see as a flicker.
  if (d.id == directory_.id && d.path == directory_.path && d.entries == directory_.entries) return;
  directory_ = std::move(d);
  directoryRevision.set(directoryRevision.get() + 1);
}

Task<bool> FileController::openDirectory(std::string path, bool isBack) {
  if (!isBack) {
    if (path == ".") co_return co_await refresh();
    if (path == "..") {
      goToParentDirectory();
      co_return true;
    }
  }
  co_return co_await openStep(std::move(path), isBack);
}

Task<bool> FileController::openStep(std::string path, bool isBack) {
  auto alive = alive_;
  if (!isBack && (history.empty() || history.back() != directory_.path)) history.push_back(directory_.path);
  const auto opts = options.get();
  if (opts.isWindows && path.size() > 1 && path[0] == '/') {
    path = path.substr(1);
    if (path.back() != '\\') path += '\\';
  }
  const int serial = ++openDirectorySerial_;
  auto fd = co_await fetcher_.fetchDirectory(path, isLocal_, opts.showHidden);
  if (!*alive || serial != openDirectorySerial_) co_return true;
  if (!fd) {
    debugPrint("Failed to openDirectory " + path + ": " + fd.error());
    co_return false;
  }
  fd->changeSortStyle(sortBy);
  selected_.reconcile(fd->entries, path_util::equals(fd->path, directory_.path, options.get().isWindows));
  setDirectory(std::move(*fd));
  co_return true;
}

void FileController::goBack() {
  while (!history.empty()) {
    const auto last = history.back();
    history.pop_back();
    if (last.empty()) return;
    if (last == directory_.path) continue;
    openDirectory(last, true).detachLogged();
    return;
  }
}

void FileController::goToParentDirectory() {
  const auto& path = directory_.path;
  if (android_documents::isRoot(path)) return;
  const bool win = options.get().isWindows;
  const auto parent = path_util::dirname(path, win);
  if (parent == path && win) {
    openDirectory("/").detachLogged();
  } else {
    openDirectory(parent).detachLogged();
  }
}

void FileController::goToHomeDirectory() {
  if (isLocal_) {
    openDirectory(options.get().home).detachLogged();
    return;
  }
  modifyOptions([](auto& o) { o.home.clear(); });
  openDirectory("").detachLogged();
}

Task<bool> FileController::tryOpenCandidates(std::vector<std::string> candidates) {
  auto alive = alive_;
  for (const auto& c : candidates) {
    const bool ok = (co_await openDirectory(c, true)).value_or(false);
    if (!*alive) co_return false;
    if (ok) co_return true;
  }
  co_return false;
}

Task<void> FileController::onReady() {
  auto alive = alive_;
  if (isLocal_) {
    auto home = co_await calls_.core.mainGetHomeDir();
    if (!*alive) co_return;
    if (home) modifyOptions([&](auto& o) { o.home = *home; });
  }
  auto hidden = co_await calls_.core.sessionGetPeerOption(calls_.id, optionPrefix() + "_show_hidden");
  if (!*alive) co_return;
  const bool isWindows = !isLocal_ && peer_.platform == "Windows";
  modifyOptions([&](auto& o) {
    o.showHidden = hidden && !hidden->empty();
    o.isWindows = isWindows;
  });
  (void)co_await delay(sched_, Millis(100));
  if (!*alive) co_return;
  auto remembered = co_await calls_.core.sessionGetPeerOption(calls_.id, optionPrefix() + "_dir");
  if (!*alive) co_return;
  auto candidates = [&] {
    std::vector<std::string> c;
    auto push = [&](const std::string& p, bool evenEmpty) {
      if ((evenEmpty || !p.empty()) && std::find(c.begin(), c.end(), p) == c.end()) c.push_back(p);
    };
    push(directory_.path, false);
    push(remembered ? *remembered : std::string(), false);
    push(options.get().home, true);
    return c;
  };
  const bool first = (co_await tryOpenCandidates(candidates())).value_or(false);
  if (!*alive) co_return;
  (void)co_await delay(sched_, Millis(1000));
  if (!*alive || first) co_return;
  (void)co_await tryOpenCandidates(candidates());
}

bool FileController::initDirAndHome(FileDirectory& listing) {
  const bool likelyHome = fetcher_.isLikelyRemoteHomeResponse(listing.path);
  if (listing.id > 0) {
    const int i = jobs_.getJob(listing.id);
    if (i >= 0) {
      auto& row = jobs_.mutableJobs()[static_cast<std::size_t>(i)];
      std::int64_t total = 0;
      for (const auto& e : listing.entries) total += e.size;
      row.totalSize = total;
      row.fileCount = static_cast<std::int64_t>(listing.entries.size());
      debugPrint("update receive details: " + listing.path);
      jobs_.refresh();
    }
    return false;
  }
  if (options.get().home.empty() && likelyHome) {
    modifyOptions([&](auto& o) { o.home = listing.path; });
    debugPrint("init remote home: " + listing.path);
    if (openDirectorySerial_ == 0) {
      // Copied only when a read waits for it too: a listing can hold
      // hundreds of thousands of entries.
      const bool awaited = fetcher_.hasPendingRemoteRead(listing.path) || fetcher_.hasPendingRemoteRead("");
      FileDirectory fd = awaited ? listing : std::move(listing);
      fd.changeSortStyle(sortBy);
      setDirectory(std::move(fd));
      return !awaited;
    }
  }
  return false;
}

Task<void> FileController::close() {
  auto alive = alive_;
  const auto dir = directory_.path;
  const bool hidden = options.get().showHidden;
  (void)co_await calls_.core.sessionPeerOption(calls_.id, optionPrefix() + "_dir", dir);
  // The controller may have gone meanwhile: nothing of it is touched then.
  if (!*alive) co_return;
  (void)co_await calls_.core.sessionPeerOption(calls_.id, optionPrefix() + "_show_hidden", hidden ? "Y" : "");
  if (!*alive) co_return;
  setDirectory({});
  options.set({});
}

void FileController::toggleShowHidden() {
  modifyOptions([](auto& o) { o.showHidden = !o.showHidden; });
  refresh().detachLogged();
}

void FileController::changeSortStyle(SortBy by, bool isAscending) {
  sortBy = by;
  sortAscending = isAscending;
  directory_.changeSortStyle(by, isAscending);
  directoryRevision.set(directoryRevision.get() + 1);
}

Task<void> FileController::sendFiles(std::vector<Entry> items, bool itemsAreLocal, DirectoryData other) {
  if (itemsAreLocal != isLocal_) co_return;
  for (auto& e : items) e.path = pathOf(e);
  auto alive = alive_;
  const bool isRemote = !isLocal_;
  const std::string toPath = other.directory.path;
  const bool toWindows = other.options.isWindows;
  const bool includeHidden = other.options.showHidden;
  std::vector<std::pair<Entry, std::int64_t>> toSend;
  for (const auto& e : items) {
    const auto id = jobs_.addTransferJob(e, isRemote);
    if (isRemote && !download_paths::validName(e.name, toWindows)) {
      jobs_.jobError(
          {{"id", std::to_string(id)}, {"file_num", "0"}, {"err", "Invalid file name: " + e.name}});
      continue;
    }
    toSend.emplace_back(e, id);
  }
  std::vector<std::int64_t> ids;
  for (const auto& [e, id] : toSend) ids.push_back(id);
  jobs_.registerTransferConflictBatch(ids);
  for (const auto& [e, id] : toSend) {
    const auto to = path_util::join(toPath, e.name, toWindows);
    calls_
        .core.sessionSendFiles(calls_.id, static_cast<std::int32_t>(id), e.path, to, 0, includeHidden, isRemote, e.entryType < 3)
        .detachLogged();
    debugPrint("path: " + e.path + ", toPath: " + toPath + ", to: " + to);
  }
  if (isRemote && versionCmp(peer_.version, "1.3.3") < 0) co_return;
  if (isRemote) {
    for (const auto& [e, id] : toSend) {
      if (!e.isDirectory()) continue;
      (void)co_await downloadEmptyDirs(e, id, other);
      if (!*alive) co_return;
    }
    co_return;
  }
  const auto here = directory_.path;
  const bool hereWindows = options.get().isWindows;
  for (const auto& e : items) {
    if (!e.isDirectory()) continue;
    auto dirs = co_await fetcher_.readEmptyDirs(e.path, true, includeHidden);
    if (!*alive) co_return;
    if (!dirs) {
      debugPrint("sendFiles: empty folders of " + e.path + ": " + dirs.error());
      continue;
    }
    for (const auto& d : *dirs) {
      const auto target = path_util::getOtherSidePath(here, d.path, hereWindows, toPath, toWindows);
      calls_.core.sessionCreateDir(calls_.id, static_cast<std::int32_t>(nextJobId(calls_.core)), target, true).detachLogged();
    }
  }
}

Task<void> FileController::downloadEmptyDirs(Entry entry, std::int64_t jobId, DirectoryData local) {
  auto alive = alive_;
  auto dirs = co_await fetcher_.readEmptyDirs(entry.path, false, local.options.showHidden);
  if (!*alive) co_return;
  if (!dirs) {
    debugPrint("download of empty folders of " + entry.path + ": " + dirs.error());
    co_return;
  }
  const bool localWin = local.options.isWindows;
  const auto targetRoot = path_util::join(local.directory.path, entry.name, localWin);
  std::vector<std::string> mapped;
  std::string failure;
  for (const auto& d : *dirs) {
    auto m = download_paths::mapDirectory(entry.path, d.path, targetRoot, localWin, options.get().isWindows);
    if (!m) {
      failure = m.error();
      break;
    }
    mapped.push_back(*m);
  }
  if (failure.empty()) {
    for (const auto& m : mapped) {
      auto ok = download_paths::ensureNoLinks(local.directory.path, m);
      if (!ok) {
        failure = ok.error();
        break;
      }
    }
  }
  if (!failure.empty()) {
    (void)co_await calls_.core.sessionCancelJob(calls_.id, static_cast<std::int32_t>(jobId));
    if (!*alive) co_return;
    jobs_.jobError({{"id", std::to_string(jobId)}, {"file_num", "0"}, {"err", failure}});
    co_return;
  }
  for (const auto& m : mapped) {
    (void)co_await calls_.core.sessionCreateDir(calls_.id, static_cast<std::int32_t>(nextJobId(calls_.core)), m, false);
    if (!*alive) co_return;
  }
}

Task<void> FileController::createDir(std::string path) {
  (void)co_await calls_.core.sessionCreateDir(calls_.id, static_cast<std::int32_t>(nextJobId(calls_.core)), path, !isLocal_);
}

Task<void> FileController::renameFile(Entry entry, std::string newName) {
  entry.path = pathOf(entry);
  (void)co_await calls_.core.sessionRenameFile(calls_.id, static_cast<std::int32_t>(nextJobId(calls_.core)), entry.path, newName,
                                          !isLocal_);
}

Task<void> FileController::sendRemoveEmptyDir(std::string path, std::int64_t rowId) {
  std::erase_if(history, [&](const std::string& h) { return h.find(path) != std::string::npos; });
  (void)co_await calls_.core.sessionRemoveAllEmptyDirs(calls_.id, static_cast<std::int32_t>(rowId), path, !isLocal_);
}

Task<void> FileController::removeAction(std::vector<Entry> items, bool itemsAreLocal) {
  if (itemsAreLocal != isLocal_) {
    debugPrint("Failed to removeFile, wrong files");
    co_return;
  }
  auto alive = alive_;
  removeApplyToAll = false;
  for (auto& e : items) e.path = pathOf(e);
  for (const auto& e : items) {
    (void)co_await removeOne(e);
    if (!*alive) co_return;
  }
  (void)co_await refresh();
}

Task<bool> FileController::removeFileAt(std::int64_t rowId, const Entry& dirEntry, const std::vector<Entry>& list,
                                        std::size_t i, bool isDir) {
  auto alive = alive_;
  auto wait = jobs_.resultListener().start();
  (void)co_await calls_.core.sessionRemoveFile(calls_.id, static_cast<std::int32_t>(rowId), list[i].path, static_cast<std::int32_t>(i),
                                          !isLocal_);
  auto result = co_await wait;
  if (!*alive) co_return false;
  if (!result) {
    debugPrint("remove error: " + result.error());
    co_return false;
  }
  if (isDir && evtText(*result, "file_num") == std::to_string(list.size() - 1)) {
    (void)co_await sendRemoveEmptyDir(dirEntry.path, rowId);
  }
  co_return true;
}

Task<void> FileController::removeOne(Entry e) {
  auto alive = alive_;
  const bool win = options.get().isWindows;
  std::string title;
  std::vector<Entry> list;
  const bool isDir = e.entryType <= 2;
  if (e.entryType >= 4) {
    title = "Are you sure you want to delete this file?";
    list.push_back(e);
  } else if (isDir) {
    title = "Not an empty directory";
    const auto actId = nextJobId(calls_.core);
    if (dialogs_) dialogs_->showLoading("Waiting");
    auto fd = co_await fetcher_.fetchDirectoryRecursiveToRemove(actId, e.path, isLocal_);
    if (!*alive) co_return;
    if (!fd) {
      if (dialogs_) {
        dialogs_->dismissAll();
        dialogs_->msgBox("custom-error-nook-nocancel-hasclose", "Error", fd.error());
      } else {
        debugPrint("removeAction error msgbox failed: " + fd.error());
      }
      co_return;
    }
    if (fd->path.empty()) fd->path = e.path;
    fd->format(win);
    if (dialogs_) dialogs_->dismissAll();
    list = fd->entries;
    if (list.empty()) {
      const auto id = jobs_.addDeleteDirJob(e, !isLocal_, 0);
      BoxedAnswer a;
      if (dialogs_) a = (co_await dialogs_->confirmRemove("Are you sure you want to delete this empty directory?",
                                                          e.name, false))
                            .value_or(BoxedAnswer{});
      if (!*alive) co_return;
      if (a.answer == true) {
        (void)co_await sendRemoveEmptyDir(e.path, id);
      } else {
        jobs_.updateJobStatus(id, std::nullopt, JobState::done);
      }
      co_return;
    }
  }
  const std::int64_t rowId =
      e.entryType > 2 ? jobs_.addDeleteFileJob(e, !isLocal_) : jobs_.addDeleteDirJob(e, !isLocal_, list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string content = (isDir ? "Are you sure you want to delete the file of this directory?\n" : std::string()) +
                          "\n\n" + list[i].path;
    content.erase(0, content.find_first_not_of(" \n\t"));
    std::string t = title;
    if (list.size() >= 2) t += " (" + std::to_string(i + 1) + "/" + std::to_string(list.size()) + ")";
    BoxedAnswer a;
    if (dialogs_) a = (co_await dialogs_->confirmRemove(t, content, isDir)).value_or(BoxedAnswer{});
    if (!*alive) co_return;
    if (a.applyToAll) removeApplyToAll = true;
    const bool ok = a.answer == true;
    if (ok) {
      (void)co_await removeFileAt(rowId, e, list, i, isDir);
      if (!*alive) co_return;
    } else {
      jobs_.updateJobStatus(rowId, static_cast<std::int64_t>(i));
    }
    if (removeApplyToAll) {
      if (ok) {
        for (std::size_t k = i + 1; k < list.size(); ++k) {
          (void)co_await removeFileAt(rowId, e, list, k, isDir);
          if (!*alive) co_return;
        }
      } else {
        jobs_.updateJobStatus(rowId, static_cast<std::int64_t>(list.size()), JobState::done);
      }
      co_return;
    }
  }
}

}  // namespace app::models

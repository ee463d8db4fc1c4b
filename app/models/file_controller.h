// One pane of the file manager: this machine's files (local) or the peer's
// (remote). Holds the shown folder, the pane's options, the way back, the
// sort order and the selection; opens folders through the shared fetcher and
// starts transfers, folder creation, renames and deletions, adding their rows
// to the shared transfer list and asking the user where an action needs it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/common/observable.h"
#include "models/common/scheduler.h"
#include "models/common/task.h"
#include "models/file_calls.h"
#include "models/file_fetcher.h"
#include "models/file_records.h"
#include "models/job_controller.h"

namespace app::models {

// What a pane needs to know of the peer.
struct FilePeer {
  std::string platform;  // "Windows" for a Windows peer
  std::string version;
};

class SelectedItems {
 public:
  explicit SelectedItems(bool isLocal) : isLocal_(isLocal) {}
  bool isLocal() const { return isLocal_; }
  const std::vector<Entry>& items() const { return items_.get(); }
  Observable<std::vector<Entry>>& observable() { return items_; }
  bool contains(const Entry& e) const;

  void add(const Entry& e);
  void remove(const Entry& e);
  void clear() { items_.set({}); }
  void selectAll(const std::vector<Entry>& entries) { items_.set(entries); }
  static bool valid(const std::vector<Entry>& items);
  // After a new listing: a refresh of the same folder keeps what is still
  // listed, with its new details; another folder drops the selection.
  void reconcile(const std::vector<Entry>& entries, bool sameFolder);

 private:
  bool isLocal_;
  Observable<std::vector<Entry>> items_;
};

bool operator==(const Entry& a, const Entry& b);

// The outcome of a rename dialog's submit.
enum class RenameCheck { close, unchanged, alreadyExists, invalidFile, invalidFolder, rename };
RenameCheck checkRename(const std::vector<Entry>& shown, const Entry& entry, const std::string& newName,
                        bool isWindows);

class FileController {
 public:
  FileController(bool isLocal, FileSession calls, Scheduler& sched, FileFetcher& fetcher, JobController& jobs,
                 const FilePeer& peer, FileDialogs* dialogs)
      : isLocal_(isLocal),
        calls_(std::move(calls)),
        sched_(sched),
        fetcher_(fetcher),
        jobs_(jobs),
        peer_(peer),
        dialogs_(dialogs),
        selected_(isLocal) {}
  ~FileController() { *alive_ = false; }

  void setOtherSide(FileController* other) { other_ = other; }
  void setDialogs(FileDialogs* dialogs) { dialogs_ = dialogs; }
  bool isLocal() const { return isLocal_; }
  // The session the pane's calls go to (the page asks it for the platform).
  const FileSession& session() const { return calls_; }

  Observable<DirectoryOptions> options;
  Observable<std::uint64_t> directoryRevision;
  const FileDirectory& directory() const { return directory_; }
  std::vector<std::string> history;
  SortBy sortBy = SortBy::name;
  bool sortAscending = true;
  SelectedItems& selectedItems() { return selected_; }
  bool removeApplyToAll = false;

  Task<bool> openDirectory(std::string path, bool isBack = false);
  Task<bool> refresh() { return openDirectory(directory_.path, true); }
  void goBack();
  void goToParentDirectory();
  void goToHomeDirectory();

  Task<void> onReady();
  // A remote listing that came: a job's totals, or the peer's home; true
  // when the pane took the listing (it is left empty).
  bool initDirAndHome(FileDirectory& listing);
  Task<void> close();

  void toggleShowHidden();
  void changeSortStyle(SortBy sortBy, bool isAscending);
  // The pane's folder and options as the other pane's transfers need them
  // (not its entries, which can be hundreds of thousands).
  DirectoryData directoryData() const { return {options.get(), {directory_.id, directory_.path, {}}}; }
  // An entry's full path: a row of the listing holds only its name, and is
  // found in the open folder; an entry from elsewhere (a dropped file)
  // keeps its own.
  std::string pathOf(const Entry& e) const;

  Task<void> sendFiles(std::vector<Entry> items, bool itemsAreLocal, DirectoryData other);
  Task<void> createDir(std::string path);
  Task<void> renameFile(Entry entry, std::string newName);
  Task<void> removeAction(std::vector<Entry> items, bool itemsAreLocal);

 private:
  void setDirectory(FileDirectory d);
  Task<bool> openStep(std::string path, bool isBack);
  Task<bool> tryOpenCandidates(std::vector<std::string> candidates);
  Task<void> downloadEmptyDirs(Entry entry, std::int64_t jobId, DirectoryData local);
  Task<void> removeOne(Entry e);
  Task<bool> removeFileAt(std::int64_t rowId, const Entry& dirEntry, const std::vector<Entry>& list, std::size_t i,
                          bool isDir);
  Task<void> sendRemoveEmptyDir(std::string path, std::int64_t rowId);
  void modifyOptions(const std::function<void(DirectoryOptions&)>& f);
  std::string optionPrefix() const { return isLocal_ ? "local" : "remote"; }

  bool isLocal_;
  FileSession calls_;
  Scheduler& sched_;
  FileFetcher& fetcher_;
  JobController& jobs_;
  const FilePeer& peer_;
  FileDialogs* dialogs_;
  FileController* other_ = nullptr;
  FileDirectory directory_;
  int openDirectorySerial_ = 0;
  SelectedItems selected_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::models

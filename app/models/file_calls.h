// The core operations of one file-transfer session, by their bridge names,
// and the questions the file manager asks its user. The engine's binding
// implements the calls (file_calls_bridge.cpp, bound to one session id); the
// file manager's page implements the dialogs; headless tests give recording
// stand-ins for both. Calls the models fire without waiting still answer a
// Task so that a caller may wait where the flow needs it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/task.h"

namespace app::models {

class FileCalls {
 public:
  virtual ~FileCalls() = default;

  // "transfer-job-id": the process-wide job id counter (synchronous).
  virtual Result<std::string> mainGetCommonSync(const std::string& key) = 0;
  virtual Task<std::string> mainGetHomeDir() = 0;
  virtual Task<std::string> sessionGetPeerOption(const std::string& name) = 0;
  virtual Task<void> sessionPeerOption(const std::string& name, const std::string& value) = 0;

  virtual Task<std::string> sessionReadLocalDirSync(const std::string& path, bool showHidden) = 0;
  virtual Task<void> sessionReadRemoteDir(const std::string& path, bool includeHidden) = 0;
  virtual Task<std::string> sessionReadLocalEmptyDirsRecursiveSync(const std::string& path, bool includeHidden) = 0;
  virtual Task<void> sessionReadRemoteEmptyDirsRecursiveSync(const std::string& path, bool includeHidden) = 0;
  virtual Task<void> sessionReadDirToRemoveRecursive(std::int32_t actId, const std::string& path, bool isRemote,
                                                     bool showHidden) = 0;

  virtual Task<void> sessionSendFiles(std::int32_t actId, const std::string& path, const std::string& to,
                                      std::int32_t fileNum, bool includeHidden, bool isRemote, bool isDir) = 0;
  virtual Task<void> sessionAddJob(std::int32_t actId, const std::string& path, const std::string& to,
                                   std::int32_t fileNum, bool includeHidden, bool isRemote) = 0;
  virtual Task<void> sessionResumeJob(std::int32_t actId, bool isRemote) = 0;
  virtual Task<void> sessionCancelJob(std::int32_t actId) = 0;
  virtual Task<void> sessionSetConfirmOverrideFile(std::int32_t actId, std::int32_t fileNum, bool needOverride,
                                                   bool remember, bool isUpload) = 0;
  virtual Task<void> sessionCreateDir(std::int32_t actId, const std::string& path, bool isRemote) = 0;
  virtual Task<void> sessionRenameFile(std::int32_t actId, const std::string& path, const std::string& newName,
                                       bool isRemote) = 0;
  virtual Task<void> sessionRemoveFile(std::int32_t actId, const std::string& path, std::int32_t fileNum,
                                       bool isRemote) = 0;
  virtual Task<void> sessionRemoveAllEmptyDirs(std::int32_t actId, const std::string& path, bool isRemote) = 0;
};

// An answer of a question with a "Do this for all conflicts" box: `answer`
// is true for OK, false for Cancel and none for Skip (or a dialog closed
// without a button).
struct BoxedAnswer {
  std::optional<bool> answer;
  bool applyToAll = false;
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // "Overwrite": this file exists at the destination.
  virtual Task<BoxedAnswer> confirmOverwrite(const std::string& title, const std::string& content, bool showCheckbox,
                                             bool isIdentical) = 0;
  // A deletion question; OK is answer true, anything else counts as not OK.
  virtual Task<BoxedAnswer> confirmRemove(const std::string& title, const std::string& content, bool withBox) = 0;
  virtual void msgBox(const std::string& type, const std::string& title, const std::string& text) = 0;
  virtual void showLoading(const std::string& text) = 0;
  virtual void dismissAll() = 0;
};

}  // namespace app::models

// The file manager's core calls over the engine's binding, bound to one
// session. Reads that fail answer their error; the models decide.
#pragma once

#include <string>

#include "models/core_api_bridge.h"
#include "models/file_calls.h"
#include "models/platform_model.h"

namespace app::models {

class BridgeFileCalls final : public FileCalls {
 public:
  // The binding must outlive this object.
  BridgeFileCalls(PlatformFFI& ffi, std::string sessionId) : api_(ffi), session_(std::move(sessionId)) {}

  Result<std::string> mainGetCommonSync(const std::string& key) override;
  Task<std::string> mainGetHomeDir() override;
  Task<std::string> sessionGetPeerOption(const std::string& name) override;
  Task<void> sessionPeerOption(const std::string& name, const std::string& value) override;
  Task<std::string> sessionReadLocalDirSync(const std::string& path, bool showHidden) override;
  Task<void> sessionReadRemoteDir(const std::string& path, bool includeHidden) override;
  Task<std::string> sessionReadLocalEmptyDirsRecursiveSync(const std::string& path, bool includeHidden) override;
  Task<void> sessionReadRemoteEmptyDirsRecursiveSync(const std::string& path, bool includeHidden) override;
  Task<void> sessionReadDirToRemoveRecursive(std::int32_t actId, const std::string& path, bool isRemote,
                                             bool showHidden) override;
  Task<void> sessionSendFiles(std::int32_t actId, const std::string& path, const std::string& to,
                              std::int32_t fileNum, bool includeHidden, bool isRemote, bool isDir) override;
  Task<void> sessionAddJob(std::int32_t actId, const std::string& path, const std::string& to, std::int32_t fileNum,
                           bool includeHidden, bool isRemote) override;
  Task<void> sessionResumeJob(std::int32_t actId, bool isRemote) override;
  Task<void> sessionCancelJob(std::int32_t actId) override;
  Task<void> sessionSetConfirmOverrideFile(std::int32_t actId, std::int32_t fileNum, bool needOverride, bool remember,
                                           bool isUpload) override;
  Task<void> sessionCreateDir(std::int32_t actId, const std::string& path, bool isRemote) override;
  Task<void> sessionRenameFile(std::int32_t actId, const std::string& path, const std::string& newName,
                               bool isRemote) override;
  Task<void> sessionRemoveFile(std::int32_t actId, const std::string& path, std::int32_t fileNum,
                               bool isRemote) override;
  Task<void> sessionRemoveAllEmptyDirs(std::int32_t actId, const std::string& path, bool isRemote) override;

 private:
  BridgeCoreApi api_;
  std::string session_;
};

}  // namespace app::models

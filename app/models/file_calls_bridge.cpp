#include "models/file_calls_bridge.h"

namespace app::models {

Result<std::string> BridgeFileCalls::mainGetCommonSync(const std::string& key) {
  return api_.mainGetCommonSync(key);
}
Task<std::string> BridgeFileCalls::mainGetHomeDir() {
  return api_.mainGetHomeDir();
}
Task<std::string> BridgeFileCalls::sessionGetPeerOption(const std::string& name) {
  return api_.sessionGetPeerOption(session_, name);
}
Task<void> BridgeFileCalls::sessionPeerOption(const std::string& name, const std::string& value) {
  return api_.sessionPeerOption(session_, name, value);
}
Task<std::string> BridgeFileCalls::sessionReadLocalDirSync(const std::string& path, bool showHidden) {
  return api_.sessionReadLocalDirSync(session_, path, showHidden);
}
Task<void> BridgeFileCalls::sessionReadRemoteDir(const std::string& path, bool includeHidden) {
  return api_.sessionReadRemoteDir(session_, path, includeHidden);
}
Task<std::string> BridgeFileCalls::sessionReadLocalEmptyDirsRecursiveSync(const std::string& path,
                                                                         bool includeHidden) {
  return api_.sessionReadLocalEmptyDirsRecursiveSync(session_, path, includeHidden);
}
Task<void> BridgeFileCalls::sessionReadRemoteEmptyDirsRecursiveSync(const std::string& path, bool includeHidden) {
  return api_.sessionReadRemoteEmptyDirsRecursiveSync(session_, path, includeHidden);
}
Task<void> BridgeFileCalls::sessionReadDirToRemoveRecursive(std::int32_t actId, const std::string& path, bool isRemote,
                                                            bool showHidden) {
  return api_.sessionReadDirToRemoveRecursive(session_, actId, path, isRemote, showHidden);
}
Task<void> BridgeFileCalls::sessionSendFiles(std::int32_t actId, const std::string& path, const std::string& to,
                                             std::int32_t fileNum, bool includeHidden, bool isRemote, bool isDir) {
  return api_.sessionSendFiles(session_, actId, path, to, fileNum, includeHidden, isRemote, isDir);
}
Task<void> BridgeFileCalls::sessionAddJob(std::int32_t actId, const std::string& path, const std::string& to,
                                          std::int32_t fileNum, bool includeHidden, bool isRemote) {
  return api_.sessionAddJob(session_, actId, path, to, fileNum, includeHidden, isRemote);
}
Task<void> BridgeFileCalls::sessionResumeJob(std::int32_t actId, bool isRemote) {
  return api_.sessionResumeJob(session_, actId, isRemote);
}
Task<void> BridgeFileCalls::sessionCancelJob(std::int32_t actId) {
  return api_.sessionCancelJob(session_, actId);
}
Task<void> BridgeFileCalls::sessionSetConfirmOverrideFile(std::int32_t actId, std::int32_t fileNum, bool needOverride,
                                                          bool remember, bool isUpload) {
  return api_.sessionSetConfirmOverrideFile(session_, actId, fileNum, needOverride, remember, isUpload);
}
Task<void> BridgeFileCalls::sessionCreateDir(std::int32_t actId, const std::string& path, bool isRemote) {
  return api_.sessionCreateDir(session_, actId, path, isRemote);
}
Task<void> BridgeFileCalls::sessionRenameFile(std::int32_t actId, const std::string& path, const std::string& newName,
                                              bool isRemote) {
  return api_.sessionRenameFile(session_, actId, path, newName, isRemote);
}
Task<void> BridgeFileCalls::sessionRemoveFile(std::int32_t actId, const std::string& path, std::int32_t fileNum,
                                              bool isRemote) {
  return api_.sessionRemoveFile(session_, actId, path, fileNum, isRemote);
}
Task<void> BridgeFileCalls::sessionRemoveAllEmptyDirs(std::int32_t actId, const std::string& path, bool isRemote) {
  return api_.sessionRemoveAllEmptyDirs(session_, actId, path, isRemote);
}

}  // namespace app::models

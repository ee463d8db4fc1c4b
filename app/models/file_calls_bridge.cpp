#include "models/file_calls_bridge.h"

#include "models/bridge_call.h"

namespace app::models {

using namespace bridge_call;

Result<std::string> BridgeFileCalls::mainGetCommonSync(const std::string& key) {
  return sync([&] { return ffi_.ffiBind().mainGetCommonSync(key); });
}
Task<std::string> BridgeFileCalls::mainGetHomeDir() {
  return async<std::string>([&](auto done) { ffi_.ffiBind().mainGetHomeDir(done); });
}
Task<std::string> BridgeFileCalls::sessionGetPeerOption(const std::string& name) {
  return async<std::string>([&](auto done) { ffi_.ffiBind().sessionGetPeerOption(sessionId(session_), name, done); });
}
Task<void> BridgeFileCalls::sessionPeerOption(const std::string& name, const std::string& value) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionPeerOption(sessionId(session_), name, value, done); });
}
Task<std::string> BridgeFileCalls::sessionReadLocalDirSync(const std::string& path, bool showHidden) {
  return async<std::string>(
      [&](auto done) { ffi_.ffiBind().sessionReadLocalDirSync(sessionId(session_), path, showHidden, done); });
}
Task<void> BridgeFileCalls::sessionReadRemoteDir(const std::string& path, bool includeHidden) {
  return asyncUnit(
      [&](auto done) { ffi_.ffiBind().sessionReadRemoteDir(sessionId(session_), path, includeHidden, done); });
}
Task<std::string> BridgeFileCalls::sessionReadLocalEmptyDirsRecursiveSync(const std::string& path,
                                                                         bool includeHidden) {
  return async<std::string>([&](auto done) {
    ffi_.ffiBind().sessionReadLocalEmptyDirsRecursiveSync(sessionId(session_), path, includeHidden, done);
  });
}
Task<void> BridgeFileCalls::sessionReadRemoteEmptyDirsRecursiveSync(const std::string& path, bool includeHidden) {
  return asyncUnit([&](auto done) {
    ffi_.ffiBind().sessionReadRemoteEmptyDirsRecursiveSync(sessionId(session_), path, includeHidden, done);
  });
}
Task<void> BridgeFileCalls::sessionReadDirToRemoveRecursive(std::int32_t actId, const std::string& path, bool isRemote,
                                                            bool showHidden) {
  return asyncUnit([&](auto done) {
    ffi_.ffiBind().sessionReadDirToRemoveRecursive(sessionId(session_), actId, path, isRemote, showHidden, done);
  });
}
Task<void> BridgeFileCalls::sessionSendFiles(std::int32_t actId, const std::string& path, const std::string& to,
                                             std::int32_t fileNum, bool includeHidden, bool isRemote, bool isDir) {
  return asyncUnit([&](auto done) {
    ffi_.ffiBind().sessionSendFiles(sessionId(session_), actId, path, to, fileNum, includeHidden, isRemote, isDir,
                                    done);
  });
}
Task<void> BridgeFileCalls::sessionAddJob(std::int32_t actId, const std::string& path, const std::string& to,
                                          std::int32_t fileNum, bool includeHidden, bool isRemote) {
  return asyncUnit([&](auto done) {
    ffi_.ffiBind().sessionAddJob(sessionId(session_), actId, path, to, fileNum, includeHidden, isRemote, done);
  });
}
Task<void> BridgeFileCalls::sessionResumeJob(std::int32_t actId, bool isRemote) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionResumeJob(sessionId(session_), actId, isRemote, done); });
}
Task<void> BridgeFileCalls::sessionCancelJob(std::int32_t actId) {
  return asyncUnit([&](auto done) { ffi_.ffiBind().sessionCancelJob(sessionId(session_), actId, done); });
}
Task<void> BridgeFileCalls::sessionSetConfirmOverrideFile(std::int32_t actId, std::int32_t fileNum, bool needOverride,
                                                          bool remember, bool isUpload) {
  return asyncUnit([&](auto done) {
    ffi_.ffiBind().sessionSetConfirmOverrideFile(sessionId(session_), actId, fileNum, needOverride, remember, isUpload,
                                                 done);
  });
}
Task<void> BridgeFileCalls::sessionCreateDir(std::int32_t actId, const std::string& path, bool isRemote) {
  return asyncUnit(
      [&](auto done) { ffi_.ffiBind().sessionCreateDir(sessionId(session_), actId, path, isRemote, done); });
}
Task<void> BridgeFileCalls::sessionRenameFile(std::int32_t actId, const std::string& path, const std::string& newName,
                                              bool isRemote) {
  return asyncUnit([&](auto done) {
    ffi_.ffiBind().sessionRenameFile(sessionId(session_), actId, path, newName, isRemote, done);
  });
}
Task<void> BridgeFileCalls::sessionRemoveFile(std::int32_t actId, const std::string& path, std::int32_t fileNum,
                                              bool isRemote) {
  return asyncUnit([&](auto done) {
    ffi_.ffiBind().sessionRemoveFile(sessionId(session_), actId, path, fileNum, isRemote, done);
  });
}
Task<void> BridgeFileCalls::sessionRemoveAllEmptyDirs(std::int32_t actId, const std::string& path, bool isRemote) {
  return asyncUnit([&](auto done) {
    ffi_.ffiBind().sessionRemoveAllEmptyDirs(sessionId(session_), actId, path, isRemote, done);
  });
}

}  // namespace app::models

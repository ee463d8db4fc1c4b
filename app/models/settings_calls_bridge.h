// The settings window's core operations over an engine's bridge object,
// each forwarding to the bridge operation of the same name.
#pragma once

#include "models/core_api_bridge.h"
#include "models/settings_model.h"

namespace app::models {

class BridgeSettingsCalls final : public SettingsCalls {
 public:
  // The binding must outlive this object.
  explicit BridgeSettingsCalls(PlatformFFI& ffi) : ffi_(ffi), api_(ffi) {}

  CoreApi& core() override { return api_; }
  bool isOptionFixed(const std::string& key) override {
    return valueOrEmpty("settings", "main_is_option_fixed", api_.mainIsOptionFixed(key));
  }
  Task<void> mainSetLocalOption(const std::string& key, const std::string& value) override;
  Task<std::string> mainGetVersion() override;
  Task<std::string> mainGetMyId() override { return api_.mainGetMyId(); }
  Task<std::string> mainGetBuildDate() override;
  Task<std::string> mainGetFingerprint() override;
  Task<std::string> mainGetLangs() override;
  Task<void> mainChangeLanguage(const std::string& lang) override;
  Result<std::string> mainGetUserDefaultOption(const std::string& key) override;
  Task<void> mainSetUserDefaultOption(const std::string& key, const std::string& value) override;
  Result<std::string> mainSupportedHwdecodings() override;
  bool isDisableSettings() override {
    return valueOrEmpty("settings", "is_disable_settings", api_.isDisableSettings());
  }
  bool mainGetUseTextureRender() override;
  bool mainHasHwcodec() override;
  bool mainHasVram() override;
  Task<void> mainCheckHwcodec() override;
  Task<bool> mainSupportRemoveWallpaper() override;
  Task<void> mainTestWallpaper(std::uint64_t seconds) override;
  Result<std::string> mainVideoSaveDirectory(bool root) override;
  bool mainIsInstalled() override { return valueOrEmpty("settings", "main_is_installed", api_.mainIsInstalled()); }
  std::string mainGetBuildinOption(const std::string& key) override {
    return valueOrEmpty("settings", "main_get_buildin_option", api_.mainGetBuildinOption(key));
  }
  Task<bool> mainIsUsingPublicServer() override;
  Task<std::string> mainGetOptions() override;
  Task<std::vector<std::string>> mainGetSocks() override;
  Task<void> mainSetSocks(const std::string& proxy, const std::string& username, const std::string& password) override;
  Task<std::string> mainTestIfValidServer(const std::string& server, bool testWithProxy) override;
  Task<std::string> mainGetTemporaryPassword() override { return api_.mainGetTemporaryPassword(); }
  Task<void> mainUpdateTemporaryPassword() override { return api_.mainUpdateTemporaryPassword(); }
  Task<bool> mainSetPermanentPasswordWithResult(const std::string& password) override {
    return api_.mainSetPermanentPasswordWithResult(password);
  }
  std::size_t mainMaxEncryptLen() override;
  std::string mainGetUnlockPin() override;
  std::string mainSetUnlockPin(const std::string& pin) override;
  Task<bool> mainCheckSuperUserPermission() override { return api_.mainCheckSuperUserPermission(); }
  Task<void> mainChangeId(const std::string& newId) override;
  Task<std::string> mainGetAsyncStatus() override;
  bool mainHasValid2FaSync() override;
  Task<std::string> mainGenerate2Fa() override;
  Task<bool> mainVerify2Fa(const std::string& code) override;
  bool mainHasValidBotSync() override;
  Task<std::string> mainVerifyBot(const std::string& token) override;
  Task<std::string> mainGetTrustedDevices() override;
  Task<void> mainRenewTrustedDevices(const std::string& json) override;
  Task<void> mainRemoveTrustedDevices(const std::string& json) override;
  Task<void> mainClearTrustedDevices() override;

 private:
  PlatformFFI& ffi_;
  BridgeCoreApi api_;
};

}  // namespace app::models

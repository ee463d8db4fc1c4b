// A stand-in for the core as the settings window uses it: the app-wide
// FakeCore (options from maps) with the settings calls; the local options
// land in its map too, and the fixed options are a set. Answers come after
// the current event.
#pragma once

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_core.h"

namespace app::testing {

class FakeSettingsCalls : public FakeCore {
 public:
  explicit FakeSettingsCalls(Scheduler& s) : FakeCore(s), sched_(s) {}

  FakeCore& fake() { return *this; }
  Result<bool> mainIsOptionFixed(const std::string& key) override {
    fixedAsked.insert(key);
    return fixed.count(key) > 0;
  }
  Task<void> mainSetLocalOption(const std::string& key, const std::string& value) override {
    calls.push_back("mainSetLocalOption " + key + "=" + value);
    localOptions[key] = value;
    return later<void>({});
  }
  Task<std::string> mainGetVersion() override { return later<std::string>(version); }
  Task<std::string> mainGetMyId() override { return later<std::string>(myId); }
  Task<std::string> mainGetBuildDate() override { return later<std::string>(buildDate); }
  Task<std::string> mainGetFingerprint() override { return later<std::string>(fingerprint); }
  Task<std::string> mainGetLangs() override { return later<std::string>(langs); }
  Task<void> mainChangeLanguage(const std::string& lang) override {
    calls.push_back("mainChangeLanguage " + lang);
    return later<void>({});
  }

  Result<std::string> mainGetUserDefaultOption(const std::string& key) override {
    auto it = userDefaults.find(key);
    return it == userDefaults.end() ? std::string() : it->second;
  }
  Task<void> mainSetUserDefaultOption(const std::string& key, const std::string& value) override {
    calls.push_back("mainSetUserDefaultOption " + key + "=" + value);
    userDefaults[key] = value;
    return later<void>({});
  }
  Result<std::string> mainSupportedHwdecodings() override { return hwdecodings; }
  Result<std::string> mainSupportedPrivacyModeImpls() override { return privacyImpls; }
  Result<std::string> mainDefaultPrivacyModeImpl() override { return defaultPrivacyImpl; }
  std::string privacyImpls = "[]", defaultPrivacyImpl;
  Result<bool> isDisableSettings() override { return disableSettings; }

  Result<bool> mainGetUseTextureRender() override { return localOptions["use-texture-render"] == "Y"; }
  Result<bool> mainHasHwcodec() override { return true; }
  Result<bool> mainHasVram() override { return false; }
  Task<void> mainCheckHwcodec() override {
    calls.push_back("mainCheckHwcodec");
    return later<void>({});
  }
  Result<std::string> mainVideoSaveDirectory(bool) override { return videoDirectory; }
  Task<bool> mainSupportRemoveWallpaper() override { return later<bool>(wallpaperRemovable); }
  Task<void> mainTestWallpaper(std::uint64_t seconds) override {
    calls.push_back("mainTestWallpaper " + std::to_string(seconds));
    return later<void>({});
  }
  bool wallpaperRemovable = false;
  std::string videoDirectory;
  // The host's sound inputs as the core lists them; no loopback device.
  Task<std::vector<std::string>> mainGetSoundInputs() override { return later<std::vector<std::string>>(soundInputs); }
  Result<bool> mainAudioSupportLoopback() override { return false; }
  std::vector<std::string> soundInputs;
  Result<bool> mainIsInstalled() override { return installed; }
  Result<std::string> mainGetBuildinOption(const std::string& key) override {
    auto it = buildin.find(key);
    return it == buildin.end() ? std::string() : it->second;
  }
  Task<bool> mainIsUsingPublicServer() override { return later<bool>(publicServer); }
  Task<std::string> mainGetOptions() override { return later<std::string>(std::string("{}")); }
  Task<std::vector<std::string>> mainGetSocks() override { return later<std::vector<std::string>>(socks); }
  Task<void> mainSetSocks(const std::string& proxy, const std::string& username, const std::string& password) override {
    socks = {proxy, username, password};
    calls.push_back("mainSetSocks " + proxy);
    return later<void>({});
  }
  Task<std::string> mainTestIfValidServer(const std::string& server, bool) override {
    calls.push_back("mainTestIfValidServer " + server);
    return later<std::string>(server.find(' ') == std::string::npos ? std::string() : std::string("Invalid server"));
  }

  Task<std::string> mainGetTemporaryPassword() override { return later<std::string>(temporaryPassword); }
  Task<void> mainUpdateTemporaryPassword() override {
    calls.push_back("mainUpdateTemporaryPassword");
    return later<void>({});
  }
  Task<bool> mainSetPermanentPasswordWithResult(const std::string& password) override {
    calls.push_back("mainSetPermanentPasswordWithResult " + password);
    if (refusePermanentPassword) return later<bool>(false);
    permanentPassword = password;
    common["permanent-password-set"] = common["local-permanent-password-set"] =
        password.empty() ? "false" : "true";
    return later<bool>(true);
  }
  Result<std::uint64_t> mainMaxEncryptLen() override { return 128; }
  Result<std::string> mainGetUnlockPin() override { return unlockPin; }
  Result<std::string> mainSetUnlockPin(const std::string& pin) override {
    calls.push_back("mainSetUnlockPin " + pin);
    if (!pin.empty() && pin.size() < 4) return std::string("Unlock PIN must be 4 to 128 characters");
    unlockPin = pin;
    return std::string();
  }
  Task<bool> mainCheckSuperUserPermission() override {
    calls.push_back("mainCheckSuperUserPermission");
    return later<bool>(superUser);
  }
  // The change of ID: the job stays pending for `changeIdPolls` status
  // reads, then answers `changeIdAnswer` (empty: `myId` becomes the new ID).
  Task<void> mainChangeId(const std::string& newId) override {
    calls.push_back("mainChangeId " + newId);
    asyncStatus = " ";
    pendingId = newId;
    pollsLeft = changeIdPolls;
    return later<void>({});
  }
  Task<std::string> mainGetAsyncStatus() override {
    calls.push_back("mainGetAsyncStatus");
    if (asyncStatus == " " && pollsLeft-- <= 0) {
      asyncStatus = changeIdAnswer;
      if (changeIdAnswer.empty()) myId = pendingId;
    }
    return later<std::string>(asyncStatus);
  }
  // The second factor: `validCode` verifies against the pending secret and
  // stores "2fa"; the trusted devices are a JSON list kept here.
  Result<bool> mainHasValid2FaSync() override { return !options["2fa"].empty(); }
  Task<std::string> mainGenerate2Fa() override {
    calls.push_back("mainGenerate2Fa");
    return later<std::string>(otpauth);
  }
  Task<bool> mainVerify2Fa(const std::string& code) override {
    calls.push_back("mainVerify2Fa " + code);
    if (code != validCode) return later<bool>(false);
    options["2fa"] = "sealed";
    return later<bool>(true);
  }
  // `validToken` is stored in "bot"; any other answers `botRefusal`.
  Result<bool> mainHasValidBotSync() override { return !options["bot"].empty(); }
  Task<std::string> mainVerifyBot(const std::string& token) override {
    calls.push_back("mainVerifyBot " + token);
    if (token != validToken) return later<std::string>(botRefusal);
    options["bot"] = "sealed";
    return later<std::string>(std::string());
  }
  std::string validToken = "123:abc";
  std::string botRefusal = "Telegram API error: Unauthorized (401)";
  Task<std::string> mainGetTrustedDevices() override {
    calls.push_back("mainGetTrustedDevices");
    return later<std::string>(R"({"devices":)" + trustedDevices.dump() + "}");
  }
  Task<void> mainRenewTrustedDevices(const std::string& json) override {
    calls.push_back("mainRenewTrustedDevices " + json);
    const auto ids = nlohmann::json::parse(json);
    for (auto& d : trustedDevices) {
      if (listed(ids, d["record_id"])) d["expires_at"] = renewedExpiry;
    }
    return later<void>({});
  }
  Task<void> mainRemoveTrustedDevices(const std::string& json) override {
    calls.push_back("mainRemoveTrustedDevices " + json);
    const auto ids = nlohmann::json::parse(json);
    nlohmann::json kept = nlohmann::json::array();
    for (auto& d : trustedDevices) {
      if (!listed(ids, d["record_id"])) kept.push_back(d);
    }
    trustedDevices = kept;
    return later<void>({});
  }
  Task<void> mainClearTrustedDevices() override {
    calls.push_back("mainClearTrustedDevices");
    trustedDevices = nlohmann::json::array();
    return later<void>({});
  }
  std::string otpauth = "otpauth://totp/NorValis:123456789?secret=JBSWY3DPEHPK3PXP&digits=6&algorithm=SHA1&period=30";
  std::string validCode = "123456";
  nlohmann::json trustedDevices = nlohmann::json::array();
  std::int64_t renewedExpiry = 0;
  std::string asyncStatus, changeIdAnswer, pendingId;
  int changeIdPolls = 2, pollsLeft = 0;
  std::string unlockPin;
  bool superUser = false;
  std::string temporaryPassword = "abc123", permanentPassword;
  bool refusePermanentPassword = false;

  bool installed = false, publicServer = true;
  std::map<std::string, std::string> buildin;
  std::vector<std::string> socks;
  std::map<std::string, std::string> userDefaults;
  std::string hwdecodings = "{}";
  bool disableSettings = false;
  std::set<std::string> fixed, fixedAsked;
  std::string version = "1.0", myId = "123456789", buildDate = "today", fingerprint = "ab cd", langs = "[]";

 private:
  static bool listed(const nlohmann::json& ids, const nlohmann::json& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  template <class T>
  Task<T> later(Result<T> value) {
    Completer<T> c;
    sched_.schedule(Millis(0), [c, value] { c.complete(value); });
    return c.task();
  }

  Scheduler& sched_;
};

}  // namespace app::testing

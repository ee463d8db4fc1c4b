// A stand-in for the settings window's core calls: the shared part is the
// FakeCore (options from maps), the local options land in its map too, and
// the fixed options are a set. Answers come after the current event.
#pragma once

#include <set>
#include <string>

#include "fake_core.h"
#include "models/settings_model.h"

namespace app::testing {

class FakeSettingsCalls : public models::SettingsCalls {
 public:
  explicit FakeSettingsCalls(Scheduler& s) : core_(s), sched_(s) {}

  FakeCore& fake() { return core_; }
  CoreCalls& core() override { return core_; }
  bool isOptionFixed(const std::string& key) override {
    fixedAsked.insert(key);
    return fixed.count(key) > 0;
  }
  Task<void> mainSetLocalOption(const std::string& key, const std::string& value) override {
    core_.calls.push_back("mainSetLocalOption " + key + "=" + value);
    core_.localOptions[key] = value;
    return later<void>({});
  }
  Task<std::string> mainGetVersion() override { return later<std::string>(version); }
  Task<std::string> mainGetMyId() override { return later<std::string>(myId); }
  Task<std::string> mainGetBuildDate() override { return later<std::string>(buildDate); }
  Task<std::string> mainGetFingerprint() override { return later<std::string>(fingerprint); }
  Task<std::string> mainGetLangs() override { return later<std::string>(langs); }
  Task<void> mainChangeLanguage(const std::string& lang) override {
    core_.calls.push_back("mainChangeLanguage " + lang);
    return later<void>({});
  }

  Result<std::string> mainGetUserDefaultOption(const std::string& key) override {
    auto it = userDefaults.find(key);
    return it == userDefaults.end() ? std::string() : it->second;
  }
  Task<void> mainSetUserDefaultOption(const std::string& key, const std::string& value) override {
    core_.calls.push_back("mainSetUserDefaultOption " + key + "=" + value);
    userDefaults[key] = value;
    return later<void>({});
  }
  Result<std::string> mainSupportedHwdecodings() override { return hwdecodings; }
  bool isDisableSettings() override { return disableSettings; }

  std::map<std::string, std::string> userDefaults;
  std::string hwdecodings = "{}";
  bool disableSettings = false;
  std::set<std::string> fixed, fixedAsked;
  std::string version = "1.0", myId = "123456789", buildDate = "today", fingerprint = "ab cd", langs = "[]";

 private:
  template <class T>
  Task<T> later(Result<T> value) {
    Completer<T> c;
    sched_.schedule(Millis(0), [c, value] { c.complete(value); });
    return c.task();
  }

  FakeCore core_;
  Scheduler& sched_;
};

}  // namespace app::testing

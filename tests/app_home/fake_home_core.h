// A stand-in for the home page's core (HomeCore): the app-wide fake for
// options, calls and failures, plus build flags and answers the test sets.
// Asynchronous answers come from the scheduler after the current event, as
// bridge replies do.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "fake_core.h"
#include "models/home_model.h"

namespace app::testing {

using models::HomeCore;

// The home page's core: the app-wide fake (whose options, calls and
// failures it shares) plus the home operations, with build flags and answers
// set by the test.
class FakeHomeCore : public HomeCore {
 public:
  explicit FakeHomeCore(Scheduler& s) : app_(s), sched_(s) {}

  testing::FakeCore app_;
  std::map<std::string, std::string>& options = app_.options;
  std::set<std::string>& failing = app_.failing;
  std::vector<std::string>& calls = app_.calls;
  std::vector<std::string> calls_of(const std::string& prefix) const { return app_.calls_of(prefix); }

  Result<std::string> mainGetOptionSync(const std::string& k) override { return app_.mainGetOptionSync(k); }
  Result<std::string> mainGetLocalOption(const std::string& k) override { return app_.mainGetLocalOption(k); }
  Result<std::string> mainGetPeerOptionSync(const std::string& i, const std::string& k) override {
    return app_.mainGetPeerOptionSync(i, k);
  }
  Result<std::string> mainGetPeerSync(const std::string& i) override { return app_.mainGetPeerSync(i); }
  Result<std::string> mainGetInputSource() override { return app_.mainGetInputSource(); }
  Result<bool> isCustomClient() override { return app_.isCustomClient(); }
  Task<std::string> mainGetOption(const std::string& k) override { return app_.mainGetOption(k); }
  Task<void> mainSetOption(const std::string& k, const std::string& v) override { return app_.mainSetOption(k, v); }
  Task<std::string> mainGetCommon(const std::string& k) override { return app_.mainGetCommon(k); }
  Task<void> mainCheckMouseTime() override { return app_.mainCheckMouseTime(); }
  Task<double> mainGetMouseTime() override { return app_.mainGetMouseTime(); }
  Task<void> sessionRefresh(const std::string& id, int d) override { return app_.sessionRefresh(id, d); }
  Task<void> mainSetInputSource(const std::string& id, const std::string& v) override {
    return app_.mainSetInputSource(id, v);
  }

  bool incomingOnly = false, outgoingOnly = false, disableSettings = false;
  bool installed = false, wayland = false, loginWayland = false;
  std::set<std::string> fixed;
  std::map<std::string, std::string> buildin, commonSync;
  std::string myId = "123456789", temporaryPassword = "abc123", error, connectStatus;
  bool presetPassword = false;
  int passwordUpdates = 0;

  bool isIncomingOnly() override { return incomingOnly; }
  bool isOutgoingOnly() override { return outgoingOnly; }
  bool isDisableSettings() override { return disableSettings; }
  bool mainIsInstalled() override { return installed; }
  bool mainCurrentIsWayland() override { return wayland; }
  bool mainIsLoginWayland() override { return loginWayland; }
  bool mainIsOptionFixed(const std::string& key) override { return fixed.count(key) > 0; }
  std::string mainGetBuildinOption(const std::string& key) override { return get(buildin, key); }
  std::string mainGetCommonSync(const std::string& key) override { return get(commonSync, key); }
  Task<std::string> mainGetMyId() override { return answer("mainGetMyId", myId); }
  Task<std::string> mainGetTemporaryPassword() override {
    return answer("mainGetTemporaryPassword", temporaryPassword);
  }
  Task<void> mainUpdateTemporaryPassword() override {
    ++passwordUpdates;
    calls.push_back("mainUpdateTemporaryPassword");
    return Task<void>::ready({});
  }
  Task<std::string> mainGetError() override { return answer("mainGetError", error); }
  Task<std::string> mainGetConnectStatus() override { return answer("mainGetConnectStatus", connectStatus); }
  Task<bool> isPresetPassword() override {
    Completer<bool> c;
    const bool v = presetPassword;
    sched_.schedule(Millis(0), [c, v] { c.complete(v); });
    return c.task();
  }

 private:
  static std::string get(const std::map<std::string, std::string>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? "" : it->second;
  }
  Task<std::string> answer(const std::string& op, std::string value) {
    calls.push_back(op);
    Completer<std::string> c;
    const bool fail = failing.count(op) > 0;
    sched_.schedule(Millis(0), [c, fail, op, value] {
      if (fail) {
        c.complete(Err(op + " failed"));
      } else {
        c.complete(value);
      }
    });
    return c.task();
  }
  Scheduler& sched_;
};

}  // namespace app::testing

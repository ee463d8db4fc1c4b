// A stand-in for the core as the home page uses it: the app-wide fake for
// options, calls and failures, plus build flags and answers the test sets.
// Asynchronous answers come from the scheduler after the current event, as
// bridge replies do.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "fake_core.h"

namespace app::testing {

// Answers the home page's core calls from public fields that a test sets before or between polls.
// The synchronous getters hand back the field as it stands, while the string tasks go through
// answer(), which logs the call's name in `calls` and completes from a zero-delay job. A test must
// therefore run the scheduler before it looks at what such an answer changed.
class FakeHomeCore : public FakeCore {
 public:
  explicit FakeHomeCore(Scheduler& s) : FakeCore(s), sched_(s) {}

  bool incomingOnly = false, outgoingOnly = false, disableSettings = false;
  bool installed = false, wayland = false, loginWayland = false;
  std::set<std::string> fixed;
  std::map<std::string, std::string> buildin, commonSync;
  std::string myId = "123456789", temporaryPassword = "abc123", error, connectStatus;
  bool presetPassword = false;
  int passwordUpdates = 0;

  Result<bool> isIncomingOnly() override { return incomingOnly; }
  Result<bool> isOutgoingOnly() override { return outgoingOnly; }
  Result<bool> isDisableSettings() override { return disableSettings; }
  Result<bool> mainIsInstalled() override { return installed; }
  Result<bool> mainCurrentIsWayland() override { return wayland; }
  Result<bool> mainIsLoginWayland() override { return loginWayland; }
  Result<bool> mainIsOptionFixed(const std::string& key) override { return fixed.count(key) > 0; }
  Result<std::string> mainGetBuildinOption(const std::string& key) override { return get(buildin, key); }
  Result<std::string> mainGetCommonSync(const std::string& key) override { return get(commonSync, key); }
  Task<std::string> mainGetMyId() override { return answer("mainGetMyId", myId); }
  Task<std::string> mainGetTemporaryPassword() override {
    return answer("mainGetTemporaryPassword", temporaryPassword);
  }
  // Completes at once and leaves temporaryPassword as it is; a test sees the request in
  // passwordUpdates and in `calls`.
  Task<void> mainUpdateTemporaryPassword() override {
    ++passwordUpdates;
    calls.push_back("mainUpdateTemporaryPassword");
    return Task<void>::ready({});
  }
  Task<std::string> mainGetError() override { return answer("mainGetError", error); }
  Task<std::string> mainGetConnectStatus() override { return answer("mainGetConnectStatus", connectStatus); }
  Task<bool> isPresetPassword() override {
    Completer<bool> c;
    // Copied now, so a test that flips presetPassword before the job runs still gets the old
    // answer. This call is not logged and does not look at `failing`.
    const bool v = presetPassword;
    sched_.schedule(Millis(0), [c, v] { c.complete(v); });
    return c.task();
  }

 private:
  // A missing key reads as an empty string, just like a key set to one.
  static std::string get(const std::map<std::string, std::string>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? "" : it->second;
  }
  Task<std::string> answer(const std::string& op, std::string value) {
    calls.push_back(op);
    Completer<std::string> c;
    // Whether the call fails is settled when it is made: changing `failing` while the answer is
    // queued does not alter that answer.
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

// A stand-in for the Wayland card's core calls: build flags and the restore
// token set by the test; each token request stays open until the test
// answers it, as a bridge reply arrives later on the loop. The check box's
// option is kept by the app-wide fake; the core's other calls are the
// generated fake's.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "models/common/scheduler.h"
#include "fake_core.h"
#include "fake_core_api.h"
#include "models/wayland_card.h"

namespace app::testing {

class FakeWaylandCardCalls final : public app_test::FakeCoreApi {
 public:
  explicit FakeWaylandCardCalls(Scheduler& s) : app(s) {}

  FakeCore app;
  bool installed = false, outgoingOnly = false, disableSettings = false, drmSupported = false;
  std::set<std::string> fixed;       // options the build fixes
  std::string token;                 // the saved token
  std::string clearError;            // what "clear" answers; empty clears the token
  // The requests not answered yet: value ("get", "clear") and completer.
  std::vector<std::pair<std::string, Completer<std::string>>> open;
  std::vector<std::string> requests;  // "key value", in order

  Task<std::string> mainHandleWaylandScreencastRestoreToken(const std::string& key, const std::string& value) override {
    requests.push_back(key + " " + value);
    Completer<std::string> c;
    open.emplace_back(value, c);
    return c.task();
  }
  Result<bool> mainIsInstalled() override { return installed; }
  Result<bool> isOutgoingOnly() override { return outgoingOnly; }
  Result<bool> isDisableSettings() override { return disableSettings; }
  Result<std::string> mainGetCommonSync(const std::string& key) override {
    return std::string(key == "is-drm-capture-supported" && drmSupported ? "true" : "");
  }
  // The check box's option, as the app-wide fake keeps it.
  Result<std::string> mainGetOptionSync(const std::string& key) override { return app.mainGetOptionSync(key); }
  Result<bool> mainIsOptionFixed(const std::string& key) override { return fixed.count(key) > 0; }
  Result<bool> isCustomClient() override { return app.isCustomClient(); }
  Task<void> mainSetOption(const std::string& key, const std::string& value) override {
    return app.mainSetOption(key, value);
  }

  // Answers the oldest open request as the core would; `fail` makes the
  // call itself fail.
  void answer(bool fail = false) {
    auto [value, c] = open.front();
    open.erase(open.begin());
    if (fail) {
      c.complete(Err(std::string("the core is gone")));
    } else if (value == "get") {
      c.complete(token);
    } else {
      if (clearError.empty()) token.clear();
      c.complete(clearError);
    }
  }
  void answerAll() {
    while (!open.empty()) answer();
  }
};

}  // namespace app::testing

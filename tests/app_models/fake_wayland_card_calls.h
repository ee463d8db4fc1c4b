// A stand-in for the Wayland card's core calls: build flags and the restore
// token set by the test; each token request stays open until the test
// answers it, as a bridge reply arrives later on the loop. The option calls
// are the app-wide fake's.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/scheduler.h"
#include "fake_core.h"
#include "models/wayland_card.h"

namespace app::testing {

class FakeWaylandCardCalls final : public models::WaylandCardCalls {
 public:
  explicit FakeWaylandCardCalls(Scheduler& s) : app(s) {}

  FakeCore app;
  bool installed = false, outgoingOnly = false, disableSettings = false, drmSupported = false;
  std::string token;                 // the saved token
  std::string clearError;            // what "clear" answers; empty clears the token
  // The requests not answered yet: value ("get", "clear") and completer.
  std::vector<std::pair<std::string, Completer<std::string>>> open;
  std::vector<std::string> requests;  // "key value", in order

  CoreCalls& core() override { return app; }
  Task<std::string> mainHandleWaylandScreencastRestoreToken(const std::string& key, const std::string& value) override {
    requests.push_back(key + " " + value);
    Completer<std::string> c;
    open.emplace_back(value, c);
    return c.task();
  }
  bool mainIsInstalled() override { return installed; }
  bool isOutgoingOnly() override { return outgoingOnly; }
  bool isDisableSettings() override { return disableSettings; }
  std::string mainGetCommonSync(const std::string& key) override {
    return key == "is-drm-capture-supported" && drmSupported ? "true" : "";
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

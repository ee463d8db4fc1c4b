// A stand-in for the UI's interface to the core as the app-wide helpers use
// it: options and records from maps, asynchronous answers delivered by the
// scheduler after the current event, as bridge replies arrive on the loop.
// The core's other calls are the generated fake's. A fake, because the
// helpers under test take the core only through this interface; the binding
// itself is tested against the real core library.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../support/fake_core_api.h"
#include "models/common/scheduler.h"

namespace app::testing {

class FakeCore : public app_test::FakeCoreApi {
 public:
  explicit FakeCore(Scheduler& s) : sched_(s) {}

  std::map<std::string, std::string> options, localOptions, common, peers;
  std::map<std::pair<std::string, std::string>, std::string> peerOptions;
  std::string inputSource;
  double mouseTime = NAN;
  bool customClient = false;
  // Names of the operations that fail.
  std::set<std::string> failing;
  // The operations called, in order, with their arguments (the generated
  // fake's record of the calls it answers is hidden by this one).
  std::vector<std::string> calls;

  Result<std::string> mainGetOptionSync(const std::string& key) override {
    return sync("mainGetOptionSync " + key, lookup(options, key));
  }
  Result<std::string> mainGetLocalOption(const std::string& key) override {
    return sync("mainGetLocalOption " + key, lookup(localOptions, key));
  }
  Result<std::string> mainGetPeerOptionSync(const std::string& id, const std::string& key) override {
    auto it = peerOptions.find({id, key});
    return sync("mainGetPeerOptionSync " + id + " " + key, it == peerOptions.end() ? "" : it->second);
  }
  Result<std::string> mainGetPeerSync(const std::string& id) override {
    return sync("mainGetPeerSync " + id, lookup(peers, id));
  }
  Result<std::string> mainGetInputSource() override { return sync("mainGetInputSource", inputSource); }
  Result<bool> isCustomClient() override {
    calls.push_back("isCustomClient");
    return customClient;
  }

  Task<std::string> mainGetOption(const std::string& key) override {
    return later<std::string>("mainGetOption " + key, lookup(options, key));
  }
  Task<void> mainSetOption(const std::string& key, const std::string& value) override {
    if (!failing.count("mainSetOption")) options[key] = value;
    return later_void("mainSetOption " + key + "=" + value);
  }
  Task<std::string> mainGetCommon(const std::string& key) override {
    return later<std::string>("mainGetCommon " + key, lookup(common, key));
  }
  Task<void> mainCheckMouseTime() override { return later_void("mainCheckMouseTime"); }
  Task<double> mainGetMouseTime() override { return later<double>("mainGetMouseTime", mouseTime); }
  Task<void> sessionRefresh(const std::string& sessionId, std::uint64_t display) override {
    return later_void("sessionRefresh " + sessionId + " " + std::to_string(display));
  }
  Task<void> mainSetInputSource(const std::string& sessionId, const std::string& value) override {
    if (!failing.count("mainSetInputSource")) inputSource = value;
    return later_void("mainSetInputSource " + sessionId + " " + value);
  }

  // The calls whose text starts with `prefix`.
  std::vector<std::string> calls_of(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }

 private:
  static std::string lookup(const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? "" : it->second;
  }
  static std::string op_name(const std::string& call) { return call.substr(0, call.find(' ')); }

  Result<std::string> sync(std::string call, std::string value) {
    const std::string op = op_name(call);
    calls.push_back(std::move(call));
    if (failing.count(op)) return Err(op + " failed");
    return value;
  }
  template <class T>
  Task<T> later(std::string call, T value) {
    const std::string op = op_name(call);
    calls.push_back(std::move(call));
    Completer<T> c;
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
  Task<void> later_void(std::string call) {
    const std::string op = op_name(call.substr(0, call.find('=')));
    calls.push_back(std::move(call));
    Completer<void> c;
    const bool fail = failing.count(op) > 0;
    sched_.schedule(Millis(0), [c, fail, op] {
      if (fail) {
        c.complete(Err(op + " failed"));
      } else {
        c.complete({});
      }
    });
    return c.task();
  }

  Scheduler& sched_;
};

}  // namespace app::testing

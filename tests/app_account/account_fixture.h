// What the account tests share: a fake core whose local options are a map
// (the account keeps its token and user record there), the GLib loop run
// until a condition holds, and dependents that count the user model's calls.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "fake_core_api.h"
#include "models/user_model.h"

namespace account_test {

using namespace std::chrono_literals;

// Runs GLib's default context (where direct HTTP answers arrive) until
// `done()` holds; the guard only stops a hang.
inline bool runUntil(const std::function<bool()>& done, std::chrono::seconds guard = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return done();
}

class AccountCore : public app_test::FakeCoreApi {
 public:
  std::map<std::string, std::string> local;
  // Device options by key; the others answer as scripted.
  std::map<std::string, std::string> options;
  app::Result<std::string> mainGetOptionSync(const std::string& key) override {
    const auto it = options.find(key);
    if (it == options.end()) return FakeCoreApi::mainGetOptionSync(key);
    calls.push_back({"mainGetOptionSync", {key}});
    return it->second;
  }
  app::Result<std::string> mainGetLocalOption(const std::string& key) override {
    calls.push_back({"mainGetLocalOption", {key}});
    const auto it = local.find(key);
    return it == local.end() ? std::string() : it->second;
  }
  app::Task<void> mainSetLocalOption(const std::string& key, const std::string& value) override {
    calls.push_back({"mainSetLocalOption", {key, value}});
    if (value.empty()) {
      local.erase(key);
    } else {
      local[key] = value;
    }
    return app::Task<void>::ready(app::Status());
  }
};

struct CountingDependents final : app::models::AccountDependents {
  int reloads = 0, resets = 0;
  app::Task<void> reloadAfterLoginChange() override {
    ++reloads;
    return app::Task<void>::ready(app::Status());
  }
  app::Task<void> resetAfterLogout() override {
    ++resets;
    return app::Task<void>::ready(app::Status());
  }
};

}  // namespace account_test

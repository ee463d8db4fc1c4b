// A recording stand-in for the toolbar's calls to the core (the generated
// fake, with the toolbar's operations scripted): options in maps, every
// write and action logged in order; reads of session options can be held
// back to let a test act while they are in flight.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fake_core_api.h"

namespace toolbartest {

using app::Completer;
using app::Result;
using app::Task;

class FakeToolbarCalls : public app_test::FakeCoreApi {
 public:
  std::map<std::string, std::string> local, ui, userDefault, peer, sessionUi;
  std::map<std::string, bool> toggles;
  std::vector<std::string> log;
  bool holdGets = false;
  bool failToggleGets = false;
  std::vector<std::pair<std::string, Completer<std::optional<std::string>>>> held;
  // Per-peer option writes left unanswered until the test completes them.
  bool holdPeerWrites = false;
  std::vector<Completer<void>> heldWrites;
  int toggleGets = 0;

  // Answers the held reads, oldest first.
  void release() {
    auto h = std::move(held);
    held.clear();
    for (auto& [key, c] : h) c.complete(value(peer, key));
  }

  Result<std::string> mainGetLocalOption(const std::string& k) override { return local[k]; }
  Task<void> mainSetLocalOption(const std::string& k, const std::string& v) override {
    local[k] = v;
    return note("local " + k + "=" + v);
  }
  Result<std::string> getLocalUiOption(const std::string& k) override { return ui[k]; }
  Task<void> setLocalUiOption(const std::string& k, const std::string& v) override {
    ui[k] = v;
    return note("ui " + k + "=" + v);
  }
  Result<std::string> mainGetUserDefaultOption(const std::string& k) override { return userDefault[k]; }
  Result<bool> mainCurrentIsWayland() override { return false; }
  Result<std::string> mainGetMainDisplay() override { return std::string("{}"); }
  Task<std::optional<std::string>> sessionGetOption(const std::string&, const std::string& k) override {
    if (holdGets) {
      Completer<std::optional<std::string>> c;
      held.emplace_back(k, c);
      return c.task();
    }
    return Task<std::optional<std::string>>::ready(value(peer, k));
  }
  Task<void> sessionPeerOption(const std::string&, const std::string& n, const std::string& v) override {
    peer[n] = v;
    if (holdPeerWrites) {
      log.push_back("peer " + n + "=" + v);
      Completer<void> c;
      heldWrites.push_back(c);
      return c.task();
    }
    return note("peer " + n + "=" + v);
  }
  Task<std::optional<bool>> sessionGetToggleOption(const std::string&, const std::string& k) override {
    ++toggleGets;
    if (failToggleGets) return Task<std::optional<bool>>::ready(app::Err(std::string("no session")));
    auto it = toggles.find(k);
    return Task<std::optional<bool>>::ready(it == toggles.end() ? std::nullopt : std::optional<bool>(it->second));
  }
  Result<bool> sessionGetToggleOptionSync(const std::string&, const std::string& k) override { return toggles[k]; }
  Task<void> sessionToggleOption(const std::string&, const std::string& k) override {
    toggles[k] = !toggles[k];
    return note("toggle " + k);
  }
  Task<std::optional<std::string>> sessionGetViewStyle(const std::string&) override {
    return Task<std::optional<std::string>>::ready(viewStyle);
  }
  Task<void> sessionSetViewStyle(const std::string&, const std::string& v) override {
    viewStyle = v;
    return note("view-style " + v);
  }
  Task<std::optional<std::string>> sessionGetUiOption(const std::string&, const std::string& k) override {
    return Task<std::optional<std::string>>::ready(value(sessionUi, k));
  }
  Task<void> sessionSetUiOption(const std::string&, const std::string& k, const std::string& v) override {
    sessionUi[k] = v;
    return note("session-ui " + k + "=" + v);
  }
  Task<std::optional<std::string>> sessionGetKeyboardMode(const std::string&) override {
    return Task<std::optional<std::string>>::ready(std::optional<std::string>("map"));
  }
  Task<void> sessionSetKeyboardMode(const std::string&, const std::string& m) override {
    return note("keyboard-mode " + m);
  }
  // The keyboard modes the session does not support (every other one is).
  std::set<std::string> unsupportedModes;
  Result<bool> sessionIsKeyboardModeSupported(const std::string&, const std::string& m) override {
    return unsupportedModes.count(m) == 0;
  }
  Task<void> sessionSwitchDisplay(bool, const std::string&, const std::vector<std::int32_t>& d) override {
    std::string s;
    for (auto i : d) s += (s.empty() ? "" : ",") + std::to_string(i);
    return note("switch-display " + s);
  }
  Task<void> sessionChangeResolution(const std::string&, std::int32_t d, std::int32_t w, std::int32_t h) override {
    return note("resolution " + std::to_string(d) + " " + std::to_string(w) + "x" + std::to_string(h));
  }
  Task<void> sessionChangePreferCodec(const std::string&) override { return note("change-prefer-codec"); }
  Task<void> sessionCtrlAltDel(const std::string&) override { return note("ctrl-alt-del"); }
  Task<void> sessionLockScreen(const std::string&) override { return note("lock"); }
  Task<void> sessionRefresh(const std::string&, std::uint64_t d) override { return note("refresh " + std::to_string(d)); }
  Task<void> sessionTakeScreenshot(const std::string&, std::uint64_t d) override {
    return note("screenshot " + std::to_string(d));
  }
  Task<void> sessionRestartRemoteDevice(const std::string&) override { return note("restart"); }
  Task<void> sessionInputOsPassword(const std::string&, const std::string& p) override {
    return note("os-password " + p);
  }
  Result<std::optional<std::string>> sessionGetCommonSync(const std::string&, const std::string& k,
                                                          const std::string&) override {
    return std::optional<std::string>(common[k]);
  }
  Result<std::optional<std::string>> sessionGetConnToken(const std::string&) override {
    return std::optional<std::string>(connToken);
  }
  Result<std::optional<std::string>> sessionGetDisplaysAsIndividualWindows(const std::string&) override {
    return std::optional<std::string>(individualWindows);
  }
  Task<void> sessionSetDisplaysAsIndividualWindows(const std::string&, const std::string& v) override {
    individualWindows = v;
    return note("individual-windows " + v);
  }
  Task<void> sessionTogglePrivacyMode(const std::string&, const std::string& k, bool on) override {
    return note("privacy " + k + (on ? " on" : " off"));
  }
  Task<void> sessionSetReverseMouseWheel(const std::string&, const std::string& v) override {
    return note("reverse " + v);
  }
  Task<void> sessionSetUseAllMyDisplaysForTheRemoteSession(const std::string&, const std::string& v) override {
    return note("use-all-my-displays " + v);
  }

  std::map<std::string, std::string> common;
  std::string connToken, individualWindows;

  std::optional<std::string> viewStyle;

 private:
  Task<void> note(std::string line) {
    log.push_back(std::move(line));
    return Task<void>::ready({});
  }
  static std::optional<std::string> value(const std::map<std::string, std::string>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

}  // namespace toolbartest

// A recording stand-in for the toolbar's core calls: options in maps, every
// write and action logged in order; reads of session options can be held
// back to let a test act while they are in flight.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/toolbar_calls.h"

namespace toolbartest {

using app::Completer;
using app::Task;

class FakeToolbarCalls : public app::models::ToolbarCalls {
 public:
  std::map<std::string, std::string> local, ui, userDefault, peer, sessionUi;
  std::map<std::string, bool> toggles;
  std::vector<std::string> log;
  bool holdGets = false;
  bool failToggleGets = false;
  std::vector<std::pair<std::string, Completer<std::optional<std::string>>>> held;
  int toggleGets = 0;

  // Answers the held reads, oldest first.
  void release() {
    auto h = std::move(held);
    held.clear();
    for (auto& [key, c] : h) c.complete(value(peer, key));
  }

  std::string mainGetLocalOption(const std::string& k) override { return local[k]; }
  void mainSetLocalOption(const std::string& k, const std::string& v) override {
    local[k] = v;
    log.push_back("local " + k + "=" + v);
  }
  std::string getLocalUiOption(const std::string& k) override { return ui[k]; }
  void setLocalUiOption(const std::string& k, const std::string& v) override {
    ui[k] = v;
    log.push_back("ui " + k + "=" + v);
  }
  std::string mainGetUserDefaultOption(const std::string& k) override { return userDefault[k]; }
  bool mainCurrentIsWayland() override { return false; }
  std::string mainGetMainDisplay() override { return "{}"; }
  Task<std::optional<std::string>> sessionGetOption(const std::string&, const std::string& k) override {
    if (holdGets) {
      Completer<std::optional<std::string>> c;
      held.emplace_back(k, c);
      return c.task();
    }
    return Task<std::optional<std::string>>::ready(value(peer, k));
  }
  void sessionPeerOption(const std::string&, const std::string& n, const std::string& v) override {
    peer[n] = v;
    log.push_back("peer " + n + "=" + v);
  }
  Task<std::optional<bool>> sessionGetToggleOption(const std::string&, const std::string& k) override {
    ++toggleGets;
    if (failToggleGets) return Task<std::optional<bool>>::ready(app::Err(std::string("no session")));
    auto it = toggles.find(k);
    return Task<std::optional<bool>>::ready(it == toggles.end() ? std::nullopt : std::optional<bool>(it->second));
  }
  bool sessionGetToggleOptionSync(const std::string&, const std::string& k) override { return toggles[k]; }
  Task<void> sessionToggleOption(const std::string&, const std::string& k) override {
    toggles[k] = !toggles[k];
    log.push_back("toggle " + k);
    return Task<void>::ready({});
  }
  Task<std::optional<std::string>> sessionGetViewStyle(const std::string&) override {
    return Task<std::optional<std::string>>::ready(viewStyle);
  }
  Task<void> sessionSetViewStyle(const std::string&, const std::string& v) override {
    viewStyle = v;
    log.push_back("view-style " + v);
    return Task<void>::ready({});
  }
  Task<std::optional<std::string>> sessionGetUiOption(const std::string&, const std::string& k) override {
    return Task<std::optional<std::string>>::ready(value(sessionUi, k));
  }
  Task<void> sessionSetUiOption(const std::string&, const std::string& k, const std::string& v) override {
    sessionUi[k] = v;
    log.push_back("session-ui " + k + "=" + v);
    return Task<void>::ready({});
  }
  Task<std::optional<std::string>> sessionGetKeyboardMode(const std::string&) override {
    return Task<std::optional<std::string>>::ready(std::optional<std::string>("map"));
  }
  Task<void> sessionSetKeyboardMode(const std::string&, const std::string& m) override {
    log.push_back("keyboard-mode " + m);
    return Task<void>::ready({});
  }
  bool sessionIsKeyboardModeSupported(const std::string&, const std::string&) override { return true; }
  Task<void> sessionSwitchDisplay(const std::string&, const std::vector<std::int32_t>& d) override {
    std::string s;
    for (auto i : d) s += (s.empty() ? "" : ",") + std::to_string(i);
    log.push_back("switch-display " + s);
    return Task<void>::ready({});
  }
  Task<void> sessionChangeResolution(const std::string&, std::int32_t d, std::int32_t w, std::int32_t h) override {
    log.push_back("resolution " + std::to_string(d) + " " + std::to_string(w) + "x" + std::to_string(h));
    return Task<void>::ready({});
  }
  void sessionCtrlAltDel(const std::string&) override { log.push_back("ctrl-alt-del"); }
  void sessionLockScreen(const std::string&) override { log.push_back("lock"); }
  void sessionRefresh(const std::string&, std::int64_t d) override { log.push_back("refresh " + std::to_string(d)); }
  void sessionTakeScreenshot(const std::string&, std::int64_t d) override {
    log.push_back("screenshot " + std::to_string(d));
  }
  void sessionRestartRemoteDevice(const std::string&) override { log.push_back("restart"); }
  void sessionInputOsPassword(const std::string&, const std::string& p) override { log.push_back("os-password " + p); }
  std::string sessionGetCommonSync(const std::string&, const std::string& k) override { return common[k]; }
  std::string sessionGetConnToken(const std::string&) override { return connToken; }
  std::string sessionGetDisplaysAsIndividualWindows(const std::string&) override { return individualWindows; }
  void sessionSetDisplaysAsIndividualWindows(const std::string&, const std::string& v) override {
    individualWindows = v;
    log.push_back("individual-windows " + v);
  }

  std::map<std::string, std::string> common;
  std::string connToken, individualWindows;

  std::optional<std::string> viewStyle;

 private:
  static std::optional<std::string> value(const std::map<std::string, std::string>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

}  // namespace toolbartest

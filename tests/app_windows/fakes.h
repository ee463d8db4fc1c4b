// Stand-ins for the window system and the core as the multi-window manager
// sees them (the core: the generated fake, with the window options
// scripted). Fakes, because the manager reaches both only through their
// interfaces (WindowPlatform, CoreApi); the real window host and core are
// exercised by the end-to-end test of the program (tests/e2e/ui_windows_test).
// Window calls and option writes answer after the current event, on the
// manual scheduler, as the real ones answer on a later loop iteration.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/common/scheduler.h"
#include "fake_core_api.h"
#include "models/window_platform.h"

namespace app::testing {

using utils::FrameRect;
using utils::Json;
using utils::ScreenInfo;

inline std::string num(double v) {
  std::string s = std::to_string(v);
  s.erase(s.find_last_not_of('0') + 1);
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

inline std::string rectText(const FrameRect& r) {
  return num(r.left) + "," + num(r.top) + " " + num(r.width) + "x" + num(r.height);
}

struct FakeWindow {
  FrameRect frame{0, 0, 800, 600};
  bool visible = false;
  bool maximized = false;
  bool minimized = false;
  bool preventClose = false;
  std::string argument;
};

class FakePlatform : public utils::WindowPlatform {
 public:
  explicit FakePlatform(Scheduler& s) : sched_(s) { windows[0].visible = true; }

  std::map<std::int64_t, FakeWindow> windows;
  std::vector<ScreenInfo> screenList{{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1}};
  // What a window answers to a call; none: no answer.
  std::function<std::optional<Json>(std::int64_t target, const std::string& method, const Json& arg)> answer;
  // Everything done, in order ("show 2", "invoke 1 active_session \"123\"").
  std::vector<std::string> log;
  bool failClose = false;

  std::vector<std::string> logOf(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : log)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

  std::int64_t createWindow(const std::string& argument) override {
    const std::int64_t id = nextId_++;
    windows[id].argument = argument;
    log.push_back("create " + std::to_string(id) + " " + argument);
    return id;
  }
  void setFrame(std::int64_t id, const FrameRect& f) override {
    windows[id].frame = f;
    log.push_back("frame " + std::to_string(id) + " " + rectText(f));
  }
  void move(std::int64_t id, double left, double top) override {
    windows[id].frame.left = left;
    windows[id].frame.top = top;
    log.push_back("move " + std::to_string(id) + " " + num(left) + "," + num(top));
  }
  void resize(std::int64_t id, double width, double height) override {
    windows[id].frame.width = width;
    windows[id].frame.height = height;
    log.push_back("resize " + std::to_string(id) + " " + num(width) + "x" + num(height));
  }
  // As the window host: a hidden window's frame is not known.
  std::optional<FrameRect> frame(std::int64_t id) override {
    auto it = windows.find(id);
    if (it == windows.end() || !it->second.visible) return std::nullopt;
    return it->second.frame;
  }
  void center(std::int64_t id) override { log.push_back("center " + std::to_string(id)); }
  void setTitle(std::int64_t id, const std::string& title) override {
    log.push_back("title " + std::to_string(id) + " " + title);
  }
  void show(std::int64_t id) override {
    windows[id].visible = true;
    log.push_back("show " + std::to_string(id));
  }
  void hide(std::int64_t id) override {
    windows[id].visible = false;
    log.push_back("hide " + std::to_string(id));
  }
  void focus(std::int64_t id) override { log.push_back("focus " + std::to_string(id)); }
  bool isMinimized(std::int64_t id) override { return windows[id].minimized; }
  void restore(std::int64_t id) override {
    windows[id].minimized = false;
    log.push_back("restore " + std::to_string(id));
  }
  void maximize(std::int64_t id) override {
    windows[id].maximized = true;
    log.push_back("maximize " + std::to_string(id));
  }
  bool isMaximized(std::int64_t id) override { return windows[id].maximized; }
  void setFullscreen(std::int64_t id, bool fs) override {
    log.push_back("fullscreen " + std::to_string(id) + " " + (fs ? "true" : "false"));
  }
  void setPreventClose(std::int64_t id, bool prevent) override {
    windows[id].preventClose = prevent;
    log.push_back("preventClose " + std::to_string(id) + " " + (prevent ? "true" : "false"));
  }
  bool close(std::int64_t id) override {
    if (failClose) return false;
    windows.erase(id);
    log.push_back("close " + std::to_string(id));
    return true;
  }
  std::vector<ScreenInfo> screens() override { return screenList; }
  std::vector<std::int64_t> subWindowIds() override {
    std::vector<std::int64_t> ids;
    for (const auto& [id, w] : windows)
      if (id != 0) ids.push_back(id);
    return ids;
  }
  Task<std::optional<Json>> invoke(std::int64_t target, std::string method, Json arg) override {
    log.push_back("invoke " + std::to_string(target) + " " + method + " " + arg.dump());
    Completer<std::optional<Json>> c;
    std::optional<Json> a;
    if (windows.count(target) && answer) a = answer(target, method, arg);
    sched_.schedule(Millis(0), [c, a] { c.complete(a); });
    return c.task();
  }

 private:
  Scheduler& sched_;
  std::int64_t nextId_ = 1;
};

class FakeWindowCore : public app_test::FakeCoreApi {
 public:
  explicit FakeWindowCore(Scheduler& s) : sched_(s) {}

  std::map<std::string, std::string> localOptions, localUiOptions, envs;
  std::map<std::pair<std::string, std::string>, std::string> peerUiOptions;
  bool incoming = false, outgoing = false;
  // Option writes, in order ("local wm_Main={...}", "peer 123 wm_RemoteDesktop={...}").
  std::vector<std::string> writes;

  Result<std::string> mainGetLocalOption(const std::string& key) override { return get(localOptions, key); }
  Result<std::string> getLocalUiOption(const std::string& key) override { return get(localUiOptions, key); }
  Task<void> setLocalUiOption(const std::string& key, const std::string& value) override {
    writes.push_back("local " + key + "=" + value);
    localUiOptions[key] = value;
    Completer<void> c;
    sched_.schedule(Millis(0), [c] { c.complete({}); });
    return c.task();
  }
  Result<std::string> mainGetPeerUiOptionSync(const std::string& peerId, const std::string& key) override {
    auto it = peerUiOptions.find({peerId, key});
    return it == peerUiOptions.end() ? "" : it->second;
  }
  Status mainSetPeerUiOptionSync(const std::string& peerId, const std::string& key, const std::string& value) override {
    writes.push_back("peer " + peerId + " " + key + "=" + value);
    peerUiOptions[{peerId, key}] = value;
    return {};
  }
  // The core strips a trailing "/r" or "\r".
  Task<std::string> mainHandleRelayId(const std::string& relayId) override {
    std::string id = relayId;
    if (id.size() >= 2 && (id.ends_with("/r") || id.ends_with("\\r"))) id.resize(id.size() - 2);
    Completer<std::string> c;
    sched_.schedule(Millis(0), [c, id] { c.complete(id); });
    return c.task();
  }
  Result<std::string> mainUriPrefixSync() override { return std::string("norvalis://"); }
  Result<std::string> mainGetAppNameSync() override { return std::string("NorValis"); }
  Result<std::string> mainGetEnv(const std::string& key) override { return get(envs, key); }
  Status mainSetEnv(const std::string& key, const std::string& value) override {
    envs[key] = value;
    return {};
  }
  Result<bool> isIncomingOnly() override { return incoming; }
  Result<bool> isOutgoingOnly() override { return outgoing; }
  // A tab is labelled with its peer's ID: no alias, no stored host name.
  Result<std::string> mainGetPeerOptionSync(const std::string&, const std::string&) override { return std::string(); }
  Result<std::string> mainGetPeerSync(const std::string&) override {
    return std::string(R"({"info":{"hostname":""}})");
  }

 private:
  static std::string get(const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? "" : it->second;
  }
  Scheduler& sched_;
};

}  // namespace app::testing

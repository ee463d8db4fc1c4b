// A recording stand-in for the core's session operations (the generated
// fake, with the session's calls scripted, and the frames it keeps) and for
// the window around a session view (SessionUi, InputHooks). A
// stand-in because a real session needs a connected peer; the binding over
// the real core library is tested with the core itself. Every call is
// recorded as one line; asynchronous answers arrive from the manual
// scheduler after the current event, as bridge replies arrive on the loop.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../app_models/call_log.h"
#include "models/common/debug_print.h"
#include "fake_core_api.h"
#include "models/common/scheduler.h"
#include "models/model.h"

namespace app::testing {

using namespace app::models;

namespace item_kind = generated_bridge::event_to_ui;
using generated_bridge::CursorShape;
using generated_bridge::EventToUI;

class RecordingCore : public app_test::FakeCoreApi, public SessionFrames, public CallLog {
 public:
  explicit RecordingCore(Scheduler& s) : CallLog(s) {}
  using CallLog::calls;
  using CallLog::calls_of;

  // Answers.
  std::map<std::string, bool> toggles;                  // session toggle options
  std::map<std::string, std::string> options;           // session options
  std::string screenshotAnswer;                         // of a screenshot action
  std::map<std::string, std::string> localOptions;
  std::optional<std::string> viewStyle = std::string("original");
  std::optional<std::string> scrollStyle;
  std::optional<std::int32_t> edgeThickness;
  std::optional<std::string> keyboardMode;
  std::set<std::string> keyboardModes{"map", "legacy"};
  std::optional<std::string> useAllMyDisplays;
  std::uint64_t sessionsCount = 1;
  bool multiUi = false;
  std::map<std::string, CursorShape> cursorShapes;
  bool cursorShapeFails = false;  // the fetch of a cursor shape fails
  // Frames per display; a display in `vanished` reports a size but has no frame.
  std::map<std::int64_t, std::vector<std::uint8_t>> frames;
  std::set<std::int64_t> vanished;
  std::function<void(EventToUI)> onItem;
  bool streamOpen = false;

  // The recorded calls that start with `prefix`.
  std::vector<std::string> of(const std::string& prefix) const { return calls_of(prefix); }
  std::size_t count(const std::string& prefix) const { return of(prefix).size(); }

  // Delivers a stream item as the core would.
  void push(EventToUI item) {
    if (onItem) onItem(std::move(item));
  }

  Result<std::string> sessionAddSync(const std::string&, const std::string& peerId, bool, bool, bool, bool, bool,
                                     const std::string&, bool, const std::string&, bool,
                                     const std::optional<std::string>&, const std::string&) override {
    calls.push_back("sessionAddSync " + peerId);
    return std::string();
  }
  Result<std::string> sessionAddExistedSync(const std::string& peerId, const std::string&,
                                            const std::vector<std::int32_t>& displays, bool) override {
    calls.push_back("sessionAddExistedSync " + peerId + " " + std::to_string(displays.size()));
    return std::string();
  }
  app::CoreSubscription sessionStart(const std::string&, const std::string& peerId,
                                     app::StreamFns<EventToUI> fns) override {
    return listen("sessionStart " + peerId, std::move(fns));
  }
  app::CoreSubscription sessionStartWithDisplays(const std::string&, const std::string& peerId,
                                                 const std::vector<std::int32_t>&,
                                                 app::StreamFns<EventToUI> fns) override {
    return listen("sessionStartWithDisplays " + peerId, std::move(fns));
  }
  Task<void> sessionClose(const std::string&) override { return done("sessionClose"); }
  Task<void> sessionReconnect(const std::string&, bool forceRelay) override {
    return done("sessionReconnect " + std::string(forceRelay ? "relay" : "direct") + " at " +
                std::to_string(sched_.monotonic_ms()));
  }
  Result<std::uint64_t> sessionGetRgbaSize(const std::string&, std::uint64_t display) override {
    auto it = frames.find(static_cast<std::int64_t>(display));
    return std::uint64_t(it == frames.end() ? 0 : it->second.size());
  }
  std::optional<std::span<const std::uint8_t>> getRgba(const std::string&, std::int64_t display,
                                                       std::size_t size) override {
    calls.push_back("getRgba " + std::to_string(display));
    auto it = frames.find(display);
    if (vanished.count(display) || it == frames.end()) return std::nullopt;
    return std::span<const std::uint8_t>(it->second.data(), std::min(size, it->second.size()));
  }
  Status sessionNextRgba(const std::string&, std::uint64_t display) override {
    calls.push_back("sessionNextRgba " + std::to_string(display));
    return {};
  }
  Result<bool> mainHasGpuTextureRender() override { return false; }
  Result<bool> mainGetUseTextureRender() override { return false; }
  Result<bool> isSupportMultiUiSession(const std::string&) override { return multiUi; }
  Result<std::uint64_t> peerGetSessionsCount(const std::string&, std::int32_t) override { return sessionsCount; }
  Result<bool> sessionGetToggleOptionSync(const std::string&, const std::string& name) override {
    return toggles.count(name) ? toggles[name] : false;
  }
  Result<std::optional<std::string>> sessionGetUseAllMyDisplaysForTheRemoteSession(const std::string&) override {
    return useAllMyDisplays;
  }
  Result<bool> sessionIsKeyboardModeSupported(const std::string&, const std::string& mode) override {
    return keyboardModes.count(mode) > 0;
  }
  Result<std::string> mainGetLocalOption(const std::string& key) override {
    return localOptions.count(key) ? localOptions[key] : std::string();
  }
  Task<std::optional<std::string>> sessionGetOption(const std::string&, const std::string& key) override {
    return later<std::optional<std::string>>("sessionGetOption " + key,
                                             options.count(key) ? std::optional(options[key]) : std::nullopt);
  }
  Task<std::optional<bool>> sessionGetToggleOption(const std::string&, const std::string& key) override {
    return later<std::optional<bool>>("sessionGetToggleOption " + key,
                                      toggles.count(key) ? std::optional(toggles[key]) : std::nullopt);
  }
  Task<void> sessionSetUiOption(const std::string&, const std::string& k, const std::string& v) override {
    return done("sessionSetUiOption " + k + " " + v);
  }
  Task<std::optional<std::string>> sessionGetViewStyle(const std::string&) override {
    return later("sessionGetViewStyle", viewStyle);
  }
  Task<std::optional<std::string>> sessionGetScrollStyle(const std::string&) override {
    return later("sessionGetScrollStyle", scrollStyle);
  }
  Task<std::optional<std::int32_t>> sessionGetEdgeScrollEdgeThickness(const std::string&) override {
    return later("sessionGetEdgeScrollEdgeThickness", edgeThickness);
  }
  Task<void> sessionSetSize(const std::string&, std::uint64_t d, std::uint64_t w, std::uint64_t h) override {
    return done("sessionSetSize " + std::to_string(d) + " " + std::to_string(w) + "x" + std::to_string(h));
  }
  Task<void> sessionSwitchDisplay(bool, const std::string&, const std::vector<std::int32_t>& ds) override {
    std::string s = "sessionSwitchDisplay";
    for (auto d : ds) s += " " + std::to_string(d);
    return done(s);
  }
  Task<void> sessionRequestNewDisplayInitMsgs(const std::string&, std::uint64_t d) override {
    return done("sessionRequestNewDisplayInitMsgs " + std::to_string(d));
  }
  Task<void> sessionOnWaitingForImageDialogShow(const std::string&) override {
    return done("sessionOnWaitingForImageDialogShow");
  }
  Task<void> sessionInputOsPassword(const std::string&, const std::string&) override {
    return done("sessionInputOsPassword");
  }
  Task<std::optional<std::string>> sessionGetKeyboardMode(const std::string&) override {
    return later("sessionGetKeyboardMode", keyboardMode);
  }
  Task<void> sessionSetKeyboardMode(const std::string&, const std::string& mode) override {
    return done("sessionSetKeyboardMode " + mode);
  }
  Task<void> sessionSwitchSides(const std::string&) override { return done("sessionSwitchSides"); }
  Task<std::string> sessionHandleScreenshot(const std::string&, const std::string& action) override {
    return later<std::string>("sessionHandleScreenshot " + action, screenshotAnswer);
  }
  Task<void> sessionRecordScreen(const std::string&, bool start) override {
    return done(std::string("sessionRecordScreen ") + (start ? "on" : "off"));
  }
  Task<void> sessionRefresh(const std::string&, std::uint64_t d) override {
    return done("sessionRefresh " + std::to_string(d));
  }
  Task<std::optional<CursorShape>> sessionGetCursorShape(const std::string&, const std::string& id) override {
    if (cursorShapeFails) {
      calls.push_back("sessionGetCursorShape " + id);
      Completer<std::optional<CursorShape>> c;
      sched_.schedule(Millis(0), [c] { c.complete(Err("session is gone")); });
      return c.task();
    }
    auto it = cursorShapes.find(id);
    return later("sessionGetCursorShape " + id,
                 it == cursorShapes.end() ? std::optional<CursorShape>() : std::optional(it->second));
  }
  // The core keeps no UI option for the session unless a test says so.
  Task<std::optional<std::string>> sessionGetUiOption(const std::string&, const std::string&) override {
    return Task<std::optional<std::string>>::ready(std::optional<std::string>());
  }
  Task<void> mainLoadRecentPeers() override { return done("mainLoadRecentPeers"); }
  Result<bool> isDisableAccount() override { return disableAccount; }
  Result<std::string> sessionGetAuditServerSync(const std::string&, const std::string& typ) override {
    calls.push_back("sessionGetAuditServerSync " + typ);
    return auditServer;
  }
  Result<std::string> sessionGetAuditGuid(const std::string&) override { return auditGuid; }
  Task<void> sessionSetAuditGuid(const std::string&, const std::string& guid) override {
    auditGuid = guid;
    return done("sessionSetAuditGuid " + guid);
  }
  Result<std::string> sessionGetConnSessionId(const std::string&) override { return connSessionId; }
  bool disableAccount = false;
  std::string auditServer, auditGuid, connSessionId = "conn-1";

 private:
  // The stream is open while its subscription lives.
  app::CoreSubscription listen(std::string call, app::StreamFns<EventToUI> fns) {
    calls.push_back(std::move(call));
    onItem = std::move(fns.item);
    streamOpen = true;
    return app::CoreSubscription([this] { streamOpen = false; });
  }
};

// The window around the view: records what it is asked to show.
class RecordingUi : public NoSessionUi {
 public:
  std::vector<std::string> shown;
  std::optional<MsgBox> lastBox;
  std::optional<DialogRequest> lastDialog;
  std::optional<std::string> cachedAnswer;
  bool noteApplies = false;
  // The main window's answer to pushing the local pointer back, and the pushes.
  bool bumpWorks = false;
  std::vector<std::pair<double, double>> bumps;
  Task<bool> bumpMouse(double dx, double dy) override {
    bumps.emplace_back(dx, dy);
    return Task<bool>::ready(bumpWorks);
  }
  std::vector<std::string> of(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& c : shown) {
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }

  void showMsgBox(const MsgBox& b) override {
    lastBox = b;
    shown.push_back("msgbox " + b.type + "|" + b.title + "|" + b.text +
                    (b.reconnect ? " retry=" + std::to_string(b.reconnectTimeout) : ""));
  }
  void showDialog(const DialogRequest& d) override {
    lastDialog = d;
    std::string s = "dialog " + d.tag + " [";
    for (const auto& b : d.buttons) s += b.label + "/" + b.style + ";";
    shown.push_back(s + "] " + d.text);
  }
  void dismissDialog(const std::string& tag) override { shown.push_back("dismiss " + tag); }
  void dismissAllDialogs() override { shown.push_back("dismissAll"); }
  void showLoading(const std::string& text, std::function<void()>) override { shown.push_back("loading " + text); }
  void showTypedDialog(const MsgBox& b) override { shown.push_back("typed " + b.type); }
  void showToast(const std::string& text, std::int64_t dur, bool err) override {
    shown.push_back("toast " + text + " " + std::to_string(dur) + (err ? " error" : ""));
  }
  void showLoadingIndicator(std::int64_t dur) override { shown.push_back("loadingIndicator " + std::to_string(dur)); }
  void closeTab(const std::string& id) override { shown.push_back("closeTab " + id); }
  void setClipboardText(const std::string& t) override { shown.push_back("clipboard " + t); }
  // Looks at a forwarded event as the window gets it (it lives only during the call).
  std::function<void(const Json&)> onForward;
  void forwardEvent(const std::string& name, const Json& event) override {
    shown.push_back("forward " + name);
    if (onForward) onForward(event);
  }
  bool allowAskForNoteAtEndOfConnection(bool) override { return noteApplies; }
  Task<std::optional<std::string>> requestCachedSessionData(std::int64_t w, const std::string& arg) override {
    shown.push_back("requestCachedSessionData " + std::to_string(w) + " " + arg);
    return Task<std::optional<std::string>>::ready(cachedAnswer);
  }
  void openMonitorInTheSameTab(std::int64_t d) override { shown.push_back("openMonitorInTheSameTab " + std::to_string(d)); }
  void bringMainToFront() override { shown.push_back("bringMainToFront"); }
  void closeAllWindowsThenMain() override { shown.push_back("closeAllWindowsThenMain"); }
};

class RecordingInput : public InputHooks {
 public:
  std::vector<std::string> calls;
  bool relative = false;
  bool relativeMouseMode() const override { return relative; }
  void setRelativeMouseMode(bool v) override {
    calls.push_back(std::string("relative ") + (v ? "on" : "off"));
    relative = v;
  }
  Task<void> moveMouse(double x, double y) override {
    calls.push_back("moveMouse " + std::to_string(static_cast<int>(x)) + "," + std::to_string(static_cast<int>(y)));
    return Task<void>::ready({});
  }
  void exitRelativeMouseModeWithKeyRelease() override { calls.push_back("exitRelative"); }
  void refreshMousePos() override { calls.push_back("refreshMousePos"); }
};

class RecordingCursors : public CursorManager {
 public:
  std::vector<std::string> calls;
  void registerCursor(const std::string& key, const CursorImage& img) override {
    calls.push_back("register " + key + " " + std::to_string(img.width) + "x" + std::to_string(img.height));
  }
  void deleteCursor(const std::string& key) override { calls.push_back("delete " + key); }
};

// Collects the UI's log lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    prev_ = set_debug_print_sink([this](const std::string& l) { lines.push_back(l); });
  }
  ~LogCapture() { set_debug_print_sink(prev_); }
  std::size_t count(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines;

 private:
  DebugPrintSink prev_;
};

}  // namespace app::testing

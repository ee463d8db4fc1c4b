// A session for the input model: a core that records every input call as one
// text line (the generated fake, with the input sends scripted), and a
// session with fixed geometry and permissions that tests change.
// Fakes, because the input model reaches the bridge and the session models
// only through these two interfaces; the window's adapters over the real ones
// are exercised by the end-to-end test.
#pragma once

#include <cmath>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/common/scheduler.h"
#include "fake_core_api.h"
#include "models/input_model.h"
#include "models/state_model.h"
#include "../app_models/fake_core.h"

namespace app::testing {

using namespace app::models;

struct RecordingInputCore : app_test::FakeCoreApi {
  // The input calls, one line each (the generated fake's `calls` has them
  // as values).
  std::vector<std::string> lines;
  std::optional<std::string> keyboardMode;
  static std::string b(bool v) { return v ? "1" : "0"; }
  Task<void> sessionInputKey(const std::string&, const std::string& name, bool down, bool press, bool alt, bool ctrl,
                             bool shift, bool command) override {
    return note("key " + name + " d" + b(down) + " p" + b(press) + " a" + b(alt) + " c" + b(ctrl) + " s" + b(shift) +
                " m" + b(command));
  }
  Task<void> sessionHandleUiRawKeyEvent(const std::string&, const std::string& name, std::int32_t platformCode,
                                        std::int32_t positionCode, std::int32_t lockModes, bool down) override {
    return note("raw '" + name + "' " + std::to_string(platformCode) + " " + std::to_string(positionCode) + " l" +
                std::to_string(lockModes) + " d" + b(down));
  }
  Task<void> sessionHandleUiKeyEvent(const std::string&, const std::string& character, std::int32_t usage,
                                     std::int32_t lockModes, bool down) override {
    return note("hid '" + character + "' " + std::to_string(usage) + " l" + std::to_string(lockModes) + " d" +
                b(down));
  }
  // When set, every mouse send is recorded and then fails with this text.
  std::optional<std::string> mouseFailure;
  Task<void> sessionSendMouse(const std::string&, const std::string& msg) override {
    auto sent = note("mouse " + msg);
    return mouseFailure ? Task<void>::ready(app::Err(*mouseFailure)) : sent;
  }
  Status sessionEnterOrLeave(const std::string&, bool enter) override {
    lines.push_back("enterOrLeave " + b(enter));
    return {};
  }
  Task<void> setCurSessionId(const std::string&) override { return note("setCurSessionId"); }
  Task<std::optional<std::string>> sessionGetKeyboardMode(const std::string&) override {
    return Task<std::optional<std::string>>::ready(keyboardMode);
  }
  std::vector<std::string> take() { return std::exchange(lines, {}); }

 private:
  Task<void> note(std::string line) {
    lines.push_back(std::move(line));
    return Task<void>::ready({});
  }
};

struct FakeInputSession : InputSession {
  bool alive_ = true, closed_ = false, camera = false, keyboard = true, viewOnly = false, showCursor = false;
  std::string platform = "Linux";
  std::optional<Rect> rect = rectLTWH(0, 0, 1920, 1080);
  CanvasCoords c{0, 0, 1, 0, 0, ScrollStyle::scrollauto, {1920, 1080}};
  WindowFrameState frame{true, false};  // full screen: the canvas is the window
  LockState locks;
  std::optional<std::int64_t> peerMoved;
  bool hasControl = true;
  std::vector<std::string> canvasCalls;

  bool alive() const override { return alive_; }
  bool closed() const override { return closed_; }
  std::string peerId() const override { return "123"; }
  bool isCamera() const override { return camera; }
  bool keyboardPerm() const override { return keyboard; }
  bool isViewOnly() const override { return viewOnly; }
  bool showMyCursor() const override { return showCursor; }
  std::string peerPlatform() const override { return platform; }
  std::optional<Rect> displayRect() const override { return rect; }
  CanvasCoords canvas() const override { return c; }
  WindowFrameState frameState() const override { return frame; }
  // With it, the canvas follows the pointer as the real one does with
  // scrollauto (a picture larger than the view).
  bool canvasFollows = false;
  void moveDesktopMouse(double x, double y) override {
    canvasCalls.push_back("move " + std::to_string(int(x)) + "," + std::to_string(int(y)));
    if (!canvasFollows || !rect) return;
    const double sw = rect->width() * c.scale, sh = rect->height() * c.scale;
    if (sw > c.size.w) c.x += std::trunc(x - sw * (x / c.size.w) - c.x);
    if (sh > c.size.h) c.y += std::trunc(y - sh * (y / c.size.h) - c.y);
  }
  void edgeScrollMouse(double x, double y) override {
    canvasCalls.push_back("edge " + std::to_string(int(x)) + "," + std::to_string(int(y)));
  }
  void updateLocalCursor() override {}
  LockState lockState() const override { return locks; }
  std::optional<std::int64_t> peerCursorMovedAtMs() const override { return peerMoved; }
  bool localHasControl() const override { return hasControl; }
  void setLocalHasControl(bool v) override { hasControl = v; }
};

class InputFixture : public ::testing::Test {
 protected:
  InputFixture() : fakeCore(sched), model("00000000-0000-0000-0000-000000000001", session, core, state, sched) {
    state.setCore(&fakeCore);
    fakeCore.inputSource = "Input source 2";
  }
  ManualScheduler sched;
  FakeCore fakeCore;
  StateGlobal state;
  RecordingInputCore core;
  FakeInputSession session;
  InputModel model;
};

}  // namespace app::testing

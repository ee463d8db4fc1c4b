// Stand-ins for the connection manager's two seams: the core, whose
// list of clients and click time are plain fields and whose asynchronous
// answers arrive after the current event, as bridge replies do; and the
// window (CmWindowOps), which records what was done to it. Fakes, because the
// models take the core and the window only through these interfaces; the
// real ones are driven end to end in tests/e2e/ui_cm_test.cpp.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../app_models/call_log.h"
#include "models/common/scheduler.h"
#include "fake_core_api.h"
#include "models/chat_model.h"
#include "models/cm_file_model.h"
#include "models/server_model.h"

namespace cmtest {

using app::Completer;
using app::Millis;
using app::Result;
using app::Task;

// The sound inputs as the core would list them, and the stored choices: the
// voice call's device per side (connection manager or not) and the options;
// the core's other calls are the generated fake's.
class FakeAudioInputCalls : public app_test::FakeCoreApi, public app::testing::CallLog {
 public:
  explicit FakeAudioInputCalls(app::Scheduler& s) : CallLog(s) {}
  using CallLog::calls;
  using CallLog::calls_of;

  std::vector<std::string> devices;
  bool loopback = false;
  bool listFails = false;
  std::map<bool, std::string> voiceCall;  // by isCm
  std::map<std::string, std::string> options;

  Task<std::vector<std::string>> mainGetSoundInputs() override {
    if (!listFails) return later("mainGetSoundInputs", devices);
    calls.push_back("mainGetSoundInputs");
    return Task<std::vector<std::string>>::ready(app::Err(std::string("no sound server")));
  }
  Result<bool> mainAudioSupportLoopback() override { return loopback; }
  Task<std::string> getVoiceCallInputDevice(bool isCm) override {
    return later("getVoiceCallInputDevice " + std::string(isCm ? "cm" : "session"), voiceCall[isCm]);
  }
  Task<void> setVoiceCallInputDevice(bool isCm, const std::string& device) override {
    voiceCall[isCm] = device;
    return done("setVoiceCallInputDevice " + std::string(isCm ? "cm" : "session") + " " + device);
  }
  Task<std::string> mainGetOption(const std::string& key) override {
    return later("mainGetOption " + key, options[key]);
  }
  Task<void> mainSetOption(const std::string& key, const std::string& value) override {
    options[key] = value;
    return done("mainSetOption " + key + " " + value);
  }
};

// The connection manager's calls; the sound inputs are `audio`'s, the
// core's other calls the generated fake's.
class FakeCmCore : public app_test::FakeCoreApi, public app::testing::CallLog {
 public:
  explicit FakeCmCore(app::Scheduler& s) : CallLog(s), audio(s) {}
  using CallLog::calls;
  using CallLog::calls_of;

  FakeAudioInputCalls audio;
  // When set, the sound inputs are these calls' (the real core's) instead.
  app::CoreApi* realAudio = nullptr;

  nlohmann::json clientList = nlohmann::json::array();
  double clickTime = 0;
  std::map<std::string, std::string> options, localOptions, buildinOptions, config;
  std::string privacyImpls = "[]";
  std::string connectStatus = R"({"status_num":1})";

  Task<std::string> cmGetClientsState() override { return later<std::string>("cmGetClientsState", clientList.dump()); }
  Task<std::optional<std::string>> cmCheckClientsLength(std::uint64_t n) override {
    std::optional<std::string> r;
    if (clientList.size() != n) r = clientList.dump();
    return later("cmCheckClientsLength " + std::to_string(n), r);
  }
  Task<std::uint64_t> cmGetClientsLength() override {
    return later<std::uint64_t>("cmGetClientsLength", clientList.size());
  }
  Task<void> cmLoginRes(int id, bool res) override { return done("cmLoginRes " + s(id) + " " + b(res)); }
  Task<void> cmCloseConnection(int id) override { return done("cmCloseConnection " + s(id)); }
  Task<void> cmCloseConnectionWindow(int id) override { return done("cmCloseConnectionWindow " + s(id)); }
  Task<void> cmRemoveDisconnectedConnection(int id) override {
    for (auto it = clientList.begin(); it != clientList.end(); ++it)
      if ((*it)["id"] == id) {
        clientList.erase(it);
        break;
      }
    return done("cmRemoveDisconnectedConnection " + s(id));
  }
  Task<void> cmSendChat(int id, const std::string& text) override { return done("cmSendChat " + s(id) + " " + text); }
  Task<void> cmSwitchPermission(int id, const std::string& name, bool on) override {
    return done("cmSwitchPermission " + s(id) + " " + name + " " + b(on));
  }
  Task<void> cmCheckClickTime(int id) override { return done("cmCheckClickTime " + s(id)); }
  Task<double> cmGetClickTime() override { return later<double>("cmGetClickTime", clickTime); }
  Task<void> cmHandleIncomingVoiceCall(int id, bool a) override {
    return done("cmHandleIncomingVoiceCall " + s(id) + " " + b(a));
  }
  Task<void> cmCloseVoiceCall(int id) override { return done("cmCloseVoiceCall " + s(id)); }
  Task<void> cmSwitchBack(int id) override { return done("cmSwitchBack " + s(id)); }
  Result<bool> cmCanElevate() override { return false; }
  Task<void> cmElevatePortable(int id) override { return done("cmElevatePortable " + s(id)); }
  Task<std::string> cmGetConfig(const std::string& name) override { return later<std::string>("cmGetConfig", get(config, name)); }
  Task<std::string> mainGetConnectStatus() override { return later<std::string>("mainGetConnectStatus", connectStatus); }
  Task<bool> optionSynced() override { return later<bool>("optionSynced", true); }
  Task<std::string> mainGetMyId() override { return later<std::string>("mainGetMyId", "123456789"); }
  Task<std::string> mainGetOption(const std::string& key) override {
    return later<std::string>("mainGetOption " + key, get(options, key));
  }
  Result<std::string> mainGetLocalOption(const std::string& key) override { return get(localOptions, key); }
  Result<std::string> mainGetBuildinOption(const std::string& key) override { return get(buildinOptions, key); }
  Result<std::string> mainSupportedPrivacyModeImpls() override { return privacyImpls; }
  Task<std::vector<std::string>> mainGetSoundInputs() override { return sound().mainGetSoundInputs(); }
  Result<bool> mainAudioSupportLoopback() override { return sound().mainAudioSupportLoopback(); }
  Task<std::string> getVoiceCallInputDevice(bool isCm) override { return sound().getVoiceCallInputDevice(isCm); }
  Task<void> setVoiceCallInputDevice(bool isCm, const std::string& device) override {
    return sound().setVoiceCallInputDevice(isCm, device);
  }

 private:
  app::CoreApi& sound() {
    if (realAudio) return *realAudio;
    return audio;
  }
  static std::string s(int v) { return std::to_string(v); }
  static std::string b(bool v) { return v ? "true" : "false"; }
  static std::string get(const std::map<std::string, std::string>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? "" : it->second;
  }
};

class FakeWindow : public app::models::CmWindowOps {
 public:
  double opacityValue = 1.0;
  bool visible = false, minimized = false, onTop = false, closed = false;
  int width = 0, height = 0;
  std::string title;
  std::vector<std::string> ops;
  // When set, a resize finishes only when the test completes it.
  bool holdResize = false;
  std::vector<Completer<void>> heldResizes;

  double opacity() override { return opacityValue; }
  void setOpacity(double v) override {
    opacityValue = v;
    ops.push_back(v > 0.5 ? "opacity1" : "opacity0");
  }
  void setAlwaysOnTop(bool on) override {
    onTop = on;
    ops.push_back("onTop");
  }
  void show() override {
    visible = true;
    ops.push_back("show");
  }
  void hide() override {
    visible = false;
    ops.push_back("hide");
  }
  void focus() override { ops.push_back("focus"); }
  void minimize() override {
    minimized = true;
    ops.push_back("minimize");
  }
  bool isMinimized() override { return minimized; }
  Task<void> setSizeAlignment(int w, int h) override {
    width = w;
    height = h;
    ops.push_back("size " + std::to_string(w) + "x" + std::to_string(h));
    if (holdResize) {
      heldResizes.emplace_back();
      return heldResizes.back().task();
    }
    return Task<void>::ready({});
  }
  void windowOnTop() override {
    minimized = false;
    visible = true;
    ops.push_back("toFront");
  }
  void setTitle(const std::string& t) override { title = t; }
  void close() override {
    closed = true;
    ops.push_back("close");
  }
};

// A client record as the core sends it.
inline nlohmann::json clientJson(int id, const std::string& peer, bool authorized, bool disconnected = false) {
  return {{"id", id},
          {"authorized", authorized},
          {"is_file_transfer", false},
          {"is_view_camera", false},
          {"is_terminal", false},
          {"port_forward", ""},
          {"name", "user" + peer},
          {"avatar", ""},
          {"peer_id", peer},
          {"keyboard", true},
          {"clipboard", true},
          {"audio", true},
          {"file", true},
          {"restart", true},
          {"recording", false},
          {"block_input", false},
          {"privacy_mode", false},
          {"disconnected", disconnected},
          {"from_switch", false},
          {"in_voice_call", false},
          {"incoming_voice_call", false}};
}

// The connection manager's models over the fakes on the GLib loop, wired as
// its window wires them: the server model reaches the chat.
struct CmModels {
  FakeCmCore core{app::glib_scheduler()};
  FakeWindow window;
  app::models::ServerModel server{core, app::glib_scheduler(), &window, {.connectionManager = true, .poll = false}};
  app::models::ChatModel chat{server};
  app::models::CmFileModel files{server, &chat};
  CmModels() { server.chat = &chat; }
};

}  // namespace cmtest

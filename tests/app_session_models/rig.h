// One session view over the recording bridge: a container started for a
// peer, with its window's shared holders, on a manual clock.
#pragma once

#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "recording_bridge.h"
#include "scripted_http_service.h"

namespace app::testing {

// The page's textures: records what is made, destroyed and stored.
class RecordingTextures : public TextureBackend {
 public:
  std::vector<std::string> calls;
  std::vector<std::string> stores;  // "display WxH first-byte"
  std::int64_t next = 10;
  std::int64_t createPixelbufferTexture(std::int64_t display) override {
    calls.push_back("create " + std::to_string(display));
    return next++;
  }
  Task<void> destroyPixelbufferTexture(std::int64_t display, std::int64_t id, bool tellCore) override {
    calls.push_back("destroy " + std::to_string(display) + " " + std::to_string(id) + (tellCore ? " told" : ""));
    return Task<void>::ready({});
  }
  bool storeFrame(std::int64_t display, std::span<const std::uint8_t> rgba, std::int32_t w, std::int32_t h) override {
    if (rgba.size() != static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4) std::abort();
    stores.push_back(std::to_string(display) + " " + std::to_string(w) + "x" + std::to_string(h) + " " +
                     std::to_string(rgba.empty() ? -1 : rgba[0]));
    return true;
  }
};

struct Rig {
  explicit Rig(bool sessionWindow = true, bool mainWindow = false) {
    env.core = &core;
    env.frames = &core;
    env.sched = &sched;
    env.states = &states;
    env.connTypes = &connTypes;
    env.ui = &ui;
    env.http = http;
    env.isSessionWindow = sessionWindow;
    env.isMainWindow = mainWindow;
    ffi = FFI::create(env, std::string("sid"));
    ffi->setInputModel(input);
    ffi->textureModel().setBackend(&textures);
  }
  void start(const std::string& peer = "peer1", const StartArgs& args = {}) {
    shared_state::initSharedStates(states, peer);
    connTypes.init(peer);
    ffi->start(peer, args);
  }
  // A session event as the core streams it, and what follows it.
  void event(const Json& e) {
    core.push(item_kind::Event{e.dump()});
    sched.run_pending();
  }
  // A "peer_info" with `n` displays of 1920x1080 side by side.
  static Json peerInfo(int n, int current = 0, const std::string& version = "1.4.0") {
    Json ds = Json::array();
    for (int i = 0; i < n; ++i) ds.push_back({{"x", 1920 * i}, {"y", 0}, {"width", 1920}, {"height", 1080}});
    return {{"name", "peer_info"}, {"version", version}, {"platform", "Linux"}, {"username", "u"},
            {"hostname", "h"},     {"current_display", std::to_string(current)}, {"displays", ds.dump()}};
  }
  // A frame of display `d` (opaque grey RGBA of the display's size).
  void frame(std::int64_t d, int w = 1920, int h = 1080) {
    core.frames[d] = std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 0x80);
    core.push(item_kind::Rgba{static_cast<std::uint64_t>(d)});
    sched.run_pending();
  }

  ManualScheduler sched;
  RecordingCore core{sched};
  SharedStates states;
  ConnectionTypeStates connTypes;
  RecordingUi ui;
  std::shared_ptr<testsupport::ScriptedHttpService> http = std::make_shared<testsupport::ScriptedHttpService>();
  std::shared_ptr<RecordingInput> input = std::make_shared<RecordingInput>();
  RecordingTextures textures;
  SessionEnv env;
  std::shared_ptr<FFI> ffi;
};

}  // namespace app::testing

// A session view's calls to the core over the engine's binding: the UI's one
// interface to the core and the frames read in place.
// Errors (a failed call, a missing export, a session id that is not a UUID)
// come back as error results, never as exceptions.
#pragma once

#include <memory>

#include "models/common/shared_state.h"
#include "models/core_api_bridge.h"
#include "models/model.h"
#include "models/platform_model.h"
#include "models/session_core.h"

namespace app::models {

class BridgeSessionCalls final : public BridgeCoreApi, public SessionFrames {
 public:
  // The binding must outlive this object.
  explicit BridgeSessionCalls(PlatformFFI& ffi) : BridgeCoreApi(ffi), platform_(ffi) {}
  // The binding, for calls the interface does not list.
  PlatformFFI& platform() { return platform_; }

  std::optional<std::span<const std::uint8_t>> getRgba(const std::string& sessionId, std::int64_t display,
                                                       std::size_t size) override;

 private:
  PlatformFFI& platform_;
};

// The session models' part of one engine (window): the window's shared
// holders, its core calls, and in the main window the container without a
// session (`_globalFFI`) whose models serve the main window's pages. Kept
// in the engine (Engine::app_state), so each window has its own.
struct EngineSessionModels {
  SharedStates states;
  ConnectionTypeStates connTypes;
  std::unique_ptr<BridgeSessionCalls> core;
  SessionEnv env;
  std::shared_ptr<FFI> globalFFI;  // the main window's only
};

// Sets up the window's session environment over its binding; `mainWindow`
// also creates its `_globalFFI`. Runs once per engine.
void initSessionModels(EngineSessionModels& m, PlatformFFI& ffi, bool mainWindow);

}  // namespace app::models

#include "models/session_calls_bridge.h"

#include <string>
#include <utility>

#include "models/common/scheduler.h"
#include "models/bridge_call.h"

namespace app::models {

std::optional<std::span<const std::uint8_t>> BridgeSessionCalls::getRgba(const std::string& s, std::int64_t display,
                                                                         std::size_t size) {
  try {
    return platform_.getRgba(bridge_call::sessionId(s), static_cast<std::int32_t>(display), size);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void initSessionModels(EngineSessionModels& m, PlatformFFI& ffi, bool mainWindow) {
  if (m.core) return;
  m.core = std::make_unique<BridgeSessionCalls>(ffi);
  m.env.core = m.core.get();
  m.env.frames = m.core.get();
  m.env.sched = &glib_scheduler();
  m.env.states = &m.states;
  m.env.connTypes = &m.connTypes;
  m.env.isMainWindow = mainWindow;
  if (mainWindow) m.globalFFI = initGlobalFFI(m.env);
}

}  // namespace app::models
